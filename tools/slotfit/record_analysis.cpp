#include "record_analysis.h"

#include <openssl/crypto.h>

#include <optional>

#include "base64.h"
#include "file_io.h"
#include "record_cipher.h"
#include "record_schema.h"
#include "text.h"

namespace slotfit {

void recordPassOverContent(std::string_view content, std::string_view keyStr, fileStats& stats) {
  SchemaAccumulator schema(stats, SchemaAccumulator::Form::RecordPass);
  std::optional<RecordOpener> opener;
  if (!keyStr.empty()) {
    RecordKey key = encodeKeyBytes(keyStr);
    opener.emplace(key);
    OPENSSL_cleanse(key.data(), key.size());
  }
  std::string sealed;
  std::string plain;
  PieceCursor cursor(withoutFinalLineFeed(content));
  std::string_view line;
  while (cursor.next(line)) {
    std::string_view raw = trimTrailingSpaces(line);
    if (raw.empty()) continue;  // empty or vacant line
    std::string_view payload;
    if (opener) {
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
  schema.finish();
  OPENSSL_cleanse(plain.data(), plain.size());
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
