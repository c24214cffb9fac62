#include "background_writeback.h"

#include <fcntl.h>

#include <new>
#include <system_error>

#include "thread_start.h"

namespace slotfit {
namespace {

// Ranges smaller than this wait for more, so a writer of small pieces does
// not cost a call each.
constexpr uint64_t kLeastRange = uint64_t{4} << 20;

}  // namespace

BackgroundWriteback::BackgroundWriteback(FileSystem& fs, int fd) : fs_(fs), fd_(fd) {
  try {
    thread_ = startThread([this] { run(); });
  } catch (const std::system_error&) {  // no thread: no head start
  } catch (const std::bad_alloc&) {
  }
}

// The thread starts what is left, then ends.
BackgroundWriteback::~BackgroundWriteback() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void BackgroundWriteback::filledTo(uint64_t offset) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (offset <= filled_) return;
    filled_ = offset;
  }
  wake_.notify_one();
}

void BackgroundWriteback::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || filled_ - started_ >= kLeastRange; });
    const bool last = stop_;
    const uint64_t from = started_, to = filled_;
    lock.unlock();
    // The last range too: the fsync that follows then starts with it under way.
    if (to > from) {
      (void)fs_.syncFileRange(fd_, static_cast<off_t>(from), static_cast<off_t>(to - from), SYNC_FILE_RANGE_WRITE);
    }
    started_ = to;
    if (last) return;
    lock.lock();
  }
}

}  // namespace slotfit
