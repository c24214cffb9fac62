// A line longer than the scan's window, followed part by part as the scan
// hands it over (store_scan.h), the line itself never held: its layout
// figures (line_measure.h) and its record, scanned as it streams: a plain
// record text as one record object (record_object.h), or, with a key, its
// base64 decoded and the sealed record opened as they come (base64.h,
// record_cipher.h) and the plaintext scanned the same way. What is counted
// equals what the stages count for the same line held whole. Copies go on
// independently, so that a scan can take a part back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base64.h"
#include "file_stats.h"
#include "line_measure.h"
#include "record_cipher.h"
#include "record_object.h"
#include "record_schema.h"
#include "store_scan.h"

namespace slotfit {

// A text in parts, with the record-text rule's trimming; with `scanObject`,
// scanned as one record object as it streams.
class StreamedRecordText {
 public:
  explicit StreamedRecordText(bool scanObject) : scanObject_(scanObject) {}
  // The next bytes; returns those of them from the record text's first
  // byte on (LineInParts::add). With `crew`, a large part is scanned on
  // the scan's threads.
  std::string_view add(std::string_view bytes, ScanCrew* crew = nullptr);
  // Once every byte is added.
  LineInParts::Figures figures() const { return trim_.finish(); }
  // The record into `schema` as SchemaAccumulator::add takes the trimmed
  // text (scanObject set): nothing for an empty text.
  void countInto(SchemaAccumulator& schema);

 private:
  bool scanObject_;
  LineInParts trim_;
  RecordObjectStream object_;
};

// The record text of an encoded line in parts, decoded and opened as it
// streams. A byte is known to lie in the record text only once a byte
// follows it that no trailing white space can hold, so a run of bytes that
// white space can hold waits at the end of each part; base64 skips none of
// it but carriage returns, so it is only remembered: where its first other
// byte is.
class StreamedSealedRecord {
 public:
  explicit StreamedSealedRecord(const RecordKey& key);
  // The next bytes from the record text's first byte on.
  void add(std::string_view fromRecord);
  // Once the line ends, its record text being `length` bytes: a text that
  // does not decode, or a record that does not open, is one JSON error in
  // `stats` (the statistics record `schema` fills); else the plaintext's
  // record goes into `schema`.
  void countInto(uint64_t length, SchemaAccumulator& schema, fileStats& stats);

 private:
  void decode(std::string_view text);

  Base64Stream base64_;
  StreamedOpener opener_;
  StreamedRecordText plain_{true};
  uint64_t seen_ = 0;  // bytes added
  // The offset of the first byte other than CR in the run that waits, if
  // any (UINT64_MAX: none).
  uint64_t waitingOther_ = UINT64_MAX;
  bool malformed_ = false;          // base64 failed
  std::string sealed_, plaintext_;  // scratch, reused piece by piece
};

class StreamedLine {
 public:
  enum class Records { kNone, kPlain, kSealed };
  // kSealed needs the key, which must outlive the line.
  StreamedLine(Records records, const RecordKey* key);
  void add(std::string_view part, ScanCrew& crew);
  // Once the line ended.
  LineInParts::Figures figures() const { return text_.figures(); }
  // The layout analysis's schema step for the line (kPlain).
  void countRecordText(SchemaAccumulator& schema) { text_.countInto(schema); }
  // The record pass's step for the line, with or without the key.
  void countRecord(SchemaAccumulator& schema, fileStats& stats);

 private:
  StreamedRecordText text_;
  std::optional<StreamedSealedRecord> sealed_;
};

// A long line as a visitor of the scan follows it: the line under way, and
// as it was before its last part, so that the part can be taken back.
class LineUnderWay {
 public:
  LineUnderWay(StreamedLine::Records records, const RecordKey* key) : records_(records), key_(key) {}
  void add(std::string_view part, bool ends, ScanCrew& crew) {
    if (!line_) line_.emplace(records_, key_);
    before_ = line_;
    line_->add(part, crew);
    ended_ = ends;
  }
  void drop() {
    line_ = before_;
    ended_ = false;
  }
  // Whether the line's last part came: then line() holds it until done().
  bool ended() const { return ended_; }
  StreamedLine& line() { return *line_; }
  void done() {
    line_.reset();
    before_.reset();
    ended_ = false;
  }

 private:
  StreamedLine::Records records_;
  const RecordKey* key_;
  std::optional<StreamedLine> line_;
  std::optional<StreamedLine> before_;
  bool ended_ = false;
};

}  // namespace slotfit
