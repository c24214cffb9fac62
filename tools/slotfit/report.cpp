#include "report.h"

#include "console.h"
#include "record_summary.h"
#include "slot_layout.h"

namespace slotfit {

void printStats(const fileStats& stats) { out(layoutSummary(stats) + recordSummary(stats)); }

}  // namespace slotfit
