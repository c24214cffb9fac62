#include "key_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <string_view>

#include "text.h"

namespace slotfit {
namespace {

void wipe(std::string& s) {
  s.resize(s.capacity());
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Appends without letting the string reallocate behind our back: a grown
// copy is made by hand and the old buffer wiped, so no copy of the key is
// left in freed memory.
void appendWiping(std::string& line, std::string_view bytes) {
  if (line.size() + bytes.size() > line.capacity()) {
    std::string grown;
    grown.reserve(2 * (line.size() + bytes.size()));
    grown.append(line);
    wipe(line);
    line.swap(grown);
  }
  line.append(bytes);
}

// Reads up to the first line feed; `line` holds what was read before it.
int readFirstLine(FileSystem& fs, int fd, std::string& line) {
  char chunk[512];
  for (;;) {
    ssize_t n = fs.read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    std::string_view got(chunk, static_cast<size_t>(n));
    size_t lf = got.find('\n');
    appendWiping(line, got.substr(0, lf));
    OPENSSL_cleanse(chunk, sizeof chunk);
    if (n == 0 || lf != std::string_view::npos) return 0;
  }
}

}  // namespace

Error readKeyFile(FileSystem& fs, const std::string& path, std::string& key) {
  key.clear();
  int fd = openRetrying(fs, path, O_RDONLY | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) return wrap("read key file", Error::fromErrno("open", path, errno));
  std::string line;
  line.reserve(256);
  int failure = readFirstLine(fs, fd, line);
  fs.close(fd);
  if (failure != 0) {
    wipe(line);
    return wrap("read key file", Error::fromErrno("read", path, failure));
  }
  key.assign(trimSpace(line));
  wipe(line);
  return {};
}

}  // namespace slotfit
