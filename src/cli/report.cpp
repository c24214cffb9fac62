/*
 * Turns the statistics of one store into text for a reader or into one-line JSON for a program.
 * Both forms draw on the same record: recordSummary leaves lines out by returning early, and
 * recordLinesShown restates those returns as flags, so that a JSON member becomes null where the
 * text has no line. A change to one of the two therefore needs the same change in the other. The
 * slot order predicates are likewise shared, by inSlotOrder and checkProblems, so a store judged
 * out of order has at least one problem to show for it. Apart from printStats, the public
 * functions return strings and leave the writing to their caller.
 */
#include "report.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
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
  // Copied out to be sorted, so the output does not depend on the order in which the table
  // iterates. Pairs compare by length first: 3 lines of length 80 and 1 of length 12 print as
  // "12(1), 80(3)".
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
  // An empty table must stop here, because its first entry is dereferenced below.
  if (schemaCount < 1) return;
  std::string_view color = schemaCount <= 1 ? style::Green : style::Yellow;
  // The number printed is the count of entries in the table; the suffix marks it as incomplete
  // when the table overflowed.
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
  // Without a parsed record there are no field figures to describe. The fields flag in
  // recordLinesShown repeats this condition.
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
  if (!stats.ProbablyBase64) {
    out += concat("  Encoded:          ", style::Green, "looks like plain JSON", style::Reset, "\n");
  } else {
    out += concat("  Encoded:          ", style::Yellow, "likely encoded", style::Reset,
                  " (no { } around data)\n");
    // No record pass ran, or it met no record.
    if (stats.JSONObjects < 1 && stats.JSONParseErrors < 1) return out;
    // Reached by an encoded store whose record pass met something, even if it was all errors; the
    // record lines then follow as they do for plain JSON.
    out += concat("  Decoded JSON:     ", style::Cyan, "analysis", style::Reset, "\n");
  }
  appendRecordLines(stats, out);
  return out;
}

std::string statsReport(const fileStats& stats) { return layoutSummary(stats) + recordSummary(stats); }

Error printStats(const fileStats& stats) { return out(statsReport(stats)); }


std::string suggestionLine(const fileStats& stats) {
  using namespace style;
  return concat("\n", Cyan, "Suggested allocSize", Reset, " (from max line length ", stats.MaxLen, "): ", Green,
                suggestedAllocSize(stats), Reset, "\n");
}

namespace {

// Slot order in its parts, each a problem of --check where it fails. With
// one length and no vacant line, the size is a whole number of slots
// exactly when the last slot has its line feed too.
bool oneLineLength(const fileStats& stats) { return stats.Lengths.size() <= 1; }
bool noVacantLine(const fileStats& stats) { return stats.VacantLines == 0; }
bool wholeSlots(const fileStats& stats) {
  // The slot size is the longest line plus its line feed, so the divisor is at least 1. With a
  // longest line of 99, slots are 100 bytes: a size of 300 passes, while 299, where the last line
  // feed is absent, leaves 99 and fails. An empty file gives 0 and passes.
  return static_cast<int64_t>(stats.ScannedSize) % suggestedAllocSize(stats) == 0;
}

}  // namespace

bool inSlotOrder(const fileStats& stats) { return oneLineLength(stats) && noVacantLine(stats) && wholeSlots(stats); }

namespace {

void appendEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  static const char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

}  // namespace

std::string jsonString(std::string_view s) {
  std::string out;
  // Room for the text and its two quotes; escapes and replacement characters can still make the
  // string grow.
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    // Plain char may be signed, and a lead byte such as 0xC3 would then be negative and pass for a
    // control byte in the test below.
    const auto c = static_cast<unsigned char>(s.front());
    if (c < 0x20 || c == '"' || c == '\\') {
      appendEscaped(out, c);
      s.remove_prefix(1);
      continue;
    }
    char32_t cp;
    size_t len = decodeUtf8(s, cp);
    // Stepping over a single byte lets decoding pick up again at the next one, so "a", 0xFF, "b"
    // keeps both letters around one U+FFFD. It also guarantees that each turn of the loop consumes
    // something.
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for this one byte
      len = 1;
    } else {
      out.append(s.substr(0, len));
    }
    s.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

namespace {

// Members of one JSON object, written in the order they are added.
class JsonObject {
 public:
  // The opening brace is there from the start, so a length above 1 means that a member has been
  // written and the next one needs a comma.
  JsonObject() : text_("{") {}
  // The name is escaped here but the value goes in untouched, so it must already be complete JSON:
  // a number, a literal, an array or a jsonString result.
  void raw(std::string_view name, std::string_view value) {
    if (text_.size() > 1) text_.push_back(',');
    text_ += jsonString(name);
    text_.push_back(':');
    text_ += value;
  }
  void number(std::string_view name, std::optional<int64_t> v) { raw(name, v ? concat(*v) : "null"); }
  void boolean(std::string_view name, std::optional<bool> v) {
    raw(name, !v ? "null" : *v ? "true" : "false");
  }
  void string(std::string_view name, std::string_view v) { raw(name, jsonString(v)); }
  // Moves the text out, so this is the last call on an object; nothing may be added after it.
  std::string done() { return std::move(text_) + "}"; }

 private:
  std::string text_;
};

std::string lengthsArray(const fileStats& s) {
  std::vector<std::pair<int64_t, int64_t>> pairs(s.Lengths.begin(), s.Lengths.end());
  std::sort(pairs.begin(), pairs.end());
  std::string out = "[";
  for (const auto& [length, count] : pairs) {
    if (out.size() > 1) out.push_back(',');
    JsonObject entry;
    entry.number("length", length);
    entry.number("count", count);
    out += entry.done();
  }
  return out + "]";
}

// The schema table in its own order: the text report's reference schema is
// its first entry and the differing schema its second.
std::string schemasArray(const fileStats& s) {
  std::string out = "[";
  for (const auto& [sig, count] : s.SigCounts) {
    if (out.size() > 1) out.push_back(',');
    std::string keys = "[";
    // A signature without an entry in the example table gets an empty key list, as in exampleKeys.
    if (auto it = s.SigExampleKeys.find(sig); it != s.SigExampleKeys.end()) {
      for (const std::string& name : it->second) {
        if (keys.size() > 1) keys.push_back(',');
        keys += jsonString(name);
      }
    }
    JsonObject entry;
    entry.raw("keys", keys + "]");
    entry.number("records", count);
    out += entry.done();
  }
  return out + "]";
}

// Which of the record summary's lines the text report prints.
struct RecordLinesShown {
  bool counts = false;   // "JSON objects", "JSON errors"
  bool fields = false;   // "Fields per rec", "Field counts", "Field names"
  bool schemas = false;  // "Schemas" and the schema keys
};

// Each flag requires the one before it, following the order of the text report's early returns. An
// encoded store with 0 objects and 3 errors shows its counts but no fields or schemas; with 0
// errors as well it shows none of the three.
RecordLinesShown recordLinesShown(const fileStats& s) {
  RecordLinesShown shown;
  shown.counts = !s.ProbablyBase64 || s.JSONObjects >= 1 || s.JSONParseErrors >= 1;
  shown.fields = shown.counts && s.JSONObjects >= 1;
  shown.schemas = shown.fields && !s.SigCounts.empty();
  return shown;
}

template <class T>
std::optional<T> when(bool shown, T value) {
  // The value is computed by the caller before this test runs, so hiding it does not protect a
  // null pointer read in the argument.
  return shown ? std::optional<T>(value) : std::nullopt;
}

void addRecordMembers(JsonObject& json, const fileStats& s) {
  const RecordLinesShown shown = recordLinesShown(s);
  json.number("json_objects", when(shown.counts, s.JSONObjects));
  json.number("json_errors", when(shown.counts, s.JSONParseErrors));
  json.number("min_fields", when(shown.fields, s.MinFieldCount));
  json.number("max_fields", when(shown.fields, s.MaxFieldCount));
  json.boolean("field_counts_equal", when(shown.fields, s.AllFieldCountsSame));
  json.boolean("field_names_equal", when(shown.fields, s.AllKeysSame));
  json.number("schemas_seen", when(shown.schemas, static_cast<int64_t>(s.SigCounts.size())));
  json.raw("schemas", shown.schemas ? schemasArray(s) : "null");
}

}  // namespace

std::string storeJson(const StoreFindings& findings) {
  JsonObject json;
  json.string("path", findings.path);
  const fileStats* s = findings.stats;
  const bool read = s != nullptr;
  // Takes a pointer to an int64_t member, and tests read a second time because the argument is
  // evaluated even when the result will be null.
  auto figure = [&](int64_t fileStats::*field) { return when(read, read ? s->*field : 0); };
  json.number("size_bytes", when(read, read ? static_cast<int64_t>(s->ScannedSize) : 0));
  json.number("total_lines", figure(&fileStats::LineCount));
  json.number("non_empty_lines", figure(&fileStats::NonEmptyCount));
  json.number("min_line_length", figure(&fileStats::MinLen));
  json.number("max_line_length", figure(&fileStats::MaxLen));
  json.number("max_data_length", figure(&fileStats::MaxDataLen));
  json.raw("line_lengths", read ? lengthsArray(*s) : "null");
  json.boolean("encoded", when(read, read && s->ProbablyBase64));
  json.boolean("decrypted", when(read, findings.decrypted));
  if (read) {
    addRecordMembers(json, *s);
  } else {
    // These names and their order must match addRecordMembers, so that a store that could not be
    // read yields the same members as one that could.
    for (const char* name : {"json_objects", "json_errors", "min_fields", "max_fields", "field_counts_equal",
                             "field_names_equal", "schemas_seen", "schemas"}) {
      json.raw(name, "null");
    }
  }
  json.number("vacant_lines", figure(&fileStats::VacantLines));
  json.number("suggested_alloc_size", when(read, read ? suggestedAllocSize(*s) : 0));
  json.number("tightest_alloc_size", when(read, read ? tightestAllocSize(*s) : 0));
  json.boolean("in_slot_order", when(read, read && inSlotOrder(*s)));
  json.boolean("unfinished_rewrite", when(read, findings.unfinishedRewrite));
  // Exactly one side is filled: a store that was read gets null here, whatever findings.error
  // holds.
  json.raw("error", read ? "null" : jsonString(findings.error));
  return json.done() + "\n";
}

std::vector<std::string> checkProblems(const fileStats& stats, bool unfinishedRewrite, bool decrypted) {
  std::vector<std::string> problems;
  // Problems are independent and can appear together. Two lines of 80 and 99 bytes take 181 bytes
  // with their line feeds, which gives "2 line lengths" and, with slots of 100, also a size
  // problem.
  if (!oneLineLength(stats)) problems.push_back(concat(static_cast<int64_t>(stats.Lengths.size()), " line lengths"));
  if (!noVacantLine(stats)) problems.push_back(concat(stats.VacantLines, " vacant lines"));
  // Holds when every record met after decryption failed. If 5 had parsed and 2 failed, the key did
  // open records and the branch below reports "2 record errors".
  if (decrypted && stats.JSONObjects == 0 && stats.JSONParseErrors > 0) {
    problems.emplace_back("key opens no record");
  } else if (stats.JSONParseErrors > 0) {
    problems.push_back(concat(stats.JSONParseErrors, " record errors"));
  }
  if (!wholeSlots(stats)) problems.emplace_back("size not a whole number of slots");
  if (unfinishedRewrite) problems.emplace_back("unfinished rewrite");
  return problems;
}

std::string checkLine(std::string_view path, const std::vector<std::string>& problems, bool notDecrypted) {
  using namespace style;
  // The suffix is independent of the verdict: a store can be "ok" with its records still
  // undecrypted. The path is printed as passed, so the caller supplies its printable form.
  const std::string_view suffix = notDecrypted ? " (records not decrypted)" : "";
  if (problems.empty()) return concat(path, ": ", Green, "ok", Reset, suffix, "\n");
  std::string joined;
  for (const std::string& problem : problems) {
    // Emptiness stands for "first problem", which relies on no problem being an empty string;
    // checkProblems produces none.
    if (!joined.empty()) joined += "; ";
    joined += problem;
  }
  return concat(path, ": ", Yellow, joined, Reset, suffix, "\n");
}

// Shares the member names "path" and "error" with storeJson, so a reader can test "error" for null
// in either kind of object.
std::string pathErrorJson(std::string_view path, std::string_view error) {
  JsonObject json;
  json.string("path", path);
  json.raw("error", jsonString(error));
  return json.done() + "\n";
}

}  // namespace slotfit
