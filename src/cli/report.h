// The renderers of what was learned about a store file, each a function from
// the statistics record to the text shown: the statistics report (the layout
// summary followed directly by the record summary) that the dialogue and
// --report print, the suggestion line after it, the JSON object of --report
// --json and the line of --check. printStats writes the report to standard
// output as one message. In the texts, names and paths are in their
// printableName form (text.h); the JSON object holds them as JSON strings.
// Colours are the console styles at the time of the call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "file_stats.h"

namespace slotfit {

// The first section, from the "Stats for" heading to the "Unique lengths"
// line (lengths listed in ascending order).
std::string layoutSummary(const fileStats& stats);

// The record section: whether the file looks encoded and, where the record
// fields were filled, how many records parsed, how their member counts and
// names agree, and the reference schema with at most one differing schema.
// Colours are the console styles.
std::string recordSummary(const fileStats& stats);

// Both sections, lines ending in line feeds.
std::string statsReport(const fileStats& stats);

// Error: the one of out() (console.h) when standard output cannot take it.
Error printStats(const fileStats& stats);

// "\nSuggested allocSize (from max line length N): N+1\n" (N+1 being
// suggestedAllocSize), the label in Cyan
// and the value in Green: the line that opens the rewrite dialogue.
std::string suggestionLine(const fileStats& stats);

// Slot order: the non-empty lines have one length, no line is vacant, and
// the size is a whole number of slots of suggestedAllocSize (file_stats.h)
// bytes. An empty file is in slot order. The first, second and fourth
// problems of checkProblems are these parts failing.
bool inSlotOrder(const fileStats& stats);

// What --report --json and --check know about one store. `stats` is null when
// the store could not be read; `error` then holds the error text.
struct StoreFindings {
  std::string path;
  const fileStats* stats = nullptr;
  std::string error;
  bool decrypted = false;  // the record fields describe decrypted records
  bool unfinishedRewrite = false;
};

// `s` as a JSON string, quotes included: quote and backslash escaped, control
// bytes as \b \f \n \r \t or \u00XX, well-formed UTF-8 kept as it is, and
// every byte that is not part of a well-formed sequence U+FFFD.
std::string jsonString(std::string_view s);

// One JSON object on one line (line feed included) with the store's figures,
// each the value the text report shows, null where the text report prints
// no such line or the store could not be read. `schemas` lists at most ten,
// in the order the text report takes its reference and differing schemas.
std::string storeJson(const StoreFindings& findings);

// The problems --check reports for a store that could be read, in this
// order: "N line lengths" (more than one), "N vacant lines", "N record
// errors" ("key opens no record" in its place when the records were
// decrypted and not one of them opened), "size not a whole number of
// slots" (of suggestedAllocSize bytes), "unfinished rewrite".
std::vector<std::string> checkProblems(const fileStats& stats, bool unfinishedRewrite, bool decrypted = false);

// "PATH: ok\n", or "PATH: " and the problems joined by "; ", then "\n";
// " (records not decrypted)" before the line feed for an encoded store
// whose records were not decrypted.
std::string checkLine(std::string_view path, const std::vector<std::string>& problems, bool notDecrypted = false);

// The JSON object of a path that names no store: its path and the error.
std::string pathErrorJson(std::string_view path, std::string_view error);

}  // namespace slotfit
