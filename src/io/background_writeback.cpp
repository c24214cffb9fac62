#include "background_writeback.h"

#include <fcntl.h>

#include <new>

namespace slotfit {
namespace {

// Ranges smaller than this wait for more, so a writer of small pieces does
// not cost a call (and a wake-up of the thread) each.
constexpr uint64_t kLeastRange = uint64_t{16} << 20;

}  // namespace

BackgroundWriteback::BackgroundWriteback(FileSystem& fs, int fd) : fs_(fs), fd_(fd) {
  if (crew_.threads() == 0) return;  // no thread: no head start
  try {
    (void)crew_.start({[this] { run(); }});  // fails only out of memory: no head start either
  } catch (const std::bad_alloc&) {
  }
}

// The thread starts what is left, then ends.
BackgroundWriteback::~BackgroundWriteback() {
  {
    MutexLock lock(&mu_);
    stop_ = true;
  }
  wake_.notifyOne();
  (void)crew_.wait();  // a run that threw runs again here, stopped: it starts the rest
}

// Wakes the thread only for a range it would start: a writer of small
// pieces would otherwise wake it for each, only for it to wait again.
void BackgroundWriteback::filledTo(uint64_t offset) {
  {
    MutexLock lock(&mu_);
    if (offset <= filled_) return;
    filled_ = offset;
    if (filled_ - started_ < kLeastRange) return;
  }
  wake_.notifyOne();
}

void BackgroundWriteback::run() {
  uint64_t to;
  {
    MutexLock lock(&mu_);
    to = started_;
  }
  for (;;) {
    bool last;
    uint64_t from;
    {
      MutexLock lock(&mu_);
      started_ = to;
      while (!stop_ && filled_ - started_ < kLeastRange) wake_.wait(mu_);
      last = stop_;
      from = started_;
      to = filled_;
    }
    // The last range too: the fsync that follows then starts with it under way.
    if (to > from) {
      (void)fs_.syncFileRange(fd_, static_cast<off_t>(from), static_cast<off_t>(to - from), SYNC_FILE_RANGE_WRITE);
    }
    if (last) return;
  }
}

}  // namespace slotfit
