/*
 * Collects the first line of a key file chunk by chunk, then trims it into a second buffer that
 * becomes the result.
 */
#include "key_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <string_view>

#include "text.h"

namespace slotfit {
namespace {

// Reads up to the first line feed into `line`; 0 or the read's errno.
int readFirstLine(FileSystem& fs, int fd, WipedBuffer& line) {
  char chunk[512];
  for (;;) {
    ssize_t n = fs.read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    std::string_view got(chunk, static_cast<size_t>(n));
    size_t lf = got.find('\n');
    // Without a line feed lf is npos and the whole chunk is taken, so a line longer than 512 bytes
    // is gathered over several reads.
    line.append(got.substr(0, lf));
    // The chunk may hold key bytes, and also bytes past the line feed.
    OPENSSL_cleanse(chunk, sizeof chunk);
    if (n == 0 || lf != std::string_view::npos) return 0;
  }
}

}  // namespace

Result<WipedBuffer> readKeyFile(FileSystem& fs, const std::string& path) {
  // Without O_NONBLOCK, opening a fifo waits for its writer.
  int fd = openRetrying(fs, path, O_RDONLY | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) return wrap("read key file", Error::fromErrno("open", path, errno));
  WipedBuffer line;
  int failure = readFirstLine(fs, fd, line);
  fs.close(fd);
  if (failure != 0) return wrap("read key file", Error::fromErrno("read", path, failure));
  WipedBuffer key;
  key.append(trimSpace(line.view()));
  return key;
}

}  // namespace slotfit
