// Fuzzes the whole reading of a store file: the layout analysis over the
// input bytes, then the record pass over them without a key and with the
// fixed key text "fuzz-key", each on one thread and cut into chunks
// on threads of their own (2 to 4, the count taken from the input size).
//
// Checks: the layout fields agree with a direct count of the pieces and obey
// their invariants; a file without non-empty lines or judged encoded keeps
// the record fields at their creation values; the record passes leave the
// layout fields alone and obey the record invariants; for a plain file the
// pass without a key recomputes exactly what the layout analysis found; and
// every result is the same in chunks as in one pass.
#include <string>

#include "fuzz_check.h"
#include "record_analysis.h"
#include "slot_layout.h"
#include "stats_checks.h"

namespace {

using slotfit::fileStats;
using slotfit::fuzz::asText;
using slotfit::fuzz::sameLayoutFields;
using slotfit::fuzz::sameRecordFields;

struct Counts {
  int64_t pieces = 0, nonEmpty = 0, records = 0;  // records: lines with data
};

Counts countDirectly(std::string_view in) {
  Counts c;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i < in.size() && in[i] != '\n') continue;
    std::string_view piece = in.substr(start, i - start);
    ++c.pieces;
    c.nonEmpty += !piece.empty();
    c.records += piece.find_first_not_of(' ') != std::string_view::npos;
    start = i + 1;
  }
  return c;
}

void checkLayout(std::string_view in, const fileStats& layout) {
  const Counts counts = countDirectly(in);
  FUZZ_CHECK(layout.Path == "dir/fuzz.jsonl");
  FUZZ_CHECK(layout.LineCount == counts.pieces);
  FUZZ_CHECK(layout.NonEmptyCount == counts.nonEmpty);
  slotfit::fuzz::checkLayoutInvariants(layout);
  slotfit::fuzz::checkRecordInvariants(layout);
  if (layout.NonEmptyCount == 0 || layout.ProbablyBase64) {
    FUZZ_CHECK(sameRecordFields(layout, fileStats()));
  } else {
    FUZZ_CHECK(layout.JSONObjects + layout.JSONParseErrors <= counts.records);
  }
}

void checkPass(std::string_view in, const fileStats& layout, std::string_view key, size_t chunks) {
  fileStats pass = layout;
  slotfit::recordPassOverContent(in, key, pass, 1);
  FUZZ_CHECK(sameLayoutFields(pass, layout));
  slotfit::fuzz::checkRecordInvariants(pass);
  FUZZ_CHECK(pass.JSONObjects + pass.JSONParseErrors <= countDirectly(in).records);
  if (key.empty() && layout.NonEmptyCount > 0 && !layout.ProbablyBase64) {
    FUZZ_CHECK(sameRecordFields(pass, layout));
  }
  fileStats inChunks = layout;
  slotfit::recordPassOverContent(in, key, inChunks, chunks);
  FUZZ_CHECK(sameLayoutFields(inChunks, layout) && sameRecordFields(inChunks, pass));
}

}  // namespace

namespace {

// Everything this target checks about one input, on the active kernel path.
void checkInput(const uint8_t* data, size_t size) {
  std::string_view in = asText(data, size);
  const size_t chunks = 2 + size % 3;
  const fileStats layout = slotfit::analyzeContent("dir/fuzz.jsonl", in, 1);
  checkLayout(in, layout);
  const fileStats inChunks = slotfit::analyzeContent("dir/fuzz.jsonl", in, chunks);
  FUZZ_CHECK(sameLayoutFields(inChunks, layout) && sameRecordFields(inChunks, layout));
  for (std::string_view key : {std::string_view(), std::string_view("fuzz-key")}) {
    checkPass(in, layout, key, chunks);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  slotfit::fuzz::onEveryPath([&] { checkInput(data, size); });
  return 0;
}
