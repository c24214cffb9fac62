#include "slot_rewrite.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "background_writeback.h"
#include "followed_copy.h"
#include "rewrite_journal.h"
#include "rewrite_stream.h"
#include "termination_signals.h"
#include "text.h"

namespace slotfit {
namespace {

// The store write and the restore move the content in chunks of this size;
// the backup copy asks the kernel for this much per call, so a signal is
// noticed between calls.
constexpr size_t kChunk = size_t{8} << 20;
constexpr size_t kCopyStep = size_t{64} << 20;

Error storeBusy(const std::string& path) {
  return Error::make(concat(printableName(path), " is being rewritten by another run"));
}
Error storeChanged(const std::string& path) {
  return Error::make(concat(printableName(path), " changed during the rewrite"));
}
Error markerStands(const std::string& path) {
  return Error::make(concat("an unfinished rewrite of ", printableName(path), " is recorded in ",
                            printableName(journalPathOf(path)), ": compare ", printableName(path), " with ",
                            printableName(path + ".bak"), ", then remove ", printableName(journalPathOf(path))));
}
Error incomplete(const Error& cause, const std::string& path) {
  return Error::make(concat("write new file: ", cause.message(), "; ", printableName(path),
                            " is incomplete: its previous content is in ", printableName(path + ".bak"),
                            " and the next run restores it"));
}

// An open descriptor, closed (errors ignored) unless released: every early
// return of a failed step leaves nothing open.
class Descriptor {
 public:
  Descriptor(FileSystem& fs, int fd) : fs_(fs), fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) fs_.close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  FileSystem& fs_;
  int fd_;
};

Error lockStore(FileSystem& fs, int fd, const std::string& path) {
  while (fs.flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return storeBusy(path);
    return Error::fromErrno("lock", path, errno);
  }
  return {};
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The store as the first pass read it: same inode, size and modification time.
bool unchangedSince(const struct stat& then, const struct stat& now) {
  return sameFile(then, now) && then.st_size == now.st_size && then.st_mtim.tv_sec == now.st_mtim.tv_sec &&
         then.st_mtim.tv_nsec == now.st_mtim.tv_nsec;
}

Error cutTo(FileSystem& fs, int fd, uint64_t length, const std::string& path) {
  while (fs.ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return Error::fromErrno("truncate", path, errno);
  }
  return {};
}

// ---- space -----------------------------------------------------------------

uint64_t roundUp(uint64_t bytes, uint64_t block) { return block == 0 ? bytes : (bytes + block - 1) / block * block; }

Result<uint64_t> availableBytes(FileSystem& fs, const std::string& where, uint64_t& block) {
  struct statvfs st;
  if (fs.statvfs(where.c_str(), &st) != 0) return Error::fromErrno("stat", where, errno);
  block = st.f_frsize;
  return static_cast<uint64_t>(::geteuid() == 0 ? st.f_bfree : st.f_bavail) * st.f_frsize;
}

Error notEnoughSpace(const std::string& path, uint64_t needed, uint64_t available) {
  return Error::make(concat("not enough space for ", printableName(path), ": ", static_cast<int64_t>(needed),
                            " bytes needed, ", static_cast<int64_t>(available), " available"));
}

// The backup takes the old size and the store its growth, in whole blocks.
// With a block-sharing backup the store's overwrite copies every shared
// block instead, which is the new size and never more than that sum.
Error checkSpace(FileSystem& fs, const std::string& path, const struct stat& storeSt, uint64_t oldSize,
                 uint64_t newSize) {
  const std::string dir = directoryOf(path + ".bak");
  struct stat dirSt;
  if (fs.stat(dir.c_str(), &dirSt) != 0) return Error::fromErrno("stat", dir, errno);
  uint64_t block = 0;
  Result<uint64_t> here = availableBytes(fs, dir, block);
  if (!here.ok()) return here.error();
  auto growth = [&](uint64_t b) { return newSize > oldSize ? roundUp(newSize, b) - roundUp(oldSize, b) : 0; };
  if (dirSt.st_dev == storeSt.st_dev) {
    uint64_t needed = roundUp(oldSize, block) + growth(block);
    return needed > here.value() ? notEnoughSpace(path, needed, here.value()) : Error{};
  }
  if (roundUp(oldSize, block) > here.value()) return notEnoughSpace(path, roundUp(oldSize, block), here.value());
  Result<uint64_t> there = availableBytes(fs, path, block);
  if (!there.ok()) return there.error();
  return growth(block) > there.value() ? notEnoughSpace(path, growth(block), there.value()) : Error{};
}

// ---- backup ------------------------------------------------------------------

struct BackupPlan {
  bool inPlace = false;  // the directory takes no new file: an existing backup is overwritten
  bool replacing = false;
  mode_t keptBits = 07777;  // a replaced regular backup's bits
};

// Decides how FILE.bak is written without opening it (a fifo there must not
// block): a directory fails as an open would, a backup the process may not
// write stays protected, a link is replaced (never written through).
Result<BackupPlan> planBackup(FileSystem& fs, const std::string& backup) {
  BackupPlan plan;
  struct stat st;
  bool exists = fs.lstat(backup.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return Error::fromErrno("stat", backup, errno);
  if (exists && S_ISDIR(st.st_mode)) return Error::fromErrno("open", backup, EISDIR);
  if (exists && !S_ISLNK(st.st_mode) && fs.faccessat(AT_FDCWD, backup.c_str(), W_OK, AT_EACCESS) != 0) {
    return Error::fromErrno("open", backup, errno);
  }
  const std::string dir = directoryOf(backup);
  if (exists && fs.faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    if (!S_ISREG(st.st_mode)) return Error::fromErrno("open", backup, EACCES);
    plan.inPlace = true;
  }
  if (exists && S_ISREG(st.st_mode)) {
    plan.replacing = true;
    plan.keptBits = st.st_mode & 07777;
  }
  return plan;
}

// 0600 plus the store's group and other read bits, under the umask; a
// replaced backup keeps its own bits within those.
mode_t backupBits(const struct stat& storeSt, const BackupPlan& plan) {
  mode_t mask = ::umask(0);
  ::umask(mask);
  mode_t bits = (0600 | (storeSt.st_mode & 0044)) & ~mask;
  return plan.replacing ? bits & plan.keptBits : bits;
}

bool copyNotSupported(int errnum) {
  return errnum == EXDEV || errnum == EOPNOTSUPP || errnum == EINVAL || errnum == ENOSYS || errnum == ENOTTY;
}

enum class Copied { Done, Interrupted };

// The first `size` bytes of the store into the backup, by the kernel where
// it can: shared blocks, then an in-kernel copy, then reads and writes, the
// writeback of each step started behind it.
Result<Copied> copyStore(FileSystem& fs, int from, int to, uint64_t size, char* buf, const std::string& path,
                         const std::string& backup, FollowedCopy& follower) {
  if (fs.cloneFile(to, from) == 0) return Copied::Done;
  if (!copyNotSupported(errno)) return Error::fromErrno("write", backup, errno);
  BackgroundWriteback writeback(fs, to);  // ends, its last range started, before the caller's sync
  uint64_t done = 0;
  bool kernelCopies = true;
  while (done < size) {
    if (terminationSignalPending()) return Copied::Interrupted;
    size_t step = static_cast<size_t>(std::min<uint64_t>(size - done, kernelCopies ? kCopyStep : kChunk));
    if (kernelCopies) {
      off_t in = static_cast<off_t>(done), out = static_cast<off_t>(done);
      ssize_t n = fs.copyFileRange(from, &in, to, &out, step);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && done == 0 && copyNotSupported(errno)) {
        kernelCopies = false;
        continue;
      }
      if (n < 0) return Error::fromErrno("write", backup, errno);
      if (n == 0) return storeChanged(path);
      done += static_cast<uint64_t>(n);
      writeback.filledTo(done);
      follower.filledTo(done);
      continue;
    }
    ssize_t n = preadFull(fs, from, buf, step, static_cast<off_t>(done));
    if (n < 0) return Error::fromErrno("read", path, errno);
    if (n == 0) return storeChanged(path);
    if (Error e = pwriteAll(fs, to, std::string_view(buf, static_cast<size_t>(n)), static_cast<off_t>(done), backup);
        e.failed()) {
      return e;
    }
    done += static_cast<uint64_t>(n);
    writeback.filledTo(done);
    follower.filledTo(done);
  }
  return Copied::Done;
}

struct BackupJob {
  const std::string& path;
  const std::string& backup;
  int storeFd;
  const struct stat& storeSt;
  const BackupPlan& plan;
  const LineScan& scan;
  int64_t targetLen;
  char* buf;
};

// The read-back of the backup: the store scan over it, for targetLen.
Result<LineScan> readBack(FileSystem& fs, const BackupJob& job, int fd) {
  try {
    return scanLines(fs, fd, job.backup, job.targetLen);
  } catch (const std::bad_alloc&) {  // it may run on a thread of its own: nothing leaves it
    return Error::make("out of memory");
  }
}

// Fills the open backup, syncs it and reads it back: it must hold what the
// first pass read, or what the analysis read. The read-back runs on a
// thread of its own behind the copy (each read waits for the copy to pass
// it, and finds the bytes in the page cache), and goes on while the sync
// waits for the disk; after them when no thread starts.
Result<Copied> fillBackup(FileSystem& fs, const BackupJob& job, int fd) {
  if (fs.fchmod(fd, backupBits(job.storeSt, job.plan)) != 0) return Error::fromErrno("chmod", job.backup, errno);
  if (::geteuid() == 0 && fs.fchown(fd, job.storeSt.st_uid, job.storeSt.st_gid) != 0) {
    return Error::fromErrno("chown", job.backup, errno);
  }
  FollowedCopy follower(fs, fd, job.scan.size);
  Result<LineScan> check = LineScan{};
  std::optional<std::thread> reading;
  try {
    reading.emplace([&] { check = readBack(follower, job, fd); });
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  Result<Copied> copied = copyStore(fs, job.storeFd, fd, job.scan.size, job.buf, job.path, job.backup, follower);
  const bool whole = copied.ok() && copied.value() == Copied::Done;
  follower.end(whole);
  const int syncErrno = !whole || fs.fsync(fd) == 0 ? 0 : errno;
  if (reading) reading->join();
  if (!whole) return copied;
  if (syncErrno != 0) return Error::fromErrno("sync", job.backup, syncErrno);
  if (!reading) check = readBack(fs, job, fd);
  if (!check.ok()) return check.error();
  if (!(check.value() == job.scan)) return storeChanged(job.path);
  if (terminationSignalPending()) return Copied::Interrupted;
  return Copied::Done;
}

// Writes FILE.bak.tmp and renames it over FILE.bak (or, in a directory that
// takes no new file, overwrites FILE.bak). Returns the backup, open for
// reading, or nothing when a signal came first; the temporary never stays.
Result<std::optional<int>> writeBackup(FileSystem& fs, const BackupJob& job) {
  const std::string temp = job.backup + ".tmp";
  const std::string& target = job.plan.inPlace ? job.backup : temp;
  if (!job.plan.inPlace && fs.unlink(temp.c_str()) != 0 && errno != ENOENT) {
    return Error::fromErrno("open", job.backup, errno);
  }
  const int flags = job.plan.inPlace ? O_RDWR | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC
                                     : O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = openRetrying(fs, target, flags, 0600);
  if (fd < 0) return Error::fromErrno("open", job.backup, errno == ELOOP ? EACCES : errno);
  Descriptor backup(fs, fd);
  auto dropTemp = [&] {
    if (!job.plan.inPlace) fs.unlink(temp.c_str());
  };
  Result<Copied> filled = fillBackup(fs, job, fd);
  if (!filled.ok() || filled.value() == Copied::Interrupted) {
    dropTemp();
    if (!filled.ok()) return filled.error();
    return std::optional<int>();
  }
  if (!job.plan.inPlace) {
    if (fs.rename(temp.c_str(), job.backup.c_str()) != 0) {
      Error e = Error::fromErrno("rename", job.backup, errno);
      dropTemp();
      return e;
    }
    if (Error e = syncDirectoryOf(fs, job.backup); e.failed()) return e;
  }
  return std::optional<int>(backup.release());
}

// ---- store -------------------------------------------------------------------

// Puts the backup's first `size` bytes back over the store in place, cuts it
// to that size and syncs it.
Error putBack(FileSystem& fs, const std::string& path, const struct stat& storeSt, int backupFd, uint64_t size,
              char* buf) {
  int fd = openRetrying(fs, path, O_WRONLY | O_CLOEXEC, 0);
  if (fd < 0) return Error::fromErrno("open", path, errno);
  Descriptor store(fs, fd);
  struct stat st;
  if (fs.fstat(fd, &st) != 0) return Error::fromErrno("stat", path, errno);
  if (!sameFile(st, storeSt)) return storeChanged(path);
  for (uint64_t at = 0; at < size;) {
    size_t step = static_cast<size_t>(std::min<uint64_t>(size - at, kChunk));
    ssize_t n = preadFull(fs, backupFd, buf, step, static_cast<off_t>(at));
    if (n < 0) return Error::fromErrno("read", path + ".bak", errno);
    if (static_cast<size_t>(n) != step) return storeChanged(path + ".bak");
    if (Error e = pwriteAll(fs, fd, std::string_view(buf, step), static_cast<off_t>(at), path); e.failed()) return e;
    at += step;
  }
  if (Error e = cutTo(fs, fd, size, path); e.failed()) return e;
  return syncAndClose(fs, store.release(), path);
}

// Writes the new content over the store from its start, in order, its
// writeback started behind it.
class StoreSink final : public SlotSink {
 public:
  StoreSink(FileSystem& fs, int fd, const std::string& path) : fs_(fs), fd_(fd), path_(path), writeback_(fs, fd) {}
  Error take(std::string_view bytes) override {
    if (Error e = pwriteAll(fs_, fd_, bytes, static_cast<off_t>(at_), path_); e.failed()) return e;
    at_ += bytes.size();
    writeback_.filledTo(at_);
    return {};
  }
  uint64_t written() const { return at_; }

 private:
  FileSystem& fs_;
  int fd_;
  const std::string& path_;
  uint64_t at_ = 0;
  BackgroundWriteback writeback_;
};

// The new content, made from the backup: on several threads where a slot
// fits their buffers, else in one stream. Both allocate all they need
// before the marker is written.
struct NewContent {
  std::optional<ParallelSlotContent> parallel;
  std::optional<SlotContentSource> stream;

  Error writeTo(SlotSink& sink, char* buf) {
    if (parallel) return parallel->run(sink);
    for (;;) {
      Result<size_t> made = stream->fill(buf, kChunk);
      if (!made.ok()) return made.error();
      if (made.value() == 0) return {};
      if (Error e = sink.take(std::string_view(buf, made.value())); e.failed()) return e;
    }
  }
};

// Overwrites the open store with the new content in place, then cuts and
// syncs it; the growth is reserved first where the file system can.
// Takes over the descriptor: it is closed whatever happens.
Error writeStore(FileSystem& fs, int fd, const std::string& path, NewContent& content, char* buf, uint64_t oldSize,
                 uint64_t newSize) {
  Descriptor store(fs, fd);
  if (newSize > oldSize &&
      fs.fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(newSize)) != 0 && errno != EOPNOTSUPP &&
      errno != ENOSYS) {
    return Error::fromErrno("allocate", path, errno);
  }
  {
    // The sink's writeback thread ends here, before the descriptor does.
    StoreSink sink(fs, fd, path);
    if (Error e = content.writeTo(sink, buf); e.failed()) return e;
    if (sink.written() != newSize) return storeChanged(path + ".bak");
  }
  if (Error e = cutTo(fs, fd, newSize, path); e.failed()) return e;
  return syncAndClose(fs, store.release(), path);
}

struct Checked {
  struct stat storeSt;
  LineScan scan;  // what the backup must hold when read back
};

// What a scan of the store for targetLen finds when it holds the bytes the
// analysis read: the figures follow from the analysis's own. The pieces
// with data are all pieces but the vacant lines and the empty piece after
// a final line feed, which the analysis does not count as vacant; its
// widest data fits targetLen (checked before).
Result<LineScan> scanFromStats(FileSystem& fs, int fd, const std::string& path, const fileStats& stats) {
  LineScan scan;
  scan.size = stats.ScannedSize;
  scan.digest = stats.ScannedDigest;
  bool finalLineFeed = true;
  if (scan.size != 0) {
    char last = 0;
    ssize_t n = preadFull(fs, fd, &last, 1, static_cast<off_t>(scan.size - 1));
    if (n < 0) return Error::fromErrno("read", path, errno);
    finalLineFeed = n == 1 && last == '\n';
  }
  const int64_t records = stats.LineCount - stats.VacantLines - (finalLineFeed ? 1 : 0);
  scan.records = records > 0 ? static_cast<uint64_t>(records) : 0;
  const auto longestPiece = static_cast<uint64_t>(std::max<int64_t>(stats.MaxLen, 0));
  scan.longestLine = scan.records == 0 && longestPiece == 0 ? 0 : longestPiece + 1;
  return scan;
}

// Steps before anything is written: the lock, no standing marker, and the
// store still holding the bytes the analysis reported on (the width was
// chosen from that report). When the analysis recorded its size and digest,
// its figures stand for a scan of the store here and the backup's read-back
// is the pass that must equal them; otherwise one pass over the store
// checks every line and the store must still be as this pass read it.
Result<Checked> checkStore(FileSystem& fs, const std::string& path, int fd, int64_t targetLen,
                           const fileStats& stats) {
  if (Error e = lockStore(fs, fd, path); e.failed()) return wrap("write backup", e);
  Result<bool> marker = journalMarkerExists(fs, path);
  if (!marker.ok()) return wrap("write backup", marker.error());
  if (marker.value()) return wrap("write backup", markerStands(path));
  Checked c;
  if (fs.fstat(fd, &c.storeSt) != 0) return wrap("read file", Error::fromErrno("stat", path, errno));
  if (stats.Scanned) {
    if (static_cast<uint64_t>(c.storeSt.st_size) != stats.ScannedSize) return wrap("write backup", storeChanged(path));
    Result<LineScan> scan = scanFromStats(fs, fd, path, stats);
    if (!scan.ok()) return wrap("read file", scan.error());
    c.scan = scan.value();
    return c;
  }
  Result<LineScan> scan = scanLines(fs, fd, path, targetLen);
  if (!scan.ok()) return wrap("read file", scan.error());
  c.scan = scan.value();
  if (c.scan.tooWide != 0) {
    return Error::make(concat("line data length ", static_cast<int64_t>(c.scan.tooWide), " exceeds targetLen ",
                              targetLen));
  }
  struct stat after;
  if (fs.fstat(fd, &after) != 0) return wrap("read file", Error::fromErrno("stat", path, errno));
  if (!unchangedSince(c.storeSt, after) || static_cast<uint64_t>(after.st_size) != c.scan.size) {
    return wrap("write backup", storeChanged(path));
  }
  return c;
}

// From the marker on: the store written, or put back on failure.
Error replaceStore(FileSystem& fs, const std::string& path, const Checked& c, int storeFd, int backupFd,
                   NewContent& content, char* buf, uint64_t newSize, bool journaled) {
  auto undoMarker = [&](Error e) {
    if (!journaled) return e;
    Error removed = removeJournalMarker(fs, path);
    return removed.ok() ? e : incomplete(removed, path);
  };
  struct stat now;
  if (fs.fstat(storeFd, &now) != 0) return undoMarker(wrap("write new file", Error::fromErrno("stat", path, errno)));
  if (!unchangedSince(c.storeSt, now)) return undoMarker(wrap("write backup", storeChanged(path)));
  int fd = openRetrying(fs, path, O_WRONLY | O_CLOEXEC, 0);
  if (fd < 0) return undoMarker(wrap("write new file", Error::fromErrno("open", path, errno)));
  {
    Descriptor opened(fs, fd);
    if (fs.fstat(fd, &now) != 0) return undoMarker(wrap("write new file", Error::fromErrno("stat", path, errno)));
    if (!sameFile(c.storeSt, now)) return undoMarker(wrap("write backup", storeChanged(path)));
    opened.release();
  }
  Error failed = writeStore(fs, fd, path, content, buf, c.scan.size, newSize);
  if (failed.ok()) {
    if (!journaled) return {};
    failed = removeJournalMarker(fs, path);
    if (failed.ok()) return {};
  }
  if (Error e = putBack(fs, path, c.storeSt, backupFd, c.scan.size, buf); e.failed()) {
    return journaled ? incomplete(failed, path) : wrap("write new file", failed);
  }
  return undoMarker(wrap("write new file", failed));
}

}  // namespace

Result<RewriteOutcome> slotfitFile(const std::string& path, const fileStats& stats, int64_t newAlloc,
                                   FileSystem& fs) {
  if (stats.NonEmptyCount == 0) return RewriteOutcome{};
  if (newAlloc <= 1) return Error::make("target allocSize too small");
  const int64_t targetLen = newAlloc - 1;
  if (stats.MaxDataLen > targetLen) {
    return Error::make(concat("cannot set allocSize=", newAlloc, ": max data length ", stats.MaxDataLen,
                              " would be truncated"));
  }

  Result<int> opened = openStoreFile(fs, path);
  if (!opened.ok()) return wrap("read file", opened.error());
  Descriptor store(fs, opened.value());
  Result<Checked> checked = checkStore(fs, path, store.get(), targetLen, stats);
  if (!checked.ok()) return checked.error();
  const Checked& c = checked.value();
  const uint64_t newSize = c.scan.records * static_cast<uint64_t>(newAlloc);

  const std::string backup = path + ".bak";
  Result<BackupPlan> plan = planBackup(fs, backup);
  if (!plan.ok()) return wrap("write backup", plan.error());
  if (Error e = checkSpace(fs, path, c.storeSt, c.scan.size, newSize); e.failed()) return wrap("write backup", e);

  // Everything the store write and its undoing need is allocated here,
  // before the marker exists.
  std::unique_ptr<char[]> buf(new char[kChunk]);
  holdTerminationSignals();
  BackupJob job{path, backup, store.get(), c.storeSt, plan.value(), c.scan, targetLen, buf.get()};
  Result<std::optional<int>> written = writeBackup(fs, job);
  if (!written.ok()) return wrap("write backup", written.error());
  if (!written.value()) return RewriteOutcome{RewriteOutcome::Kind::Interrupted, backup};
  Descriptor backupFd(fs, *written.value());
  NewContent content;
  if (ParallelSlotContent::fits(targetLen, c.scan.longestLine)) {
    content.parallel.emplace(fs, backupFd.get(), backup, targetLen, c.scan.size, c.scan.longestLine);
  } else {
    content.stream.emplace(fs, backupFd.get(), backup, targetLen);
  }

  const bool journaled = !plan.value().inPlace;
  if (journaled) {
    JournalMarker marker{c.scan.size, c.scan.digest, c.scan.size, newSize, newAlloc};
    if (Error e = writeJournalMarker(fs, path, marker); e.failed()) {
      // It may stand already, renamed into place before the directory sync failed.
      (void)removeJournalMarker(fs, path);
      return wrap("write backup", e);
    }
  }
  if (Error e = replaceStore(fs, path, c, store.get(), backupFd.get(), content, buf.get(), newSize, journaled);
      e.failed()) {
    return e;
  }
  return RewriteOutcome{RewriteOutcome::Kind::Rewritten, backup};
}

// ---- recovery ------------------------------------------------------------------

namespace {

// Whether every byte of the store equals, at its offset, the old byte, the
// new byte, or (beyond the old size) 0.
Result<bool> storeFitsMarker(FileSystem& fs, const std::string& path, int storeFd, uint64_t storeSize, int backupFd,
                             const JournalMarker& m) {
  const std::string backup = path + ".bak";
  SlotContentSource source(fs, backupFd, backup, m.newAlloc - 1);
  std::unique_ptr<char[]> mine(new char[kChunk]), old(new char[kChunk]), made(new char[kChunk]);
  for (uint64_t at = 0; at < storeSize;) {
    size_t step = static_cast<size_t>(std::min<uint64_t>(storeSize - at, kChunk));
    ssize_t n = preadFull(fs, storeFd, mine.get(), step, static_cast<off_t>(at));
    if (n < 0) return wrap("read file", Error::fromErrno("read", path, errno));
    if (static_cast<size_t>(n) != step) return false;
    size_t oldN = at < m.oldSize ? static_cast<size_t>(std::min<uint64_t>(step, m.oldSize - at)) : 0;
    if (preadFull(fs, backupFd, old.get(), oldN, static_cast<off_t>(at)) != static_cast<ssize_t>(oldN)) return false;
    Result<size_t> newN = source.fill(made.get(), step);
    if (!newN.ok()) return false;
    bool fits = (oldN == step && std::memcmp(mine.get(), old.get(), step) == 0) ||
                (newN.value() == step && std::memcmp(mine.get(), made.get(), step) == 0);
    for (size_t i = 0; !fits && i < step; ++i) {
      const char b = mine[i];
      if (!((i < oldN && b == old[i]) || (i < newN.value() && b == made[i]) || (at + i >= m.oldSize && b == 0))) {
        return false;
      }
      fits = i + 1 == step;
    }
    at += step;
  }
  return true;
}

// Whether the backup's first `size` bytes, read as one stream, have the
// digest a marker of version 1 recorded (false when it is shorter).
Result<bool> streamDigestIs(FileSystem& fs, int fd, const std::string& path, uint64_t size, Digest128 expected) {
  std::unique_ptr<char[]> buf(new char[kChunk]);
  StreamDigest digest;
  for (uint64_t at = 0; at < size;) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(size - at, kChunk));
    const ssize_t n = preadFull(fs, fd, buf.get(), step, static_cast<off_t>(at));
    if (n < 0) return wrap("read file", Error::fromErrno("read", path, errno));
    if (static_cast<size_t>(n) != step) return false;
    digest.update(std::string_view(buf.get(), step));
    at += step;
  }
  return digest.finish() == expected;
}

// Whether FILE.bak is what the marker recorded and the store is what an
// unfinished rewrite from it can have left.
Result<bool> markerMatches(FileSystem& fs, const std::string& path, int storeFd, const JournalMarker& m,
                           int& backupFdOut) {
  Result<int> opened = openStoreFile(fs, path + ".bak");
  if (!opened.ok()) return false;
  Descriptor backupFd(fs, opened.value());
  if (m.backupSize != m.oldSize) return false;
  Result<LineScan> scan = scanLines(fs, backupFd.get(), path + ".bak", m.newAlloc - 1);
  if (!scan.ok()) return false;
  const LineScan& s = scan.value();
  if (s.tooWide != 0 || s.size != m.backupSize || (m.version != 1 && !(s.digest == m.backupDigest)) ||
      s.records * static_cast<uint64_t>(m.newAlloc) != m.newSize) {
    return false;
  }
  if (m.version == 1) {
    Result<bool> same = streamDigestIs(fs, backupFd.get(), path + ".bak", m.backupSize, m.backupDigest);
    if (!same.ok() || !same.value()) return same;
  }
  struct stat st;
  if (fs.fstat(storeFd, &st) != 0) return wrap("read file", Error::fromErrno("stat", path, errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size < std::min(m.oldSize, m.newSize) || size > std::max(m.oldSize, m.newSize)) return false;
  Result<bool> fits = storeFitsMarker(fs, path, storeFd, size, backupFd.get(), m);
  if (fits.ok() && fits.value()) backupFdOut = backupFd.release();
  return fits;
}

}  // namespace

Result<RecoveryOutcome> recoverUnfinishedRewrite(const std::string& path, FileSystem& fs) {
  Result<bool> marker = journalMarkerExists(fs, path);
  if (!marker.ok()) return wrap("read file", marker.error());
  if (!marker.value()) return RecoveryOutcome{};
  Result<int> opened = openStoreFile(fs, path);
  if (!opened.ok()) return wrap("read file", opened.error());
  Descriptor store(fs, opened.value());
  if (Error e = lockStore(fs, store.get(), path); e.failed()) return wrap("write backup", e);
  // Another run may have finished it while this one waited for nothing.
  marker = journalMarkerExists(fs, path);
  if (!marker.ok()) return wrap("read file", marker.error());
  if (!marker.value()) return RecoveryOutcome{};

  const RecoveryOutcome mismatch{RecoveryOutcome::Kind::Mismatch, path + ".bak"};
  std::optional<JournalMarker> m = readJournalMarker(fs, path);
  if (!m) return mismatch;
  int backupFdRaw = -1;
  Result<bool> matches = markerMatches(fs, path, store.get(), *m, backupFdRaw);
  if (!matches.ok()) return matches.error();
  if (!matches.value()) return mismatch;
  Descriptor backupFd(fs, backupFdRaw);

  struct stat storeSt;
  if (fs.fstat(store.get(), &storeSt) != 0) return wrap("read file", Error::fromErrno("stat", path, errno));
  std::unique_ptr<char[]> buf(new char[kChunk]);
  holdTerminationSignals();
  if (Error e = putBack(fs, path, storeSt, backupFd.get(), m->oldSize, buf.get()); e.failed()) {
    return incomplete(e, path);
  }
  if (Error e = removeJournalMarker(fs, path); e.failed()) return incomplete(e, path);
  return RecoveryOutcome{RecoveryOutcome::Kind::Restored, path + ".bak"};
}

}  // namespace slotfit
