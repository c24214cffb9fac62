/*
 * Runs slotfitFile on real files in a temporary directory and compares the store, its ".bak" copy
 * and the returned error with the expected ones. The analysis is not run: statsOf supplies its
 * figures, so a test can also give figures that no longer match the file. The rewrite helper
 * captures standard output around the call; the file size test calls slotfitFile directly, in a
 * child process.
 */
#include "slot_rewrite.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "child_run.h"
#include "slot_rewrite_test_files.h"

namespace slotfit {
namespace {

using namespace testing_files;

// The figures count as the cases below do: a line of spaces alone is non-empty with data length 0,
// and a trailing CR is data, so {"a":1}\r has length 8.
fileStats statsOf(int64_t nonEmpty, int64_t maxDataLen) {
  fileStats st;
  st.NonEmptyCount = nonEmpty;
  st.MaxDataLen = maxDataLen;
  return st;
}

// The slot layout written out: each data, spaces up to width, a line feed.
std::string slots(const std::vector<std::string>& data, size_t width) {
  std::string s;
  for (const auto& d : data) s += d + std::string(width - d.size(), ' ') + "\n";
  return s;
}

const std::string kEmptyNotice = "\x1b[33mFile is empty, nothing to slotfit.\x1b[0m\n";

TEST(SlotRewrite, RewritesEveryRecordLineToTheNewWidth) {
  struct Case {
    std::string name;
    std::string store;
    int64_t nonEmpty, maxDataLen;  // what the analysis found in `store`
    // Slot size with its line feed: 9 leaves 8 bytes for data and padding, so the 7 bytes of
    // {"b":2} get one space.
    int64_t newAlloc;
    std::optional<std::string> want;  // new store content; none: untouched and no backup
    std::string error;
  };
  const size_t wide = (size_t{3} << 20) + 2;  // a line spans several write chunks
  std::vector<std::string> many;
  // Records run from 7 to 14 bytes, so the padding differs from line to line.
  for (int i = 0; i < 5000; ++i) many.push_back("{\"n\":" + std::to_string(i * 7919) + "}");
  std::string manyStore;
  for (const auto& r : many) manyStore += r + std::string(40 - r.size(), ' ') + "\n";
  const auto manyMax = static_cast<int64_t>(
      std::max_element(many.begin(), many.end(), [](auto& a, auto& b) { return a.size() < b.size(); })->size());
  const std::string idStore = "{\"id\":12345}      \n{\"id\":1}\n";

  const std::vector<Case> cases = {
      {"vacant lines dropped, order kept", "{\"b\":2}  \n\n     \n{\"a\":1}\n   \n{\"c\":3}", 5, 7, 9,
       "{\"b\":2} \n{\"a\":1} \n{\"c\":3} \n", ""},
      {"all-space lines leave an empty store", "   \n     \n", 2, 0, 4, "", ""},
      {"empty file", "", 0, 0, 10, std::nullopt, ""},
      {"line feeds only", "\n\n\n", 0, 0, 10, std::nullopt, ""},
      {"trailing CR kept before the padding", "{\"a\":1}\r   \n{\"b\":2}\r\n", 2, 8, 11,
       "{\"a\":1}\r  \n{\"b\":2}\r  \n", ""},
      {"a CRLF blank line is a record of one CR", "{\"a\":1}\r\n\r\n", 2, 8, 10,
       "{\"a\":1}\r \n\r        \n", ""},
      {"leading white space and tabs are data", "  \t{\"a\":1}\t  \n", 1, 11, 13,
       "  \t{\"a\":1}\t \n", ""},
      {"MaxDataLen + 1: longest records unpadded", idStore, 2, 12, 13,
       "{\"id\":12345}\n{\"id\":1}    \n", ""},
      {"MaxDataLen would truncate", idStore, 2, 12, 12, std::nullopt,
       "cannot set allocSize=12: max data length 12 would be truncated"},
      {"allocSize 1", idStore, 2, 12, 1, std::nullopt, "target allocSize too small"},
      {"least allocSize", idStore, 2, 12, std::numeric_limits<int64_t>::min(), std::nullopt,
       "target allocSize too small"},
      {"a line wider than a write chunk", "{\"a\":1}\n{\"b\":22}\n", 2, 8, static_cast<int64_t>(wide) + 1,
       slots({"{\"a\":1}", "{\"b\":22}"}, wide), ""},
      {"many lines across chunk boundaries", manyStore, 5000, manyMax, 301, slots(many, 300), ""},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.at("s.jsonl");
    spit(path, c.store);
    // The rewrite must write into the existing file; a new file renamed over it would change the
    // inode.
    const ino_t inode = statOf(path).st_ino;

    RunResult r = rewrite(path, statsOf(c.nonEmpty, c.maxDataLen), c.newAlloc);

    EXPECT_EQ(r.error, c.error);
    // The notice depends on the count, not on the result: two all-space lines leave an empty store
    // yet still report a saved backup.
    EXPECT_EQ(r.out, !c.error.empty() ? "" : c.nonEmpty == 0 ? kEmptyNotice : backupSavedLine(path));
    EXPECT_EQ(slurp(path), c.want.value_or(c.store));
    EXPECT_EQ(statOf(path).st_ino, inode);
    if (c.want) {
      EXPECT_EQ(statOf(path).st_size % c.newAlloc, 0);
      EXPECT_EQ(slurp(path + ".bak"), c.store);
      EXPECT_EQ(statOf(path + ".bak").st_mode & 07777, createdMode());
    } else {
      EXPECT_EQ(slurp(path + ".bak"), std::nullopt);
    }
  }
}

TEST(SlotRewrite, ExistingBackupIsReplacedAndKeepsItsPermissionBits) {
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  spit(path, "{\"a\":1}\n");
  // Longer than the new backup, so old bytes left past its end would show.
  spit(path + ".bak", "an older backup, longer than the store\n");
  ASSERT_EQ(::chmod((path + ".bak").c_str(), 0600), 0);

  RunResult r = rewrite(path, statsOf(1, 7), 10);

  EXPECT_EQ(r.error, "");
  EXPECT_EQ(slurp(path + ".bak"), "{\"a\":1}\n");
  EXPECT_EQ(statOf(path + ".bak").st_mode & 07777, 0600u);
  EXPECT_EQ(slurp(path), "{\"a\":1}  \n");
}

TEST(SlotRewrite, BackupPathThatIsADirectoryLeavesTheStoreUntouched) {
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  spit(path, "{\"a\":1}\n");
  // A directory at this path makes opening the backup for writing fail whatever the user's
  // privileges, where permission bits would not stop root.
  ASSERT_EQ(::mkdir((path + ".bak").c_str(), 0755), 0);

  RunResult r = rewrite(path, statsOf(1, 7), 10);

  EXPECT_EQ(r.error, "write backup: open " + path + ".bak: is a directory");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(slurp(path), "{\"a\":1}\n");
}

// The limit admits the backup (as large as the old store) but not the wider
// store file, so the second write fails part-way.
TEST(SlotRewrite, FileSizeLimitStopsTheWidenedStoreAfterACompleteBackup) {
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  // Three lines of 12 bytes make 36, which the backup fills exactly; the new store needs 3 * 40 =
  // 120.
  const std::string old = "{\"a\":1}    \n{\"b\":2}    \n{\"c\":3}    \n";
  spit(path, old);

  // The limit and the signal setting hold for the whole process, so a child takes them and sends
  // back just the message. With SIGXFSZ ignored, a write past the limit fails with EFBIG instead
  // of ending the process.
  Result<std::string> error = test_support::runInChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {old.size(), old.size()};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    return slotfitFile(path, statsOf(3, 7), 40).message();
  });
  ASSERT_TRUE(error.ok()) << error.error().message();

  EXPECT_EQ(error.value(), "write new file: write " + path + ": file too large");
  EXPECT_EQ(slurp(path + ".bak"), old);
  const std::string widened = slots({"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}, 39);
  // The 36 bytes that fit end inside the first slot: {"a":1} and 29 of its 32 spaces. The backup
  // is then the one full copy of the records.
  EXPECT_EQ(slurp(path), widened.substr(0, old.size()));
}

TEST(SlotRewrite, StoreChangedSinceTheAnalysisIsNeverCut) {
  struct Case {
    std::string name;
    std::optional<std::string> replacement;  // none: the store is removed
    std::string error;                       // "%s" stands for the path
  };
  const std::vector<Case> cases = {
      {"removed", std::nullopt, "read file: open %s: no such file or directory"},
      {"replaced with a longer line", "{\"a\":1}\n{\"long\":\"012345678\"}\n",
       "line data length 20 exceeds targetLen 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.at("s.jsonl");
    spit(path, "{\"a\":1}\n{\"b\":2}\n");
    const fileStats analysed = statsOf(2, 7);
    if (c.replacement) {
      spit(dir.at("next"), *c.replacement);
      ASSERT_EQ(::rename(dir.at("next").c_str(), path.c_str()), 0);
    } else {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }

    // Both failures come before the backup is written: the read finds no file, or the 20-byte line
    // does not fit the 9 bytes of a 10-byte slot.
    RunResult r = rewrite(path, analysed, 10);

    std::string want = c.error;
    if (size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, path);
    EXPECT_EQ(r.error, want);
    EXPECT_EQ(r.out, "");
    // For the removed store both sides are empty optionals, so this also checks that the failed
    // run did not create the file.
    EXPECT_EQ(slurp(path), c.replacement);
    EXPECT_EQ(slurp(path + ".bak"), std::nullopt);
  }
}

}  // namespace
}  // namespace slotfit
