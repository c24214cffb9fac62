#include "store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>
#include <vector>

#include "text.h"

namespace slotfit {
namespace {

// The words of a line, split at spaces.
std::vector<std::string_view> wordsOf(std::string_view line) {
  std::vector<std::string_view> words;
  for (size_t at = 0; at < line.size();) {
    const size_t start = line.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    const size_t end = std::min(line.find(' ', start), line.size());
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

template <class Number>
bool parseAll(std::string_view text, Number& out, int base = 10) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

void keepLowest(std::optional<pid_t>& lowest, std::optional<pid_t> pid) {
  if (pid && (!lowest || *pid < *lowest)) lowest = pid;
}

// The holder one line names: "N: FLOCK ADVISORY WRITE PID MAJ:MIN:INODE 0 EOF",
// the device numbers in hex.
std::optional<pid_t> holderOnLine(std::string_view line, dev_t dev, ino_t ino) {
  const std::vector<std::string_view> w = wordsOf(line);
  if (w.size() < 6 || w[1] != "FLOCK") return std::nullopt;
  const std::string_view id = w[5];
  const size_t first = id.find(':'), second = id.find(':', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
  unsigned int major = 0, minor = 0;
  unsigned long inode = 0;
  pid_t pid = 0;
  if (!parseAll(id.substr(0, first), major, 16) || !parseAll(id.substr(first + 1, second - first - 1), minor, 16) ||
      !parseAll(id.substr(second + 1), inode) || !parseAll(w[4], pid)) {
    return std::nullopt;
  }
  // A holder outside this process's PID namespace shows as 0 or less.
  if (major != ::major(dev) || minor != ::minor(dev) || inode != ino || pid <= 0) return std::nullopt;
  return pid;
}

// /proc/locks read line by line through the seam, in pieces: the file can be
// long on a busy machine, and only one line is held at a time.
std::optional<pid_t> flockHolder(FileSystem& fs, const struct stat& st) {
  const int fd = openRetrying(fs, "/proc/locks", O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<pid_t> lowest;
  std::string line;
  char chunk[4096];
  for (;;) {
    const ssize_t n = fs.read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(chunk, static_cast<size_t>(n));
    size_t lf;
    while ((lf = line.find('\n')) != std::string::npos) {
      keepLowest(lowest, holderOnLine(std::string_view(line).substr(0, lf), st.st_dev, st.st_ino));
      line.erase(0, lf + 1);
    }
    if (line.size() > sizeof chunk) line.clear();  // no line of the file is that long
  }
  fs.close(fd);
  return lowest;
}

Error storeBusy(FileSystem& fs, int fd, const std::string& path) {
  const std::string busy = concat(printableName(path), " is being rewritten by another run");
  struct stat st;
  std::optional<pid_t> holder = fs.fstat(fd, &st) == 0 ? flockHolder(fs, st) : std::nullopt;
  if (!holder) return Error::make(busy);
  return Error::make(concat(busy, " (process ", int64_t{*holder}, ")"));
}

}  // namespace

std::optional<pid_t> flockHolderIn(std::string_view locks, dev_t dev, ino_t ino) {
  std::optional<pid_t> lowest;
  PieceCursor lines(locks);
  for (std::string_view line; lines.next(line);) keepLowest(lowest, holderOnLine(line, dev, ino));
  return lowest;
}

Error lockStoreExclusively(FileSystem& fs, int fd, const std::string& path, const LockPatience& patience) {
  const auto giveUp = std::chrono::steady_clock::now() + patience.giveUpAfter;
  while (fs.flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Error::fromErrno("lock", path, errno);
    if (std::chrono::steady_clock::now() >= giveUp) return storeBusy(fs, fd, path);
    std::this_thread::sleep_for(patience.retryEvery);
  }
  return {};
}

}  // namespace slotfit
