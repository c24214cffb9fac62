#include "slot_layout.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "file_io.h"
#include "line_measure.h"
#include "pass_progress.h"
#include "record_schema.h"
#include "store_scan.h"
#include "streamed_line.h"
#include "text.h"

namespace slotfit {
namespace {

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

bool enclosedInBraces(std::string_view text) {
  return !text.empty() && text.front() == '{' && text.back() == '}';
}

// The layout fields of a non-empty piece of `len` bytes, `dataLen` of them
// data.
inline void measureLength(int64_t len, int64_t dataLen, fileStats& stats, LengthCounter& lengths) {
  ++stats.NonEmptyCount;
  lengths.add(len);
  if (stats.MinLen == 0 || len < stats.MinLen) stats.MinLen = len;
  if (len > stats.MaxLen) stats.MaxLen = len;
  if (!isRecordData(static_cast<uint64_t>(dataLen))) ++stats.VacantLines;
  if (dataLen > stats.MaxDataLen) stats.MaxDataLen = dataLen;
}

// One piece into the layout fields and the schema accumulation; returns
// whether it is an encoded candidate.
inline bool measurePiece(std::string_view text, const LineFigures& piece, fileStats& stats,
                         LengthCounter& lengths, SchemaAccumulator& schema) {
  ++stats.LineCount;
  const auto len = static_cast<int64_t>(piece.end - piece.begin);
  if (len == 0) {
    ++stats.VacantLines;
    return false;
  }
  const LineText line = lineTextOf(text, piece);
  measureLength(len, static_cast<int64_t>(line.data.size()), stats, lengths);
  if (line.record.empty()) return false;
  schema.add(line.record);
  return !enclosedInBraces(line.record);
}

// The layout fields of the pieces of `text`, added to `stats`, and the
// schema accumulation over their record texts, side by side in one pass,
// the lines measured in batches by the line measure kernel. Returns the
// encoded candidates.
int64_t measurePieces(std::string_view text, fileStats& stats, SchemaAccumulator& schema) {
  constexpr size_t kBatch = 256;
  LineFigures batch[kBatch];
  int64_t encodedCandidates = 0;
  LengthCounter lengths(stats.Lengths);
  size_t at = 0;
  for (;;) {
    const size_t count = measureLines(text, at, batch, kBatch, at);
    for (size_t i = 0; i < count; ++i) {
      encodedCandidates += measurePiece(text, batch[i], stats, lengths, schema);
    }
    if (count < kBatch) break;
  }
  encodedCandidates += measurePiece(text, measureFinalPiece(text, at), stats, lengths, schema);
  return encodedCandidates;
}

bool judgedEncoded(int64_t encodedCandidates, int64_t nonEmptyCount) {
  return encodedCandidates >= 1 && encodedCandidates >= nonEmptyCount / 2;
}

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

// The layout measure as a visitor of the scan: per chunk its layout fields,
// encoded candidates and schema partial, merged window by window.
class LayoutMeasure final : public ScanVisitor {
 public:
  explicit LayoutMeasure(fileStats& stats) : stats_(stats) {}

  void beginWindow(size_t chunks) override { schemas_.beginWindow(chunks_, chunks); }

  void visitChunk(size_t index, std::string_view text) override {
    Chunk& chunk = chunks_[index];
    chunk = Chunk();
    schemas_.count(chunk.schema, [&](SchemaAccumulator& schema) {
      chunk.encodedCandidates = measurePieces(text, chunk.layout, schema);
    });
    chunk.lastPieceEmpty = text.empty() || text.back() == '\n';
  }

  void endWindow(const std::vector<std::string_view>& texts) override {
    if (line_.ended()) absorb(measureLongLine());
    for (size_t i = 0; i < chunks_.size(); ++i) {
      Chunk& chunk = chunks_[i];
      schemas_.recountIfOutgrown(chunk.schema, [&](SchemaAccumulator& schema) {
        fileStats layout;
        measurePieces(texts[i], layout, schema);
      });
      absorb(chunk);
    }
    chunks_.clear();
  }

  void visitLinePart(std::string_view part, bool ends, ScanCrew& crew) override { line_.add(part, ends, crew); }
  void dropLinePart() override { line_.drop(); }

  // A file without non-empty lines keeps every record field at its
  // creation value, and so does a file judged encoded: its records are not
  // JSON text.
  void finish() {
    // The chunks hold the file's pieces in order, so the last chunk's last
    // piece is the file's: when empty, it follows a final line feed (or is
    // the one piece of an empty file) and is where the next record would
    // go, not a vacant line.
    if (lastPieceEmpty_) --stats_.VacantLines;
    if (stats_.NonEmptyCount == 0) return;
    if (judgedEncoded(encodedCandidates_, stats_.NonEmptyCount)) {
      stats_.ProbablyBase64 = true;
      return;
    }
    schemas_.finishInto(stats_);
  }

 private:
  struct Chunk {
    fileStats layout;
    int64_t encodedCandidates = 0;
    SchemaPartial schema;
    bool lastPieceEmpty = false;
  };

  void absorb(Chunk& chunk) {
    addLayout(stats_, chunk.layout);
    lastPieceEmpty_ = chunk.lastPieceEmpty;
    encodedCandidates_ += chunk.encodedCandidates;
    schemas_.absorb(chunk.schema);
  }

  // The long line that ended, as a chunk of its own: one piece, longer
  // than a window, so not empty.
  Chunk& measureLongLine() {
    StreamedLine& line = line_.line();
    const LineInParts::Figures f = line.figures();
    Chunk& chunk = lineChunk_;
    chunk = Chunk();
    ++chunk.layout.LineCount;
    {
      LengthCounter lengths(chunk.layout.Lengths);
      measureLength(static_cast<int64_t>(f.length), static_cast<int64_t>(f.dataLength), chunk.layout, lengths);
    }
    if (f.recordEnd != f.recordBegin) {
      chunk.encodedCandidates = f.braced ? 0 : 1;
      schemas_.count(chunk.schema, [&](SchemaAccumulator& schema) { line.countRecordText(schema); });
    }
    line_.done();
    return chunk;
  }

  fileStats& stats_;
  LineUnderWay line_{StreamedLine::Records::kPlain, nullptr};  // longer than a window
  Chunk lineChunk_;
  std::vector<Chunk> chunks_;
  int64_t encodedCandidates_ = 0;
  bool lastPieceEmpty_ = false;
  ChunkSchemas schemas_;
};

void keepTotals(fileStats& stats, const ScanTotals& totals) {
  stats.Scanned = true;
  stats.ScannedSize = totals.size;
  stats.ScannedDigest = totals.digest;
}

}  // namespace

fileStats analyzeContent(const std::string& path, std::string_view content, size_t chunks) {
  fileStats stats;
  stats.Path = path;
  LayoutMeasure measure(stats);
  keepTotals(stats, scanContent(content, measure, chunks));
  measure.finish();
  return stats;
}

Result<fileStats> analyzeFile(FileSystem& fs, const std::string& path, const ScanOptions& options) {
  Result<int> opened = openStoreFile(fs, path);
  if (!opened.ok()) return wrap("read file", opened.error());
  fileStats stats;
  stats.Path = path;
  LayoutMeasure measure(stats);
  PassProgress progress(options.progress, "measuring lines");
  Result<ScanTotals> totals = scanStore(fs, opened.value(), path, measure, options,
                                        [&](uint64_t done, uint64_t total) { progress.advance(done, total); });
  struct stat st;
  const bool identified = fs.fstat(opened.value(), &st) == 0;
  fs.close(opened.value());
  if (!totals.ok()) return wrap("read file", totals.error());
  keepTotals(stats, totals.value());
  if (identified) {
    stats.ScannedDevice = st.st_dev;
    stats.ScannedInode = st.st_ino;
  }
  measure.finish();
  return stats;
}

}  // namespace slotfit
