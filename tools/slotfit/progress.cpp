#include "progress.h"

#include <unistd.h>

#include "console.h"
#include "text.h"

namespace slotfit {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kShownAbove = 256 * kMiB;
constexpr uint64_t kCheckEvery = 8 * kMiB;
constexpr std::chrono::milliseconds kRedrawEvery{250};

// ESC 7 saves the cursor where the line begins; ESC 8 returns there and
// ESC [K clears what the line drew, leaving the text before it intact.
constexpr std::string_view kSaveCursor = "\x1b" "7";
constexpr std::string_view kErase = "\x1b" "8" "\x1b[K";

bool lineOnScreen = false;  // one Progress at a time

// The console's message hook while a line is on the screen: erases it once.
void eraseLine() {
  if (!lineOnScreen) return;
  lineOnScreen = false;
  setMessageHook(nullptr);
  writeToError(kErase);
}

}  // namespace

Progress::Progress(std::string_view stage, uint64_t totalBytes) : stage_(stage), total_(totalBytes) {
  if (totalBytes > kShownAbove && ::isatty(STDERR_FILENO) == 1) nextCheck_ = kCheckEvery;
}

Progress::~Progress() { eraseLine(); }

void Progress::checkpoint(uint64_t doneBytes) {
  nextCheck_ = doneBytes + kCheckEvery;
  const auto now = std::chrono::steady_clock::now();
  if (drawn_ && now - lastDraw_ < kRedrawEvery) return;
  const uint64_t percent = doneBytes >= total_ ? 100 : doneBytes * 100 / total_;
  eraseLine();
  writeToError(concat(kSaveCursor, stage_, "... ", static_cast<int64_t>(percent), "%"));
  lineOnScreen = true;
  setMessageHook(eraseLine);
  drawn_ = true;
  lastDraw_ = now;
}

}  // namespace slotfit
