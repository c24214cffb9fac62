// A FileSystem that passes every call to another, its target: the base of
// every decorator and test file system, which overrides only the calls it
// changes and reaches the target for the rest, so none of them misses a
// call added to the seam.
#pragma once

#include "file_io.h"

namespace slotfit {

// Results and errno come back just as the target left them, short counts included: nothing here
// retries or completes a call. An override that changes only some cases, as FollowedCopy does for
// one descriptor, hands the others to target().
class ForwardingFileSystem : public FileSystem {
 public:
  // Keeps a reference and takes no ownership, so the target must outlive this object.
  explicit ForwardingFileSystem(FileSystem& target) : target_(target) {}

  int open(const char* path, int flags, mode_t mode) override { return target_.open(path, flags, mode); }
  ssize_t read(int fd, void* buf, size_t count) override { return target_.read(fd, buf, count); }
  ssize_t pread(int fd, void* buf, size_t count, off_t offset) override {
    return target_.pread(fd, buf, count, offset);
  }
  ssize_t write(int fd, const void* buf, size_t count) override { return target_.write(fd, buf, count); }
  int ftruncate(int fd, off_t length) override { return target_.ftruncate(fd, length); }
  int fsync(int fd) override { return target_.fsync(fd); }
  int close(int fd) override { return target_.close(fd); }
  int stat(const char* path, struct stat* st) override { return target_.stat(path, st); }
  int lstat(const char* path, struct stat* st) override { return target_.lstat(path, st); }
  int fstat(int fd, struct stat* st) override { return target_.fstat(fd, st); }
  // The DIR handle comes from the target, so readdir and closedir have to go to that same target.
  DIR* opendir(const char* path) override { return target_.opendir(path); }
  struct dirent* readdir(DIR* dir) override { return target_.readdir(dir); }
  int closedir(DIR* dir) override { return target_.closedir(dir); }
  ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) override {
    return target_.pwrite(fd, buf, count, offset);
  }
  int flock(int fd, int operation) override { return target_.flock(fd, operation); }
  int rename(const char* from, const char* to) override { return target_.rename(from, to); }
  int unlink(const char* path) override { return target_.unlink(path); }
  int fallocate(int fd, int mode, off_t offset, off_t length) override {
    return target_.fallocate(fd, mode, offset, length);
  }
  int statvfs(const char* path, struct statvfs* st) override { return target_.statvfs(path, st); }
  int faccessat(int dirfd, const char* path, int mode, int flags) override {
    return target_.faccessat(dirfd, path, mode, flags);
  }
  int fchmod(int fd, mode_t mode) override { return target_.fchmod(fd, mode); }
  int fchown(int fd, uid_t owner, gid_t group) override { return target_.fchown(fd, owner, group); }
  // The offset pointers are handed on uncopied, so whatever the target stores through them lands
  // in the caller's variables.
  ssize_t copyFileRange(int in, off_t* inOffset, int out, off_t* outOffset, size_t length) override {
    return target_.copyFileRange(in, inOffset, out, outOffset, length);
  }
  // Here and in cloneRange the destination comes first, while copyFileRange takes its source
  // first. All are plain int descriptors, so a swapped pair would still compile.
  int cloneFile(int to, int from) override { return target_.cloneFile(to, from); }
  int cloneRange(int to, off_t toOffset, int from, off_t fromOffset, off_t length) override {
    return target_.cloneRange(to, toOffset, from, fromOffset, length);
  }
  int dropCached(int fd, off_t offset, off_t length) override { return target_.dropCached(fd, offset, length); }
  // MappedRange::map compares the result with MAP_FAILED, so an override that refuses a mapping
  // has to return that and not null, with errno set.
  void* mapForReading(int fd, off_t offset, size_t length) override {
    return target_.mapForReading(fd, offset, length);
  }
  // Takes the address and length of the mapping itself; MappedRange passes the length counted from
  // the page start, not the shorter one its caller asked for.
  int unmap(void* address, size_t length) override { return target_.unmap(address, length); }
  off_t seekData(int fd, off_t offset) override { return target_.seekData(fd, offset); }
  int syncFileRange(int fd, off_t offset, off_t length, unsigned int flags) override {
    return target_.syncFileRange(fd, offset, length, flags);
  }
  int setLease(int fd, int type) override { return target_.setLease(fd, type); }
  int getLease(int fd) override { return target_.getLease(fd); }

 protected:
  // Gives derived classes the unchanged call. It can be const and still return a mutable
  // FileSystem because the constness of this object does not extend to what a reference member
  // refers to.
  FileSystem& target() const { return target_; }

 private:
  FileSystem& target_;
};

}  // namespace slotfit
