#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <utility>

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
std::string storeName;       // of the ProgressStore standing, if any

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

size_t codePoints(std::string_view text) {
  size_t count = 0;
  for (char c : text) count += continuationByte(c) ? 0 : 1;
  return count;
}

// The first `count` code points of `text`.
std::string_view firstCodePoints(std::string_view text, size_t count) {
  size_t end = 0;
  for (size_t seen = 0; end < text.size(); ++end) {
    if (!continuationByte(text[end]) && seen++ == count) break;
  }
  return text.substr(0, end);
}

unsigned terminalColumns() {
  winsize size = {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

// The console's message hook while a line is on the screen: erases it once.
void eraseLine() {
  if (!lineOnScreen) return;
  lineOnScreen = false;
  setMessageHook(nullptr);
  writeToError(kErase);
}

}  // namespace

ProgressStore::ProgressStore(std::string printedName) { storeName = std::move(printedName); }

ProgressStore::~ProgressStore() { storeName.clear(); }

std::string progressText(std::string_view head, uint64_t percent, unsigned columns) {
  const std::string figure = concat("... ", percent, "%");
  if (columns == 0) return concat(head, figure);
  const size_t room = columns - 1;
  if (codePoints(figure) >= room) return std::string(firstCodePoints(figure, room));
  return concat(firstCodePoints(head, room - codePoints(figure)), figure);
}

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
  const std::string head = storeName.empty() ? stage_ : concat(storeName, ": ", stage_);
  writeToError(concat(kSaveCursor, progressText(head, percent, terminalColumns())));
  lineOnScreen = true;
  setMessageHook(eraseLine);
  drawn_ = true;
  lastDraw_ = now;
}

namespace {

class TerminalMeter final : public ProgressMeter {
 public:
  TerminalMeter(std::string_view stage, uint64_t totalBytes) : line_(stage, totalBytes) {}
  void advance(uint64_t doneBytes) override { line_.advance(doneBytes); }

 private:
  Progress line_;
};

}  // namespace

std::unique_ptr<ProgressMeter> TerminalProgress::start(std::string_view stage, uint64_t totalBytes) const {
  return std::make_unique<TerminalMeter>(stage, totalBytes);
}

}  // namespace slotfit
