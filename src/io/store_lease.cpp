#include "store_lease.h"

#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

namespace slotfit {
namespace {

volatile sig_atomic_t leaseBreaks = 0;
// The read lease held, for the handler to give up: its descriptor (-1:
// none) and the file system it was taken through. Only the handler and the
// lease's owner touch them, the descriptor by exchange, so one of the two
// gives it up and the other leaves it.
std::atomic<FileSystem*> readLeaseFs{nullptr};
std::atomic<int> readLeaseFd{-1};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<FileSystem*>::is_always_lock_free,
              "a signal handler may touch only lock-free atomics");

// A writer waits for the lease to go: it goes at once, from the handler
// (fcntl is async-signal-safe).
void onLeaseBreak(int) {
  const int saved = errno;
  leaseBreaks = leaseBreaks + 1;
  const int fd = readLeaseFd.exchange(-1);
  if (fd >= 0) readLeaseFs.load()->setLease(fd, F_UNLCK);
  errno = saved;
}

int setLeaseRetrying(FileSystem& fs, int fd, int type) {
  int done;
  do {
    done = fs.setLease(fd, type);
  } while (done != 0 && errno == EINTR);
  return done;
}

}  // namespace

bool catchLeaseBreaks() {
  struct sigaction now {};
  if (sigaction(SIGIO, nullptr, &now) != 0) return false;
  if (now.sa_handler == onLeaseBreak) return true;
  struct sigaction caught {};
  caught.sa_handler = onLeaseBreak;
  caught.sa_flags = SA_RESTART;
  sigemptyset(&caught.sa_mask);
  return sigaction(SIGIO, &caught, nullptr) == 0;
}

int leaseBreaksNoticed() { return leaseBreaks; }

ReadLease::ReadLease(FileSystem& fs, const std::string& path) {
  if (readLeaseFd.load() >= 0 || !catchLeaseBreaks()) return;
  Result<int> opened = openStoreFile(fs, path);
  if (!opened.ok()) return;
  const int fd = opened.value();
  if (fs.fstat(fd, &st_) != 0) {
    fs.close(fd);
    return;
  }
  fs_ = &fs;
  fd_ = fd;
  // Handed to the handler first: a break can come as soon as it is taken.
  readLeaseFs.store(&fs);
  readLeaseFd.store(fd);
  if (setLeaseRetrying(fs, fd, F_RDLCK) != 0) release();
}

ReadLease::~ReadLease() { release(); }

bool ReadLease::heldOn(const struct stat& st) const {
  if (fd_ < 0 || readLeaseFd.load() != fd_) return false;
  return st.st_dev == st_.st_dev && st.st_ino == st_.st_ino && fs_->getLease(fd_) == F_RDLCK;
}

void ReadLease::release() {
  if (fd_ < 0) return;
  // Closing the descriptor gives the lease up; taken from the handler
  // first, so it never gives up a descriptor number used again.
  int held = fd_;
  readLeaseFd.compare_exchange_strong(held, -1);
  fs_->close(fd_);
  fd_ = -1;
}

}  // namespace slotfit
