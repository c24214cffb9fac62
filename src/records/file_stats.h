// fileStats: everything learned about the chosen store file, carried from
// stage to stage of one run. The layout analysis creates it; the schema
// accumulation and the record pass fill the record fields; the report and the
// rewrite only read it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "content_digest.h"

namespace slotfit {

struct fileStats {
  std::string Path;             // the chosen path (directory joined with the name)
  int64_t LineCount = 0;        // pieces when the content is cut at every line feed
  int64_t NonEmptyCount = 0;    // pieces holding at least one byte
  std::unordered_map<int64_t, int64_t> Lengths;  // piece length -> pieces of that length
  int64_t MinLen = 0;
  int64_t MaxLen = 0;
  int64_t MaxDataLen = 0;       // longest piece without its trailing spaces
  bool ProbablyBase64 = false;  // judged to hold encoded records
  // Empty or spaces-only lines, not counting the empty piece after a final
  // line feed (nor the one piece of an empty file): what a rewrite drops.
  int64_t VacantLines = 0;

  int64_t JSONObjects = 0;
  int64_t JSONParseErrors = 0;
  int64_t MinFieldCount = 0;
  int64_t MaxFieldCount = 0;
  bool AllKeysSame = false;
  bool AllFieldCountsSame = false;
  bool SigOverflow = false;
  // Schema signature (sorted member names joined with 0x1F) -> objects counted.
  std::map<std::string, int64_t> SigCounts;
  // Schema signature -> sorted member names of the first object counted under it.
  std::map<std::string, std::vector<std::string>> SigExampleKeys;

  // What the layout analysis read: its byte count and digest, so that a
  // later stage can tell whether the file still holds exactly those bytes.
  // Only the byte count is shown: --report --json prints it and --check
  // judges the slots by it.
  bool Scanned = false;
  uint64_t ScannedSize = 0;
  Digest128 ScannedDigest;
  // The file it read (device and inode; 0 when it read no file), so that a
  // rewrite writes only that file.
  uint64_t ScannedDevice = 0;
  uint64_t ScannedInode = 0;

  bool operator==(const fileStats&) const = default;
};

}  // namespace slotfit
