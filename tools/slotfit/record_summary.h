// The record section of the statistics report: whether the file looks
// encoded and, where the record fields were filled, how many records parsed,
// how their member counts and names agree, and the reference schema with at
// most one differing schema. Colours are the console styles.
#pragma once

#include <string>

#include "file_stats.h"

namespace slotfit {

// The section's text, lines ending in line feeds; the caller prints it.
std::string recordSummary(const fileStats& stats);

}  // namespace slotfit
