#include "file_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "store_scan.h"
#include "text.h"

namespace slotfit {
namespace {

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
};

// Size hint for the first buffer; the read goes on past it until end of file.
size_t sizeHint(FileSystem& fs, int fd) {
  struct stat st;
  if (fs.fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    return static_cast<size_t>(st.st_size);
  }
  return 0;
}

// A buffer for a whole file. Large ones ask for huge pages: filling a store
// of hundreds of MiB through 4 KiB page faults costs more than reading it.
std::unique_ptr<char[]> allocateBuffer(size_t capacity) {
  std::unique_ptr<char[]> data(new char[capacity]);
  constexpr uintptr_t kHuge = 2u << 20;
  if (capacity >= 2 * kHuge) {
    uintptr_t begin = (reinterpret_cast<uintptr_t>(data.get()) + kHuge - 1) & ~(kHuge - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(data.get()) + capacity) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
  return data;
}

// How reading or comparing a range ended; `errnum` is set for Failed.
struct RangeOutcome {
  enum Kind { Complete, EndedEarly, Differs, Failed } kind = Complete;
  int errnum = 0;
};

// Large files are read on several threads at once: copying from the page
// cache and faulting the buffer in are the cost of a whole-file read, and
// both spread over cores. Each part [begin, end) of [0, size) goes to one
// thread (or to the calling thread, when a thread cannot be started); the
// first part that did not complete decides the outcome, and a part that
// threw gives its error.
constexpr size_t kParallelFrom = 64u << 20;

Result<RangeOutcome> forEachPart(size_t size, const std::function<RangeOutcome(size_t, size_t)>& work) {
  constexpr size_t kPerThread = 32u << 20;
  size_t threads = std::min<size_t>(usableProcessors(), (size + kPerThread - 1) / kPerThread);
  size_t part = (size + threads - 1) / threads;
  std::vector<RangeOutcome> outcomes(threads);
  Error failed = runConcurrently(threads, [&](size_t t) {
    outcomes[t] = work(t * part, std::min(size, (t + 1) * part));
  });
  if (failed.failed()) return failed;
  for (const RangeOutcome& outcome : outcomes) {
    if (outcome.kind != RangeOutcome::Complete) return outcome;
  }
  return RangeOutcome{};
}

// Reads [begin, end) at its offset.
RangeOutcome readRange(FileSystem& fs, int fd, char* buf, size_t begin, size_t end) {
  while (begin < end) {
    ssize_t n = fs.pread(fd, buf, end - begin, static_cast<off_t>(begin));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {RangeOutcome::Failed, errno};
    if (n == 0) return {RangeOutcome::EndedEarly};
    begin += static_cast<size_t>(n);
    buf += n;
  }
  return {};
}

// The bytes read, fewer than `size` when the file ended early.
Result<size_t> readInParallel(FileSystem& fs, int fd, const std::string& path, char* buf, size_t size) {
  Result<RangeOutcome> read =
      forEachPart(size, [&](size_t begin, size_t end) { return readRange(fs, fd, buf + begin, begin, end); });
  if (!read.ok()) return wrap(concat("read ", printableName(path)), read.error());
  if (read.value().kind == RangeOutcome::EndedEarly) return size_t{0};
  if (read.value().kind == RangeOutcome::Failed) return Error::fromErrno("read", path, read.value().errnum);
  return size;
}

// Compares the file with `expected` part by part.
Result<RangeOutcome> compareInParallel(FileSystem& fs, int fd, std::string_view expected) {
  return forEachPart(expected.size(), [&](size_t begin, size_t end) -> RangeOutcome {
    constexpr size_t kChunk = 1u << 20;
    std::unique_ptr<char[]> chunk(new char[kChunk]);
    for (size_t at = begin; at < end; at += kChunk) {
      size_t len = std::min(kChunk, end - at);
      RangeOutcome read = readRange(fs, fd, chunk.get(), at, at + len);
      if (read.kind == RangeOutcome::EndedEarly) return {RangeOutcome::Differs};
      if (read.kind != RangeOutcome::Complete) return read;
      if (std::memcmp(chunk.get(), expected.data() + at, len) != 0) return {RangeOutcome::Differs};
    }
    return {};
  });
}

}  // namespace

namespace {

ssize_t readRetrying(FileSystem& fs, int fd, char* buf, size_t count) {
  ssize_t n;
  do {
    n = fs.read(fd, buf, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t preadRetrying(FileSystem& fs, int fd, char* buf, size_t count, size_t offset) {
  ssize_t n;
  do {
    n = fs.pread(fd, buf, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

// The read error of errno, after closing the descriptor.
Error failedRead(FileSystem& fs, int fd, const std::string& path) {
  int saved = errno;
  fs.close(fd);
  return Error::fromErrno("read", path, saved);
}

}  // namespace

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
  if (S_ISDIR(st.st_mode)) return Error::fromErrno("read", path, EISDIR);
  return Error::make(concat("read ", printableName(path), ": not a regular file"));
}

Result<int> openStoreFile(FileSystem& fs, const std::string& path, int access) {
  struct stat before;
  if (fs.stat(path.c_str(), &before) != 0) return Error::fromErrno("open", path, errno);
  if (!S_ISREG(before.st_mode)) return notRegularFile(before, path);
  int fd = openRetrying(fs, path, access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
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
  if (opened.st_dev != before.st_dev || opened.st_ino != before.st_ino) {
    fs.close(fd);
    return Error::make(concat("read ", printableName(path), ": changed while it was opened"));
  }
  return fd;
}

FileSystem& systemFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

Result<FileContent> readWholeFile(FileSystem& fs, const std::string& path) {
  Result<int> opened = openStoreFile(fs, path);
  if (!opened.ok()) return opened.error();
  int fd = opened.value();

  // One byte more than the size, so reaching end of file needs no regrowth.
  size_t capacity = sizeHint(fs, fd) + 1;
  std::unique_ptr<char[]> data = allocateBuffer(capacity);
  size_t size = 0;
  if (capacity - 1 >= kParallelFrom) {
    Result<size_t> n = readInParallel(fs, fd, path, data.get(), capacity - 1);
    if (!n.ok()) {
      fs.close(fd);
      return n.error();
    }
    // A full read goes on from where the parts ended; a short one means the
    // file shrank under us, and the sequential read below starts over.
    size = n.value();
  }
  // The parts were read with pread, so the descriptor's own offset is still
  // 0: a read that goes on after them gives its offset.
  const bool afterParts = size > 0;
  for (;;) {
    if (size == capacity) {
      size_t grown = capacity * 2 + 4096;
      std::unique_ptr<char[]> bigger = allocateBuffer(grown);
      std::memcpy(bigger.get(), data.get(), size);
      data = std::move(bigger);
      capacity = grown;
    }
    ssize_t n = afterParts ? preadRetrying(fs, fd, data.get() + size, capacity - size, size)
                           : readRetrying(fs, fd, data.get() + size, capacity - size);
    if (n < 0) return failedRead(fs, fd, path);
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  fs.close(fd);
  FileContent content;
  content.data_ = std::move(data);
  content.size_ = size;
  return content;
}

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
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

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
    offset += n;
  }
  return {};
}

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

namespace {

// Whether the file holds exactly `expected`, read in chunks.
Result<bool> holdsExactly(FileSystem& fs, const std::string& path, std::string_view expected) {
  Result<int> opened = openStoreFile(fs, path);
  if (!opened.ok()) return opened.error();
  int fd = opened.value();
  if (expected.size() >= kParallelFrom) {
    Result<RangeOutcome> outcome = compareInParallel(fs, fd, expected);
    if (!outcome.ok()) {
      fs.close(fd);
      return wrap(concat("read ", printableName(path)), outcome.error());
    }
    RangeOutcome compared = outcome.value();
    char extra;
    ssize_t more = 0;
    if (compared.kind == RangeOutcome::Complete) {
      more = preadRetrying(fs, fd, &extra, 1, expected.size());
      if (more < 0) compared = {RangeOutcome::Failed, errno};
    }
    fs.close(fd);
    if (compared.kind == RangeOutcome::Failed) return Error::fromErrno("read", path, compared.errnum);
    return compared.kind == RangeOutcome::Complete && more == 0;
  }
  constexpr size_t kChunk = 1 << 20;
  std::unique_ptr<char[]> chunk(new char[kChunk]);
  size_t offset = 0;
  bool same = true;
  for (;;) {
    ssize_t n = readRetrying(fs, fd, chunk.get(), kChunk);
    if (n < 0) return failedRead(fs, fd, path);
    if (n == 0) break;
    auto got = static_cast<size_t>(n);
    if (got > expected.size() - offset ||
        std::memcmp(chunk.get(), expected.data() + offset, got) != 0) {
      same = false;
      break;
    }
    offset += got;
  }
  fs.close(fd);
  return same && offset == expected.size();
}

}  // namespace

Result<CurrentContent> readCurrentContent(FileSystem& fs, const std::string& path,
                                          const FileContent* previous) {
  CurrentContent current;
  if (previous != nullptr) {
    Result<bool> same = holdsExactly(fs, path, previous->view());
    if (!same.ok()) return same.error();
    if (same.value()) {
      current.bytes = previous->view();
      return current;
    }
  }
  Result<FileContent> fresh = readWholeFile(fs, path);
  if (!fresh.ok()) return fresh.error();
  current.fresh = std::move(fresh.value());
  current.bytes = current.fresh.view();
  return current;
}

}  // namespace slotfit
