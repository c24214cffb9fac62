#include "background_writeback.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "forwarding_file_system.h"
#include "mutex.h"
#include "passthrough_file_system.h"
#include "slot_rewrite_test_files.h"

namespace slotfit {
namespace {

using testing_files::spit;
using test_support::TempDir;

// Notes the ranges whose writeback is started, touching no file.
class RangeNotingFileSystem final : public ::test_support::PassThroughFileSystem {
 public:
  int syncFileRange(int, off_t offset, off_t length, unsigned int) override {
    std::lock_guard<std::mutex> lock(mu_);
    ranges_.emplace_back(static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
    return 0;
  }
  std::vector<std::pair<uint64_t, uint64_t>> ranges() {
    std::lock_guard<std::mutex> lock(mu_);
    return ranges_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;
};

constexpr uint64_t kMiB = uint64_t{1} << 20;

// A writer of many small pieces: every byte it filled is started once, in
// order, in ranges that each take many of its pieces.
TEST(BackgroundWriteback, EveryFilledByteIsStartedOnceInOrderInFewRanges) {
  RangeNotingFileSystem fs;
  constexpr int kPieces = 200;
  const uint64_t end = kPieces * kMiB / 2 + 123;
  {
    BackgroundWriteback writeback(fs, 3);
    for (int i = 1; i <= kPieces; ++i) writeback.filledTo(static_cast<uint64_t>(i) * kMiB / 2);
    writeback.filledTo(end);
    writeback.filledTo(end - 1);  // offsets only grow: nothing goes back
  }
  uint64_t at = 0;
  const auto ranges = fs.ranges();
  for (const auto& [offset, length] : ranges) {
    EXPECT_EQ(offset, at);
    EXPECT_GT(length, 0u);
    at = offset + length;
  }
  EXPECT_EQ(at, end);
  EXPECT_LE(ranges.size(), static_cast<size_t>(kPieces / 8)) << "a call for every few pieces";
}

// The writeback of what is filled is under way while the writer goes on,
// not only once it is done: the thread, already waiting when the writer
// begins, is woken for it.
TEST(BackgroundWriteback, AFilledRangeIsStartedBeforeTheWriterEnds) {
  RangeNotingFileSystem fs;
  BackgroundWriteback writeback(fs, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (uint64_t filled = kMiB; filled <= 64 * kMiB; filled += kMiB) writeback.filledTo(filled);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fs.ranges().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto ranges = fs.ranges();
  ASSERT_FALSE(ranges.empty()) << "nothing was started while the writer was still filling";
  EXPECT_EQ(ranges.front().first, 0u);
}

constexpr unsigned kWaited = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;

// Records the writeback calls, in order, and how far writeback was started.
class RecordedWriteback final : public ForwardingFileSystem {
 public:
  struct Call {
    bool drop;  // dropCached, else syncFileRange
    uint64_t from, to;
    unsigned flags;
  };
  RecordedWriteback() : ForwardingFileSystem(systemFileSystem()) {}
  int syncFileRange(int fd, off_t offset, off_t length, unsigned int flags) override {
    record({false, static_cast<uint64_t>(offset), static_cast<uint64_t>(offset + length), flags});
    return ForwardingFileSystem::syncFileRange(fd, offset, length, flags);
  }
  int dropCached(int fd, off_t offset, off_t length) override {
    record({true, static_cast<uint64_t>(offset), static_cast<uint64_t>(offset + length), 0});
    return ForwardingFileSystem::dropCached(fd, offset, length);
  }
  uint64_t started() {
    MutexLock lock(&mu_);
    return started_;
  }
  std::vector<Call> calls() {
    MutexLock lock(&mu_);
    return calls_;
  }

 private:
  void record(const Call& c) {
    MutexLock lock(&mu_);
    calls_.push_back(c);
    if (!c.drop && c.flags == SYNC_FILE_RANGE_WRITE) started_ = std::max(started_, c.to);
  }
  Mutex mu_;
  std::vector<Call> calls_ GUARDED_BY(mu_);
  uint64_t started_ GUARDED_BY(mu_) = 0;
};

// A writer that fills 256 MiB in steps of 16 MiB, the least range the
// thread starts (each step's writeback started before the next): pages are let go only with DropBehind, only once their
// writeback was waited for, in order from the start, most of the file but
// not the part nearest the writer.
TEST(BackgroundWriteback, LetsGoOfWrittenBackPagesOnlyFarBehindTheWriter) {
  constexpr uint64_t kSize = 256 * kMiB;
  for (const auto pages : {BackgroundWriteback::Pages::Kept, BackgroundWriteback::Pages::DropBehind}) {
    const bool dropping = pages == BackgroundWriteback::Pages::DropBehind;
    SCOPED_TRACE(dropping ? "drop behind" : "kept");
    TempDir dir;
    const std::string path = dir.at("f");
    spit(path, "");
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    RecordedWriteback fs;
    {
      BackgroundWriteback writeback(fs, fd, pages);
      for (uint64_t filled = 16 * kMiB; filled <= kSize; filled += 16 * kMiB) {
        writeback.filledTo(filled);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (fs.started() < filled && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(fs.started(), filled);
      }
    }
    ::close(fd);

    uint64_t dropped = 0, waited = 0;
    for (const RecordedWriteback::Call& c : fs.calls()) {
      if (!c.drop) {
        if (c.flags == kWaited && c.from <= waited) waited = std::max(waited, c.to);
        continue;
      }
      EXPECT_EQ(c.from, dropped) << "pages let go out of order";
      EXPECT_LE(c.to, waited) << "pages let go before their writeback ended";
      dropped = c.to;
    }
    if (dropping) {
      EXPECT_GE(dropped, kSize / 2);
      EXPECT_LT(dropped, kSize);
    } else {
      EXPECT_EQ(dropped, 0u);
      EXPECT_EQ(waited, 0u);
    }
  }
}

}  // namespace
}  // namespace slotfit
