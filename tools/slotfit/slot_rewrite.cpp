#include "slot_rewrite.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "console.h"
#include "text.h"

namespace slotfit {
namespace {

// The new content is produced in chunks of this size while it is written, so
// the rewrite holds about one copy of the file: the old content, which is
// also the backup.
constexpr size_t kChunkSize = size_t{1} << 20;

// A failed fsync is never retried: the kernel may have dropped the dirty
// pages with the error, so a second call could succeed over lost data.
Error syncAndClose(FileSystem& fs, int fd, const std::string& path) {
  if (fs.fsync(fd) != 0) {
    int saved = errno;
    fs.close(fd);
    return Error::fromErrno("sync", path, saved);
  }
  if (fs.close(fd) != 0) return Error::fromErrno("close", path, errno);
  return {};
}

Error writeSyncClose(FileSystem& fs, int fd, std::string_view bytes, const std::string& path) {
  if (Error e = writeAll(fs, fd, bytes, path); e.failed()) {
    fs.close(fd);
    return e;
  }
  return syncAndClose(fs, fd, path);
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A new directory entry is durable only once its directory is synced.
Error syncDirectory(FileSystem& fs, const std::string& dir) {
  int fd = openRetrying(fs, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return Error::fromErrno("open", dir, errno);
  return syncAndClose(fs, fd, dir);
}

struct OpenedBackup {
  int fd;
  bool created;
};

// Creating exclusively first tells a new backup (whose directory entry must
// be synced) from an existing one, which is truncated in place and so keeps
// its permission bits. The last try covers a backup removed between the two
// calls and a link to a missing file, both of which a plain create handles.
Result<OpenedBackup> openBackup(FileSystem& fs, const std::string& backup) {
  int fd = openRetrying(fs, backup, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) return OpenedBackup{fd, true};
  if (errno != EEXIST) return Error::fromErrno("open", backup, errno);
  fd = openRetrying(fs, backup, O_WRONLY | O_TRUNC | O_CLOEXEC, 0);
  if (fd >= 0) return OpenedBackup{fd, false};
  if (errno != ENOENT) return Error::fromErrno("open", backup, errno);
  fd = openRetrying(fs, backup, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) return OpenedBackup{fd, true};
  return Error::fromErrno("open", backup, errno);
}

Error writeBackup(FileSystem& fs, const std::string& backup, std::string_view content) {
  Result<OpenedBackup> opened = openBackup(fs, backup);
  if (!opened.ok()) return opened.error();
  if (Error e = writeSyncClose(fs, opened.value().fd, content, backup); e.failed()) return e;
  if (opened.value().created) return syncDirectory(fs, directoryOf(backup));
  return {};
}

// Every line is checked before the first byte is written, so a file that
// changed since the analysis is refused whole rather than cut.
Error checkLineWidths(std::string_view lines, int64_t targetLen) {
  PieceCursor cursor(lines);
  std::string_view line;
  while (cursor.next(line)) {
    auto dataLen = static_cast<int64_t>(trimTrailingSpaces(line).size());
    if (dataLen > targetLen) {
      return Error::make(concat("line data length ", dataLen, " exceeds targetLen ", targetLen));
    }
  }
  return {};
}

// Collects padded record lines in one chunk buffer and writes it out when
// full; a line wider than the buffer simply spans several chunks.
class SlotWriter {
 public:
  SlotWriter(FileSystem& fs, int fd, const std::string& path)
      : fs_(fs), fd_(fd), path_(path), buf_(new char[kChunkSize]) {}

  Error putLine(std::string_view data, size_t width) {
    if (Error e = putBytes(data); e.failed()) return e;
    auto spaces = [](char* dst, size_t, size_t n) { std::memset(dst, ' ', n); };
    if (Error e = put(width - data.size(), spaces); e.failed()) return e;
    return putBytes("\n");
  }

  Error flush() {
    Error e = writeAll(fs_, fd_, std::string_view(buf_.get(), used_), path_);
    if (e.ok()) written_ += used_;
    used_ = 0;
    return e;
  }

  // Bytes handed to the file so far.
  uint64_t written() const { return written_; }

 private:
  Error putBytes(std::string_view bytes) {
    return put(bytes.size(), [&](char* dst, size_t from, size_t n) {
      std::memcpy(dst, bytes.data() + from, n);
    });
  }

  // fill(dst, offset, n) produces bytes [offset, offset + n) of the run.
  template <class Fill>
  Error put(size_t total, Fill fill) {
    for (size_t done = 0; done < total;) {
      size_t n = std::min(total - done, kChunkSize - used_);
      fill(buf_.get() + used_, done, n);
      used_ += n;
      done += n;
      if (used_ == kChunkSize) {
        if (Error e = flush(); e.failed()) return e;
      }
    }
    return {};
  }

  FileSystem& fs_;
  int fd_;
  const std::string& path_;
  std::unique_ptr<char[]> buf_;
  size_t used_ = 0;
  uint64_t written_ = 0;
};

Error writeRecordLines(SlotWriter& writer, std::string_view lines, int64_t targetLen) {
  PieceCursor cursor(lines);
  std::string_view line;
  while (cursor.next(line)) {
    std::string_view data = trimTrailingSpaces(line);
    if (data.empty()) continue;  // vacant lines hold no record
    if (Error e = writer.putLine(data, static_cast<size_t>(targetLen)); e.failed()) return e;
  }
  return writer.flush();
}

// Cuts the file to length; an interrupted call is simply made again.
Error cutTo(FileSystem& fs, int fd, uint64_t length, const std::string& path) {
  while (fs.ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return Error::fromErrno("truncate", path, errno);
  }
  return {};
}

// Rewritten in place (same inode, owner and permission bits); created 0644
// only if it has disappeared since the read. The new content overwrites the
// old and the file is then cut to its new length: truncating first would
// free every block only to allocate it again, which on a large store costs
// as much as writing it.
Error writeStore(FileSystem& fs, const std::string& path, std::string_view lines, int64_t targetLen) {
  int fd = openRetrying(fs, path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Error::fromErrno("open", path, errno);
  SlotWriter writer(fs, fd, path);
  Error e = writeRecordLines(writer, lines, targetLen);
  if (e.ok()) e = cutTo(fs, fd, writer.written(), path);
  if (e.failed()) {
    fs.close(fd);
    return e;
  }
  return syncAndClose(fs, fd, path);
}

}  // namespace

Error slotfitFile(const std::string& path, const fileStats& stats, int64_t newAlloc, FileSystem& fs,
                  const FileContent* analyzed) {
  if (stats.NonEmptyCount == 0) {
    return out(concat(style::Yellow, "File is empty, nothing to slotfit.", style::Reset, "\n"));
  }
  if (newAlloc <= 1) return Error::make("target allocSize too small");
  const int64_t targetLen = newAlloc - 1;
  if (stats.MaxDataLen > targetLen) {
    return Error::make(concat("cannot set allocSize=", newAlloc, ": max data length ",
                              stats.MaxDataLen, " would be truncated"));
  }

  Result<CurrentContent> content = readCurrentContent(fs, path, analyzed);
  if (!content.ok()) return wrap("read file", content.error());
  const std::string_view old = content.value().bytes;
  const std::string_view lines = withoutFinalLineFeed(old);
  if (Error e = checkLineWidths(lines, targetLen); e.failed()) return e;

  const std::string backup = path + ".bak";
  if (Error e = writeBackup(fs, backup, old); e.failed()) return wrap("write backup", e);
  if (Error e = writeStore(fs, path, lines, targetLen); e.failed()) return wrap("write new file", e);
  return out(concat(style::Green, "Backup saved", style::Reset, " to ", printableName(backup), "\n"));
}

}  // namespace slotfit
