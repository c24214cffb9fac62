// The slot rewrite: every record line of a store file FILE becomes exactly
// newAlloc - 1 bytes (data, then spaces) plus a line feed; vacant lines go.
// An interrupted, failed or crashed rewrite is undone, by the run itself or
// by the next one, and no run replaces the only complete copy.
//
// The steps, all through the FileSystem seam:
//  1. FILE is opened (openStoreFile) and locked (flock, exclusive, not
//     waiting) until the end; a standing journal marker refuses the rewrite.
//     When the analysis recorded the size and ContentDigest it read
//     (stats.Scanned), FILE must still have that size, and the analysis's
//     figures (records, longest line; its widest data already fits) stand
//     for a pass of the rewrite's own: the read-back of step 2 is the pass
//     that must equal them, so a store that changed after the report the
//     width was chosen from is refused with nothing of it written.
//     Otherwise one pass over FILE checks every line against the new width
//     and takes its size and digest. The file systems of FILE.bak and FILE
//     must hold the backup and the growth (statvfs), in whole blocks.
//  2. The backup is made in FILE.bak.tmp (FICLONE, else copy_file_range,
//     else read and write; the writeback of each step started behind it,
//     background_writeback.h), given its bits (0600 plus the store's group
//     and other read bits, under the umask; a replaced backup's bits kept
//     within those) and, as root, the store's owner; synced; read back
//     (on a thread of its own following the copy, followed_copy.h) and
//     checked against step 1; renamed over FILE.bak; the directory synced.
//     Links at FILE.bak are replaced, never written through. No rewrite
//     runs without a marker: in a directory that takes no new file the
//     create fails and nothing is written.
//  3. The journal marker FILE.journal (rewrite_journal.h) is made.
//  4. FILE, still the same inode with the size and modification time of
//     step 1, is opened for writing, its growth reserved (fallocate),
//     overwritten in place with the new content produced from FILE.bak (on
//     several threads, ParallelSlotContent, where a slot fits its buffers),
//     cut to length and synced. A failure puts FILE.bak's bytes back.
//  5. The marker is removed and the directory synced.
// From the backup write on, SIGINT, SIGTERM, SIGHUP and SIGQUIT are held
// (termination_signals.h); one arriving before the backup is renamed ends
// the rewrite with the temporary removed (Interrupted). The caller releases
// them after printing what it has to print.
//
// Errors: "target allocSize too small",
// "cannot set allocSize=N: max data length M would be truncated",
// "read file: <cause>", "line data length N exceeds targetLen M",
// "write backup: FILE is being rewritten by another run",
// "write backup: FILE changed during the rewrite",
// "write backup: not enough space for FILE: N bytes needed, M available",
// "write backup: an unfinished rewrite of FILE is recorded in FILE.journal:
//  compare FILE with FILE.bak, then remove FILE.journal",
// "write backup: <cause>" (store untouched; causes name FILE.bak, never the
// temporary, but for "remove FILE.bak.tmp: ..." of an entry there that
// cannot be removed), "write new file: <cause>" (the store holds its previous
// content again), "write new file: <cause>; FILE is incomplete: its previous
// content is in FILE.bak and the next run restores it", where a cause reads
// "<op> <path>: <reason>".
#pragma once

#include <cstdint>
#include <string>

#include "error.h"
#include "file_io.h"
#include "file_stats.h"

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
Result<RewriteOutcome> slotfitFile(const std::string& path, const fileStats& stats, int64_t newAlloc,
                                   FileSystem& fs);
inline Result<RewriteOutcome> slotfitFile(const std::string& path, const fileStats& stats, int64_t newAlloc) {
  return slotfitFile(path, stats, newAlloc, systemFileSystem());
}

struct RecoveryOutcome {
  enum class Kind {
    NoMarker,  // nothing to do
    Restored,  // FILE holds FILE.bak's bytes again; the marker is gone
    Mismatch,  // the marker does not fit FILE and FILE.bak: nothing changed
  };
  Kind kind = Kind::NoMarker;
  std::string backup;
};

// For a store with a journal marker: when FILE.bak has the marker's size and
// digest, FILE's size lies between the old and the new size, and every byte
// of FILE equals at its offset the byte of FILE.bak or of the new content
// made from it (or is 0 at or beyond the smaller of the old and the new
// size, as a power cut can leave it), FILE is restored from FILE.bak
// in place, cut, synced, and the marker removed, under the lock and with
// the terminating signals held (the caller releases them). Otherwise nothing
// is changed. Errors: "write backup: FILE is being rewritten by another
// run", "read file: <cause>" (FILE cannot be read), "write new file:
// <cause>; FILE is incomplete: ..." (the restore failed; the marker stays).
Result<RecoveryOutcome> recoverUnfinishedRewrite(const std::string& path, FileSystem& fs);
inline Result<RecoveryOutcome> recoverUnfinishedRewrite(const std::string& path) {
  return recoverUnfinishedRewrite(path, systemFileSystem());
}

}  // namespace slotfit
