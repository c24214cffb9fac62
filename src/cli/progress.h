// Progress of one long pass over a file: one updating line on standard error,
// "<stage>... 42%", shown only when standard error is a terminal and the pass
// touches more than 256 MiB; otherwise a Progress does nothing at all. While
// a ProgressStore stands, the line starts with that store's printed name and
// ": ". A line wider than the terminal is cut to one column less than its
// width, from the end of the name and the stage, so that the figure stays
// in sight and the terminal never wraps it.
//
// The line is drawn from a saved cursor position (which may be right after a
// prompt) and erased back to it, so once it is erased the terminal shows
// exactly what the dialogue printed. While it is on the screen it is the
// console's message hook, so out() and err() erase it before every message;
// the destructor erases it. The clock is read only every 8 MiB of
// progress and the line redrawn at most about four times a second, so
// advance() costs one comparison in a hot loop. One Progress at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "pass_progress.h"

namespace slotfit {

// Names the store in every progress line drawn while it stands; for the
// forms that take several paths. One at a time.
class ProgressStore {
 public:
  explicit ProgressStore(std::string printedName);
  ~ProgressStore();
  ProgressStore(const ProgressStore&) = delete;
  ProgressStore& operator=(const ProgressStore&) = delete;
};

// The line drawn for `head` ("<name>: <stage>", or the stage alone) at
// `percent`, at most columns - 1 columns wide (none when the terminal's width
// is not known: 0). Counted in code points.
std::string progressText(std::string_view head, uint64_t percent, unsigned columns);

class Progress {
 public:
  Progress(std::string_view stage, uint64_t totalBytes);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // doneBytes: how far the pass has come, out of totalBytes.
  void advance(uint64_t doneBytes) {
    if (doneBytes >= nextCheck_) [[unlikely]] checkpoint(doneBytes);
  }

 private:
  void checkpoint(uint64_t doneBytes);

  std::string stage_;
  uint64_t total_ = 0;
  uint64_t nextCheck_ = std::numeric_limits<uint64_t>::max();  // never: inactive
  std::chrono::steady_clock::time_point lastDraw_{};
  bool drawn_ = false;
};

// The passes' progress as the line above, one Progress a pass.
class TerminalProgress final : public ProgressDisplay {
 public:
  std::unique_ptr<ProgressMeter> start(std::string_view stage, uint64_t totalBytes) const override;
};

}  // namespace slotfit
