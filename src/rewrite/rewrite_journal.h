// The rewrite's journal marker: FILE.journal beside the store FILE, present
// exactly while the store may hold neither its previous nor its new content.
//
// The marker is a small text file of six lines, each a key, one space and a
// value, in this order:
//
//   slotfit-rewrite-journal 2
//   backup-size <bytes of FILE.bak>
//   backup-digest <ContentDigest of FILE.bak, 32 lowercase hex digits>
//   old-size <bytes of the store before the rewrite>
//   new-size <bytes of the store after the rewrite>
//   new-alloc <the new allocSize: every record line's width plus its line feed>
//
// The first line names the format and its version; a marker of any other
// form is not understood, and a run that finds one changes nothing. Markers
// of version 1, written before the digest was taken in blocks, are read
// too: their backup-digest is the StreamDigest of FILE.bak.
//
// Writing: FILE.journal.tmp is written, synced and renamed to FILE.journal,
// then the directory is synced, so the marker is either absent or complete.
// Errors name FILE.journal: "open/write/sync/close/rename FILE.journal: ...",
// "remove FILE.journal.tmp: ..." (an entry there that cannot be removed),
// and the directory's "open/sync/close DIR: ...".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "content_digest.h"
#include "error.h"
#include "file_io.h"

namespace slotfit {

struct JournalMarker {
  uint64_t backupSize = 0;
  Digest128 backupDigest;
  uint64_t oldSize = 0;
  uint64_t newSize = 0;
  int64_t newAlloc = 0;
  int version = 2;  // 1: backupDigest is a StreamDigest
  bool operator==(const JournalMarker&) const = default;
};

std::string journalPathOf(const std::string& store);

std::string formatJournalMarker(const JournalMarker& marker);
// Nothing when the text is not a marker of this version.
std::optional<JournalMarker> parseJournalMarker(std::string_view text);

// Whether a marker (of any form) stands for `store`; lstat, so a link
// counts too. Error: "stat FILE.journal: ..." other than for a missing one.
Result<bool> journalMarkerExists(FileSystem& fs, const std::string& store);

// What to report when the marker of a store that is not open yet cannot be
// looked at: the store's own error when it cannot be opened either ("read
// file: open FILE: ..."), as the stage that reads it would report it, so the
// marker's check never names a problem before the store's; otherwise
// `markerError`.
Error storeErrorFirst(FileSystem& fs, const std::string& store, const Error& markerError);

Error writeJournalMarker(FileSystem& fs, const std::string& store, const JournalMarker& marker);

// The marker's content, read as a regular file of at most a few KiB;
// nothing when it cannot be read or is not understood.
std::optional<JournalMarker> readJournalMarker(FileSystem& fs, const std::string& store);

// Unlinks the marker (one already gone is fine) and syncs its directory.
// Errors: "remove FILE.journal: ...", the directory's sync errors.
Error removeJournalMarker(FileSystem& fs, const std::string& store);

}  // namespace slotfit
