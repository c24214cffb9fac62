// Encoded store files end to end: the key prompt, the record pass over the
// decrypted records, and the record section of the report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base64.h"
#include "e2e.h"

namespace slotfit::e2e {
namespace {

// Runs the built command on stores of sealed records and compares its whole standard output with
// text put together from the shared builders: a fixed part, one of several valid record sections,
// and a fixed end. The table test gives all input at once, while the removal test has to act
// between two prompts and so drives a live process.
const std::string kKey = "store key 7";
constexpr size_t kWidth = 80;

// Five sealed records of two schemas and one vacant line.
std::vector<std::string> baseRecords() {
  return {sealedText("{\"id\":1,\"name\":\"ann\"}", kKey, 1), sealedText("{\"name\":\"bo\",\"id\":2}", kKey, 2), "",
          sealedText("{\"id\":3,\"tag\":\"x\"}", kKey, 3),     sealedText("{\"id\":4,\"name\":\"dee\"}", kKey, 4),
          sealedText("{\"tag\":\"y\",\"id\":5}", kKey, 5)};
}

std::vector<std::string> withBase(const std::vector<std::string>& extra) {
  std::vector<std::string> all = baseRecords();
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

// Records 1, 2 and 4 have the keys id and name, 3 and 5 have id and tag, hence the counts 3 and 2.
// Key order does not split a schema: {"name":"bo","id":2} counts under [id name]. The vacant line
// is neither an object nor an error.
RecordFigures baseFigures(int64_t errors) {
  return {5, errors, 2, 2, true, false, {{3, "[id name]"}, {2, "[id tag]"}}};
}

struct Case {
  const char* name;
  std::vector<std::string> data;  // record data, each padded to kWidth
  // The first line answers the key prompt and the second, empty, declines the rewrite; an empty
  // string ends the input at the key prompt.
  std::string keyAnswer;          // the input after the file choice
  bool analysed;                  // the "analysis" line and the record lines follow the verdict
  RecordFigures records;
};

TEST(EncodedStore, KeyAnswersAndOddRecords) {
  // Errors are sealed records the key does not open, plain JSON, a lone tab or CR, and 11 decoded
  // bytes, one short of the twelve-byte nonce. A record that decrypts to nothing or to white space
  // is skipped without an error, and a store of such records alone gets no analysis line.
  const std::vector<Case> cases = {
      {"right key", baseRecords(), kKey + "\n\n", true, baseFigures(0)},
      {"key with surrounding white space", baseRecords(), " \xc2\xa0" + kKey + " \t\xe3\x80\x80\r\n\n", true,
       baseFigures(0)},
      {"wrong key", baseRecords(), "store key 8\n\n", true, noObjects(5)},
      {"empty key answer", baseRecords(), "\n\n", false, noObjects(0)},
      {"end of input at the key prompt", baseRecords(), "", false, noObjects(0)},
      {"plain object lines", withBase({"{\"id\":9}", "{\"id\":10,\"name\":\"x\"}"}), kKey + "\n\n", true,
       baseFigures(2)},
      {"tab-only and CR-only lines", withBase({"\t", "\r"}), kKey + "\n\n", true, baseFigures(2)},
      {"decoded form of 11 bytes", withBase({encodeBase64(std::string(11, '\x07'))}), kKey + "\n\n", true,
       baseFigures(1)},
      {"nonce and tag only", withBase({sealedText("", kKey, 6)}), kKey + "\n\n", true, baseFigures(0)},
      {"white-space plaintext", withBase({sealedText(" \t\r\n ", kKey, 7)}), kKey + "\n\n", true, baseFigures(0)},
      {"every record skipped", {sealedText("", kKey, 8), sealedText("  ", kKey, 9)}, kKey + "\n\n", false,
       noObjects(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.mkdir("data");
    dir.write("data/s.jsonl", paddedStore(c.data, kWidth));
    RunResult r = runSlotfit({"data"}, "1\n" + c.keyAnswer, dir.path());
    const std::string before = fileListText({"s.jsonl"}) + encodedNoticeText() +
                               layoutSummaryText(paddedLayout("data/s.jsonl", c.data, kWidth)) +
                               encodedVerdictText() + (c.analysed ? decodedLineText() : "");
    const std::string after = rewritePromptText(kWidth) + skippedText();
    // Without an analysis the single empty middle keeps this an exact comparison.
    EXPECT_TRUE(isOneOf(r.out, before, c.analysed ? recordLinesChoices(c.records) : std::vector<std::string>{""},
                        after))
        << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST(EncodedStore, FileRemovedBeforeTheRecordPass) {
  TempDir dir;
  dir.mkdir("data");
  dir.write("data/s.jsonl", paddedStore(baseRecords(), kWidth));
  InteractiveRun run({"data"}, dir.path());
  ASSERT_TRUE(run.send("1\n"));
  // Waiting for the key prompt puts the removal after the layout pass, whose figures are still
  // expected below, and before the record pass, which has to open the file again.
  ASSERT_TRUE(run.waitForOutput(encodedNoticeText()));
  ASSERT_EQ(::unlink(dir.at("data/s.jsonl").c_str()), 0);
  ASSERT_TRUE(run.send(kKey + "\n\n"));
  RunResult r = run.finish();
  EXPECT_EQ(r.err, std::string(kRed) + "Decrypt/JSON analyze error:" + kReset +
                       " read file: open data/s.jsonl: no such file or directory\n");
  // The report holds the layout analysis's values: no record was counted.
  EXPECT_EQ(r.out, fileListText({"s.jsonl"}) + encodedNoticeText() +
                       layoutSummaryText(paddedLayout("data/s.jsonl", baseRecords(), kWidth)) +
                       encodedVerdictText() + rewritePromptText(kWidth) + skippedText());
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace slotfit::e2e
