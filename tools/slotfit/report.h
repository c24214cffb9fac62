// The statistics report as text: the layout summary followed directly by the
// record summary. Each renderer of the report is a function from the
// statistics record to the text shown; printStats writes the text form to
// standard output as one message. Names and paths are in their
// printableName form (text.h).
#pragma once

#include <string>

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

}  // namespace slotfit
