/*
 * The real system calls sit here behind the FileSystem seam, along with the helpers that make them
 * usable for store files. The helpers take the seam as a parameter, call through it, repeat
 * interrupted opens, reads and writes, and carry on after short transfers. Most failures become an
 * Error naming the path; openRetrying and preadFull instead leave errno for their caller. Since
 * errno is shared by all calls of a thread, it is read or saved before any cleanup call can
 * overwrite it.
 */
#include "file_io.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "text.h"

namespace slotfit {
namespace {

// The calls themselves.
class PosixFileSystem final : public FileSystem {
 public:
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  ssize_t read(int fd, void* buf, size_t count) override { return ::read(fd, buf, count); }
  ssize_t pread(int fd, void* buf, size_t count, off_t offset) override {
    return ::pread(fd, buf, count, offset);
  }
  ssize_t write(int fd, const void* buf, size_t count) override { return ::write(fd, buf, count); }
  int ftruncate(int fd, off_t length) override { return ::ftruncate(fd, length); }
  int fsync(int fd) override { return ::fsync(fd); }
  int close(int fd) override { return ::close(fd); }
  int stat(const char* path, struct stat* st) override { return ::stat(path, st); }
  int lstat(const char* path, struct stat* st) override { return ::lstat(path, st); }
  int fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
  DIR* opendir(const char* path) override { return ::opendir(path); }
  // Null means either the end or a failure, so a caller has to clear errno before the call to tell
  // them apart.
  struct dirent* readdir(DIR* dir) override { return ::readdir(dir); }
  int closedir(DIR* dir) override { return ::closedir(dir); }
  ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) override {
    return ::pwrite(fd, buf, count, offset);
  }
  int flock(int fd, int operation) override { return ::flock(fd, operation); }
  int rename(const char* from, const char* to) override { return ::rename(from, to); }
  int unlink(const char* path) override { return ::unlink(path); }
  int fallocate(int fd, int mode, off_t offset, off_t length) override {
    return ::fallocate(fd, mode, offset, length);
  }
  int statvfs(const char* path, struct statvfs* st) override { return ::statvfs(path, st); }
  int faccessat(int dirfd, const char* path, int mode, int flags) override {
    return ::faccessat(dirfd, path, mode, flags);
  }
  int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int fchown(int fd, uid_t owner, gid_t group) override { return ::fchown(fd, owner, group); }
  // Given offset pointers are advanced by the kernel and the descriptors' own positions stay put;
  // a null pointer uses and moves the descriptor's position instead.
  ssize_t copyFileRange(int in, off_t* inOffset, int out, off_t* outOffset, size_t length) override {
    return ::copy_file_range(in, inOffset, out, outOffset, length, 0);
  }
  // The ioctl is issued on the destination, with the source as its argument, hence `to` before
  // `from`.
  int cloneFile(int to, int from) override { return ::ioctl(to, FICLONE, from); }
  int cloneRange(int to, off_t toOffset, int from, off_t fromOffset, off_t length) override {
    struct file_clone_range range {};
    range.src_fd = from;
    range.src_offset = static_cast<uint64_t>(fromOffset);
    // The kernel takes a length of 0 as "up to the end of the source", not as nothing to do.
    range.src_length = static_cast<uint64_t>(length);
    range.dest_offset = static_cast<uint64_t>(toOffset);
    return ::ioctl(to, FICLONERANGE, &range);
  }
  int dropCached(int fd, off_t offset, off_t length) override {
    // posix_fadvise returns the error number and does not set errno, so the result is converted to
    // the -1 and errno that the seam promises.
    const int rc = ::posix_fadvise(fd, offset, length, POSIX_FADV_DONTNEED);
    if (rc == 0) return 0;
    errno = rc;
    return -1;
  }
  void* mapForReading(int fd, off_t offset, size_t length) override {
    return ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, offset);
  }
  int unmap(void* address, size_t length) override { return ::munmap(address, length); }
  // A successful seek also moves the descriptor's position, which a later plain read or write
  // would start from; pread and pwrite are unaffected.
  off_t seekData(int fd, off_t offset) override { return ::lseek(fd, offset, SEEK_DATA); }
  int syncFileRange(int fd, off_t offset, off_t length, unsigned int flags) override {
    return ::sync_file_range(fd, offset, length, flags);
  }
  int setLease(int fd, int type) override { return ::fcntl(fd, F_SETLEASE, type); }
  int getLease(int fd) override { return ::fcntl(fd, F_GETLEASE); }
};

}  // namespace

// Only EINTR is repeated. After any other failure errno is still that of the open, which
// openStoreFile relies on to recognise a lease.
int openRetrying(FileSystem& fs, const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = fs.open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Error storeBeingRewritten(const std::string& path) {
  return Error::make(concat(printableName(path), " is being rewritten by another run"));
}

Error notRegularFile(const struct stat& st, const std::string& path) {
  // The stat succeeded, so errno holds nothing useful; EISDIR is supplied by hand to get the
  // system's wording.
  if (S_ISDIR(st.st_mode)) return Error::fromErrno("read", path, EISDIR);
  return Error::make(concat("read ", printableName(path), ": not a regular file"));
}

Result<int> openStoreFile(FileSystem& fs, const std::string& path) { return openStoreFile(fs, path, O_RDONLY); }

Result<int> openStoreFile(FileSystem& fs, const std::string& path, int access) {
  struct stat before;
  if (fs.stat(path.c_str(), &before) != 0) return Error::fromErrno("open", path, errno);
  if (!S_ISREG(before.st_mode)) return notRegularFile(before, path);
  // O_NONBLOCK makes a conflicting lease fail with EWOULDBLOCK, and keeps a fifo put in place
  // after the stat from blocking the open. The mode is unused, as nothing is created.
  int fd = openRetrying(fs, path, access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  // This has to come before the general failure test, which would report the lease as an ordinary
  // open error.
  if (fd < 0 && errno == EWOULDBLOCK) return storeBeingRewritten(path);
  if (fd < 0) return Error::fromErrno("open", path, errno);
  struct stat opened;
  if (fs.fstat(fd, &opened) != 0) {
    int saved = errno;
    fs.close(fd);
    return Error::fromErrno("stat", path, saved);
  }
  if (!S_ISREG(opened.st_mode)) {
    fs.close(fd);
    return notRegularFile(opened, path);
  }
  // The path may have been replaced between the stat and the open, by a rename for example. Both
  // numbers are compared because an inode number is unique only within its device.
  if (opened.st_dev != before.st_dev || opened.st_ino != before.st_ino) {
    fs.close(fd);
    return Error::make(concat("read ", printableName(path), ": changed while it was opened"));
  }
  // The caller now owns the descriptor; each failure after the open has closed it already.
  return fd;
}

FileSystem& systemFileSystem() {
  // Built on the first call, once even if several threads arrive together.
  static PosixFileSystem fs;
  return fs;
}

// Writes at the descriptor's own position, which the kernel advances: if 4 of 10 bytes are taken,
// the next call offers the other 6. Empty input makes no call. After an error, part of the bytes
// may already be in the file.
Error writeAll(FileSystem& fs, int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = fs.write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("write", path, errno);
    }
    // A regular file accepts at least one byte or fails with a reason; a
    // zero-byte write would otherwise loop forever.
    if (n == 0) return Error::make(concat("write ", printableName(path), ": no progress"));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/f" the general case below would return an empty string. Otherwise "a/b/f" gives "a/b".
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The descriptor is given up whatever the outcome, so the caller must not close it again. When the
// sync fails, its error is the one reported and the result of the close is ignored.
Error syncAndClose(FileSystem& fs, int fd, const std::string& path) {
  if (fs.fsync(fd) != 0) {
    int saved = errno;
    fs.close(fd);
    return Error::fromErrno("sync", path, saved);
  }
  if (fs.close(fd) != 0) return Error::fromErrno("close", path, errno);
  return {};
}

Error syncDirectoryOf(FileSystem& fs, const std::string& path) {
  // Errors from here on name the directory, not the file whose entry is being made durable.
  const std::string dir = directoryOf(path);
  int fd = openRetrying(fs, dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return Error::fromErrno("open", dir, errno);
  return syncAndClose(fs, fd, dir);
}

Error pwriteAll(FileSystem& fs, int fd, std::string_view bytes, off_t offset, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = fs.pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("write", path, errno);
    }
    if (n == 0) return Error::make(concat("write ", printableName(path), ": no progress"));
    bytes.remove_prefix(static_cast<size_t>(n));
    // pwrite leaves the descriptor's position alone, so the offset is moved by hand: if 4 of 10
    // bytes at offset 100 are taken, the other 6 go to 104.
    offset += n;
  }
  return {};
}

// A result below `count` means the end was reached: asked for 10 bytes with 7 left, it reads 7,
// then gets 0 and returns 7. On an error the count of bytes already read is lost, and the buffer
// may be partly filled.
ssize_t preadFull(FileSystem& fs, int fd, char* buf, size_t count, off_t offset) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = fs.pread(fd, buf + done, count - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace slotfit
