#include "slot_layout.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "console.h"
#include "file_io.h"
#include "parallel_pass.h"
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
  stats.SizeBytes = measured.SizeBytes;
  stats.VacantLines = measured.VacantLines;
  return stats;
}

bool enclosedInBraces(std::string_view text) {
  return !text.empty() && text.front() == '{' && text.back() == '}';
}

// The layout fields of the pieces of `text`, added to `stats`, and the
// schema accumulation over their record texts, side by side in one pass.
// Returns the encoded candidates. `progress`, when given, is told the offset
// into `text` times `progressScale`.
int64_t measurePieces(std::string_view text, fileStats& stats, SchemaAccumulator& schema,
                      Progress* progress, uint64_t progressScale) {
  int64_t encodedCandidates = 0;
  LengthCounter lengths(stats.Lengths);
  PieceCursor cursor(text);
  std::string_view piece;
  while (cursor.next(piece)) {
    if (progress != nullptr) {
      progress->advance(static_cast<uint64_t>(piece.data() - text.data()) * progressScale);
    }
    ++stats.LineCount;
    if (piece.empty()) {
      ++stats.VacantLines;
      continue;
    }
    ++stats.NonEmptyCount;
    auto len = static_cast<int64_t>(piece.size());
    lengths.add(len);
    if (stats.MinLen == 0 || len < stats.MinLen) stats.MinLen = len;
    if (len > stats.MaxLen) stats.MaxLen = len;
    std::string_view data = piece.substr(0, dataLength(piece.data(), piece.size()));
    if (data.empty()) ++stats.VacantLines;
    if (static_cast<int64_t>(data.size()) > stats.MaxDataLen) {
      stats.MaxDataLen = static_cast<int64_t>(data.size());
    }
    // Braces at both ends of the data need no trimming to be recognised.
    std::string_view record = enclosedInBraces(data) ? data : trimSpace(data);
    if (record.empty()) continue;
    if (!enclosedInBraces(record)) ++encodedCandidates;
    schema.add(record);
  }
  return encodedCandidates;
}

bool judgedEncoded(int64_t encodedCandidates, int64_t nonEmptyCount) {
  return encodedCandidates >= 1 && encodedCandidates >= nonEmptyCount / 2;
}

// The last piece is empty when the content ends in a line feed or is empty;
// it is where the next record would go, not a vacant line.
void settleWholeFileFigures(fileStats& stats, std::string_view content) {
  stats.SizeBytes = static_cast<int64_t>(content.size());
  if (content.empty() || content.back() == '\n') --stats.VacantLines;
}

fileStats analyzeSequentially(const std::string& path, std::string_view content) {
  fileStats stats;
  stats.Path = path;
  // The schema accumulation runs alongside; its fields are reset below when
  // the file turns out to be judged encoded.
  SchemaAccumulator schema(stats, SchemaAccumulator::Form::LayoutAnalysis);
  int64_t encodedCandidates = 0;
  {
    Progress progress("measuring lines", content.size());
    encodedCandidates = measurePieces(content, stats, schema, &progress, 1);
  }
  settleWholeFileFigures(stats, content);
  // A file without non-empty lines keeps every record field at its creation
  // value, and so does a file judged encoded: its records are not JSON text.
  if (stats.NonEmptyCount == 0) return layoutFieldsOnly(stats);
  if (judgedEncoded(encodedCandidates, stats.NonEmptyCount)) {
    stats.ProbablyBase64 = true;
    return layoutFieldsOnly(stats);
  }
  schema.finish();
  return stats;
}

// One chunk's measurement: its layout fields and its schema partial.
struct ChunkMeasure {
  fileStats layout;
  int64_t encodedCandidates = 0;
  SchemaPartial schema;
};

void addLayout(fileStats& stats, const fileStats& chunk) {
  stats.LineCount += chunk.LineCount;
  stats.NonEmptyCount += chunk.NonEmptyCount;
  stats.VacantLines += chunk.VacantLines;
  for (const auto& [len, count] : chunk.Lengths) stats.Lengths[len] += count;
  if (chunk.MinLen != 0 && (stats.MinLen == 0 || chunk.MinLen < stats.MinLen)) {
    stats.MinLen = chunk.MinLen;
  }
  stats.MaxLen = std::max(stats.MaxLen, chunk.MaxLen);
  stats.MaxDataLen = std::max(stats.MaxDataLen, chunk.MaxDataLen);
}

// Measures every chunk on its own thread; returns the encoded candidates,
// with the layout fields merged into `stats` and the schema partials left in
// `schemas`, or nothing, leaving both alone, when a chunk failed on its
// thread. Only the first chunk draws the progress line: the chunks are of
// about equal size and run side by side, so its share stands for the whole.
std::optional<int64_t> measureChunks(std::string_view content, size_t chunkCount, fileStats& stats,
                                     std::vector<SchemaPartial>& schemas) {
  const std::vector<std::string_view> parts = splitAtLineFeeds(content, chunkCount);
  std::vector<ChunkMeasure> chunks(parts.size());
  {
    Progress progress("measuring lines", content.size());
    Error failed = runChunks(parts, [&](size_t i, std::string_view part) {
      SchemaAccumulator schema(chunks[i].schema);
      chunks[i].encodedCandidates =
          measurePieces(part, chunks[i].layout, schema, i == 0 ? &progress : nullptr, parts.size());
    });
    if (failed.failed()) return std::nullopt;
  }
  int64_t encodedCandidates = 0;
  for (ChunkMeasure& chunk : chunks) {
    addLayout(stats, chunk.layout);
    encodedCandidates += chunk.encodedCandidates;
    schemas.push_back(std::move(chunk.schema));
  }
  return encodedCandidates;
}

}  // namespace

fileStats analyzeContent(const std::string& path, std::string_view content, size_t chunks) {
  if (chunks == 0) chunks = defaultChunkCount(content.size());
  if (chunks == 1) return analyzeSequentially(path, content);
  fileStats stats;
  stats.Path = path;
  std::vector<SchemaPartial> schemas;
  // A chunk that failed on its thread (out of memory there) leaves the
  // measurement to one pass on this thread, with the chunks' memory freed.
  const std::optional<int64_t> measured = measureChunks(content, chunks, stats, schemas);
  if (!measured) return analyzeSequentially(path, content);
  const int64_t encodedCandidates = *measured;
  settleWholeFileFigures(stats, content);
  // As in the single pass, the record fields keep their creation values for
  // a file without non-empty lines or judged encoded.
  if (stats.NonEmptyCount == 0) return stats;
  if (judgedEncoded(encodedCandidates, stats.NonEmptyCount)) {
    stats.ProbablyBase64 = true;
    return stats;
  }
  // A chunk with more signatures than its table holds cannot be merged
  // exactly; such files are rare enough to be measured again in one pass.
  if (!mergeable(schemas)) return analyzeSequentially(path, content);
  mergeInto(stats, schemas);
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
