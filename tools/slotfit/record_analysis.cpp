#include "record_analysis.h"

#include <openssl/crypto.h>

#include <optional>
#include <string>
#include <vector>

#include "base64.h"
#include "file_io.h"
#include "parallel_pass.h"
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
    std::string_view raw = trimTrailingSpaces(line);
    if (raw.empty()) continue;  // empty or vacant line
    std::string_view payload;
    if (opener != nullptr) {
      if (!decodeBase64(trimSpace(raw), sealed) || opener->open(sealed, plain).failed()) {
        ++stats.JSONParseErrors;
        continue;
      }
      payload = plain;
    } else {
      payload = raw;
    }
    std::string_view core = trimSpace(payload);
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

void passSequentially(std::string_view lines, const RecordKey* key, fileStats& stats) {
  SchemaAccumulator schema(stats, SchemaAccumulator::Form::RecordPass);
  passWithOwnBuffers(lines, key, schema, stats);
  schema.finish();
}

// Returns false, leaving `stats` alone, when a chunk outgrew its table or
// failed on its thread.
bool passInChunks(std::string_view lines, const RecordKey* key, size_t chunks, fileStats& stats) {
  const std::vector<std::string_view> parts = splitAtLineFeeds(lines, chunks);
  std::vector<SchemaPartial> partials(parts.size());
  Error failed = runChunks(parts, [&](size_t i, std::string_view part) {
    SchemaAccumulator schema(partials[i]);
    passWithOwnBuffers(part, key, schema, partials[i].stats);
  });
  if (failed.failed() || !mergeable(partials)) return false;
  mergeInto(stats, partials);
  return true;
}

}  // namespace

void recordPassOverContent(std::string_view content, std::string_view keyStr, fileStats& stats,
                           size_t chunks) {
  std::optional<RecordKey> key;
  if (!keyStr.empty()) key = encodeKeyBytes(keyStr);
  const RecordKey* keyPtr = key ? &*key : nullptr;
  const std::string_view lines = withoutFinalLineFeed(content);
  if (chunks == 0) chunks = defaultChunkCount(content.size());
  // A chunk that outgrew its table cannot be merged exactly; such files are
  // rare enough to be passed over again on one thread. So is a pass whose
  // chunk failed on its thread (out of memory there): this thread goes over
  // it again alone, with the chunks' memory freed.
  if (chunks == 1 || !passInChunks(lines, keyPtr, chunks, stats)) {
    passSequentially(lines, keyPtr, stats);
  }
  if (key) OPENSSL_cleanse(key->data(), key->size());
}

Error fillDecryptedJSONStats(const std::string& path, std::string_view keyStr, fileStats& stats,
                             const FileContent* analyzed) {
  Result<CurrentContent> content = readCurrentContent(path, analyzed);
  if (!content.ok()) return wrap("read file", content.error());
  const bool unchanged = analyzed != nullptr && content.value().bytes.data() == analyzed->view().data();
  if (unchanged && keyStr.empty() && !stats.ProbablyBase64) return {};
  recordPassOverContent(content.value().bytes, keyStr, stats);
  return {};
}

}  // namespace slotfit
