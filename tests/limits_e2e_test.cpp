// Running out of address space, end to end: under RLIMIT_AS the command ends
// with an error line and status 1, or, where only threads could not be
// started, finishes the whole dialogue on the threads it has; it never
// aborts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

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
#ifdef SLOTFIT_ASAN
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

}  // namespace
}  // namespace slotfit::e2e
