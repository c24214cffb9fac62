#include "record_analysis.h"

#include <openssl/crypto.h>

#include <optional>
#include <string>
#include <vector>

#include "base64.h"
#include "file_io.h"
#include "record_cipher.h"
#include "record_schema.h"
#include "text.h"

namespace slotfit {

namespace {

// The record pass over the lines of `text` into `schema`, whose statistics
// record is `stats`. `opener` is null without a key; `sealed` and `plain`
// are the caller's buffers, reused from line to line.
void passOverLines(std::string_view text, RecordOpener* opener, SchemaAccumulator& schema,
                   fileStats& stats, std::string& sealed, std::string& plain) {
  PieceCursor cursor(text);
  std::string_view line;
  while (cursor.next(line)) {
    const LineText lineText = lineTextOf(line);
    if (lineText.data.empty()) continue;  // empty or vacant line
    std::string_view core = lineText.record;
    if (opener != nullptr) {
      if (!decodeBase64(lineText.record, sealed) || opener->open(sealed, plain).failed()) {
        ++stats.JSONParseErrors;
        continue;
      }
      core = trimSpace(plain);
    }
    if (core.empty()) continue;
    schema.add(core);
  }
}

// The lines of `text` with an opener (key schedule) and buffers of its own,
// so that chunks on different threads share nothing but the key.
void passWithOwnBuffers(std::string_view text, const RecordKey* key, SchemaAccumulator& schema,
                        fileStats& stats) {
  std::optional<RecordOpener> opener;
  if (key != nullptr) opener.emplace(*key);
  std::string sealed;
  std::string plain;
  passOverLines(text, opener ? &*opener : nullptr, schema, stats, sealed, plain);
  OPENSSL_cleanse(plain.data(), plain.size());
}

// The record pass as a visitor of the scan: one schema partial per chunk,
// merged window by window.
class RecordCount final : public ScanVisitor {
 public:
  explicit RecordCount(const RecordKey* key) : key_(key) {}

  void beginWindow(size_t chunks) override {
    partials_.clear();
    partials_.resize(chunks);
    // Once the file's table is full, chunks count only its signatures.
    held_ = merger_.tableFull();
  }

  void visitChunk(size_t index, std::string_view text) override {
    SchemaPartial& partial = partials_[index];
    if (held_) {
      SchemaAccumulator schema(partial, merger_.table());
      passWithOwnBuffers(text, key_, schema, partial.stats);
    } else {
      SchemaAccumulator schema(partial);
      passWithOwnBuffers(text, key_, schema, partial.stats);
    }
  }

  // A chunk that outgrew its table is counted again against the table
  // merged from the chunks before it, while its text is still at hand.
  void endWindow(const std::vector<std::string_view>& texts) override {
    for (size_t i = 0; i < partials_.size(); ++i) {
      SchemaPartial& partial = partials_[i];
      if (SchemaMerger::needsRecount(partial)) {
        SchemaAccumulator schema(partial, merger_.table());
        passWithOwnBuffers(texts[i], key_, schema, partial.stats);
      }
      merger_.absorb(partial);
    }
    partials_.clear();
  }

  void finishInto(fileStats& stats) { merger_.finishInto(stats); }

 private:
  const RecordKey* key_;
  std::vector<SchemaPartial> partials_;
  bool held_ = false;
  SchemaMerger merger_;
};

// Reads and digests without looking at the records.
class NoRecords final : public ScanVisitor {
 public:
  void beginWindow(size_t) override {}
  void visitChunk(size_t, std::string_view) override {}
  void endWindow(const std::vector<std::string_view>&) override {}
};

// The record key for a key text, wiped when it goes.
class KeyHolder {
 public:
  explicit KeyHolder(std::string_view keyStr) {
    if (!keyStr.empty()) key_ = encodeKeyBytes(keyStr);
  }
  ~KeyHolder() {
    if (key_) OPENSSL_cleanse(key_->data(), key_->size());
  }
  KeyHolder(const KeyHolder&) = delete;
  KeyHolder& operator=(const KeyHolder&) = delete;
  const RecordKey* get() const { return key_ ? &*key_ : nullptr; }

 private:
  std::optional<RecordKey> key_;
};

// Whether the open file holds exactly the bytes the analysis read.
Result<bool> holdsAnalysedBytes(FileSystem& fs, int fd, const std::string& path, const fileStats& stats,
                                const ScanOptions& options) {
  NoRecords none;
  ScanOptions oneChunk = options;
  oneChunk.chunks = 1;
  Result<ScanTotals> totals = scanStore(fs, fd, path, none, oneChunk);
  if (!totals.ok()) return totals.error();
  return totals.value().size == stats.ScannedSize && totals.value().digest == stats.ScannedDigest;
}

Error passOverFile(FileSystem& fs, int fd, const std::string& path, std::string_view keyStr,
                   fileStats& stats, const ScanOptions& options) {
  if (keyStr.empty() && stats.Scanned && !stats.ProbablyBase64) {
    Result<bool> same = holdsAnalysedBytes(fs, fd, path, stats, options);
    if (!same.ok()) return same.error();
    if (same.value()) return {};
  }
  KeyHolder key(keyStr);
  RecordCount count(key.get());
  Result<ScanTotals> totals = scanStore(fs, fd, path, count, options);
  if (!totals.ok()) return totals.error();
  count.finishInto(stats);
  return {};
}

}  // namespace

void recordPassOverContent(std::string_view content, std::string_view keyStr, fileStats& stats,
                           size_t chunks) {
  KeyHolder key(keyStr);
  RecordCount count(key.get());
  scanContent(content, count, chunks);
  count.finishInto(stats);
}

Error fillDecryptedJSONStats(FileSystem& fs, const std::string& path, std::string_view keyStr,
                             fileStats& stats, const ScanOptions& options) {
  Result<int> opened = openStoreFile(fs, path);
  if (!opened.ok()) return wrap("read file", opened.error());
  Error e = passOverFile(fs, opened.value(), path, keyStr, stats, options);
  fs.close(opened.value());
  if (e.failed()) return wrap("read file", e);
  return {};
}

}  // namespace slotfit
