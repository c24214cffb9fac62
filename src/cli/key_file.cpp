#include "key_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <string_view>

#include "text.h"

namespace slotfit {
namespace {

enum class LineRead { Whole, TooLong, Failed };

// Reads up to the first line feed into `line`, and no further than one
// chunk past kLongestAnswer bytes: an endless file without a line feed
// (/dev/zero) is given up on at once. `errnum` is set for Failed.
LineRead readFirstLine(FileSystem& fs, int fd, WipedBuffer& line, int& errnum) {
  char chunk[512];
  for (;;) {
    ssize_t n = fs.read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      errnum = errno;
      return LineRead::Failed;
    }
    std::string_view got(chunk, static_cast<size_t>(n));
    size_t lf = got.find('\n');
    line.append(got.substr(0, lf));
    OPENSSL_cleanse(chunk, sizeof chunk);
    if (line.size() > kLongestAnswer) return LineRead::TooLong;
    if (n == 0 || lf != std::string_view::npos) return LineRead::Whole;
  }
}

}  // namespace

Result<WipedBuffer> readKeyFile(FileSystem& fs, const std::string& path) {
  if (Error e = protectKeyFromDumps(); e.failed()) return e;
  int fd = openRetrying(fs, path, O_RDONLY | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) return wrap("read key file", Error::fromErrno("open", path, errno));
  WipedBuffer line;
  int failure = 0;
  const LineRead read = readFirstLine(fs, fd, line, failure);
  fs.close(fd);
  if (read == LineRead::Failed) return wrap("read key file", Error::fromErrno("read", path, failure));
  if (read == LineRead::TooLong) {
    return wrap("read key file",
                Error::make(concat(printableName(path), ": first line longer than ", uint64_t{kLongestAnswer}, " bytes")));
  }
  WipedBuffer key;
  key.append(trimSpace(line.view()));
  // An empty key would read as no key at all: the records would go unchecked.
  if (key.empty()) return wrap("read key file", Error::make(printableName(path) + " is empty"));
  return key;
}

}  // namespace slotfit
