// A file being filled from its start, as a reader following the writer sees
// it: a FileSystem that passes every call to another, except that a read of
// the followed descriptor first waits until the writer has filled the bytes
// it asks for (or has ended), and fstat of it reports the size the file is
// being filled to. So a whole-file pass, such as the read-back of the
// rewrite's backup, can run while the copy it checks is still being made.
//
// Mappings of the followed file wait in the same way. Only reads of the
// followed file may wait: a reader must not be the one the writer waits
// for. After end() reads no longer wait and find whatever the file holds;
// once a writer ended short, mappings of the file fail (ENODEV), so that a
// reader reads instead and never touches a mapped page beyond its end.
//
// The reader may run as one long task on a crew of one thread (task_crew.h)
// owned by the copy: it is waited for on every way out, and a writer that
// throws ends the copy short first, so the reader is never left waiting.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <utility>

#include "file_io.h"
#include "mutex.h"
#include "task_crew.h"
#include "thread_annotations.h"

namespace slotfit {

class FollowedCopy final : public FileSystem {
 public:
  FollowedCopy(FileSystem& fs, int fd, uint64_t size) : fs_(fs), fd_(fd), size_(size) {}
  // Ends the copy short unless the writer ended it, then joins the reader.
  ~FollowedCopy() override;
  FollowedCopy(const FollowedCopy&) = delete;
  FollowedCopy& operator=(const FollowedCopy&) = delete;

  // Runs `reader` on a thread of its own; false when no thread could be
  // started. The reader must not throw (one that did would run once more
  // in joinReader, on the writer's thread).
  template <class Reader>
  bool startReader(Reader&& reader) {
    try {
      reader_.emplace(1);
      if (reader_->threads() == 1 && reader_->start({std::forward<Reader>(reader)}).ok()) return true;
    } catch (const std::bad_alloc&) {
    }
    reader_.reset();
    return false;
  }
  // Waits for the reader, if one was started; the writer must have ended.
  void joinReader();

  // The writer has filled the file up to `offset` (offsets only grow).
  void filledTo(uint64_t offset) EXCLUDES(mu_);
  // The writer is done (`whole`: the file holds all `size` bytes), or has
  // given up: no read waits any longer.
  void end(bool whole) EXCLUDES(mu_);

  ssize_t pread(int fd, void* buf, size_t count, off_t offset) override;
  int fstat(int fd, struct stat* st) override;
  void* mapForReading(int fd, off_t offset, size_t length) override;
  int unmap(void* address, size_t length) override { return fs_.unmap(address, length); }
  // The followed file is all holes until it is filled: no hole of it is
  // told, so that a reader waits for the bytes.
  off_t seekData(int fd, off_t offset) override;

  int open(const char* path, int flags, mode_t mode) override { return fs_.open(path, flags, mode); }
  ssize_t read(int fd, void* buf, size_t count) override { return fs_.read(fd, buf, count); }
  ssize_t write(int fd, const void* buf, size_t count) override { return fs_.write(fd, buf, count); }
  int ftruncate(int fd, off_t length) override { return fs_.ftruncate(fd, length); }
  int fsync(int fd) override { return fs_.fsync(fd); }
  int close(int fd) override { return fs_.close(fd); }
  int stat(const char* path, struct stat* st) override { return fs_.stat(path, st); }
  int lstat(const char* path, struct stat* st) override { return fs_.lstat(path, st); }
  DIR* opendir(const char* path) override { return fs_.opendir(path); }
  struct dirent* readdir(DIR* dir) override { return fs_.readdir(dir); }
  int closedir(DIR* dir) override { return fs_.closedir(dir); }
  ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) override {
    return fs_.pwrite(fd, buf, count, offset);
  }
  int flock(int fd, int operation) override { return fs_.flock(fd, operation); }
  int rename(const char* from, const char* to) override { return fs_.rename(from, to); }
  int unlink(const char* path) override { return fs_.unlink(path); }
  int fallocate(int fd, int mode, off_t offset, off_t length) override {
    return fs_.fallocate(fd, mode, offset, length);
  }
  int statvfs(const char* path, struct statvfs* st) override { return fs_.statvfs(path, st); }
  int faccessat(int dirfd, const char* path, int mode, int flags) override {
    return fs_.faccessat(dirfd, path, mode, flags);
  }
  int fchmod(int fd, mode_t mode) override { return fs_.fchmod(fd, mode); }
  int fchown(int fd, uid_t owner, gid_t group) override { return fs_.fchown(fd, owner, group); }
  ssize_t copyFileRange(int in, off_t* inOffset, int out, off_t* outOffset, size_t length) override {
    return fs_.copyFileRange(in, inOffset, out, outOffset, length);
  }
  int cloneFile(int to, int from) override { return fs_.cloneFile(to, from); }
  int syncFileRange(int fd, off_t offset, off_t length, unsigned int flags) override {
    return fs_.syncFileRange(fd, offset, length, flags);
  }

 private:
  FileSystem& fs_;
  int fd_;
  uint64_t size_;
  Mutex mu_;
  CondVar filled_;
  uint64_t filledTo_ GUARDED_BY(mu_) = 0;
  bool ended_ GUARDED_BY(mu_) = false;
  bool whole_ GUARDED_BY(mu_) = false;
  std::optional<TaskCrew> reader_;  // last: its thread ends before the rest goes

  // For the followed descriptor: waits until the bytes of [offset, offset +
  // count) within the size are filled, or the writer ended; true when it
  // ended short.
  bool waitFor(int fd, off_t offset, size_t count) EXCLUDES(mu_);
};

}  // namespace slotfit
