#include "background_writeback.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "forwarding_file_system.h"
#include "mutex.h"
#include "slot_rewrite_test_files.h"

namespace slotfit {
namespace {

using testing_files::spit;
using test_support::TempDir;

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

// A writer that fills 256 MiB step by step (each step's writeback started
// before the next): pages are let go only with DropBehind, only once their
// writeback was waited for, in order from the start, most of the file but
// not the part nearest the writer.
TEST(BackgroundWriteback, LetsGoOfWrittenBackPagesOnlyFarBehindTheWriter) {
  constexpr uint64_t kMiB = uint64_t{1} << 20, kSize = 256 * kMiB;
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
      for (uint64_t filled = 8 * kMiB; filled <= kSize; filled += 8 * kMiB) {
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
