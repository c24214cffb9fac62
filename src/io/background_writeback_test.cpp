#include "background_writeback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "passthrough_file_system.h"

namespace slotfit {
namespace {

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

}  // namespace
}  // namespace slotfit
