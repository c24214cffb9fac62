// The slot rewrite: every record line of a store file becomes exactly
// newAlloc - 1 bytes (data, then spaces) plus a line feed; vacant lines go.
//
// Order on disk: the previous content is written to path + ".bak" and synced
// (with its directory, when the backup is new) before the store file is
// opened for writing; the store file is then rewritten in place (the new
// content over the old, then cut to its new length) and synced. Every line is
// checked against the new width before anything is written.
//
// Errors: "target allocSize too small",
// "cannot set allocSize=N: max data length M would be truncated",
// "read file: <cause>", "line data length N exceeds targetLen M",
// "write backup: <cause>", "write new file: <cause>", where a cause reads
// "<op> <path>: <reason>" with op open, read, write, truncate, sync or close.
// Prints the empty-file notice, or the backup line on success, via out(),
// and returns out()'s error when standard output cannot take it.
#pragma once

#include <cstdint>
#include <string>

#include "error.h"
#include "file_io.h"
#include "file_stats.h"

namespace slotfit {

// Reads NonEmptyCount (an empty file is left alone) and MaxDataLen (the
// widest data the analysis saw) from stats; reads and writes through fs.
// `analyzed`, when given, is the content the analysis read: the file is still
// read afresh, but when it holds the same bytes they are not copied again.
Error slotfitFile(const std::string& path, const fileStats& stats, int64_t newAlloc, FileSystem& fs,
                  const FileContent* analyzed = nullptr);
inline Error slotfitFile(const std::string& path, const fileStats& stats, int64_t newAlloc,
                         const FileContent* analyzed = nullptr) {
  return slotfitFile(path, stats, newAlloc, systemFileSystem(), analyzed);
}

}  // namespace slotfit
