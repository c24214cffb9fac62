#include "streamed_line.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "text.h"

namespace slotfit {
namespace {

// Bytes decoded and opened at a time, so that a part of any size needs
// only small buffers.
constexpr size_t kSealedPiece = size_t{64} << 10;

constexpr uint64_t kNone = UINT64_MAX;

bool mayBeTrailingWhite(char c) { return maybeWhiteSpaceByte(static_cast<unsigned char>(c)); }

}  // namespace

std::string_view StreamedRecordText::add(std::string_view bytes, ScanCrew* crew) {
  const std::string_view fromRecord = trim_.add(bytes);
  if (!scanObject_ || fromRecord.empty() || trim_.recordFirstByte() != '{') return fromRecord;
  if (crew == nullptr) {
    object_.feed(fromRecord);
  } else {
    object_.feed(fromRecord, [crew](const RecordObjectStream::Tasks& tasks) { return crew->run(tasks).ok(); });
  }
  return fromRecord;
}

void StreamedRecordText::countInto(SchemaAccumulator& schema) {
  const LineInParts::Figures f = figures();
  if (f.recordEnd == f.recordBegin) return;
  schema.addStreamed(f.braced, object_, f.recordEnd - f.recordBegin);
}

StreamedSealedRecord::StreamedSealedRecord(const RecordKey& key) : opener_(key) {}

void StreamedSealedRecord::add(std::string_view fromRecord) {
  size_t known = fromRecord.size();
  while (known > 0 && mayBeTrailingWhite(fromRecord[known - 1])) --known;
  if (known > 0) {
    // The run that waited lies in the record text: carriage returns are
    // skipped there, any other byte fails it.
    if (waitingOther_ != kNone) malformed_ = true;
    waitingOther_ = kNone;
    decode(fromRecord.substr(0, known));
  }
  if (waitingOther_ == kNone) {
    const size_t other = fromRecord.find_first_not_of('\r', known);
    if (other != std::string_view::npos) waitingOther_ = seen_ + other;
  }
  seen_ += fromRecord.size();
}

void StreamedSealedRecord::decode(std::string_view text) {
  for (size_t at = 0; at < text.size() && !malformed_; at += kSealedPiece) {
    if (!base64_.feed(text.substr(at, kSealedPiece), sealed_)) {
      malformed_ = true;
      return;
    }
    opener_.feed(sealed_, plaintext_);
    plain_.add(plaintext_);
    OPENSSL_cleanse(plaintext_.data(), plaintext_.size());
  }
}

void StreamedSealedRecord::countInto(uint64_t length, SchemaAccumulator& schema, fileStats& stats) {
  const bool decoded = !malformed_ && (waitingOther_ == kNone || waitingOther_ >= length) && base64_.finish();
  if (!decoded || !opener_.finish()) {
    ++stats.JSONParseErrors;
    return;
  }
  const LineInParts::Figures f = plain_.figures();
  if (f.recordEnd == f.recordBegin) return;
  plain_.countInto(schema);
}

StreamedLine::StreamedLine(Records records, const RecordKey* key) : text_(records == Records::kPlain) {
  if (records == Records::kSealed) sealed_.emplace(*key);
}

void StreamedLine::add(std::string_view part, ScanCrew& crew) {
  const std::string_view fromRecord = text_.add(part, &crew);
  if (sealed_ && !fromRecord.empty()) sealed_->add(fromRecord);
}

// As the record pass takes a line: a vacant line counts nowhere; without a
// key the record text is the record, with one it is decoded and opened.
void StreamedLine::countRecord(SchemaAccumulator& schema, fileStats& stats) {
  const LineInParts::Figures f = figures();
  if (!isRecordData(f.dataLength)) return;
  if (!sealed_) {
    text_.countInto(schema);
    return;
  }
  sealed_->countInto(f.recordEnd - f.recordBegin, schema, stats);
}

}  // namespace slotfit
