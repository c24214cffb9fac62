#include "slot_rewrite.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "background_writeback.h"
#include "bounded_file_system.h"
#include "followed_copy.h"
#include "pass_progress.h"
#include "rewrite_journal.h"
#include "rewrite_stream.h"
#include "store_lock.h"
#include "store_guard.h"
#include "termination_signals.h"
#include "text.h"

namespace slotfit {
namespace {

// The store write and the restore move the content in chunks of this size
// (and the store shares the new content's blocks a chunk at a time, its
// size looked at before each). The backup copy asks the kernel for a step
// per call, so a signal is noticed between calls; each step's writeback is
// started once it is copied, so the backup's sync waits mostly for the
// last step's: 16 MiB rather than 64 halves that wait on a typical disk.
constexpr size_t kChunk = size_t{8} << 20;
constexpr size_t kCopyStep = size_t{16} << 20;

Error storeChanged(const std::string& path) {
  return Error::make(concat(printableName(path), " changed during the rewrite"));
}
// A store write or restore that failed and could not be undone.
Error incomplete(const Error& cause, const std::string& path, const std::string& then = "the next run restores it") {
  return Error::make(concat("write new file: ", cause.message(), "; ", printableName(path),
                            " is incomplete: its previous content is in ", printableName(path + ".bak"), " and ",
                            then));
}
// The way out when FILE.bak does not match the marker.
std::string compareAdvice(const std::string& path) {
  return concat("compare ", printableName(path), " with ", printableName(path + ".bak"), ", then remove ",
                printableName(journalPathOf(path)));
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
  return Error::make(
      concat("not enough space for ", printableName(path), ": ", needed, " bytes needed, ", available, " available"));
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

// Where the backup shares the store's blocks, FILE.new.tmp takes the new
// size, and the store's growth is reserved beside it until the store shares
// the temporary's blocks. Returns the file system's block.
Result<uint64_t> checkTemporarySpace(FileSystem& fs, const std::string& path, uint64_t oldSize, uint64_t newSize) {
  uint64_t block = 0;
  Result<uint64_t> here = availableBytes(fs, directoryOf(path), block);
  if (!here.ok()) return here.error();
  const uint64_t growth = newSize > oldSize ? roundUp(newSize, block) - roundUp(oldSize, block) : 0;
  const uint64_t needed = roundUp(newSize, block) + growth;
  if (needed > here.value()) return notEnoughSpace(path, needed, here.value());
  return block;
}

// ---- backup ------------------------------------------------------------------

struct BackupPlan {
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

// Shared: the backup shares every block of the store (the whole-file clone
// was made), so an overwrite of the store in place would copy each block it
// touches before writing it.
enum class Copied { Done, Shared, Interrupted };

// Allocates the backup's blocks in one call before the copy fills them (its
// size still grows with the copy). Otherwise the writeback started behind
// the copy allocates each range's blocks as it writes them out, holding the
// file's block map (and reading free-block maps from a busy disk) while the
// copy waits on that map to record every block it adds: the copy then slows
// with every other load on the disk. Only a head start: where it fails, the
// copy and the sync report what fails.
void reserveBackup(FileSystem& fs, int fd, uint64_t size) {
  (void)fs.fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
}

// The first `size` bytes of the store into the backup where it cannot share
// the store's blocks: an in-kernel copy, else reads and writes, the
// writeback of each step started behind it.
Result<Copied> copyStore(FileSystem& fs, int from, int to, uint64_t size, char* buf, const std::string& path,
                         const std::string& backup, FollowedCopy& follower, const ProgressDisplay* display) {
  reserveBackup(fs, to, size);
  BackgroundWriteback writeback(fs, to);  // ends, its last range started, before the caller's sync
  PassProgress progress(display, "backing up", size);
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
      progress.advance(done);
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
    progress.advance(done);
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
  const ProgressDisplay* progress;
  // Where the backup is a clone, the check of its bytes once it is synced
  // and has the checked size; empty: checkClonedStore.
  std::function<Result<Copied>()> checkClone = {};
};

// The read-back of the backup: the store scan over it, for targetLen.
Result<LineScan> readBack(FileSystem& fs, const BackupJob& job, int fd) {
  try {
    return scanLines(fs, fd, job.backup, job.targetLen);
  } catch (const std::bad_alloc&) {  // it may run on a thread of its own: nothing leaves it
    return Error::make("out of memory");
  }
}

// A new copy of the store's bytes gets the backup's bits and, as root, the
// store's owner. Errors name `name`.
Error giveBackupBits(FileSystem& fs, int fd, const struct stat& storeSt, const BackupPlan& plan,
                     const std::string& name) {
  if (fs.fchmod(fd, backupBits(storeSt, plan)) != 0) return Error::fromErrno("chmod", name, errno);
  if (::geteuid() == 0 && fs.fchown(fd, storeSt.st_uid, storeSt.st_gid) != 0) {
    return Error::fromErrno("chown", name, errno);
  }
  return {};
}

// The bytes a clone of the store holds, checked: it holds the bytes the
// store held at the clone, and the store is locked and kept from other
// writers until the marker stands, so they are read through the store's
// descriptor, whose pages are cached (the clone's are not), up to the size
// the first pass (or the analysis) read only: a writer's appends past it
// are none of the backup's. This is the strength of a copy's read-back,
// which finds the bytes the copy just wrote in the page cache too.
Result<Copied> checkClonedStore(FileSystem& fs, const BackupJob& job) {
  BoundedFileSystem held(fs, job.storeFd, job.scan.size);
  Result<LineScan> check = scanLines(held, job.storeFd, job.path, job.targetLen);
  if (!check.ok()) return check.error();
  if (!(check.value() == job.scan)) return storeChanged(job.path);
  if (terminationSignalPending()) return Copied::Interrupted;
  return Copied::Shared;
}

// The backup made to share the store's blocks, synced, of the checked
// size, and its bytes checked.
Result<Copied> checkSharedBackup(FileSystem& fs, const BackupJob& job, int fd) {
  if (fs.fsync(fd) != 0) return Error::fromErrno("sync", job.backup, errno);
  struct stat st;
  if (fs.fstat(fd, &st) != 0) return Error::fromErrno("stat", job.backup, errno);
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) != job.scan.size) return storeChanged(job.path);
  return job.checkClone ? job.checkClone() : checkClonedStore(fs, job);
}

// Fills the open backup, syncs it and reads it back: it must hold what the
// first pass read, or what the analysis read. A copy's read-back runs on a
// thread of its own behind the copy (each read waits for the copy to pass
// it, and finds the bytes in the page cache), and goes on while the sync
// waits for the disk; after them when no thread starts.
Result<Copied> fillBackup(FileSystem& fs, const BackupJob& job, int fd) {
  if (Error e = giveBackupBits(fs, fd, job.storeSt, job.plan, job.backup); e.failed()) return e;
  if (fs.cloneFile(fd, job.storeFd) == 0) return checkSharedBackup(fs, job, fd);
  if (!copyNotSupported(errno)) return Error::fromErrno("write", job.backup, errno);
  // The check outlives the follower, which joins the reader on every way out.
  Result<LineScan> check = LineScan{};
  FollowedCopy follower(fs, fd, job.scan.size);
  const bool following = follower.startReader([&] { check = readBack(follower, job, fd); });
  Result<Copied> copied = copyStore(fs, job.storeFd, fd, job.scan.size, job.buf, job.path, job.backup, follower,
                                  job.progress);
  const bool whole = copied.ok() && copied.value() != Copied::Interrupted;
  follower.end(whole);
  const int syncErrno = !whole || fs.fsync(fd) == 0 ? 0 : errno;
  follower.joinReader();
  if (!whole) return copied;
  if (syncErrno != 0) return Error::fromErrno("sync", job.backup, syncErrno);
  if (!following) check = readBack(fs, job, fd);
  if (!check.ok()) return check.error();
  if (!(check.value() == job.scan)) return storeChanged(job.path);
  if (terminationSignalPending()) return Copied::Interrupted;
  return copied;
}

struct WrittenBackup {
  int fd = -1;          // open for reading
  bool shared = false;  // it shares the store's blocks
};

// Writes FILE.bak.tmp and renames it over FILE.bak. Returns the backup,
// or nothing when a signal came first; the temporary never
// stays. Where the directory takes no new file, the create fails and
// nothing is written: FILE.bak is never overwritten in place, since no
// marker could then be made.
Result<std::optional<WrittenBackup>> writeBackup(FileSystem& fs, const BackupJob& job) {
  const std::string temp = job.backup + ".tmp";
  if (fs.unlink(temp.c_str()) != 0 && errno != ENOENT) return Error::fromErrno("remove", temp, errno);
  int fd = openRetrying(fs, temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return Error::fromErrno("open", job.backup, errno == ELOOP ? EACCES : errno);
  Descriptor backup(fs, fd);
  Result<Copied> filled = fillBackup(fs, job, fd);
  if (!filled.ok() || filled.value() == Copied::Interrupted) {
    fs.unlink(temp.c_str());
    if (!filled.ok()) return filled.error();
    return std::optional<WrittenBackup>();
  }
  if (fs.rename(temp.c_str(), job.backup.c_str()) != 0) {
    Error e = Error::fromErrno("rename", job.backup, errno);
    fs.unlink(temp.c_str());
    return e;
  }
  if (Error e = syncDirectoryOf(fs, job.backup); e.failed()) return e;
  return std::optional<WrittenBackup>(WrittenBackup{backup.release(), filled.value() == Copied::Shared});
}

// FILE.new.tmp: the new content in a file of its own, whose blocks the
// store then shares. Its name does not end in .jsonl, so no listing shows
// one that a crash left.
std::string temporaryPathOf(const std::string& store) { return store + ".new.tmp"; }

// A temporary a crash left, removed under the lock by a rewrite before it
// begins and by a restore once it is done (a refused recovery changes
// nothing): nothing ever reads one, so a failure is left for the next run.
void removeLeftoverTemporary(FileSystem& fs, const std::string& store) {
  (void)fs.unlink(temporaryPathOf(store).c_str());
}

// FILE.new.tmp while it is open: closed and removed when the run is done
// with it, whatever the outcome.
class Temporary {
 public:
  Temporary(FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  ~Temporary() {
    if (fd_ < 0) return;
    fs_.close(fd_);
    fs_.unlink(path_.c_str());
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  void opened(int fd) { fd_ = fd; }

 private:
  FileSystem& fs_;
  std::string path_;
  int fd_ = -1;
};

// ---- store -------------------------------------------------------------------

// Bytes a writer appended to the store past the `from` bytes the rewrite
// had made it: [from, to), none when to == from.
struct Appended {
  uint64_t from = 0, to = 0;
  uint64_t size() const { return to - from; }
};

// The store's size, through its descriptor, against the `made` bytes the
// rewrite had made it. A store found shorter has nothing appended.
Result<Appended> appendedPast(FileSystem& fs, int fd, const std::string& path, uint64_t made) {
  struct stat st;
  if (fs.fstat(fd, &st) != 0) return Error::fromErrno("stat", path, errno);
  return Appended{made, std::max(made, static_cast<uint64_t>(st.st_size))};
}

// What a StoreSink watches for: before every write that reaches past
// `oldEnd`, the store must still be `made` bytes long.
struct SizeWatch {
  uint64_t oldEnd = UINT64_MAX;
  uint64_t made = 0;
};

// Writes over the store from its start, in order, its writeback started
// behind it. A writer's appends seen by the watch stop it: it writes
// nothing more, fails, and keeps what was appended.
class StoreSink final : public SlotSink {
 public:
  // `stage` and `size`: the progress shown on `display`.
  StoreSink(FileSystem& fs, int fd, const std::string& path, const ProgressDisplay* display, std::string_view stage,
            uint64_t size, SizeWatch watch = {}, BackgroundWriteback::Pages pages = BackgroundWriteback::Pages::Kept)
      : fs_(fs), fd_(fd), path_(path), watch_(watch), writeback_(fs, fd, pages), progress_(display, stage, size) {}
  Error take(std::string_view bytes) override {
    if (Error e = watchBefore(bytes.size()); e.failed()) return e;
    if (Error e = pwriteAll(fs_, fd_, bytes, static_cast<off_t>(at_), path_); e.failed()) return e;
    advance(bytes.size());
    return {};
  }
  // The first `size` bytes of `from` (the new content, synced), their whole
  // blocks of `block` bytes made the store's by sharing them a step at a
  // time, the rest written. Where the file system refuses to share them,
  // the rest is written too.
  Error takeFrom(int from, uint64_t size, uint64_t block, char* buf) {
    const uint64_t whole = block == 0 ? 0 : size / block * block;
    bool sharing = true;
    while (at_ < size) {
      if (sharing && at_ < whole) {
        const uint64_t step = std::min<uint64_t>(whole - at_, kChunk);
        if (Error e = watchBefore(step); e.failed()) return e;
        int rc;
        do {
          rc = fs_.cloneRange(fd_, static_cast<off_t>(at_), from, static_cast<off_t>(at_), static_cast<off_t>(step));
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) {
          advance(step);
          continue;
        }
        if (!copyNotSupported(errno)) return Error::fromErrno("write", path_, errno);
        sharing = false;
      }
      const auto step = static_cast<size_t>(std::min<uint64_t>(size - at_, kChunk));
      const ssize_t n = preadFull(fs_, from, buf, step, static_cast<off_t>(at_));
      if (n < 0) return Error::fromErrno("read", path_, errno);
      if (static_cast<size_t>(n) != step) return storeChanged(path_);
      if (Error e = take(std::string_view(buf, step)); e.failed()) return e;
    }
    return {};
  }
  uint64_t written() const { return at_; }
  const Appended& appended() const { return appended_; }

 private:
  // Before `length` bytes from here reach past the old end: the store must
  // still be the size the rewrite made it.
  Error watchBefore(uint64_t length) {
    if (at_ + length <= watch_.oldEnd) return {};
    Result<Appended> seen = appendedPast(fs_, fd_, path_, watch_.made);
    if (!seen.ok()) return seen.error();
    appended_ = seen.value();
    if (appended_.size() != 0) return Error::make(concat(printableName(path_), " was appended to"));
    return {};
  }
  void advance(uint64_t length) {
    at_ += length;
    writeback_.filledTo(at_);
    progress_.advance(at_);
  }

  FileSystem& fs_;
  int fd_;
  const std::string& path_;
  SizeWatch watch_;
  Appended appended_;
  uint64_t at_ = 0;
  BackgroundWriteback writeback_;
  PassProgress progress_;
};

// Reserves the first `size` bytes of the store without changing its size,
// where the file system can, so that an extension neither runs out of room
// part-way nor leaves its size on the disk ahead of its data.
Error reserve(FileSystem& fs, int fd, const std::string& path, uint64_t size) {
  if (fs.fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0 && errno != EOPNOTSUPP &&
      errno != ENOSYS) {
    return Error::fromErrno("allocate", path, errno);
  }
  return {};
}

// Cuts the store to `size` and syncs it.
Error cutAndSync(FileSystem& fs, int fd, const std::string& path, uint64_t size) {
  if (Error e = cutTo(fs, fd, size, path); e.failed()) return e;
  if (fs.fsync(fd) != 0) return Error::fromErrno("sync", path, errno);
  return {};
}

// Puts the backup's first `size` bytes back over the store in place, through
// the store's own descriptor, as carefully as the rewrite wrote it: the old
// size reserved before the store is extended, the writeback started behind
// the writes, then cut to `cutAt` (that size unless bytes after it are
// kept; kNoCut: not cut) and synced. The marker stands until the caller has
// this done.
constexpr uint64_t kNoCut = UINT64_MAX;
Error putBack(FileSystem& fs, int fd, const std::string& path, int backupFd, uint64_t size, char* buf,
              uint64_t cutAt, const ProgressDisplay* progress) {
  struct stat st;
  if (fs.fstat(fd, &st) != 0) return Error::fromErrno("stat", path, errno);
  if (static_cast<uint64_t>(st.st_size) < size) {
    if (Error e = reserve(fs, fd, path, size); e.failed()) return e;
  }
  {
    // The writeback thread ends here, before the sync.
    StoreSink sink(fs, fd, path, progress, "restoring", size);
    while (sink.written() < size) {
      const uint64_t at = sink.written();
      const size_t step = static_cast<size_t>(std::min<uint64_t>(size - at, kChunk));
      ssize_t n = preadFull(fs, backupFd, buf, step, static_cast<off_t>(at));
      if (n < 0) return Error::fromErrno("read", path + ".bak", errno);
      if (static_cast<size_t>(n) != step) return storeChanged(path + ".bak");
      if (Error e = sink.take(std::string_view(buf, step)); e.failed()) return e;
    }
  }
  if (cutAt != kNoCut) return cutAndSync(fs, fd, path, cutAt);
  if (fs.fsync(fd) != 0) return Error::fromErrno("sync", path, errno);
  return {};
}
Error putBack(FileSystem& fs, int fd, const std::string& path, int backupFd, uint64_t size, char* buf,
              const ProgressDisplay* progress) {
  return putBack(fs, fd, path, backupFd, size, buf, size, progress);
}

// Moves the store's bytes [from, to) to `dest`, in pieces no longer than
// the distance moved, taken from the end the move goes towards: no piece
// is written over bytes not yet copied, and where the two ranges overlap,
// each piece is synced before the next one overwrites its source. Synced.
Error moveBytes(FileSystem& fs, int fd, const std::string& path, uint64_t from, uint64_t to, uint64_t dest,
                char* buf) {
  const uint64_t count = to - from, distance = from > dest ? from - dest : dest - from;
  const bool overlapping = count > distance;
  const uint64_t piece = std::min<uint64_t>(kChunk, overlapping ? distance : kChunk);
  for (uint64_t done = 0; done < count;) {
    const auto len = static_cast<size_t>(std::min(piece, count - done));
    const uint64_t at = from > dest ? done : count - done - len;
    ssize_t n = preadFull(fs, fd, buf, len, static_cast<off_t>(from + at));
    if (n < 0) return Error::fromErrno("read", path, errno);
    if (static_cast<size_t>(n) != len) return storeChanged(path);
    if (Error e = pwriteAll(fs, fd, std::string_view(buf, len), static_cast<off_t>(dest + at), path); e.failed()) {
      return e;
    }
    done += len;
    if ((overlapping || done == count) && fs.fsync(fd) != 0) return Error::fromErrno("sync", path, errno);
  }
  return {};
}

// Where moved appends end, and whether the writer stopped appending while
// they were moved (else what it appended since is still where it landed).
struct Chased {
  uint64_t end = 0;
  bool caughtUp = true;
};

// Moves the appended bytes `part` down to `dest`, then what the writer
// appended while they were moved, and so on until it appends no more. A
// writer that goes on appending is not chased for ever: after a few dozen
// rounds the rest stays where it landed.
Result<Chased> moveDownChasing(FileSystem& fs, int fd, const std::string& path, Appended part, uint64_t dest,
                               char* buf) {
  constexpr int kRounds = 32;
  for (int round = 0; part.size() != 0; ++round) {
    if (round == kRounds) return Chased{dest, false};
    if (Error e = moveBytes(fs, fd, path, part.from, part.to, dest, buf); e.failed()) return e;
    dest += part.size();
    Result<Appended> more = appendedPast(fs, fd, path, part.to);
    if (!more.ok()) return more.error();
    part = more.value();
  }
  return Chased{dest, true};
}

// What a put-back kept after the old content: how many bytes, and whether
// they are all the writer's appends in order (else the store was left
// uncut, every byte still in it, for --restore to keep).
struct Kept {
  uint64_t bytes = 0;
  bool caughtUp = true;
};

// Puts the backup's first `oldSize` bytes back, keeping what a writer
// appended past the `made` bytes the rewrite had made the store: they are
// made to follow the old content (moved down from past a longer new
// content once the old content is back, then the new content's tail cut;
// moved up out of the way of a shorter one first), and whatever the writer
// appends at the end meanwhile stays after them.
Result<Kept> putBackKeepingAppends(FileSystem& fs, int fd, const std::string& path, int backupFd, uint64_t oldSize,
                                   uint64_t made, char* buf, const ProgressDisplay* progress) {
  Result<Appended> seen = appendedPast(fs, fd, path, made);
  if (!seen.ok()) return seen.error();
  const Appended part = seen.value();
  if (part.size() == 0) {
    if (Error e = putBack(fs, fd, path, backupFd, oldSize, buf, progress); e.failed()) return e;
    return Kept{};
  }
  if (part.from < oldSize) {
    if (Error e = moveBytes(fs, fd, path, part.from, part.to, oldSize, buf); e.failed()) return e;
  }
  if (Error e = putBack(fs, fd, path, backupFd, oldSize, buf, kNoCut, progress); e.failed()) return e;
  Kept kept;
  if (part.from > oldSize) {
    Result<Chased> moved = moveDownChasing(fs, fd, path, part, oldSize, buf);
    if (!moved.ok()) return moved.error();
    kept.caughtUp = moved.value().caughtUp;
    if (kept.caughtUp) {
      if (Error e = cutAndSync(fs, fd, path, moved.value().end); e.failed()) return e;
    }
  }
  Result<Appended> now = appendedPast(fs, fd, path, oldSize);
  if (!now.ok()) return now.error();
  kept.bytes = now.value().size();
  return kept;
}

// Extends the store to `size`, its blocks allocated where the file system
// can. The allocating call never shortens the file, so bytes a writer
// appended just before are not cut off; only where the file system cannot
// allocate is the size set instead. A failure is one to write the new size
// (a file-size limit, say), and is told as one.
Error extendStore(FileSystem& fs, int fd, const std::string& path, uint64_t size) {
  if (fs.fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0) return {};
  if (errno == EOPNOTSUPP || errno == ENOSYS) {
    if (cutTo(fs, fd, size, path).ok()) return {};
  }
  return Error::fromErrno("write", path, errno);
}

// Where a writer's appends end that landed between the old end and the
// extension (so before the zeros the extension added): the bytes right
// after the old end are the extension's zeros unless something was written
// there. `oldSize` when nothing was.
Result<uint64_t> appendedBeforeExtension(FileSystem& fs, int fd, const std::string& path, uint64_t oldSize,
                                         uint64_t newSize, char* buf) {
  constexpr size_t kLook = 4096;
  const auto first = static_cast<size_t>(std::min<uint64_t>(kLook, newSize - oldSize));
  if (preadFull(fs, fd, buf, first, static_cast<off_t>(oldSize)) < 0) return Error::fromErrno("read", path, errno);
  if (std::all_of(buf, buf + first, [](char c) { return c == 0; })) return oldSize;
  // The appended bytes end at the last one that is not 0 (a record ends
  // with a line feed), looked for from the new end down.
  for (uint64_t end = newSize; end > oldSize;) {
    const auto len = static_cast<size_t>(std::min<uint64_t>(kChunk, end - oldSize));
    if (preadFull(fs, fd, buf, len, static_cast<off_t>(end - len)) != static_cast<ssize_t>(len)) {
      return Error::fromErrno("read", path, errno);
    }
    for (size_t i = len; i > 0; --i) {
      if (buf[i - 1] != 0) return end - len + i;
    }
    end -= len;
  }
  return oldSize;
}

// The new content, made from the backup: on several threads where a slot
// fits their buffers, else in one stream. Both allocate all they need
// before the marker is written. Where the backup shares the store's
// blocks, it is made from the store into FILE.new.tmp before the marker
// instead, and the store takes it from there (`made`).
struct NewContent {
  std::optional<ParallelSlotContent> parallel;
  std::optional<SlotContentSource> stream;
  int made = -1;           // FILE.new.tmp, synced, holding the whole new content
  uint64_t madeSize = 0;
  uint64_t blockBytes = 0;  // the file system's block: what can be shared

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

// Makes the whole new content in FILE.new.tmp (created new, never through a
// link, with a backup's bits) and syncs it, so that the store can share its
// blocks rather than copy, block by block, the ones it shares with the
// backup as an overwrite in place would. Causes name the store.
Error makeNewContent(FileSystem& fs, const std::string& path, const struct stat& storeSt, NewContent& content,
                     Temporary& made, char* buf, uint64_t newSize, const ProgressDisplay* progress) {
  if (fs.unlink(made.path().c_str()) != 0 && errno != ENOENT) return Error::fromErrno("remove", made.path(), errno);
  const int fd = openRetrying(fs, made.path(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return Error::fromErrno("open", path, errno == ELOOP ? EACCES : errno);
  made.opened(fd);
  if (Error e = giveBackupBits(fs, fd, storeSt, BackupPlan{}, path); e.failed()) return e;
  {
    // Its writeback thread ends here, before the sync.
    // Nothing reads FILE.new.tmp back but its last part short of a block.
    StoreSink sink(fs, fd, path, progress, "writing", newSize, {}, BackgroundWriteback::Pages::DropBehind);
    if (Error e = content.writeTo(sink, buf); e.failed()) return e;
    if (sink.written() != newSize) return storeChanged(path);
  }
  if (fs.fsync(fd) != 0) return Error::fromErrno("sync", path, errno);
  content.made = fd;
  content.madeSize = newSize;
  return {};
}

// Where the backup is a clone of the store: the new content made into
// FILE.new.tmp from the store's checked bytes, read through `checkedStore`
// (the store is untouched until the marker stands, and its pages are cached
// where the clone's are not), once the room for it is checked. Made on
// several threads, the pass digests the bytes it reads, and that digest
// equal to the one recorded is the clone's check: the store is read once.
// Made as one stream, or where the making fails, the check is a pass of its
// own; a failure of the making or of the room, the clone found as
// recorded, goes to `failed`, for the caller to report once the backup is
// in place.
Result<Copied> makeFromClone(FileSystem& fs, FileSystem& checkedStore, const BackupJob& job, uint64_t newSize,
                             NewContent& content, Temporary& made, Error& failed) {
  Result<uint64_t> block = checkTemporarySpace(fs, job.path, job.scan.size, newSize);
  if (!block.ok()) {
    failed = wrap("write backup", block.error());
    return checkClonedStore(fs, job);
  }
  content.blockBytes = block.value();
  ContentDigest digest;
  if (ParallelSlotContent::fits(job.targetLen, job.scan.longestLine)) {
    content.parallel.emplace(checkedStore, job.storeFd, job.path, job.targetLen, job.scan.size, job.scan.longestLine);
    content.parallel->digestInto(&digest);
  } else {
    content.stream.emplace(checkedStore, job.storeFd, job.path, job.targetLen);
    Result<Copied> checked = checkClonedStore(fs, job);
    if (!checked.ok() || checked.value() != Copied::Shared) return checked;
  }
  Error e = makeNewContent(fs, job.path, job.storeSt, content, made, job.buf, newSize, job.progress);
  if (content.parallel) content.parallel->digestInto(nullptr);
  if (e.failed()) {
    failed = wrap("write new file", e);
    return content.parallel ? checkClonedStore(fs, job) : Copied::Shared;
  }
  if (content.parallel && !(digest.finish() == job.scan.digest)) return storeChanged(job.path);
  if (terminationSignalPending()) return Copied::Interrupted;
  // The store's cached pages go stale once it shares the new content's
  // blocks; let go of them now, and the new content's pages take their
  // place rather than push other files out of the cache.
  (void)fs.dropCached(job.storeFd, 0, 0);
  return Copied::Shared;
}

// How far the store write went: the size the rewrite has given the store
// (the old size, the new size once it is extended or cut), and what a
// writer appended past it.
struct StoreWrite {
  uint64_t made = 0;
  Appended appended;
  bool caughtUp = true;  // false: a writer that did not stop, its appends left uncut
};

// Overwrites the store in place through its descriptor with the new
// content, then cuts (where it shrinks) and syncs it. A growth is extended
// first, so that a writer's appends land past the new content. The store's
// size is looked at before every write past the old end, before the cut and
// after the final sync: once a writer is seen to have appended, nothing
// more is written and w.appended tells what (with w.made the old size when
// the old content was not yet touched).
Error writeStore(FileSystem& fs, int fd, const std::string& path, NewContent& content, char* buf, uint64_t oldSize,
                 uint64_t newSize, StoreWrite& w, const ProgressDisplay* progress) {
  auto look = [&]() -> Error {
    Result<Appended> seen = appendedPast(fs, fd, path, w.made);
    if (!seen.ok()) return seen.error();
    w.appended = seen.value();
    return {};
  };
  w.made = oldSize;
  if (newSize > oldSize) {
    if (Error e = extendStore(fs, fd, path, newSize); e.failed()) return e;
    w.made = newSize;
    Result<uint64_t> early = appendedBeforeExtension(fs, fd, path, oldSize, newSize, buf);
    if (!early.ok()) return early.error();
    if (early.value() != oldSize) {
      // Appended before the extension: the zeros after those bytes go,
      // with what came after the new end moved down to follow them. The
      // old content is untouched, and all after it is kept whatever fails.
      w.made = oldSize;
      Result<Appended> later = appendedPast(fs, fd, path, newSize);
      if (!later.ok()) return later.error();
      Result<Chased> moved = moveDownChasing(fs, fd, path, later.value(), early.value(), buf);
      if (!moved.ok()) return moved.error();
      w.caughtUp = moved.value().caughtUp;
      if (w.caughtUp) {
        if (Error e = cutAndSync(fs, fd, path, moved.value().end); e.failed()) return e;
      }
      return look();
    }
  }
  {
    // The sink's writeback thread ends here, before the sync.
    StoreSink sink(fs, fd, path, progress, "writing", newSize, {oldSize, w.made});
    Error e = content.made >= 0 ? sink.takeFrom(content.made, content.madeSize, content.blockBytes, buf)
                                : content.writeTo(sink, buf);
    w.appended = sink.appended();
    if (w.appended.size() != 0) return {};
    if (e.failed()) return e;
    if (sink.written() != newSize) return storeChanged(path + ".bak");
  }
  if (newSize < oldSize) {
    if (Error e = look(); e.failed() || w.appended.size() != 0) return e;
    if (Error e = cutTo(fs, fd, newSize, path); e.failed()) return e;
    w.made = newSize;
  }
  if (fs.fsync(fd) != 0) return Error::fromErrno("sync", path, errno);
  return look();
}

struct Checked {
  struct stat storeSt;
  LineScan scan;        // what the backup must hold when read back
  bool leased = false;  // the store's write lease is held (else /proc is asked again before the marker)
};

// What a scan of the store for targetLen finds when it holds the bytes the
// analysis read: the figures follow from the analysis's own (its record
// lines from its counters, recordLineCount); its widest data fits targetLen
// (checked before).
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
  scan.records = static_cast<uint64_t>(recordLineCount(stats, finalLineFeed));
  const auto longestPiece = static_cast<uint64_t>(std::max<int64_t>(stats.MaxLen, 0));
  scan.longestLine = scan.records == 0 && longestPiece == 0 ? 0 : longestPiece + 1;
  return scan;
}

// Steps before anything is written: the lock, no other process in the
// store (the lease, or /proc), no standing marker, and the store still the
// file and the bytes the analysis reported on (the width was chosen from
// that report). When the analysis recorded its size and digest, its figures
// stand for a scan of the store here and the backup's read-back is the pass
// that must equal them; otherwise one pass over the store checks every line
// and the store must still be as this pass read it.
Result<Checked> checkStore(FileSystem& fs, const std::string& path, const HeldStore& held, int64_t targetLen,
                           const fileStats& stats) {
  const int fd = held.fd;
  if (Error e = lockStoreExclusively(fs, fd, path); e.failed()) return wrap("write backup", e);
  Result<bool> leased = keepOthersOut(fs, held, path);
  if (!leased.ok()) return leased.error();
  removeLeftoverTemporary(fs, path);
  if (Error e = refuseWhileMarkerStands(path, fs); e.failed()) return e;
  Checked c;
  c.leased = leased.value();
  if (fs.fstat(fd, &c.storeSt) != 0) return wrap("read file", Error::fromErrno("stat", path, errno));
  if (stats.Scanned) {
    const bool sameAnalysed = stats.ScannedInode == 0 || (c.storeSt.st_dev == stats.ScannedDevice &&
                                                          c.storeSt.st_ino == stats.ScannedInode);
    if (!sameAnalysed || static_cast<uint64_t>(c.storeSt.st_size) != stats.ScannedSize) {
      return wrap("write backup", storeChanged(path));
    }
    Result<LineScan> scan = scanFromStats(fs, fd, path, stats);
    if (!scan.ok()) return wrap("read file", scan.error());
    c.scan = scan.value();
    return c;
  }
  Result<LineScan> scan = scanLines(fs, fd, path, targetLen);
  if (!scan.ok()) return wrap("read file", scan.error());
  c.scan = scan.value();
  if (c.scan.tooWide != 0) {
    return Error::make(concat("line data length ", c.scan.tooWide, " exceeds targetLen ", targetLen));
  }
  struct stat after;
  if (fs.fstat(fd, &after) != 0) return wrap("read file", Error::fromErrno("stat", path, errno));
  if (!unchangedSince(c.storeSt, after) || static_cast<uint64_t>(after.st_size) != c.scan.size) {
    return wrap("write backup", storeChanged(path));
  }
  return c;
}

// From the marker on: the store written, or put back on failure, all
// through the descriptor that holds the lock.
Error replaceStore(FileSystem& fs, const std::string& path, const Checked& c, int storeFd, int backupFd,
                   NewContent& content, char* buf, uint64_t newSize, const ProgressDisplay* progress) {
  auto undoMarker = [&](Error e) {
    Error removed = removeJournalMarker(fs, path);
    return removed.ok() ? e : incomplete(removed, path);
  };
  struct stat now;
  if (fs.fstat(storeFd, &now) != 0) return undoMarker(wrap("write new file", Error::fromErrno("stat", path, errno)));
  if (!unchangedSince(c.storeSt, now)) return undoMarker(wrap("write backup", storeChanged(path)));
  StoreWrite w;
  Error failed = writeStore(fs, storeFd, path, content, buf, c.scan.size, newSize, w, progress);
  const bool appended = failed.ok() && w.appended.size() != 0;
  if (failed.ok() && !appended) {
    failed = removeJournalMarker(fs, path);
    if (failed.ok()) return {};
  }
  Result<Kept> kept = w.caughtUp ? putBackKeepingAppends(fs, storeFd, path, backupFd, c.scan.size, w.made, buf, progress)
                                 : Kept{0, false};
  if (!kept.ok()) return incomplete(appended ? kept.error() : failed, path);
  if (!kept.value().caughtUp) {
    // Nothing appended is cut off: the store holds it all, not in order.
    return incomplete(Error::make(concat(printableName(path), " is still being appended to")), path,
                      restoreCommandFor(path) + " puts it back and keeps what the store holds now in " +
                          printableName(unfinishedPathOf(path)));
  }
  if (!appended) return undoMarker(wrap("write new file", failed));
  return undoMarker(Error::make(concat("write new file: ", printableName(path),
                                       " was appended to during the rewrite; its previous content is back, "
                                       "followed by the ",
                                       static_cast<int64_t>(kept.value().bytes), " bytes appended since")));
}

}  // namespace

std::optional<uint64_t> rewrittenSize(uint64_t records, int64_t newAlloc) {
  uint64_t size = 0;
  if (__builtin_mul_overflow(records, static_cast<uint64_t>(newAlloc), &size) ||
      size > static_cast<uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return size;
}

Error widthRefusal(const fileStats& stats, int64_t newAlloc) {
  if (newAlloc <= 1) return Error::make("target allocSize too small");
  if (stats.MaxDataLen > newAlloc - 1) {
    return Error::make(concat("cannot set allocSize=", newAlloc, ": max data length ", stats.MaxDataLen,
                              " would be truncated"));
  }
  return {};
}

Result<RewriteOutcome> slotfitFile(const std::string& path, const fileStats& stats, int64_t newAlloc,
                                   FileSystem& fs, const ProgressDisplay* progress) {
  if (stats.NonEmptyCount == 0) return RewriteOutcome{};
  if (Error e = widthRefusal(stats, newAlloc); e.failed()) return e;
  const int64_t targetLen = newAlloc - 1;

  Result<HeldStore> opened = openStoreForRewrite(fs, path);
  if (!opened.ok()) return opened.error();
  Descriptor store(fs, opened.value().fd);
  Result<Checked> checked = checkStore(fs, path, opened.value(), targetLen, stats);
  if (!checked.ok()) return checked.error();
  const Checked& c = checked.value();
  const std::optional<uint64_t> fitting = rewrittenSize(c.scan.records, newAlloc);
  if (!fitting) {
    return Error::make(concat("cannot set allocSize=", newAlloc, ": the rewritten store would be too large"));
  }
  const uint64_t newSize = *fitting;

  const std::string backup = path + ".bak";
  Result<BackupPlan> plan = planBackup(fs, backup);
  if (!plan.ok()) return wrap("write backup", plan.error());
  if (Error e = checkSpace(fs, path, c.storeSt, c.scan.size, newSize); e.failed()) return wrap("write backup", e);
  // The bytes the backup and the marker's digest describe are on the disk,
  // so a power cut cannot leave the store older than its own backup.
  if (fs.fsync(store.get()) != 0) return wrap("write backup", Error::fromErrno("sync", path, errno));

  // Everything the store write and its undoing need is allocated here,
  // before the marker exists.
  std::unique_ptr<char[]> buf(new char[kChunk]);
  holdTerminationSignals();
  BackupJob job{path, backup, store.get(), c.storeSt, plan.value(), c.scan, targetLen, buf.get(), progress};
  // Where the backup is a clone, the new content is made from the store's
  // checked bytes before the backup is renamed into place (that pass checks
  // them); a failure found after the check waits in `madeFailed` until it is.
  BoundedFileSystem checkedStore(fs, store.get(), c.scan.size);
  NewContent content;
  Temporary made(fs, temporaryPathOf(path));
  Error madeFailed;
  job.checkClone = [&] { return makeFromClone(fs, checkedStore, job, newSize, content, made, madeFailed); };
  Result<std::optional<WrittenBackup>> written = writeBackup(fs, job);
  if (!written.ok()) return wrap("write backup", written.error());
  if (!written.value()) return RewriteOutcome{RewriteOutcome::Kind::Interrupted, backup};
  Descriptor backupFd(fs, written.value()->fd);
  if (madeFailed.failed()) return madeFailed;
  if (!written.value()->shared) {
    // An overwrite in place makes the new content from the backup.
    if (ParallelSlotContent::fits(targetLen, c.scan.longestLine)) {
      content.parallel.emplace(fs, backupFd.get(), backup, targetLen, c.scan.size, c.scan.longestLine);
    } else {
      content.stream.emplace(fs, backupFd.get(), backup, targetLen);
    }
  }

  if (!c.leased) {
    if (Error e = checkOtherWriters(fs, opened.value(), path); e.failed()) return e;
  }
  JournalMarker marker{c.scan.size, c.scan.digest, c.scan.size, newSize, newAlloc};
  if (Error e = writeJournalMarker(fs, path, marker); e.failed()) {
    // It may stand already, renamed into place before the directory sync failed.
    (void)removeJournalMarker(fs, path);
    return wrap("write backup", e);
  }
  if (Error e = replaceStore(fs, path, c, store.get(), backupFd.get(), content, buf.get(), newSize, progress);
      e.failed()) {
    return e;
  }
  return RewriteOutcome{RewriteOutcome::Kind::Rewritten, backup};
}

// ---- recovery and restore ----------------------------------------------------------

namespace {

// Whether every byte of the store equals, at its offset, the old byte, the
// new byte, or 0 at or beyond the smaller of the old and the new size: a
// power cut can leave zeros there, the tail of the block at the new end
// zeroed by the cut before the size change reached the disk, or an
// extension whose size change reached it before its data.
Result<bool> storeFitsMarker(FileSystem& fs, const std::string& path, int storeFd, uint64_t storeSize, int backupFd,
                             const JournalMarker& m) {
  const std::string backup = path + ".bak";
  SlotContentSource source(fs, backupFd, backup, m.newAlloc - 1);
  std::unique_ptr<char[]> mine(new char[kChunk]), old(new char[kChunk]), made(new char[kChunk]);
  const uint64_t zerosFrom = std::min(m.oldSize, m.newSize);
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
      if (!((i < oldN && b == old[i]) || (i < newN.value() && b == made[i]) || (at + i >= zerosFrom && b == 0))) {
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

// FILE.bak, open for reading, when it is what the marker recorded: its size
// and digest, and as many records as the new size holds at the new width;
// -1 when it is not (or cannot be opened). Error: "read file: read
// FILE.bak: ..." when it cannot be read.
Result<int> openMatchingBackup(FileSystem& fs, const std::string& path, const JournalMarker& m) {
  Result<int> opened = openStoreFile(fs, path + ".bak");
  if (!opened.ok()) return -1;
  Descriptor backupFd(fs, opened.value());
  if (m.backupSize != m.oldSize) return -1;
  Result<LineScan> scan = scanLines(fs, backupFd.get(), path + ".bak", m.newAlloc - 1);
  if (!scan.ok()) return wrap("read file", scan.error());
  const LineScan& s = scan.value();
  if (s.tooWide != 0 || s.size != m.backupSize || (m.version != 1 && !(s.digest == m.backupDigest)) ||
      rewrittenSize(s.records, m.newAlloc) != m.newSize) {
    return -1;
  }
  if (m.version == 1) {
    Result<bool> same = streamDigestIs(fs, backupFd.get(), path + ".bak", m.backupSize, m.backupDigest);
    if (!same.ok()) return same.error();
    if (!same.value()) return -1;
  }
  return backupFd.release();
}

// Whether the store is what an unfinished rewrite from the backup, or its
// restore, can have left: a size between the old and the new one, and every
// byte one that storeFitsMarker accepts.
Result<bool> storeFits(FileSystem& fs, const std::string& path, int storeFd, int backupFd, const JournalMarker& m) {
  struct stat st;
  if (fs.fstat(storeFd, &st) != 0) return wrap("read file", Error::fromErrno("stat", path, errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size < std::min(m.oldSize, m.newSize) || size > std::max(m.oldSize, m.newSize)) return false;
  return storeFitsMarker(fs, path, storeFd, size, backupFd, m);
}

// The store opened for reading and writing and locked, while a marker stands
// for it: the descriptor, or -1 when the marker is gone (another run may have
// finished it while this one waited for nothing).
Result<int> lockMarkedStore(FileSystem& fs, const std::string& path) {
  Result<HeldStore> opened = openStoreForRewrite(fs, path);
  if (!opened.ok()) return opened.error();
  Descriptor store(fs, opened.value().fd);
  if (Error e = lockStoreExclusively(fs, store.get(), path); e.failed()) return wrap("write backup", e);
  // Restored with no other process in it, as a rewrite writes it.
  if (Result<bool> leased = keepOthersOut(fs, opened.value(), path); !leased.ok()) return leased.error();
  Result<bool> marker = journalMarkerExists(fs, path);
  if (!marker.ok()) return wrap("read file", marker.error());
  if (!marker.value()) return -1;
  return store.release();
}

Error restoreIncomplete(const Error& cause, const std::string& path) {
  return incomplete(cause, path, "what it held before the restore in " + printableName(unfinishedPathOf(path)));
}

Error noUnfinishedRewrite(const std::string& path) {
  return Error::make(concat(printableName(path), " has no unfinished rewrite; nothing was changed"));
}

Error backupDoesNotMatch(const std::string& path) {
  return Error::make(concat(printableName(path + ".bak"), " does not match ", printableName(journalPathOf(path)),
                            "; nothing was changed: ", compareAdvice(path)));
}

// Copies the present store to FILE.unfinished as the rewrite copies it to
// FILE.bak (through FILE.unfinished.tmp, read back, synced, renamed, the
// directory synced), after the space check for the copy and for the
// store's extension to the old size. Nothing when a signal came first.
Result<bool> keepPresentStore(FileSystem& fs, const std::string& path, int storeFd, uint64_t oldSize, char* buf,
                              const ProgressDisplay* progress) {
  const std::string kept = unfinishedPathOf(path);
  struct stat st;
  if (fs.lstat(kept.c_str(), &st) == 0) {
    return Error::make(concat(printableName(kept), " exists: remove or rename it first; nothing was changed"));
  }
  if (errno != ENOENT) return wrap("write backup", Error::fromErrno("stat", kept, errno));
  Checked c;
  if (fs.fstat(storeFd, &c.storeSt) != 0) return wrap("read file", Error::fromErrno("stat", path, errno));
  // The widest line fits any width: the scan only counts and digests.
  constexpr int64_t kAnyWidth = INT64_MAX;
  Result<LineScan> scan = scanLines(fs, storeFd, path, kAnyWidth);
  if (!scan.ok()) return wrap("read file", scan.error());
  c.scan = scan.value();
  if (static_cast<uint64_t>(c.storeSt.st_size) != c.scan.size) return wrap("write backup", storeChanged(path));
  if (Error e = checkSpace(fs, path, c.storeSt, c.scan.size, oldSize); e.failed()) return wrap("write backup", e);
  holdTerminationSignals();
  const BackupPlan fresh;
  BackupJob job{path, kept, storeFd, c.storeSt, fresh, c.scan, kAnyWidth, buf, progress};
  Result<std::optional<WrittenBackup>> written = writeBackup(fs, job);
  if (!written.ok()) {
    // Renamed into place before the directory sync failed: nothing stood
    // there before, so nothing stays.
    if (fs.lstat(kept.c_str(), &st) == 0) fs.unlink(kept.c_str());
    return wrap("write backup", written.error());
  }
  if (!written.value()) return false;
  fs.close(written.value()->fd);
  return true;
}

}  // namespace

std::string unfinishedPathOf(const std::string& store) { return store + ".unfinished"; }

std::string restoreCommandFor(const std::string& path) {
  return "slotfit --restore -- " + shellWord(printableName(path));
}

Result<bool> backupMatchesMarker(const std::string& path, FileSystem& fs) {
  std::optional<JournalMarker> m = readJournalMarker(fs, path);
  if (!m) return false;
  Result<int> backupFd = openMatchingBackup(fs, path, *m);
  if (!backupFd.ok()) return backupFd.error();
  if (backupFd.value() < 0) return false;
  fs.close(backupFd.value());
  return true;
}

Error refuseWhileMarkerStands(const std::string& path, FileSystem& fs) {
  Result<bool> marker = journalMarkerExists(fs, path);
  if (!marker.ok()) return wrap("write backup", marker.error());
  if (!marker.value()) return {};
  Result<bool> matches = backupMatchesMarker(path, fs);
  if (!matches.ok()) return matches.error();
  const std::string recorded = concat("an unfinished rewrite of ", printableName(path), " is recorded in ",
                                      printableName(journalPathOf(path)), ": ");
  return wrap("write backup",
              Error::make(recorded + (matches.value() ? "run " + restoreCommandFor(path) : compareAdvice(path))));
}

Result<RecoveryOutcome> recoverUnfinishedRewrite(const std::string& path, FileSystem& fs,
                                                 const ProgressDisplay* progress) {
  Result<bool> marker = journalMarkerExists(fs, path);
  if (!marker.ok()) return storeErrorFirst(fs, path, wrap("read file", marker.error()));
  if (!marker.value()) return RecoveryOutcome{};
  Result<int> locked = lockMarkedStore(fs, path);
  if (!locked.ok()) return locked.error();
  if (locked.value() < 0) return RecoveryOutcome{};
  Descriptor store(fs, locked.value());

  RecoveryOutcome mismatch{RecoveryOutcome::Kind::Mismatch, path + ".bak"};
  std::optional<JournalMarker> m = readJournalMarker(fs, path);
  if (!m) return mismatch;
  Result<int> backupFdRaw = openMatchingBackup(fs, path, *m);
  if (!backupFdRaw.ok()) return backupFdRaw.error();
  if (backupFdRaw.value() < 0) return mismatch;
  Descriptor backupFd(fs, backupFdRaw.value());
  Result<bool> fits = storeFits(fs, path, store.get(), backupFd.get(), *m);
  if (!fits.ok()) return fits.error();
  if (!fits.value()) {
    mismatch.backupMatches = true;
    return mismatch;
  }

  std::unique_ptr<char[]> buf(new char[kChunk]);
  holdTerminationSignals();
  if (Error e = putBack(fs, store.get(), path, backupFd.get(), m->oldSize, buf.get(), progress); e.failed()) {
    return incomplete(e, path);
  }
  if (Error e = removeJournalMarker(fs, path); e.failed()) return incomplete(e, path);
  removeLeftoverTemporary(fs, path);
  return RecoveryOutcome{RecoveryOutcome::Kind::Restored, path + ".bak"};
}

Result<bool> recoveryWouldRestore(const std::string& path, FileSystem& fs) {
  Result<bool> marker = journalMarkerExists(fs, path);
  if (!marker.ok()) return storeErrorFirst(fs, path, wrap("read file", marker.error()));
  std::optional<JournalMarker> m = marker.value() ? readJournalMarker(fs, path) : std::nullopt;
  if (!m) return false;
  Result<int> opened = openStoreFile(fs, path);
  if (!opened.ok()) return wrap("read file", opened.error());
  Descriptor store(fs, opened.value());
  Result<int> backupFdRaw = openMatchingBackup(fs, path, *m);
  if (!backupFdRaw.ok()) return backupFdRaw.error();
  if (backupFdRaw.value() < 0) return false;
  Descriptor backupFd(fs, backupFdRaw.value());
  return storeFits(fs, path, store.get(), backupFd.get(), *m);
}

Result<RestoreOutcome> restoreFromBackup(const std::string& path, FileSystem& fs, const ProgressDisplay* progress) {
  Result<bool> marker = journalMarkerExists(fs, path);
  if (!marker.ok()) return storeErrorFirst(fs, path, wrap("read file", marker.error()));
  if (!marker.value()) return noUnfinishedRewrite(path);
  Result<int> locked = lockMarkedStore(fs, path);
  if (!locked.ok()) return locked.error();
  if (locked.value() < 0) return noUnfinishedRewrite(path);
  Descriptor store(fs, locked.value());

  std::optional<JournalMarker> m = readJournalMarker(fs, path);
  if (!m) return backupDoesNotMatch(path);
  Result<int> backupFdRaw = openMatchingBackup(fs, path, *m);
  if (!backupFdRaw.ok()) return backupFdRaw.error();
  if (backupFdRaw.value() < 0) return backupDoesNotMatch(path);
  Descriptor backupFd(fs, backupFdRaw.value());

  RestoreOutcome done{RestoreOutcome::Kind::Interrupted, path + ".bak", unfinishedPathOf(path)};
  std::unique_ptr<char[]> buf(new char[kChunk]);
  Result<bool> kept = keepPresentStore(fs, path, store.get(), m->oldSize, buf.get(), progress);
  if (!kept.ok()) return kept.error();
  if (!kept.value()) return done;
  if (Error e = putBack(fs, store.get(), path, backupFd.get(), m->oldSize, buf.get(), progress); e.failed()) {
    return restoreIncomplete(e, path);
  }
  if (Error e = removeJournalMarker(fs, path); e.failed()) return restoreIncomplete(e, path);
  removeLeftoverTemporary(fs, path);
  done.kind = RestoreOutcome::Kind::Restored;
  return done;
}

}  // namespace slotfit
