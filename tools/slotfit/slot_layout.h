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

namespace slotfit {

// Reads the file once and measures it: line counts, lengths, the longest
// data, and whether the records look encoded (at least one and at least half,
// rounded down, of the non-empty lines have a record text not enclosed in
// braces). For a file with non-empty lines that is not judged encoded the
// record fields hold the schema accumulation over its record texts.
// Error: "read file: <cause>".
Result<fileStats> analyzeFile(const std::string& path);
// The same, handing the content it read to `content`, for later stages that
// want to know whether the file still holds those bytes.
Result<fileStats> analyzeFile(const std::string& path, FileContent& content);

// The same measurement over content already in memory, cut into `chunks`
// chunks measured on threads of their own (0: as many as defaultChunkCount in
// parallel_pass.h gives; 1: one pass on the calling thread). Every field is
// the same whatever the chunk count. Chunks whose threads cannot be started
// run on the calling thread; when a chunk fails on its thread (out of
// memory), the whole measurement is made again in one pass here.
fileStats analyzeContent(const std::string& path, std::string_view content, size_t chunks = 0);

// The first section of the report, from the "Stats for" heading to the
// "Unique lengths" line (lengths listed in ascending order).
std::string layoutSummary(const fileStats& stats);

}  // namespace slotfit
