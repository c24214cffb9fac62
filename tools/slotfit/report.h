// The statistics report: the layout summary followed directly by the record
// summary, written to standard output as one message. Error: the one of
// out() (console.h) when standard output cannot take it.
#pragma once

#include "error.h"
#include "file_stats.h"

namespace slotfit {

Error printStats(const fileStats& stats);

}  // namespace slotfit
