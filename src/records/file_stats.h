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
  // Record texts that are not one JSON object and, in a pass with a key,
  // also the lines that do not decode or open (record_analysis.h): every
  // record line the pass could not count as an object.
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

// The allocSize offered for a rewrite: one byte more than the longest line,
// so that every line keeps all its bytes and gains its line feed. It is also
// the slot width a store in slot order has.
inline int64_t suggestedAllocSize(const fileStats& stats) { return stats.MaxLen + 1; }

// The least allocSize that keeps every record: the longest data and a line
// feed.
inline int64_t tightestAllocSize(const fileStats& stats) { return stats.MaxDataLen + 1; }

// The record lines (those whose data is non-empty, isRecordData in text.h)
// as the layout's counters give them: every piece but the vacant lines and
// the empty piece after a final line feed, which the analysis does not count
// as vacant. `finalLineFeed` tells whether the content ends with a line feed
// (true for an empty store). Never negative.
inline int64_t recordLineCount(const fileStats& stats, bool finalLineFeed) {
  const int64_t records = stats.LineCount - stats.VacantLines - (finalLineFeed ? 1 : 0);
  return records > 0 ? records : 0;
}

}  // namespace slotfit
