#include "background_writeback.h"

#include <fcntl.h>

#include <new>

namespace slotfit {
namespace {

// Ranges smaller than this wait for more, so a writer of small pieces does
// not cost a call (and a wake-up of the thread) each.
constexpr uint64_t kLeastRange = uint64_t{16} << 20;
// How far behind the writer pages are let go (with DropBehind): the
// writeback of what lies between is left under way.
constexpr uint64_t kDropLag = uint64_t{64} << 20;

}  // namespace

BackgroundWriteback::BackgroundWriteback(FileSystem& fs, int fd, Pages pages) : fs_(fs), fd_(fd), pages_(pages) {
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
    if (pages_ == Pages::DropBehind && to >= dropped_ + kDropLag + kLeastRange) dropBefore(to - kDropLag);
  }
}

// Waits for the writeback of [dropped_, offset) and lets go of its pages.
void BackgroundWriteback::dropBefore(uint64_t offset) {
  const auto from = static_cast<off_t>(dropped_), length = static_cast<off_t>(offset - dropped_);
  constexpr unsigned kWritten = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  if (fs_.syncFileRange(fd_, from, length, kWritten) == 0) (void)fs_.dropCached(fd_, from, length);
  dropped_ = offset;
}

}  // namespace slotfit
