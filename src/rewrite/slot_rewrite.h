// The slot rewrite: every record line of a store file FILE becomes exactly
// newAlloc - 1 bytes (data, then spaces) plus a line feed; vacant lines go.
// An interrupted, failed or crashed rewrite is undone, by the run itself or
// by the next one, and no run replaces the only complete copy.
//
// The steps, all through the FileSystem seam:
//  1. FILE is opened once, for reading and writing, its link checked
//     (openStoreForRewrite, store_guard.h), and locked (flock, exclusive,
//     retried for 2 s: store_lock.h) until the end: every read and write of the run goes
//     through that descriptor, and the store is never reopened by path. A
//     store that can be read but not written is refused. Then no other
//     process may be in it (keepOthersOut: the write lease, held to the
//     end, or the /proc check, made again before the marker). A standing
//     journal marker refuses the rewrite. The file must be the one the
//     analysis read (stats.ScannedDevice and ScannedInode).
//     When the analysis recorded the size and ContentDigest it read
//     (stats.Scanned), FILE must still have that size, and the analysis's
//     figures (records, longest line; its widest data already fits) stand
//     for a pass of the rewrite's own: the read-back of step 2 is the pass
//     that must equal them, so a store that changed after the report the
//     width was chosen from is refused with nothing of it written.
//     Otherwise one pass over FILE checks every line against the new width
//     and takes its size and digest. The file systems of FILE.bak and FILE
//     must hold the backup and the growth (statvfs), in whole blocks. FILE
//     is synced (fsync), so the bytes the backup and the marker's digest
//     describe are those on the disk.
//  2. The backup is made in FILE.bak.tmp (FICLONE, else copy_file_range,
//     else read and write, into blocks allocated ahead where the file
//     system can; the writeback of each step started behind it,
//     background_writeback.h), given its bits (0600 plus the store's group
//     and other read bits, under the umask; a replaced backup's bits kept
//     within those) and, as root, the store's owner; synced; read back
//     (on a thread of its own following the copy, followed_copy.h) and
//     checked against step 1; renamed over FILE.bak; the directory synced.
//     Links at FILE.bak are replaced, never written through. No rewrite
//     runs without a marker: in a directory that takes no new file the
//     create fails and nothing is written.
//     Where the backup shares the store's blocks (the clone was made), the
//     new content is made whole in FILE.new.tmp (created new, no link
//     followed, the backup's bits and owner), after a space check for it
//     and the growth, and synced; the store's cached pages are let go.
//  3. The journal marker FILE.journal (rewrite_journal.h) is made.
//  4. FILE, still the same inode with the size and modification time of
//     step 1, is extended to its new size where it grows (fallocate, which
//     never shortens it), so a writer's appends land past the new content;
//     overwritten in place with the new content produced from FILE.bak (on
//     several threads, ParallelSlotContent, where a slot fits its buffers;
//     or, from FILE.new.tmp, its whole blocks shared into the store a
//     chunk at a time by FICLONERANGE and the tail written, the rest
//     written where sharing is refused), cut to length where it shrinks,
//     and synced. Its size is looked at
//     before every write past the old end, before the cut and after the
//     sync: when a writer has appended, nothing more is written, FILE.bak's
//     bytes are put back with the appended ones moved to follow them, and
//     the store cut after those. Any other failure puts FILE.bak's bytes
//     back too, keeping what was appended.
//  5. The marker is removed and the directory synced; FILE.new.tmp is
//     removed. One that a crash left is removed after the lock by the next
//     rewrite, and by a recovery or restore once it has restored.
// From the backup write on, SIGINT, SIGTERM, SIGHUP and SIGQUIT are held
// (termination_signals.h); one arriving before the backup is renamed ends
// the rewrite with the temporary removed (Interrupted). The caller releases
// them after printing what it has to print.
//
// Putting FILE.bak's bytes back (the put-back of step 4, the recovery's
// restore and restoreFromBackup's) is as careful as the rewrite: through
// the locked descriptor, the old size reserved (fallocate, keeping the
// size) before the store is extended, the writeback started behind the
// writes, cut, synced, and only then the marker removed. Cut at any point,
// it leaves a store the next run's recovery restores.
//
// Errors: "target allocSize too small",
// "cannot set allocSize=N: max data length M would be truncated",
// "cannot set allocSize=N: the rewritten store would be too large" (records
// x N does not fit in 63 bits; nothing written),
// "read file: <cause>", "line data length N exceeds targetLen M",
// "write backup: FILE is being rewritten by another run (process PID)",
// "write backup: FILE changed during the rewrite",
// "write backup: not enough space for FILE: N bytes needed, M available",
// "write backup: sync FILE: <reason>" (nothing written),
// "write backup: open FILE: <reason>" (a store that cannot be written),
// the refusals of openStoreForRewrite and keepOthersOut (store_guard.h),
// "write new file: FILE was appended to during the rewrite; its previous
// content is back, followed by the N bytes appended since",
// "write new file: FILE is still being appended to; FILE is incomplete: its
// previous content is in FILE.bak and slotfit --restore -- FILE puts it back
// and keeps what the store holds now in FILE.unfinished" (the marker stays),
// the refusals of refuseWhileMarkerStands,
// "write backup: <cause>" (store untouched; causes name FILE.bak, never the
// temporary, but for "remove FILE.bak.tmp: ..." of an entry there that
// cannot be removed), "write new file: <cause>" (the store holds its previous
// content again), "write new file: <cause>; FILE is incomplete: its previous
// content is in FILE.bak and the next run restores it", where a cause reads
// "<op> <path>: <reason>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error.h"
#include "file_io.h"
#include "file_stats.h"
#include "pass_progress.h"

namespace slotfit {

struct RewriteOutcome {
  enum class Kind {
    EmptyFile,    // NonEmptyCount is 0: nothing read or written
    Rewritten,    // the store holds the new content, `backup` the old
    Interrupted,  // a held signal came during the backup write: nothing changed
  };
  Kind kind = Kind::EmptyFile;
  std::string backup;
};

// Reads NonEmptyCount (an empty file is left alone), MaxDataLen (the widest
// data the analysis saw) and the analysis's size and digest from stats; the
// file itself is read afresh.
// The backup's copy and the store's write show their progress on
// `progress` (none: nothing is shown), as do the restores below.
Result<RewriteOutcome> slotfitFile(const std::string& path, const fileStats& stats, int64_t newAlloc,
                                   FileSystem& fs, const ProgressDisplay* progress = nullptr);
inline Result<RewriteOutcome> slotfitFile(const std::string& path, const fileStats& stats, int64_t newAlloc) {
  return slotfitFile(path, stats, newAlloc, systemFileSystem());
}

// records x allocSize, when it fits in a file's size (63 bits): the checked
// product of a count from the store and a width from the operator.
std::optional<uint64_t> rewrittenSize(uint64_t records, int64_t newAlloc);

// The refusal of a width before anything is read: "target allocSize too
// small", "cannot set allocSize=N: max data length M would be truncated";
// no error when the widest data the analysis saw fits.
Error widthRefusal(const fileStats& stats, int64_t newAlloc);

struct RecoveryOutcome {
  enum class Kind {
    NoMarker,  // nothing to do
    Restored,  // FILE holds FILE.bak's bytes again; the marker is gone
    Mismatch,  // the marker does not fit FILE and FILE.bak: nothing changed
  };
  Kind kind = Kind::NoMarker;
  std::string backup;
  bool backupMatches = false;  // Mismatch: FILE.bak is what the marker recorded, so
                               // restoreFromBackup can put it back
};

// For a store with a journal marker: when FILE.bak has the marker's size and
// digest, FILE's size lies between the old and the new size, and every byte
// of FILE equals at its offset the byte of FILE.bak or of the new content
// made from it (or is 0 at or beyond the smaller of the old and the new
// size, as a power cut can leave it), FILE is restored from FILE.bak in
// place (as carefully as above), and the marker removed, under the lock and
// with the terminating signals held (the caller releases them). Otherwise
// nothing is changed. The store is opened, locked and kept to itself as a
// rewrite does it (step 1). Errors: "write backup: FILE is being rewritten
// by another run", those of openStoreForRewrite and keepOthersOut
// (store_guard.h), "read file: <cause>" (FILE cannot be read), "write new
// file: <cause>; FILE is incomplete: ..." (the restore failed; the marker
// stays).
Result<RecoveryOutcome> recoverUnfinishedRewrite(const std::string& path, FileSystem& fs,
                                                 const ProgressDisplay* progress = nullptr);
inline Result<RecoveryOutcome> recoverUnfinishedRewrite(const std::string& path) {
  return recoverUnfinishedRewrite(path, systemFileSystem());
}

// Whether recoverUnfinishedRewrite would restore FILE now (false when no
// marker stands or it does not match); nothing is locked or changed.
// Errors: "read file: <cause>".
Result<bool> recoveryWouldRestore(const std::string& path, FileSystem& fs);

struct RestoreOutcome {
  enum class Kind {
    Restored,     // FILE holds FILE.bak's bytes, `kept` what FILE held; the marker is gone
    Interrupted,  // a held signal came during the copy to `kept`: nothing changed
  };
  Kind kind = Kind::Restored;
  std::string backup;  // FILE.bak
  std::string kept;    // FILE.unfinished
};

// The operator's way out of a refused recovery, which keeps both copies:
// while FILE.journal stands and FILE.bak is what it recorded, under the
// lock and the lease (taken as a rewrite takes them), FILE is copied as it is to
// FILE.unfinished (after the space check, through FILE.unfinished.tmp, with
// the bits and owner a new FILE.bak gets; read back, synced, renamed, the
// directory synced), then restored from FILE.bak in place whatever it holds
// (as carefully as above), and the marker removed. The terminating signals
// are held from the copy on (the caller releases them).
// Errors, with nothing changed: "FILE has no unfinished rewrite; nothing was
// changed", "FILE.bak does not match FILE.journal; nothing was changed:
// compare FILE with FILE.bak, then remove FILE.journal" (also for a marker
// not understood), "FILE.unfinished exists: remove or rename it first;
// nothing was changed", the rewrite's "read file: <cause>" (a store missing
// or not a regular file), "write backup: FILE is being rewritten by another
// run (process PID)", "write backup: not enough space for FILE: ...", "write backup:
// <cause>" (the copy failed; its causes name FILE.unfinished or FILE, and
// the temporary is removed). After the copy: "write new file: <cause>; FILE
// is incomplete: its previous content is in FILE.bak and what it held
// before the restore in FILE.unfinished" (the marker stays).
Result<RestoreOutcome> restoreFromBackup(const std::string& path, FileSystem& fs,
                                         const ProgressDisplay* progress = nullptr);
inline Result<RestoreOutcome> restoreFromBackup(const std::string& path) {
  return restoreFromBackup(path, systemFileSystem());
}

// Whether the marker standing for FILE is understood and FILE.bak is what it
// recorded (false when there is none). Errors: "read file: read FILE.bak: ...".
Result<bool> backupMatchesMarker(const std::string& path, FileSystem& fs);

// No error when no marker stands for FILE; otherwise the refusal of a
// rewrite: "write backup: an unfinished rewrite of FILE is recorded in
// FILE.journal: " followed, when FILE.bak matches the marker, by "run
// slotfit --restore -- FILE" (restoreCommandFor), else by "compare FILE with
// FILE.bak, then remove FILE.journal". Errors: "write backup: stat
// FILE.journal: ...", those of backupMatchesMarker.
Error refuseWhileMarkerStands(const std::string& path, FileSystem& fs);

// FILE.unfinished, where restoreFromBackup keeps the store it replaces.
std::string unfinishedPathOf(const std::string& store);

// "slotfit --restore -- FILE", FILE in its printed form as one shell word.
std::string restoreCommandFor(const std::string& path);

}  // namespace slotfit
