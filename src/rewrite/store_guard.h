// The store as a rewrite holds it: one descriptor from the lock to the end,
// and no other process in the file meanwhile.
//
// openStoreForRewrite opens the store once, for reading and writing
// (O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC), after stat has shown a
// regular file, so no device or fifo is ever opened and the open never
// blocks. Everything the rewrite and the restores read or write goes
// through that descriptor; the store is never opened again by path. Where
// the path's last component is a symbolic link, it is checked as lstat,
// open, fstat, lstat again (the same link inode both times): a link owned
// by neither this process's effective uid nor the owner of the file it
// leads to is refused, so a link planted in a directory another user
// controls never turns the rewrite against a file of the run's choosing.
// Links among the directory components are not looked at.
//
// keepOthersOut, after the lock: where the kernel grants one (the file's
// owner, or CAP_LEASE; a local file system), a write lease on that
// descriptor, held until it is closed. The kernel grants it only while no
// other descriptor is open on the file, and any later open of the file by
// another process waits until the lease goes, or for the kernel's
// lease-break time (/proc/sys/fs/lease-break-time) at most, after which the
// lease is gone; an open that does not wait fails with EWOULDBLOCK. The
// break notice is caught (catchLeaseBreaks, store_lease.h). Where no lease can be had,
// /proc is asked instead (store_openers.h) whether another process has the
// file open for writing; checkOtherWriters asks again later.
//
// Errors, in full: "read file: open FILE: <reason>" (stat failed),
// "read file: read FILE: is a directory", "read file: read FILE: not a
// regular file", "read file: read FILE: changed while it was opened",
// "write backup: open FILE: <reason>" (the open for writing failed),
// "write backup: FILE is being rewritten by another run" (another process
// holds a lease on it: the open would have had to wait),
// "write backup: FILE is a link owned by another user; rewrite the file it
// points to directly", "write backup: FILE is open by process PID (NAME):
// stop it before a rewrite", "write backup: FILE is open by another process:
// stop it before a rewrite" (the lease was refused and /proc names nobody),
// "write backup: FILE is open for writing by process PID (NAME): stop it
// before a rewrite" (no lease, and /proc tells of a writer).
#pragma once

#include <sys/stat.h>

#include <string>

#include "error.h"
#include "file_io.h"

namespace slotfit {

struct HeldStore {
  int fd = -1;
  struct stat st {};  // of the open file
};

Result<HeldStore> openStoreForRewrite(FileSystem& fs, const std::string& path);

// Whether the lease is held (false: the /proc check passed in its place).
Result<bool> keepOthersOut(FileSystem& fs, const HeldStore& store, const std::string& path);

Error checkOtherWriters(FileSystem& fs, const HeldStore& store, const std::string& path);

}  // namespace slotfit
