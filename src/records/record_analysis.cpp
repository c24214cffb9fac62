#include "record_analysis.h"

#include <openssl/crypto.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base64.h"
#include "file_io.h"
#include "line_measure.h"
#include "mutex.h"
#include "pass_progress.h"
#include "record_cipher.h"
#include "record_schema.h"
#include "streamed_line.h"
#include "text.h"

namespace slotfit {

namespace {

// The fewest bytes a sealed record decodes to: its nonce and its tag.
constexpr size_t kShortestSealed = 12 + 16;

// One line of the record pass, its data and record text as lineTextOf
// gives them. `shapesOnly`: no key for an encoded store, so a line that
// decodes to a sealed record's length passes unopened.
inline void passOverLine(const LineText& line, RecordOpener* opener, bool shapesOnly, SchemaAccumulator& schema,
                         fileStats& stats, std::string& sealed, std::string& plain) {
  if (!isRecordData(line.data.size())) return;  // a vacant line
  std::string_view core = line.record;
  if (shapesOnly && decodeBase64(line.record, sealed) && sealed.size() >= kShortestSealed) return;
  if (opener != nullptr) {
    if (!decodeBase64(line.record, sealed) || opener->open(sealed, plain).failed()) {
      ++stats.JSONParseErrors;
      return;
    }
    core = trimSpace(plain);
  }
  if (core.empty()) return;
  schema.add(core);
}

// The record pass over the lines of `text` into `schema`, whose statistics
// record is `stats`. `opener` is null without a key; `sealed` and `plain`
// are the caller's buffers, reused from line to line.
void passOverLines(std::string_view text, RecordOpener* opener, bool shapesOnly, SchemaAccumulator& schema,
                   fileStats& stats, std::string& sealed, std::string& plain) {
  constexpr size_t kBatch = 256;
  LineFigures batch[kBatch];
  auto take = [&](const LineFigures& line) {
    passOverLine(lineTextOf(text, line), opener, shapesOnly, schema, stats, sealed, plain);
  };
  size_t at = 0;
  for (;;) {
    const size_t count = measureLines(text, at, batch, kBatch, at);
    for (size_t i = 0; i < count; ++i) take(batch[i]);
    if (count < kBatch) break;
  }
  take(measureFinalPiece(text, at));
}

// One opener (the AES-GCM context with its key schedule) and one pair of
// buffers per thread that passes over chunks: made on the thread's first
// chunk and used for every record after it, so a record costs no setup and
// no allocation. When the pass ends each plaintext buffer is wiped over its
// whole capacity, so no earlier, longer record's bytes are left behind.
class ThreadOpeners {
 public:
  struct Worker {
    std::optional<RecordOpener> opener;
    std::string sealed;
    std::string plain;
  };

  ThreadOpeners(const RecordKey* key, bool shapesOnly) : key_(key), shapesOnly_(shapesOnly) {}
  ~ThreadOpeners() {
    for (auto& [id, worker] : workers_) {
      worker->plain.resize(worker->plain.capacity());
      OPENSSL_cleanse(worker->plain.data(), worker->plain.size());
    }
  }
  ThreadOpeners(const ThreadOpeners&) = delete;
  ThreadOpeners& operator=(const ThreadOpeners&) = delete;

  bool shapesOnly() const { return shapesOnly_; }

  // The calling thread's; only that thread uses it while it lives.
  Worker& forThisThread() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    std::unique_ptr<Worker>& worker = workers_[std::this_thread::get_id()];
    if (!worker) {
      worker = std::make_unique<Worker>();
      if (key_ != nullptr) worker->opener.emplace(*key_);
    }
    return *worker;
  }

 private:
  const RecordKey* key_;
  bool shapesOnly_;
  Mutex mutex_;
  std::unordered_map<std::thread::id, std::unique_ptr<Worker>> workers_ GUARDED_BY(mutex_);
};

// The lines of `text` with the calling thread's opener and buffers.
void passOnThisThread(std::string_view text, ThreadOpeners& openers, SchemaAccumulator& schema,
                      fileStats& stats) {
  ThreadOpeners::Worker& worker = openers.forThisThread();
  passOverLines(text, worker.opener ? &*worker.opener : nullptr, openers.shapesOnly(), schema, stats,
                worker.sealed, worker.plain);
}

// The record pass as a visitor of the scan: one schema partial per chunk,
// merged window by window.
class RecordCount final : public ScanVisitor {
 public:
  RecordCount(const RecordKey* key, bool shapesOnly)
      : line_(key != nullptr ? StreamedLine::Records::kSealed : StreamedLine::Records::kPlain, key),
        openers_(key, shapesOnly) {}

  void beginWindow(size_t chunks) override { schemas_.beginWindow(partials_, chunks); }

  void visitChunk(size_t index, std::string_view text) override {
    SchemaPartial& partial = partials_[index];
    schemas_.count(partial,
                   [&](SchemaAccumulator& schema) { passOnThisThread(text, openers_, schema, partial.stats); });
  }

  void endWindow(const std::vector<std::string_view>& texts) override {
    if (line_.ended()) countLongLine();
    for (size_t i = 0; i < partials_.size(); ++i) {
      SchemaPartial& partial = partials_[i];
      schemas_.recountIfOutgrown(
          partial, [&](SchemaAccumulator& schema) { passOnThisThread(texts[i], openers_, schema, partial.stats); });
      schemas_.absorb(partial);
    }
    partials_.clear();
  }

  void visitLinePart(std::string_view part, bool ends, ScanCrew& crew) override { line_.add(part, ends, crew); }
  void dropLinePart() override { line_.drop(); }

  void finishInto(fileStats& stats) { schemas_.finishInto(stats); }

 private:
  // The long line that ended, as a chunk of its own, merged before the
  // window's chunks.
  void countLongLine() {
    SchemaPartial partial;
    schemas_.count(partial, [&](SchemaAccumulator& schema) { line_.line().countRecord(schema, partial.stats); });
    schemas_.absorb(partial);
    line_.done();
  }

  LineUnderWay line_;  // longer than a window
  ThreadOpeners openers_;
  std::vector<SchemaPartial> partials_;
  ChunkSchemas schemas_;
};

// The progress of a record pass, told by the scan's reports.
class RecordProgress {
 public:
  explicit RecordProgress(const ScanOptions& options) : progress_(options.progress, "reading records") {}
  ScanProgress reporter() {
    return [this](uint64_t done, uint64_t total) { progress_.advance(done, total); };
  }

 private:
  PassProgress progress_;
};

// Whether the lease vouches that the open file is the one the analysis read,
// unwritten since; then it shows as read.
bool confirmedByLease(FileSystem& fs, int fd, const fileStats& stats, const ReadLease* lease,
                      const ScanOptions& options) {
  struct stat st;
  if (lease == nullptr || fs.fstat(fd, &st) != 0) return false;
  const bool analysed =
      static_cast<uint64_t>(st.st_dev) == stats.ScannedDevice && static_cast<uint64_t>(st.st_ino) == stats.ScannedInode;
  if (!analysed || !lease->heldOn(st)) return false;
  RecordProgress progress(options);
  progress.reporter()(stats.ScannedSize, stats.ScannedSize);
  return true;
}

// Whether the open file holds exactly the bytes the analysis read: only
// its digest is wanted, so it is read as digestStore spreads it over the
// threads, not in the scan's windows.
Result<bool> holdsAnalysedBytes(FileSystem& fs, int fd, const std::string& path, const fileStats& stats,
                                const ScanOptions& options) {
  RecordProgress progress(options);
  Result<ScanTotals> totals = digestStore(fs, fd, path, progress.reporter());
  if (!totals.ok()) return totals.error();
  return totals.value().size == stats.ScannedSize && totals.value().digest == stats.ScannedDigest;
}

Error passOverFile(FileSystem& fs, int fd, const std::string& path, const RecordKey* key, bool shapesOnly,
                   fileStats& stats, const ScanOptions& options, const ReadLease* lease) {
  if (key == nullptr && !shapesOnly && stats.Scanned && !stats.ProbablyBase64) {
    if (confirmedByLease(fs, fd, stats, lease, options)) return {};
    Result<bool> same = holdsAnalysedBytes(fs, fd, path, stats, options);
    if (!same.ok()) return same.error();
    if (same.value()) return {};
  }
  RecordCount count(key, shapesOnly);
  // Only the record figures are used: nothing is compared with the digest
  // of this pass.
  ScanOptions undigested = options;
  undigested.digest = false;
  RecordProgress progress(options);
  Result<ScanTotals> totals = scanStore(fs, fd, path, count, undigested, progress.reporter());
  if (!totals.ok()) return totals.error();
  count.finishInto(stats);
  return {};
}

}  // namespace

void recordPassOverContent(std::string_view content, std::string_view keyStr, fileStats& stats,
                           size_t chunks) {
  HeldRecordKey key;
  (void)key.derive(keyStr);
  RecordCount count(key.get(), false);
  scanContent(content, count, chunks);
  count.finishInto(stats);
}

Error fillDecryptedJSONStats(FileSystem& fs, const std::string& path, std::string_view keyStr,
                             fileStats& stats, const ScanOptions& options) {
  HeldRecordKey key;
  if (Error e = key.derive(keyStr); e.failed()) return e;
  return fillDecryptedJSONStats(fs, path, key.get(), stats, options);
}

namespace {

Error passOverStore(FileSystem& fs, const std::string& path, const RecordKey* key, bool shapesOnly,
                    fileStats& stats, const ScanOptions& options, const ReadLease* lease = nullptr) {
  Result<int> opened = openStoreFile(fs, path);
  if (!opened.ok()) return wrap("read file", opened.error());
  Error e = passOverFile(fs, opened.value(), path, key, shapesOnly, stats, options, lease);
  fs.close(opened.value());
  if (e.failed()) return wrap("read file", e);
  return {};
}

}  // namespace

Error fillDecryptedJSONStats(FileSystem& fs, const std::string& path, const RecordKey* key, fileStats& stats,
                             const ScanOptions& options, const ReadLease* lease) {
  return passOverStore(fs, path, key, false, stats, options, lease);
}

Error fillSealedShapeStats(FileSystem& fs, const std::string& path, fileStats& stats, const ScanOptions& options) {
  return passOverStore(fs, path, nullptr, true, stats, options);
}

}  // namespace slotfit
