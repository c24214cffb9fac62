// The rewrite dialogue at the end of a run, end to end.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "e2e.h"

namespace slotfit::e2e {
namespace {

std::string pad(const std::string& data, size_t width) { return data + std::string(width - data.size(), ' '); }

// Vacant lines (empty and all spaces) among two records; MaxLen 15, MaxDataLen 8.
const std::string kStore = pad("{\"a\":1}", 15) + "\n\n" + pad("{\"a\":22}", 15) + "\n" + std::string(15, ' ') + "\n";

TEST(RewriteDialogue, AnswersAndTheFilesAfterwards) {
  struct Case {
    std::string answer;
    std::string outTail;  // after the prompt
    std::string err;
    int status;
    std::string store;  // expected store content afterwards
    bool backup;
  };
  const std::string invalid = std::string(kRed) + "Error:" + kReset + " invalid allocSize: ";
  const std::vector<Case> cases = {
      {"", skippedText(), "", 0, kStore, false},
      {"\n", skippedText(), "", 0, kStore, false},
      {"0\n", completionText("data/s.jsonl"), "", 0, pad("{\"a\":1}", 15) + "\n" + pad("{\"a\":22}", 15) + "\n", true},
      {"00\n", "", invalid + "\"00\"\n", 1, kStore, false},
      {"1\n", "", invalid + "\"1\"\n", 1, kStore, false},
      {"-20\n", "", invalid + "\"-20\"\n", 1, kStore, false},
      {"ten\n", "", invalid + "\"ten\"\n", 1, kStore, false},
      {"9223372036854775808\n", "", invalid + "\"9223372036854775808\"\n", 1, kStore, false},
      {"8\n", "",
       std::string(kRed) + "Error:" + kReset + " cannot set allocSize=8: max data length 8 would be truncated\n", 1,
       kStore, false},
      {" +9 \n", completionText("data/s.jsonl"), "", 0, "{\"a\":1} \n{\"a\":22}\n", true},
      {"4096\n", completionText("data/s.jsonl"), "", 0, pad("{\"a\":1}", 4095) + "\n" + pad("{\"a\":22}", 4095) + "\n", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.mkdir("data");
    dir.write("data/s.jsonl", kStore);
    RunResult r = runSlotfit({"data"}, "1\n" + c.answer, dir.path());
    SCOPED_TRACE(c.answer);
    EXPECT_TRUE(endsWith(r.out, rewritePromptText(15) + c.outTail)) << r.out;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(dir.read("data/s.jsonl"), c.store);
    EXPECT_EQ(dir.exists("data/s.jsonl.bak"), c.backup);
    if (c.backup) {
      EXPECT_EQ(dir.read("data/s.jsonl.bak"), kStore);
    }
  }
}

// An allocSize whose rewritten size (records x allocSize) does not fit in 63
// bits is refused before anything is written; a size that fits but finds no
// room is printed as the unsigned number it is.
TEST(RewriteDialogue, SizesBeyondAFileAreRefusedAndPrintedUnsigned) {
  const std::string record = pad("{\"a\":1}", 15) + "\n";
  struct Case {
    std::string store;
    std::string answer;
    std::string error;  // the message, or its start up to the free space
    bool whole;         // the message is all of `error`
  };
  const std::vector<Case> cases = {
      {record + record + record + record, "4611686018427387905",
       "cannot set allocSize=4611686018427387905: the rewritten store would be too large", true},
      {record + record, "9223372036854775807",
       "cannot set allocSize=9223372036854775807: the rewritten store would be too large", true},
      // One record: 2^63 - 1 bytes, 2^63 in whole blocks.
      {record, "9223372036854775807",
       "write backup: not enough space for data/s.jsonl: 9223372036854775808 bytes needed, ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    TempDir dir;
    dir.mkdir("data");
    dir.write("data/s.jsonl", c.store);
    // A run that wrote its wrapped size would write until the disk is full:
    // a file-size limit stops it at once.
    RunResult r = runSlotfit({"data"}, "1\n" + c.answer + "\n", dir.path(), [] {
      const rlimit limit = {rlim_t{1} << 20, rlim_t{1} << 20};
      return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    });
    EXPECT_TRUE(endsWith(r.out, rewritePromptText(15))) << r.out;
    const std::string line = errorLineText(c.error);
    if (c.whole) {
      EXPECT_EQ(r.err, line);
    } else {
      EXPECT_EQ(r.err.rfind(line.substr(0, line.size() - 1), 0), 0u) << r.err;
      EXPECT_TRUE(endsWith(r.err, " available\n")) << r.err;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(dir.read("data/s.jsonl"), c.store);
    EXPECT_FALSE(dir.exists("data/s.jsonl.bak"));
    EXPECT_FALSE(dir.exists("data/s.jsonl.journal"));
  }
}

TEST(RewriteDialogue, FilesWithoutRecordsGetTheNotice) {
  const std::string notice = std::string(kYellow) + "File is empty, nothing to slotfit." + kReset + "\n";
  for (std::string content : {"", "\n", "\n\n\n"}) {
    TempDir dir;
    dir.write("e.jsonl", content);
    RunResult r = runSlotfit({"."}, "e.jsonl\n0\n", dir.path());
    EXPECT_TRUE(endsWith(r.out, rewritePromptText(0) + notice)) << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(dir.exists("e.jsonl.bak"));
    EXPECT_EQ(dir.read("e.jsonl"), content);
  }
}

TEST(RewriteDialogue, SpaceOnlyStoreBecomesEmptyWithABackup) {
  TempDir dir;
  const std::string spaces = std::string(10, ' ') + "\n" + std::string(10, ' ') + "\n";
  dir.write("s.jsonl", spaces);
  RunResult r = runSlotfit({"."}, "1\n0\n", dir.path());
  EXPECT_TRUE(endsWith(r.out, rewritePromptText(10) + completionText("s.jsonl"))) << r.out;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.read("s.jsonl"), "");
  EXPECT_EQ(dir.read("s.jsonl.bak"), spaces);
}

TEST(RewriteDialogue, EndOfInputIsNotRememberedAcrossPrompts) {
  // The file choice has no line feed; the next prompt reads again and gets nothing.
  TempDir dir;
  dir.write("s.jsonl", kStore);
  RunResult r = runSlotfit({"."}, "s.jsonl", dir.path());
  EXPECT_TRUE(endsWith(r.out, rewritePromptText(15) + skippedText())) << r.out;
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace slotfit::e2e
