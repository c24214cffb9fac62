// The record pass: reads the store file again and recomputes every record
// field of the statistics record, over the plain record texts or, given a key
// text, over the decrypted records.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "error.h"
#include "file_io.h"
#include "file_stats.h"

namespace slotfit {

// An empty keyStr means no decryption. With a key, each line's data is
// base64-decoded and opened with the record key SHA-256(keyStr); a line that
// fails either step counts as one JSON error. Lines whose record text is
// empty are counted nowhere. Only an unreadable file fails the pass, with
// "read file: <cause>", and then stats is unchanged.
//
// `analyzed`, when given, is the content the layout analysis measured. The
// file is still read, but when it holds exactly those bytes they are not
// copied again, and a pass without key over a plain file keeps the record
// fields as they are: the layout analysis computed them from the same bytes
// by the same steps.
Error fillDecryptedJSONStats(const std::string& path, std::string_view keyStr, fileStats& stats,
                             const FileContent* analyzed = nullptr);

// The same pass over content already in memory, cut into `chunks` chunks
// passed over on threads of their own, each with its own key schedule (0: as
// many as defaultChunkCount in parallel_pass.h gives; 1: one pass on the
// calling thread). The record fields are the same whatever the chunk count.
// Chunks whose threads cannot be started run on the calling thread; when a
// chunk fails on its thread (out of memory), the pass is made again in one
// piece here.
void recordPassOverContent(std::string_view content, std::string_view keyStr, fileStats& stats,
                           size_t chunks = 0);

}  // namespace slotfit
