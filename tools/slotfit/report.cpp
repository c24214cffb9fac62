#include "report.h"

#include "console.h"
#include "record_summary.h"
#include "slot_layout.h"

namespace slotfit {

Error printStats(const fileStats& stats) { return out(layoutSummary(stats) + recordSummary(stats)); }

}  // namespace slotfit
