// A FileSystem that shows one open file no longer than a given size: its
// fstat reports at most that size and its preads stop there, so a scan of
// it ends at the size even while a writer appends past it. Every other
// call, and every other file, reaches the target unchanged.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "forwarding_file_system.h"

namespace slotfit {

class BoundedFileSystem : public ForwardingFileSystem {
 public:
  BoundedFileSystem(FileSystem& target, int fd, uint64_t size) : ForwardingFileSystem(target), fd_(fd), size_(size) {}

  int fstat(int fd, struct stat* st) override {
    const int r = ForwardingFileSystem::fstat(fd, st);
    if (r == 0 && fd == fd_ && st->st_size > 0 && static_cast<uint64_t>(st->st_size) > size_) {
      st->st_size = static_cast<off_t>(size_);
    }
    return r;
  }
  ssize_t pread(int fd, void* buf, size_t count, off_t offset) override {
    if (fd == fd_ && offset >= 0) {
      const uint64_t left = size_ - std::min(size_, static_cast<uint64_t>(offset));
      count = static_cast<size_t>(std::min<uint64_t>(count, left));
      if (count == 0) return 0;
    }
    return ForwardingFileSystem::pread(fd, buf, count, offset);
  }

 private:
  int fd_;
  uint64_t size_;
};

}  // namespace slotfit
