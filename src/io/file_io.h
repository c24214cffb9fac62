// File access for the stages that read and write store files.
//
// Every call goes through FileSystem, a small seam over the POSIX calls, so
// tests can make any one of them fail with a chosen errno. Errors read
// "<op> <path>: <reason>" (op: open, read, write, truncate, sync, close),
// the path in its printableName form (text.h).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>

#include <cstddef>
#include <string>
#include <string_view>

#include "error.h"

namespace slotfit {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Same contracts as the POSIX calls: -1 with errno set on failure.
  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual ssize_t read(int fd, void* buf, size_t count) = 0;
  virtual ssize_t pread(int fd, void* buf, size_t count, off_t offset) = 0;
  virtual ssize_t write(int fd, const void* buf, size_t count) = 0;
  virtual int ftruncate(int fd, off_t length) = 0;
  virtual int fsync(int fd) = 0;
  virtual int close(int fd) = 0;
  // Status calls: by default the POSIX calls themselves, so a test file
  // system overrides only those it means to fail.
  virtual int stat(const char* path, struct stat* st) { return ::stat(path, st); }
  virtual int lstat(const char* path, struct stat* st) { return ::lstat(path, st); }
  virtual int fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
  // Directory listing, by default the POSIX calls. readdir returns null with
  // errno unchanged at the end and with errno set on a failure.
  virtual DIR* opendir(const char* path) { return ::opendir(path); }
  virtual struct dirent* readdir(DIR* dir) { return ::readdir(dir); }
  virtual int closedir(DIR* dir) { return ::closedir(dir); }
  // The calls of the rewrite, with the same defaults.
  virtual ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    return ::pwrite(fd, buf, count, offset);
  }
  virtual int flock(int fd, int operation) { return ::flock(fd, operation); }
  virtual int rename(const char* from, const char* to) { return ::rename(from, to); }
  virtual int unlink(const char* path) { return ::unlink(path); }
  virtual int fallocate(int fd, int mode, off_t offset, off_t length) {
    return ::fallocate(fd, mode, offset, length);
  }
  virtual int statvfs(const char* path, struct statvfs* st) { return ::statvfs(path, st); }
  virtual int faccessat(int dirfd, const char* path, int mode, int flags) {
    return ::faccessat(dirfd, path, mode, flags);
  }
  virtual int fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
  virtual int fchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
  virtual ssize_t copyFileRange(int in, off_t* inOffset, int out, off_t* outOffset, size_t length) {
    return ::copy_file_range(in, inOffset, out, outOffset, length, 0);
  }
  // ioctl(FICLONE): makes `to` share all of `from`'s blocks.
  virtual int cloneFile(int to, int from) { return ::ioctl(to, FICLONE, from); }
  // A private read-only mapping of `length` bytes of the file from `offset`
  // (a multiple of the page size); MAP_FAILED with errno set on failure. A
  // file system without mappings fails it, and the scan reads instead. Its
  // pages are mapped in as they are first read, by whichever thread reads
  // them: populating a whole window at once was one thread's work that the
  // scan's other threads waited for.
  virtual void* mapForReading(int fd, off_t offset, size_t length) {
    return ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, offset);
  }
  virtual int unmap(void* address, size_t length) { return ::munmap(address, length); }
  // lseek(SEEK_DATA): the first offset at or after `offset` that holds
  // data; -1 with errno ENXIO when none does up to the file's end (the rest
  // is a hole), or with another errno where it cannot be told. A file
  // system without holes may answer `offset` itself.
  virtual off_t seekData(int fd, off_t offset) { return ::lseek(fd, offset, SEEK_DATA); }
  // sync_file_range: starts (or waits for) the writeback of a range, so a
  // later fsync finds less to do. Not a durability point of its own.
  virtual int syncFileRange(int fd, off_t offset, off_t length, unsigned int flags) {
    return ::sync_file_range(fd, offset, length, flags);
  }
  // fcntl(F_SETLEASE) and fcntl(F_GETLEASE): the store's write lease
  // (F_WRLCK), released with F_UNLCK or when the descriptor is closed. A
  // test file system fails them to stand for a kernel that grants none.
  virtual int setLease(int fd, int type) { return ::fcntl(fd, F_SETLEASE, type); }
  virtual int getLease(int fd) { return ::fcntl(fd, F_GETLEASE); }
};

// fs.open, made again while interrupted.
int openRetrying(FileSystem& fs, const std::string& path, int flags, mode_t mode);

// Opens a store file for reading (or, with access O_RDWR, for reading and
// writing: the rewrite's one descriptor), for every stage that reads one.
// Only a regular file is opened: the path is checked with stat (following
// links) first, opened without blocking and without becoming a controlling
// terminal, and checked again with fstat to be that same file (device and
// inode), so no device is ever opened and a fifo never blocks. An open
// that would have to wait for another process's lease on the file (a run
// rewriting it holds one) fails at once, and does not wait.
// Errors: "open <path>: <reason>" (the stat or the open failed),
// "<path> is being rewritten by another run" (the lease),
// "read <path>: is a directory", "read <path>: not a regular file",
// "read <path>: changed while it was opened".
Result<int> openStoreFile(FileSystem& fs, const std::string& path, int access = O_RDONLY);

// "<path> is being rewritten by another run".
Error storeBeingRewritten(const std::string& path);

// The error for a file that stat shows is not a regular one:
// "read <path>: is a directory" or "read <path>: not a regular file".
Error notRegularFile(const struct stat& st, const std::string& path);

// The real file system.
FileSystem& systemFileSystem();

// The directory holding `path` ("." for a bare name).
std::string directoryOf(const std::string& path);

// fsync, then close, even when the sync fails. A failed fsync is never
// retried: the kernel may have dropped the dirty pages with the error.
// Errors: "sync <path>: ...", "close <path>: ...".
Error syncAndClose(FileSystem& fs, int fd, const std::string& path);

// Makes the directory entries of `path`'s directory durable: opens the
// directory, fsync, close. Errors: "open/sync/close <dir>: ...".
Error syncDirectoryOf(FileSystem& fs, const std::string& path);

// Writes all of `bytes` to fd at `offset`: goes on after short writes,
// retries EINTR. Error: "write <path>: <reason>".
Error pwriteAll(FileSystem& fs, int fd, std::string_view bytes, off_t offset, const std::string& path);

// Reads up to `count` bytes at `offset`, retrying EINTR; stops early only at
// end of file. Returns the bytes read, or -1 with errno set.
ssize_t preadFull(FileSystem& fs, int fd, char* buf, size_t count, off_t offset);

// Writes all of `bytes` to fd: goes on after short writes, retries EINTR.
// Error: "write <path>: <reason>"; the fd stays open either way.
Error writeAll(FileSystem& fs, int fd, std::string_view bytes, const std::string& path);

}  // namespace slotfit
