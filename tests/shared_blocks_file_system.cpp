/*
 * Imitates block cloning by moving the bytes through the wrapped file system. Both clone calls
 * look up the source size first, then share one bounded-buffer copy loop, which turns a failed or
 * short transfer into EIO. The range form checks its arguments before writing, so a refused range
 * leaves the destination untouched.
 */
#include "shared_blocks_file_system.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace slotfit::test_support {

int SharedBlocksFileSystem::copy(int to, off_t toOffset, int from, off_t fromOffset, off_t length) {
  // At most 1 MiB is held at once: a 2.5 MiB range takes steps of 1, 1 and 0.5 MiB.
  std::vector<char> buf(static_cast<size_t>(std::min<off_t>(length, off_t{1} << 20)));
  for (off_t done = 0; done < length;) {
    const auto step = static_cast<size_t>(std::min<off_t>(length - done, static_cast<off_t>(buf.size())));
    if (preadFull(target(), from, buf.data(), step, fromOffset + done) != static_cast<ssize_t>(step)) {
      errno = EIO;
      return -1;
    }
    if (pwriteAll(target(), to, std::string_view(buf.data(), step), toOffset + done, "clone").failed()) {
      errno = EIO;
      return -1;
    }
    done += static_cast<off_t>(step);
  }
  return 0;
}

int SharedBlocksFileSystem::cloneFile(int to, int from) {
  struct stat st;
  if (target().fstat(from, &st) != 0) return -1;
  // Truncating first keeps old bytes past the source's end from surviving. A failed copy leaves
  // the destination partly filled.
  if (target().ftruncate(to, 0) != 0 || copy(to, 0, from, 0, st.st_size) != 0) return -1;
  return 0;
}

int SharedBlocksFileSystem::cloneRange(int to, off_t toOffset, int from, off_t fromOffset, off_t length) {
  struct stat st;
  if (target().fstat(from, &st) != 0) return -1;
  const auto whole = [&](off_t n) { return n >= 0 && static_cast<uint64_t>(n) % block_ == 0; };
  if (!whole(toOffset) || !whole(fromOffset) || !whole(length) || length == 0 || fromOffset + length > st.st_size) {
    errno = EINVAL;
    return -1;
  }
  return copy(to, toOffset, from, fromOffset, length);
}

int SharedBlocksFileSystem::statvfs(const char* path, struct statvfs* st) {
  if (target().statvfs(path, st) != 0) return -1;
  // The same bytes, counted in this file system's blocks.
  const uint64_t real = st->f_frsize;
  st->f_bsize = st->f_frsize = block_;
  // Multiplying before dividing keeps precision: 1000 blocks of 4096 become 8000 of 512.
  st->f_blocks = st->f_blocks * real / block_;
  st->f_bfree = st->f_bfree * real / block_;
  st->f_bavail = st->f_bavail * real / block_;
  return 0;
}

}  // namespace slotfit::test_support
