// The slot file layout: measuring a store file's lines and the layout summary.
//
// A store file is lines separated by 0x0A. A record line holds its data (the
// record text, possibly after leading white space), spaces up to the slot
// width, and the line feed. The data of a line is the line without trailing
// 0x20 bytes; a vacant line has empty data.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "error.h"
#include "file_io.h"
#include "file_stats.h"
#include "store_scan.h"

namespace slotfit {

// Opens the file once (openStoreFile), scans it (store_scan.h) and measures
// it: line counts, lengths, the longest data, and whether the records look
// encoded (at least one and at least half, rounded down, of the non-empty
// lines have a record text not enclosed in braces). For a file with
// non-empty lines that is not judged encoded the record fields hold the
// schema accumulation over its record texts. The size and digest of the
// bytes read are kept in the Scanned fields. Shows its progress, as
// "measuring lines", on options.progress. Error: "read file: <cause>".
Result<fileStats> analyzeFile(FileSystem& fs, const std::string& path, const ScanOptions& options = {});

// The same measurement over content already in memory, as one window cut
// into `chunks` chunks passed over in turn (1: the single sequential pass).
fileStats analyzeContent(const std::string& path, std::string_view content, size_t chunks = 1);

}  // namespace slotfit
