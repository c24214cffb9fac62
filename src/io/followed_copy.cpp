/*
 * Couples one writer to readers through progress kept under mu_: filledTo() and end() record it
 * and wake waiters, and waitFor() holds back reads and mappings of the followed descriptor until
 * it covers them. Only then does the call go to the target.
 */
#include "followed_copy.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace slotfit {

FollowedCopy::~FollowedCopy() {
  {
    MutexLock lock(&mu_);
    ended_ = true;  // short, unless the writer ended it whole
  }
  filled_.notifyAll();
  // Must follow the wake-up above: a reader still blocked in waitFor would keep this join from
  // returning.
  joinReader();
}

void FollowedCopy::joinReader() {
  if (!reader_) return;
  (void)reader_->wait();  // the reader reports through what it captured
  reader_.reset();
}

void FollowedCopy::filledTo(uint64_t offset) {
  {
    MutexLock lock(&mu_);
    filledTo_ = std::max(filledTo_, offset);
  }
  filled_.notifyAll();
}

void FollowedCopy::end(bool whole) {
  {
    MutexLock lock(&mu_);
    ended_ = true;
    whole_ = whole;
  }
  filled_.notifyAll();
}

bool FollowedCopy::waitFor(int fd, off_t offset, size_t count) {
  if (fd != fd_ || offset < 0) return false;
  // Capped at the size so that a read across the end can finish: with size 100, 50 bytes from 80
  // wait for 100, not 130.
  const uint64_t wanted = std::min<uint64_t>(static_cast<uint64_t>(offset) + count, size_);
  MutexLock lock(&mu_);
  while (!ended_ && filledTo_ < wanted) filled_.wait(mu_);
  return ended_ && !whole_;
}

ssize_t FollowedCopy::pread(int fd, void* buf, size_t count, off_t offset) {
  (void)waitFor(fd, offset, count);
  return target().pread(fd, buf, count, offset);
}

void* FollowedCopy::mapForReading(int fd, off_t offset, size_t length) {
  if (waitFor(fd, offset, length)) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  return target().mapForReading(fd, offset, length);
}

off_t FollowedCopy::seekData(int fd, off_t offset) {
  if (fd != fd_) return target().seekData(fd, offset);
  errno = EINVAL;
  return -1;
}

int FollowedCopy::fstat(int fd, struct stat* st) {
  const int rc = target().fstat(fd, st);
  if (rc == 0 && fd == fd_) {
    MutexLock lock(&mu_);
    if (!ended_) st->st_size = static_cast<off_t>(size_);
  }
  return rc;
}

}  // namespace slotfit
