// The record pass: reads the store file again and recomputes every record
// field of the statistics record, over the plain record texts or, given a key
// text, over the decrypted records. fillDecryptedJSONStats is the pass in
// both forms: without a key (a null key, or an empty key text) it decrypts
// nothing and counts the plain record texts, as a plain store's report
// needs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "error.h"
#include "file_io.h"
#include "file_stats.h"
#include "record_cipher.h"
#include "store_lease.h"
#include "store_scan.h"

namespace slotfit {

// A null key means no decryption. With a key, each line's data is
// base64-decoded and opened with that record key; a line that
// fails either step counts as one JSON error. Each thread of the scan opens
// records with one AES-GCM context of its own, set up on its first chunk and
// reused for every record after it. Lines whose record text is empty are
// counted nowhere. The file is opened once (openStoreFile) and
// scanned from its start (store_scan.h). Only an unreadable file fails the
// pass, with "read file: <cause>", and then stats is unchanged.
//
// A pass without key over a file the analysis judged plain keeps the record
// fields as they are when the file still holds the bytes the analysis read:
// the analysis computed them from those bytes by the same steps. That holds
// without reading when `lease`, taken before the analysis opened the file,
// is still held on the file the pass opens and the analysis read (the
// Scanned device and inode): nobody has opened it for writing since. Else a
// read of the whole file tells (digestStore, spread over the threads),
// finding exactly those bytes (the same size and digest, kept in the
// Scanned fields). Otherwise the same descriptor is scanned again
// from the start, this time counting records. Each scan shows its progress,
// as "reading records", on options.progress (a pass confirmed by the lease:
// at once from none to all of the analysed bytes).
Error fillDecryptedJSONStats(FileSystem& fs, const std::string& path, const RecordKey* key, fileStats& stats,
                             const ScanOptions& options = {}, const ReadLease* lease = nullptr);

// The pass without a key over a store of encoded records, as far as it can
// go: a line whose record text is standard base64 of at least 28 bytes (a
// nonce and a tag) is taken for a sealed record and not looked into; any
// other non-vacant line is counted as the plain pass counts it, a record
// object or one JSON error. Errors as above.
Error fillSealedShapeStats(FileSystem& fs, const std::string& path, fileStats& stats,
                           const ScanOptions& options = {});

// The same with the key derived from a key text here (an empty text: no
// decryption); an extra error: "cannot derive the key: <reason>".
Error fillDecryptedJSONStats(FileSystem& fs, const std::string& path, std::string_view keyStr,
                             fileStats& stats, const ScanOptions& options = {});

// The same pass over content already in memory, as one window cut into
// `chunks` chunks passed over in turn (1: the single sequential pass). A
// key text libcrypto cannot digest opens no record.
void recordPassOverContent(std::string_view content, std::string_view keyStr, fileStats& stats,
                           size_t chunks = 1);

}  // namespace slotfit
