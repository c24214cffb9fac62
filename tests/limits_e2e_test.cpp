// Running out of address space, end to end: under RLIMIT_AS the command ends
// with an error line and status 1, or, where only threads could not be
// started, finishes the whole dialogue on the threads it has; it never
// aborts. A line of any length is examined and rewritten in the scan's
// bounded memory, far below the line's size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "e2e.h"
#include "text.h"

namespace slotfit::e2e {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
// Large enough to be read on several threads and measured in chunks; lines
// of NUL bytes, so the file is sparse and costs no disk.
constexpr int64_t kStoreSize = 256 * kMiB;
constexpr int64_t kLineSize = 4 * kMiB;

void writeSparseStore(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kStoreSize), 0);
  for (int64_t end = kLineSize; end <= kStoreSize; end += kLineSize) {
    ASSERT_EQ(::pwrite(fd, "\n", 1, end - 1), 1);
  }
  ::close(fd);
}

std::function<bool()> addressSpaceLimit(int64_t bytes) {
  return [bytes] {
    const rlimit limit = {static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
  };
}

class AddressSpaceLimit : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef SLOTFIT_SHADOW_MEMORY
    GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
#endif
    dir.mkdir("data");
    writeSparseStore(dir.at("data/big.jsonl"));
  }
  RunResult run(int64_t limit) {
    // The file, no key, no rewrite.
    return runSlotfit({"data"}, "1\n\n\n", dir.path(), addressSpaceLimit(limit));
  }
  // The whole dialogue: the records are NUL bytes, not braces, so the file
  // is judged encoded and the key prompt comes first.
  std::string completeOutput() const {
    const int64_t lines = kStoreSize / kLineSize;
    const LayoutFigures layout = {"data/big.jsonl",  lines + 1,      lines, kLineSize - 1, kLineSize - 1,
                                  kLineSize - 1,     std::to_string(kLineSize - 1) + "(" + std::to_string(lines) + ")"};
    return fileListText({"big.jsonl"}) + encodedNoticeText() + layoutSummaryText(layout) + encodedVerdictText() +
           rewritePromptText(kLineSize - 1) + skippedText();
  }
  TempDir dir;
};

TEST_F(AddressSpaceLimit, NoRoomForTheFileIsOutOfMemory) {
  RunResult r = run(kStoreSize / 2);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, fileListText({"big.jsonl"}));
  EXPECT_EQ(r.err, errorLineText("out of memory"));
}

// From just above the file's size, where the buffer fits but few or no
// thread stacks do, to ample room: each run either reports completely or
// stops with one error line, and with ample room it completes.
TEST_F(AddressSpaceLimit, TightLimitsFailCleanlyOrComplete) {
  const std::string complete = completeOutput();
  for (int64_t extra : {4, 12, 20, 28, 40, 56, 80, 120, 200, 512}) {
    SCOPED_TRACE(concat("limit: file size + ", extra, " MiB"));
    RunResult r = run(kStoreSize + extra * kMiB);
    EXPECT_EQ(r.signal, 0);
    if (r.status == 0) {
      EXPECT_EQ(r.out, complete);
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(complete.compare(0, r.out.size(), r.out), 0) << "output is not the dialogue's start";
      EXPECT_EQ(r.err.rfind(std::string(kRed) + "Error:" + kReset + " ", 0), 0u) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one error line: " << r.err;
    }
    if (extra == 512) {
      EXPECT_EQ(r.status, 0) << r.err;
    }
  }
}

// Lines longer than the address space the command may use: every run is
// held to two processors (one thread beside the calling one, on any
// machine) and 192 MiB of address space, and must end as a run without a
// limit ends, its peak resident memory within the scan's 64 MiB.
class LongLines : public ::testing::Test {
 protected:
  static constexpr int64_t kAddressSpace = 192 * kMiB;
  static constexpr long kPeakKiB = 64 * 1024;

  void SetUp() override {
#ifdef SLOTFIT_SHADOW_MEMORY
    GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
#endif
    dir.mkdir("data");
  }
  RunResult run(const std::string& input) {
    const auto limits = [] {
      cpu_set_t two;
      CPU_ZERO(&two);
      cpu_set_t mine;
      if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return false;
      for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &mine)) {
          CPU_SET(cpu, &two);
          ++taken;
        }
      }
      const rlimit limit = {static_cast<rlim_t>(kAddressSpace), static_cast<rlim_t>(kAddressSpace)};
      return ::sched_setaffinity(0, sizeof two, &two) == 0 && ::setrlimit(RLIMIT_AS, &limit) == 0;
    };
    return runSlotfit({"data"}, input, dir.path(), limits, std::chrono::minutes(3));
  }
  TempDir dir;
};

// A sparse file of 4 GiB that is one line of zero bytes with no line feed,
// as a crash or a preallocation leaves one: it is measured to its end and
// judged encoded (its record text is not enclosed in braces).
TEST_F(LongLines, ASparseFileOfOneLineIsMeasuredToItsEnd) {
  constexpr int64_t kSize = int64_t{4} << 30;
  const int fd = ::open(dir.at("data/zeros.jsonl").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kSize), 0);
  ::close(fd);
  RunResult r = run("1\n\n\n");
  const LayoutFigures layout = {"data/zeros.jsonl", 1, 1, kSize, kSize, kSize, std::to_string(kSize) + "(1)"};
  EXPECT_EQ(r.out, fileListText({"zeros.jsonl"}) + encodedNoticeText() + layoutSummaryText(layout) +
                       encodedVerdictText() + rewritePromptText(kSize) + skippedText());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(r.peakKiB, kPeakKiB);
}

// One object of 256 MiB on one line: an array of records under a second
// member. The analysis and the report count it as one record of two
// members; a rewrite to 100 bytes more than its length pads it, its backup
// holds it unchanged.
TEST_F(LongLines, ASingleObjectLineIsAnalysedAndRewritten) {
  std::string items;
  while (items.size() < kMiB) {
    items += concat(items.empty() ? "" : ",", "{\"n\":", static_cast<int64_t>(items.size()),
                    ",\"s\":\"caf\\u00e9 \\\"q\\\" \xC3\xA9\",\"v\":[1,2.5e10,true,null,{}]}");
  }
  const std::string path = dir.at("data/one.jsonl");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::string head = "{\"id\":7,\"items\":[";
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  for (int i = 0; i < 256; ++i) {
    const std::string block = (i > 0 ? "," : "") + items;
    ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  }
  ASSERT_EQ(::write(fd, "]}\n", 3), 3);
  const off_t size = ::lseek(fd, 0, SEEK_CUR);
  ::close(fd);
  const int64_t len = size - 1;
  ASSERT_GT(len, 256 * kMiB);

  const std::string before = fileListText({"one.jsonl"}) +
                             layoutSummaryText({"data/one.jsonl", 2, 1, len, len, len, std::to_string(len) + "(1)"}) +
                             plainVerdictText();
  const RecordFigures figures{1, 0, 2, 2, true, true, {{1, "[id items]"}}, false};
  RunResult report = run("1\n\n");
  EXPECT_TRUE(isOneOf(report.out, before, recordLinesChoices(figures), rewritePromptText(len) + skippedText()))
      << report.out.substr(0, 2000);
  EXPECT_EQ(report.err, "");
  EXPECT_EQ(report.status, 0);
  EXPECT_LT(report.peakKiB, kPeakKiB);

  RunResult rewrite = run(concat("1\n", len + 101, "\n"));
  EXPECT_TRUE(isOneOf(rewrite.out, before, recordLinesChoices(figures),
                      rewritePromptText(len) + completionText("data/one.jsonl")))
      << rewrite.out.substr(0, 2000) << rewrite.err;
  EXPECT_EQ(rewrite.status, 0);
  EXPECT_LT(rewrite.peakKiB, kPeakKiB);
  const std::string backup = dir.read("data/one.jsonl.bak");
  const std::string store = dir.read("data/one.jsonl");
  EXPECT_EQ(static_cast<off_t>(backup.size()), size);
  EXPECT_EQ(store.size(), backup.size() + 100);
  EXPECT_TRUE(store.compare(0, static_cast<size_t>(len), backup, 0, static_cast<size_t>(len)) == 0);
  EXPECT_TRUE(store.compare(static_cast<size_t>(len), std::string::npos, std::string(100, ' ') + "\n") == 0);
}

}  // namespace
}  // namespace slotfit::e2e
