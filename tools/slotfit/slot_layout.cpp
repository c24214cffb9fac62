#include "slot_layout.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "console.h"
#include "file_io.h"
#include "progress.h"
#include "record_schema.h"
#include "text.h"

namespace slotfit {
namespace {

// Length of the data of a line: the line without its trailing spaces. Padding
// is usually a long run of spaces, so it is skipped eight bytes at a time.
size_t dataLength(const char* p, size_t len) {
  constexpr uint64_t kSpaces = 0x2020202020202020ULL;
  while (len >= 8) {
    uint64_t word;
    std::memcpy(&word, p + len - 8, 8);
    if (word != kSpaces) break;
    len -= 8;
  }
  while (len > 0 && p[len - 1] == ' ') --len;
  return len;
}

// Counts lengths with a cache of the current run: slot files repeat one
// length line after line, so the table is touched once per change.
class LengthCounter {
 public:
  explicit LengthCounter(std::unordered_map<int64_t, int64_t>& table) : table_(table) {}
  ~LengthCounter() { flush(); }
  void add(int64_t len) {
    if (len != current_) {
      flush();
      current_ = len;
    }
    ++run_;
  }

 private:
  void flush() {
    if (run_ > 0) table_[current_] += run_;
    run_ = 0;
  }
  std::unordered_map<int64_t, int64_t>& table_;
  int64_t current_ = -1;
  int64_t run_ = 0;
};

// Only the layout fields of a measurement: the record fields back at their
// creation values.
fileStats layoutFieldsOnly(fileStats& measured) {
  fileStats stats;
  stats.Path = std::move(measured.Path);
  stats.LineCount = measured.LineCount;
  stats.NonEmptyCount = measured.NonEmptyCount;
  stats.Lengths = std::move(measured.Lengths);
  stats.MinLen = measured.MinLen;
  stats.MaxLen = measured.MaxLen;
  stats.MaxDataLen = measured.MaxDataLen;
  stats.ProbablyBase64 = measured.ProbablyBase64;
  return stats;
}

bool enclosedInBraces(std::string_view text) {
  return !text.empty() && text.front() == '{' && text.back() == '}';
}

}  // namespace

fileStats analyzeContent(const std::string& path, std::string_view content) {
  fileStats stats;
  stats.Path = path;
  int64_t encodedCandidates = 0;
  // The schema accumulation runs alongside; its fields are reset below when
  // the file turns out to be judged encoded.
  SchemaAccumulator schema(stats, SchemaAccumulator::Form::LayoutAnalysis);
  {
    LengthCounter lengths(stats.Lengths);
    Progress progress("measuring lines", content.size());
    PieceCursor cursor(content);
    std::string_view piece;
    while (cursor.next(piece)) {
      progress.advance(static_cast<uint64_t>(piece.data() - content.data()));
      ++stats.LineCount;
      if (piece.empty()) continue;
      ++stats.NonEmptyCount;
      auto len = static_cast<int64_t>(piece.size());
      lengths.add(len);
      if (stats.MinLen == 0 || len < stats.MinLen) stats.MinLen = len;
      if (len > stats.MaxLen) stats.MaxLen = len;
      std::string_view data = piece.substr(0, dataLength(piece.data(), piece.size()));
      if (static_cast<int64_t>(data.size()) > stats.MaxDataLen) {
        stats.MaxDataLen = static_cast<int64_t>(data.size());
      }
      // Braces at both ends of the data need no trimming to be recognised.
      std::string_view text = enclosedInBraces(data) ? data : trimSpace(data);
      if (text.empty()) continue;
      if (!enclosedInBraces(text)) ++encodedCandidates;
      schema.add(text);
    }
  }
  // A file without non-empty lines keeps every record field at its creation
  // value, and so does a file judged encoded: its records are not JSON text.
  if (stats.NonEmptyCount == 0) return layoutFieldsOnly(stats);
  if (encodedCandidates >= 1 && encodedCandidates >= stats.NonEmptyCount / 2) {
    stats.ProbablyBase64 = true;
    return layoutFieldsOnly(stats);
  }
  schema.finish();
  return stats;
}

Result<fileStats> analyzeFile(const std::string& path, FileContent& content) {
  Result<FileContent> read = readWholeFile(path);
  if (!read.ok()) return wrap("read file", read.error());
  content = std::move(read.value());
  return analyzeContent(path, content.view());
}

Result<fileStats> analyzeFile(const std::string& path) {
  FileContent content;
  return analyzeFile(path, content);
}

std::string layoutSummary(const fileStats& stats) {
  using namespace style;
  std::string text = concat("\n", Bold, "Stats for", Reset, " ", Cyan, stats.Path, Reset, "\n",
                            "  Total lines:      ", stats.LineCount, "\n",
                            "  Non-empty lines:  ", stats.NonEmptyCount, "\n",
                            "  Min line length:  ", stats.MinLen, "\n",
                            "  Max line length:  ", stats.MaxLen, "\n",
                            "  Max data length:  ", stats.MaxDataLen, " (without trailing spaces)\n",
                            "  Unique lengths:   ");
  std::vector<std::pair<int64_t, int64_t>> pairs(stats.Lengths.begin(), stats.Lengths.end());
  std::sort(pairs.begin(), pairs.end());
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) text.append(", ");
    text.append(concat(pairs[i].first, "(", pairs[i].second, ")"));
  }
  text.push_back('\n');
  return text;
}

}  // namespace slotfit
