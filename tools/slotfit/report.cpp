/*
 * Builds the text of the statistics report from a finished fileStats and prints it. statsReport
 * joins the layout section (line counts and lengths) to the record section, and printStats writes
 * the result. The other functions only build strings and leave the statistics unchanged, so the
 * order of the appends is the order on screen. The record section shrinks with the data:
 * recordSummary, appendRecordLines and appendSchemas each stop early when there is nothing further
 * to show.
 */
#include "report.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "console.h"
#include "text.h"

namespace slotfit {

std::string layoutSummary(const fileStats& stats) {
  using namespace style;
  std::string text = concat("\n", Bold, "Stats for", Reset, " ", Cyan, printableName(stats.Path), Reset, "\n",
                            "  Total lines:      ", stats.LineCount, "\n",
                            "  Non-empty lines:  ", stats.NonEmptyCount, "\n",
                            "  Min line length:  ", stats.MinLen, "\n",
                            "  Max line length:  ", stats.MaxLen, "\n",
                            "  Max data length:  ", stats.MaxDataLen, " (without trailing spaces)\n",
                            "  Unique lengths:   ");
  // Copied and sorted so that lengths print in ascending order whatever order the container keeps:
  // 80 seen three times and 12 seen once give "12(1), 80(3)".
  std::vector<std::pair<int64_t, int64_t>> pairs(stats.Lengths.begin(), stats.Lengths.end());
  std::sort(pairs.begin(), pairs.end());
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) text.append(", ");
    text.append(concat(pairs[i].first, "(", pairs[i].second, ")"));
  }
  text.push_back('\n');
  return text;
}

namespace {

std::string_view equalWord(bool same) { return same ? "all equal" : "NOT equal"; }
// Only switches the colour on; the caller has to append Reset after the word, or the colour runs
// on into the following text.
std::string_view equalColor(bool same) { return same ? style::Green : style::Red; }

// An entry missing from the example table prints as an empty list.
std::string exampleKeys(const fileStats& s, const std::string& sig) {
  auto it = s.SigExampleKeys.find(sig);
  return it == s.SigExampleKeys.end() ? listForm({}) : listForm(it->second);
}

// The reference schema is the table's first entry, the differing one the
// next, in the table's own order.
void appendSchemas(const fileStats& s, std::string& out) {
  const auto schemaCount = static_cast<int64_t>(s.SigCounts.size());
  // Also guards the dereference of begin() below, which an empty table would not allow.
  if (schemaCount < 1) return;
  std::string_view color = schemaCount <= 1 ? style::Green : style::Yellow;
  // SigOverflow means that a signature found the table full, so the count printed is then the
  // table's size and not the number of schemas in the file. The 10 is fixed text and must match
  // kSchemaCapacity in record_schema.cpp.
  std::string_view extra = s.SigOverflow ? " (showing first 10)" : "";
  out += concat("  Schemas:          ", color, schemaCount, style::Reset, extra, "\n");

  auto ref = s.SigCounts.begin();
  out += concat("    Ref schema keys (", style::Cyan, ref->second, style::Reset,
                " recs): ", exampleKeys(s, ref->first), "\n");
  // Signatures are the table's keys, so the next entry is another schema.
  if (auto diff = std::next(ref); diff != s.SigCounts.end()) {
    out += concat("    Diff schema keys (", style::Yellow, diff->second, style::Reset,
                  " recs): ", exampleKeys(s, diff->first), "\n");
  }
}

void appendRecordLines(const fileStats& s, std::string& out) {
  out += concat("  JSON objects:     ", s.JSONObjects, "\n");
  if (s.JSONParseErrors < 1) {
    out += concat("  JSON errors:      ", style::Green, "0", style::Reset, "\n");
  } else {
    out += concat("  JSON errors:      ", style::Yellow, s.JSONParseErrors, style::Reset, "\n");
  }
  // With no parsed record the schema pass leaves both agreement flags false, so going on would
  // print a red "NOT equal" about records that do not exist.
  if (s.JSONObjects < 1) return;
  out += concat("  Fields per rec:   min=", s.MinFieldCount, " max=", s.MaxFieldCount, "\n");
  out += concat("  Field counts:     ", equalColor(s.AllFieldCountsSame),
                equalWord(s.AllFieldCountsSame), style::Reset, "\n");
  out += concat("  Field names:      ", equalColor(s.AllKeysSame), equalWord(s.AllKeysSame),
                style::Reset, "\n");
  appendSchemas(s, out);
}

}  // namespace

std::string recordSummary(const fileStats& stats) {
  std::string out;
  // A file that looks plain goes on to the record lines even when both counts are zero, and then
  // shows 0 objects and 0 errors.
  if (!stats.ProbablyBase64) {
    out += concat("  Encoded:          ", style::Green, "looks like plain JSON", style::Reset, "\n");
  } else {
    out += concat("  Encoded:          ", style::Yellow, "likely encoded", style::Reset,
                  " (no { } around data)\n");
    // No record pass ran, or it met no record.
    if (stats.JSONObjects < 1 && stats.JSONParseErrors < 1) return out;
    // Errors alone are enough to get here: 0 objects and 3 errors print this heading, the two
    // count lines and nothing more.
    out += concat("  Decoded JSON:     ", style::Cyan, "analysis", style::Reset, "\n");
  }
  appendRecordLines(stats, out);
  return out;
}

// The layout text ends in a line feed, so the record section starts on its own line without a
// separator.
std::string statsReport(const fileStats& stats) { return layoutSummary(stats) + recordSummary(stats); }

// Here out is the output function, not the string that goes by that name in the functions above;
// its Error goes back to the caller unchanged.
Error printStats(const fileStats& stats) { return out(statsReport(stats)); }

}  // namespace slotfit
