// File access for the stages that read and write store files.
//
// Every call goes through FileSystem, a small seam over the POSIX calls, so
// tests can make any one of them fail with a chosen errno. Errors read
// "<op> <path>: <reason>" (op: open, read, write, truncate, sync, close),
// the path in its printableName form (text.h).
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "error.h"

struct stat;
struct statvfs;

namespace slotfit {

// Every call is pure virtual: the real one is systemFileSystem(), and a
// decorator or a test file system derives from ForwardingFileSystem
// (forwarding_file_system.h) and overrides only what it changes, so a call
// added here reaches each of them.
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
  virtual int stat(const char* path, struct stat* st) = 0;
  virtual int lstat(const char* path, struct stat* st) = 0;
  virtual int fstat(int fd, struct stat* st) = 0;
  // Directory listing. readdir returns null with errno unchanged at the end
  // and with errno set on a failure.
  virtual DIR* opendir(const char* path) = 0;
  virtual struct dirent* readdir(DIR* dir) = 0;
  virtual int closedir(DIR* dir) = 0;
  // The calls of the rewrite.
  virtual ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) = 0;
  virtual int flock(int fd, int operation) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  virtual int unlink(const char* path) = 0;
  virtual int fallocate(int fd, int mode, off_t offset, off_t length) = 0;
  virtual int statvfs(const char* path, struct statvfs* st) = 0;
  virtual int faccessat(int dirfd, const char* path, int mode, int flags) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual int fchown(int fd, uid_t owner, gid_t group) = 0;
  // copy_file_range with no flags.
  virtual ssize_t copyFileRange(int in, off_t* inOffset, int out, off_t* outOffset, size_t length) = 0;
  // ioctl(FICLONE): makes `to` share all of `from`'s blocks.
  virtual int cloneFile(int to, int from) = 0;
  // ioctl(FICLONERANGE): makes `length` bytes of `to` from `toOffset` share
  // the blocks of `from` at `fromOffset`, replacing what `to` held there.
  // The offsets and the length are whole blocks of the file system.
  virtual int cloneRange(int to, off_t toOffset, int from, off_t fromOffset, off_t length) = 0;
  // posix_fadvise(POSIX_FADV_DONTNEED): the clean cached pages of the range
  // (length 0: to the end) are let go. Advice only: nothing is lost.
  virtual int dropCached(int fd, off_t offset, off_t length) = 0;
  // A private read-only mapping of `length` bytes of the file from `offset`
  // (a multiple of the page size); MAP_FAILED with errno set on failure. A
  // file system without mappings fails it, and the scan reads instead. Its
  // pages are mapped in as they are first read, by whichever thread reads
  // them: populating a whole window at once was one thread's work that the
  // scan's other threads waited for.
  virtual void* mapForReading(int fd, off_t offset, size_t length) = 0;
  virtual int unmap(void* address, size_t length) = 0;
  // lseek(SEEK_DATA): the first offset at or after `offset` that holds
  // data; -1 with errno ENXIO when none does up to the file's end (the rest
  // is a hole), or with another errno where it cannot be told. A file
  // system without holes may answer `offset` itself.
  virtual off_t seekData(int fd, off_t offset) = 0;
  // sync_file_range: starts (or waits for) the writeback of a range, so a
  // later fsync finds less to do. Not a durability point of its own.
  virtual int syncFileRange(int fd, off_t offset, off_t length, unsigned int flags) = 0;
  // fcntl(F_SETLEASE) and fcntl(F_GETLEASE): the store's write lease
  // (F_WRLCK), released with F_UNLCK or when the descriptor is closed. A
  // test file system fails them to stand for a kernel that grants none.
  virtual int setLease(int fd, int type) = 0;
  virtual int getLease(int fd) = 0;
};

// fs.open, made again while interrupted.
int openRetrying(FileSystem& fs, const std::string& path, int flags, mode_t mode);

// Opens a store file for reading (or, with `access` O_RDWR, for reading and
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
Result<int> openStoreFile(FileSystem& fs, const std::string& path, int access);
Result<int> openStoreFile(FileSystem& fs, const std::string& path);

// "<path> is being rewritten by another run".
Error storeBeingRewritten(const std::string& path);

// The error for a file that stat shows is not a regular one:
// "read <path>: is a directory" or "read <path>: not a regular file".
Error notRegularFile(const struct stat& st, const std::string& path);

// The real file system: the POSIX calls themselves, one for the process.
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
