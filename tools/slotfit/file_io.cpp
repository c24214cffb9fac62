#include "file_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "text.h"

namespace slotfit {
namespace {

class PosixFileSystem final : public FileSystem {
 public:
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  ssize_t read(int fd, void* buf, size_t count) override { return ::read(fd, buf, count); }
  ssize_t write(int fd, const void* buf, size_t count) override { return ::write(fd, buf, count); }
  int fsync(int fd) override { return ::fsync(fd); }
  int close(int fd) override { return ::close(fd); }
};

// Size hint for the first buffer; the read goes on past it until end of file.
size_t sizeHint(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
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

}  // namespace

FileSystem& systemFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

Result<FileContent> readWholeFile(FileSystem& fs, const std::string& path) {
  int fd;
  do {
    fd = fs.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::fromErrno("open", path, errno);

  // One byte more than the size, so reaching end of file needs no regrowth.
  size_t capacity = sizeHint(fd) + 1;
  std::unique_ptr<char[]> data = allocateBuffer(capacity);
  size_t size = 0;
  for (;;) {
    if (size == capacity) {
      size_t grown = capacity * 2 + 4096;
      std::unique_ptr<char[]> bigger = allocateBuffer(grown);
      std::memcpy(bigger.get(), data.get(), size);
      data = std::move(bigger);
      capacity = grown;
    }
    ssize_t n = fs.read(fd, data.get() + size, capacity - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      fs.close(fd);
      return Error::fromErrno("read", path, saved);
    }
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
    if (n == 0) return Error::make(concat("write ", path, ": no progress"));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// Whether the file holds exactly `expected`, read in chunks.
Result<bool> holdsExactly(FileSystem& fs, const std::string& path, std::string_view expected) {
  int fd;
  do {
    fd = fs.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::fromErrno("open", path, errno);
  constexpr size_t kChunk = 1 << 20;
  std::unique_ptr<char[]> chunk(new char[kChunk]);
  size_t offset = 0;
  bool same = true;
  for (;;) {
    ssize_t n = fs.read(fd, chunk.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      fs.close(fd);
      return Error::fromErrno("read", path, saved);
    }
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
