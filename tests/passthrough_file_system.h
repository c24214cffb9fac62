// A test file system that passes every call to the real one; a test derives
// from it and overrides only the calls it counts or fails.
#pragma once

#include "file_io.h"

namespace test_support {

class PassThroughFileSystem : public slotfit::FileSystem {
 public:
  int open(const char* path, int flags, mode_t mode) override { return real().open(path, flags, mode); }
  ssize_t read(int fd, void* buf, size_t count) override { return real().read(fd, buf, count); }
  ssize_t pread(int fd, void* buf, size_t count, off_t offset) override {
    return real().pread(fd, buf, count, offset);
  }
  ssize_t write(int fd, const void* buf, size_t count) override { return real().write(fd, buf, count); }
  int ftruncate(int fd, off_t length) override { return real().ftruncate(fd, length); }
  int fsync(int fd) override { return real().fsync(fd); }
  int close(int fd) override { return real().close(fd); }

 protected:
  static slotfit::FileSystem& real() { return slotfit::systemFileSystem(); }
};

}  // namespace test_support
