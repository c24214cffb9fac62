// How a long pass over a file tells how far it has come. The passes (the
// analysis, the record pass, the rewrite's copies) only count bytes; the
// caller that talks to the operator hands them a ProgressDisplay, which
// decides whether and how that is shown. A pass given none shows nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace slotfit {

// The progress of one pass, from its start to its destruction. advance() is
// called once per window or write, so it should be cheap.
class ProgressMeter {
 public:
  virtual ~ProgressMeter() = default;
  // doneBytes: how far the pass has come, out of the total it started with.
  virtual void advance(uint64_t doneBytes) = 0;
};

// Starts a meter for each pass: `stage` names what the pass does
// ("measuring lines", "backing up", ...), `totalBytes` how much it touches.
class ProgressDisplay {
 public:
  virtual ~ProgressDisplay() = default;
  virtual std::unique_ptr<ProgressMeter> start(std::string_view stage, uint64_t totalBytes) const = 0;
};

// One pass's meter, from `display` (none: nothing is shown). A pass whose
// total is known only from its first report starts the meter then.
class PassProgress {
 public:
  // `stage` outlives the object (the stage names are literals).
  PassProgress(const ProgressDisplay* display, std::string_view stage) : display_(display), stage_(stage) {}
  PassProgress(const ProgressDisplay* display, std::string_view stage, uint64_t totalBytes)
      : PassProgress(display, stage) {
    begin(totalBytes);
  }

  void advance(uint64_t doneBytes) {
    if (meter_) meter_->advance(doneBytes);
  }
  // Starts the meter with `totalBytes` on the first call.
  void advance(uint64_t doneBytes, uint64_t totalBytes) {
    if (!begun_) begin(totalBytes);
    advance(doneBytes);
  }

 private:
  void begin(uint64_t totalBytes) {
    begun_ = true;
    if (display_ != nullptr) meter_ = display_->start(stage_, totalBytes);
  }

  const ProgressDisplay* display_;
  std::string_view stage_;
  bool begun_ = false;
  std::unique_ptr<ProgressMeter> meter_;
};

}  // namespace slotfit
