#include "store_openers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "text.h"

namespace slotfit {
namespace {

// The decimal number an entry of /proc or of an fd directory is named by.
std::optional<int64_t> numberNamed(const char* name) {
  if (*name < '0' || *name > '9') return std::nullopt;
  std::optional<int64_t> n = parseInt64(name);
  if (!n || *n < 0) return std::nullopt;
  return n;
}

// The numbered entries of a directory, in ascending order; empty when it
// cannot be listed.
std::vector<int64_t> numberedEntries(FileSystem& fs, const std::string& dir) {
  std::vector<int64_t> numbers;
  DIR* d = fs.opendir(dir.c_str());
  if (d == nullptr) return numbers;
  while (struct dirent* entry = fs.readdir(d)) {
    if (std::optional<int64_t> n = numberNamed(entry->d_name)) numbers.push_back(*n);
  }
  fs.closedir(d);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// A small file of /proc whole (its stated size is 0, so it is read to its
// end); nothing when it cannot be read.
std::optional<std::string> readProcFile(FileSystem& fs, const std::string& path) {
  int fd = openRetrying(fs, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  constexpr size_t kMost = 4096;
  std::string text(kMost, '\0');
  size_t size = 0;
  while (size < kMost) {
    ssize_t n = fs.read(fd, text.data() + size, kMost - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fs.close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  fs.close(fd);
  text.resize(size);
  return text;
}

// The open flags an fdinfo text gives on its "flags:" line (octal).
std::optional<int> flagsOf(std::string_view fdinfo) {
  constexpr std::string_view kKey = "flags:";
  for (size_t at = 0; at < fdinfo.size();) {
    size_t end = std::min(fdinfo.find('\n', at), fdinfo.size());
    std::string_view line = fdinfo.substr(at, end - at);
    at = end + 1;
    if (line.substr(0, kKey.size()) != kKey) continue;
    std::string_view digits = trimSpace(line.substr(kKey.size()));
    if (digits.empty()) return std::nullopt;
    int flags = 0;
    for (char c : digits) {
      if (c < '0' || c > '7' || flags > (1 << 27)) return std::nullopt;
      flags = flags * 8 + (c - '0');
    }
    return flags;
  }
  return std::nullopt;
}

bool counts(FileSystem& fs, const std::string& fdinfo, bool forWriting) {
  std::optional<std::string> text = readProcFile(fs, fdinfo);
  if (!text) return false;
  std::optional<int> flags = flagsOf(*text);
  if (!flags || (*flags & O_PATH) != 0) return false;
  const int access = *flags & O_ACCMODE;
  return !forWriting || access == O_WRONLY || access == O_RDWR;
}

bool holdsTheFile(FileSystem& fs, const std::string& process, const OpenerQuery& q) {
  for (int64_t fd : numberedEntries(fs, process + "/fd")) {
    const std::string n = concat(fd);
    struct stat st;
    if (fs.stat((process + "/fd/" + n).c_str(), &st) != 0) continue;
    if (st.st_dev != q.device || st.st_ino != q.inode) continue;
    if (counts(fs, process + "/fdinfo/" + n, q.forWriting)) return true;
  }
  return false;
}

}  // namespace

std::optional<Opener> lowestOpener(FileSystem& fs, const OpenerQuery& query) {
  for (int64_t pid : numberedEntries(fs, query.procRoot)) {
    if (pid == query.self) continue;
    const std::string process = concat(query.procRoot, "/", pid);
    if (!holdsTheFile(fs, process, query)) continue;
    std::optional<std::string> comm = readProcFile(fs, process + "/comm");
    if (!comm) continue;  // it has ended since
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    return Opener{pid, printableName(*comm)};
  }
  return std::nullopt;
}

}  // namespace slotfit
