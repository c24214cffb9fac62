/*
 * Turns a JournalMarker into text and back, and keeps that text in a file beside the store,
 * reaching the disk through the given FileSystem. Existence and content are separate questions:
 * journalMarkerExists can say true where readJournalMarker gives nothing, so a caller needs both
 * to tell a missing marker from one that is not understood.
 */
#include "rewrite_journal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <vector>

#include "text.h"

namespace slotfit {
namespace {

constexpr std::string_view kMagic = "slotfit-rewrite-journal 2";
constexpr std::string_view kFirstMagic = "slotfit-rewrite-journal 1";
// A read that fills the whole buffer counts as too long, so the longest text accepted is 4095
// bytes.
constexpr size_t kMaxMarker = 4096;

// The whole text must be one unsigned decimal number: "-512", " 300", "12x" and a value beyond 64
// bits all fail. `out` may have changed even then, as "12x" leaves 12 in it.
bool parseNumber(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string journalPathOf(const std::string& store) { return store + ".journal"; }

// The keys and their order must match the table in parseJournalMarker. A version 1 marker keeps
// its old first line, so its digest is still read as the older kind.
std::string formatJournalMarker(const JournalMarker& m) {
  return concat(m.version == 1 ? kFirstMagic : kMagic, "\nbackup-size ", std::to_string(m.backupSize), "\nbackup-digest ", m.backupDigest.hex(),
                "\nold-size ", std::to_string(m.oldSize), "\nnew-size ", std::to_string(m.newSize), "\nnew-alloc ",
                m.newAlloc, "\n");
}

std::optional<JournalMarker> parseJournalMarker(std::string_view text) {
  static constexpr std::string_view keys[] = {"backup-size", "backup-digest", "old-size", "new-size", "new-alloc"};
  std::vector<std::string_view> values;
  PieceCursor cursor(withoutFinalLineFeed(text));
  std::string_view line;
  if (!cursor.next(line) || (line != kMagic && line != kFirstMagic)) return std::nullopt;
  const int version = line == kMagic ? 2 : 1;
  for (std::string_view key : keys) {
    // The length is tested first, so that line[key.size()] exists. "old-size " with nothing after
    // the space passes here and fails later, as an empty number.
    if (!cursor.next(line) || line.size() <= key.size() || line.substr(0, key.size()) != key ||
        line[key.size()] != ' ') {
      return std::nullopt;
    }
    values.push_back(line.substr(key.size() + 1));
  }
  if (cursor.next(line)) return std::nullopt;
  JournalMarker m;
  uint64_t alloc = 0;
  // Values are taken by position, in the order of `keys`. The upper bound on alloc keeps the cast
  // to int64_t below from changing it.
  if (!parseNumber(values[0], m.backupSize) || !Digest128::parseHex(values[1], m.backupDigest) ||
      !parseNumber(values[2], m.oldSize) || !parseNumber(values[3], m.newSize) || !parseNumber(values[4], alloc) ||
      alloc < 2 || alloc > static_cast<uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  m.newAlloc = static_cast<int64_t>(alloc);
  m.version = version;
  return m;
}

Result<bool> journalMarkerExists(FileSystem& fs, const std::string& store) {
  const std::string path = journalPathOf(store);
  struct stat st;
  if (fs.lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Error::fromErrno("stat", path, errno);
}

Error storeErrorFirst(FileSystem& fs, const std::string& store, const Error& markerError) {
  Result<int> opened = openStoreFile(fs, store);
  if (!opened.ok()) return wrap("read file", opened.error());
  fs.close(opened.value());
  return markerError;
}

Error writeJournalMarker(FileSystem& fs, const std::string& store, const JournalMarker& marker) {
  const std::string path = journalPathOf(store);
  const std::string temp = path + ".tmp";
  // A temporary left by an interrupted write would make the O_EXCL open below fail.
  if (fs.unlink(temp.c_str()) != 0 && errno != ENOENT) return Error::fromErrno("remove", temp, errno);
  int fd = openRetrying(fs, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return Error::fromErrno("open", path, errno);
  Error e = writeAll(fs, fd, formatJournalMarker(marker), path);
  if (e.ok()) {
    // The content is synced before the rename; otherwise a crash could leave the final name on an
    // incomplete file. syncAndClose also ends the use of fd, so only the other branch closes it.
    e = syncAndClose(fs, fd, path);
  } else {
    fs.close(fd);
  }
  if (e.ok() && fs.rename(temp.c_str(), path.c_str()) != 0) e = Error::fromErrno("rename", path, errno);
  if (e.failed()) {
    fs.unlink(temp.c_str());
    return e;
  }
  // Until the directory is synced, a crash could undo the rename. If this step fails, the error is
  // returned with the marker already in place.
  return syncDirectoryOf(fs, path);
}

std::optional<JournalMarker> readJournalMarker(FileSystem& fs, const std::string& store) {
  Result<int> opened = openStoreFile(fs, journalPathOf(store));
  if (!opened.ok()) return std::nullopt;
  char buf[kMaxMarker];
  ssize_t n = preadFull(fs, opened.value(), buf, sizeof buf, 0);
  fs.close(opened.value());
  if (n < 0 || static_cast<size_t>(n) == sizeof buf) return std::nullopt;
  return parseJournalMarker(std::string_view(buf, static_cast<size_t>(n)));
}

Error removeJournalMarker(FileSystem& fs, const std::string& store) {
  const std::string path = journalPathOf(store);
  // A marker already gone still leads to the sync, so a repeated call can make an earlier removal
  // durable.
  if (fs.unlink(path.c_str()) != 0 && errno != ENOENT) return Error::fromErrno("remove", path, errno);
  return syncDirectoryOf(fs, path);
}

}  // namespace slotfit
