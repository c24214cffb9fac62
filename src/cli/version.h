// The command's version, defined in one source generated from the project's
// version at configure time, so that a new version rebuilds that source alone.
#pragma once

namespace slotfit {

extern const char kSlotfitVersion[];

}  // namespace slotfit
