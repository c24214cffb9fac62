/*
 * Opens a store once for a rewrite and keeps other processes out of it. The opening step compares
 * what the path showed before the open with the descriptor obtained and with the path afterwards,
 * so an entry swapped in between is refused. The descriptor and its fstat result then go to the
 * guarding step, which tries a write lease and falls back to a search for other processes writing
 * to that inode. Failures come back as errors worded for the user.
 */
#include "store_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "store_lease.h"
#include "store_openers.h"
#include "text.h"

namespace slotfit {
namespace {

bool sameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

Error changedWhileOpened(const std::string& path) {
  return wrap("read file", Error::make(concat("read ", printableName(path), ": changed while it was opened")));
}

// `how` brings its own leading space: " is open by another process" for s.jsonl gives "write
// backup: s.jsonl is open by another process: stop it before a rewrite".
Error stopIt(const std::string& path, std::string_view how) {
  return wrap("write backup", Error::make(concat(printableName(path), how, ": stop it before a rewrite")));
}

std::optional<Opener> otherOpener(FileSystem& fs, const HeldStore& store, bool forWriting) {
  return lowestOpener(fs, OpenerQuery{store.st.st_dev, store.st.st_ino, forWriting, ::getpid()});
}

// The link check once the file is open: the path's last component is the
// same entry as before the open, and a link there is this user's or the
// file owner's.
Error checkLink(FileSystem& fs, const std::string& path, const struct stat& before, const struct stat& opened) {
  struct stat after;
  if (fs.lstat(path.c_str(), &after) != 0) return wrap("read file", Error::fromErrno("stat", path, errno));
  // The type is compared too, because a file system may give a removed entry's inode number to a
  // new entry of another kind.
  if (!sameInode(before, after) || (before.st_mode & S_IFMT) != (after.st_mode & S_IFMT)) {
    return changedWhileOpened(path);
  }
  // For a link, `after` describes the link itself and can't match the opened file, so only its
  // owner is left to check.
  if (!S_ISLNK(after.st_mode)) return sameInode(after, opened) ? Error{} : changedWhileOpened(path);
  if (after.st_uid == ::geteuid() || after.st_uid == opened.st_uid) return {};
  return wrap("write backup", Error::make(concat(printableName(path),
                                                 " is a link owned by another user; rewrite the file it points "
                                                 "to directly")));
}

}  // namespace

Result<HeldStore> openStoreForRewrite(FileSystem& fs, const std::string& path) {
  struct stat entry, target;
  if (fs.lstat(path.c_str(), &entry) != 0 || fs.stat(path.c_str(), &target) != 0) {
    return wrap("read file", Error::fromErrno("open", path, errno));
  }
  if (!S_ISREG(target.st_mode)) return wrap("read file", notRegularFile(target, path));
  int fd = openRetrying(fs, path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0 && errno == EWOULDBLOCK) return wrap("write backup", storeBeingRewritten(path));
  if (fd < 0) return wrap("write backup", Error::fromErrno("open", path, errno));
  HeldStore held{fd, {}};
  Error failed;
  if (fs.fstat(fd, &held.st) != 0) {
    failed = wrap("read file", Error::fromErrno("stat", path, errno));
  } else if (!S_ISREG(held.st.st_mode) || !sameInode(held.st, target)) {
    failed = changedWhileOpened(path);
  } else {
    failed = checkLink(fs, path, entry, held.st);
  }
  // On success the descriptor passes to the caller, who must close it; each failure after the open
  // closes it here.
  if (failed.ok()) return held;
  fs.close(fd);
  return failed;
}

// A refusal leaves the store's descriptor open for the caller to close.
Result<bool> keepOthersOut(FileSystem& fs, const HeldStore& store, const std::string& path) {
  if (catchLeaseBreaks()) {
    int taken;
    do {
      taken = fs.setLease(store.fd, F_WRLCK);
    } while (taken != 0 && errno == EINTR);
    if (taken == 0) return true;
    if (errno == EAGAIN || errno == EBUSY) {
      // Readers count here, since they block a write lease as well.
      std::optional<Opener> other = otherOpener(fs, store, false);
      if (!other) return stopIt(path, " is open by another process");
      return stopIt(path, concat(" is open by process ", other->pid, " (", other->name, ")"));
    }
  }
  // No lease here (another user's file, a file system without leases).
  if (Error e = checkOtherWriters(fs, store, path); e.failed()) return e;
  return false;
}

Error checkOtherWriters(FileSystem& fs, const HeldStore& store, const std::string& path) {
  std::optional<Opener> writer = otherOpener(fs, store, true);
  if (!writer) return {};
  return stopIt(path, concat(" is open for writing by process ", writer->pid, " (", writer->name, ")"));
}

}  // namespace slotfit
