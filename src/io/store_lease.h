// The leases a run takes on a store file, and the notice of their breaks.
//
// A lease is the kernel's promise to tell its holder before anyone else
// opens the file: a read lease (F_RDLCK) before anyone opens it for writing
// or truncates it, a write lease (the rewrite's, store_guard.h) before
// anyone opens it at all. The kernel grants one only to the file's owner or
// a process with CAP_LEASE, on a local file system, and a read lease only
// on a read-only descriptor while nobody has the file open for writing.
// The opener that breaks a lease waits until the holder gives it up, or
// for the kernel's lease-break time at most; its notice is SIGIO.
#pragma once

#include <sys/stat.h>

#include <string>

#include "file_io.h"

namespace slotfit {

// SIGIO is caught by a handler that counts the notices and gives up the
// read lease held at the time, if any (the rewrite's write lease is kept:
// it is meant to hold others off), so the notice never ends the process as
// its default action would; system calls it interrupts restart. Set once
// and kept for the rest of the run: a notice can still be on its way when
// the lease goes. False when the handler could not be set (no lease may be
// taken).
bool catchLeaseBreaks();
// The notices caught so far.
int leaseBreaksNoticed();

// A read lease on a store file, on a read-only descriptor of its own, held
// from its taking until it is broken, released or destroyed: while it is
// held nobody has written to the file since it was taken. One at a time;
// the descriptor is closed when it goes.
class ReadLease {
 public:
  ReadLease() = default;
  // Opens `path` (openStoreFile) and asks for the lease. None is held when
  // the open fails, another read lease is held, the notice cannot be caught
  // or the kernel refuses one (a writer has the file open, another user's
  // file, a file system without leases): nothing tells apart a refused
  // lease from a broken one.
  ReadLease(FileSystem& fs, const std::string& path);
  ~ReadLease();
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;

  // Whether the lease is still held (F_GETLEASE), on the file `st` names
  // (device and inode): then no one has opened that file for writing since
  // before the lease was taken.
  bool heldOn(const struct stat& st) const;
  // Gives the lease up and closes its descriptor; nothing when none.
  void release();

 private:
  FileSystem* fs_ = nullptr;
  int fd_ = -1;
  struct stat st_ {};
};

}  // namespace slotfit
