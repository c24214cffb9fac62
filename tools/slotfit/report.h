// The statistics report: the layout summary followed directly by the record
// summary, written to standard output as one message.
#pragma once

#include "file_stats.h"

namespace slotfit {

void printStats(const fileStats& stats);

}  // namespace slotfit
