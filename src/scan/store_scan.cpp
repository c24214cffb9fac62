#include "store_scan.h"

#include "mapped_range.h"
#include "task_crew.h"
#include "text.h"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

namespace slotfit {

size_t usableProcessors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return std::max<size_t>(std::thread::hardware_concurrency(), 1);
}

std::vector<std::string_view> splitAtLineFeeds(std::string_view text, size_t chunks) {
  std::vector<std::string_view> parts;
  const size_t wanted = std::max<size_t>(chunks, 1);
  size_t start = 0;
  for (size_t i = 1; i < wanted; ++i) {
    const size_t target = std::max(start, text.size() / wanted * i);
    const size_t cut = text.find('\n', target);
    if (cut == std::string_view::npos) break;
    parts.push_back(text.substr(start, cut - start));
    start = cut + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

ScanTotals scanContent(std::string_view content, ScanVisitor& visitor, size_t chunks) {
  const std::vector<std::string_view> parts = splitAtLineFeeds(content, chunks);
  visitor.beginWindow(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) visitor.visitChunk(i, parts[i]);
  visitor.endWindow(parts);
  return {content.size(), digestOf(content)};
}

namespace {

// A window's bytes: a buffer that keeps its capacity from window to window.
struct WindowBuffer {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  size_t filled = 0;

  void reserve(size_t wanted) {
    if (wanted <= capacity) return;
    const size_t grown = std::max(wanted, capacity * 2);
    std::unique_ptr<char[]> bigger(new char[grown]);
    if (filled > 0) std::memcpy(bigger.get(), data.get(), filled);
    data = std::move(bigger);
    capacity = grown;
  }
};

// One window: the part it holds of a line longer than a window (up to its
// first line feed, or all of it), and the text of the whole pieces after it.
struct Window {
  std::string_view part;
  bool hasPart = false;
  bool partEnds = false;  // the part is the line's last
  std::string_view text;
  bool hasText = false;
  bool last = false;  // nothing follows the window
};

// How a window's bytes divide, and how many of them it takes: the bytes
// after those are the start of the next window.
struct WindowCut {
  Window window;
  size_t taken = 0;
  bool inLine = false;  // the next window goes on with a long line
};

// The first and last line feeds of a window's bytes; npos where there are
// none. The first is looked for only when `firstToo`.
struct LineFeeds {
  size_t first = std::string_view::npos;
  size_t last = std::string_view::npos;
};

constexpr size_t kSearchPieceBytes = size_t{1} << 20;
constexpr size_t kSearchTailBytes = size_t{64} << 10;

LineFeeds lineFeedsIn(std::string_view bytes, bool firstToo) {
  LineFeeds found;
  if (bytes.empty()) return found;
  if (firstToo) {
    const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
    if (lf == nullptr) return found;
    found.first = static_cast<size_t>(static_cast<const char*>(lf) - bytes.data());
  }
  const void* lf = ::memrchr(bytes.data(), '\n', bytes.size());
  if (lf != nullptr) found.last = static_cast<size_t>(static_cast<const char*>(lf) - bytes.data());
  return found;
}

// Most windows end a few bytes after their last line feed, and only the
// last is wanted: the tail is searched first. Where the search must cover
// much of a window, it runs in pieces on the crew (when there is one): for
// a mapped window it is the first touch of its pages, which faults them in,
// and where the file is not in the page cache one thread doing so is slow.
LineFeeds findLineFeeds(std::string_view bytes, bool firstToo, ScanCrew* crew) {
  if (!firstToo && bytes.size() > kSearchTailBytes) {
    const size_t from = bytes.size() - kSearchTailBytes;
    LineFeeds tail = lineFeedsIn(bytes.substr(from), false);
    if (tail.last != std::string_view::npos) return {std::string_view::npos, from + tail.last};
  }
  const size_t pieces = crew == nullptr ? 1 : bytes.size() / kSearchPieceBytes;
  if (pieces <= 1) return lineFeedsIn(bytes, firstToo);
  std::vector<LineFeeds> found(pieces);
  std::vector<ScanCrew::Task> tasks;
  const size_t each = bytes.size() / pieces;
  for (size_t i = 0; i < pieces; ++i) {
    tasks.emplace_back([&, i] {
      const size_t at = i * each;
      LineFeeds piece = lineFeedsIn(bytes.substr(at, i + 1 == pieces ? bytes.size() - at : each), true);
      if (piece.first != std::string_view::npos) found[i] = {at + piece.first, at + piece.last};
    });
  }
  if (crew->run(tasks).failed()) return lineFeedsIn(bytes, firstToo);
  LineFeeds all;
  for (const LineFeeds& piece : found) {
    if (piece.first == std::string_view::npos) continue;
    if (all.first == std::string_view::npos) all.first = piece.first;
    all.last = piece.last;
  }
  return all;
}

// Cuts `bytes`, whose line feeds are `lf`, for a window that goes on with a
// long line (`inLine`) or not, and is the file's last (`ended`) or not.
WindowCut cutWindow(std::string_view bytes, bool inLine, bool ended, const LineFeeds& lf) {
  WindowCut cut;
  Window& w = cut.window;
  size_t start = 0;
  if (inLine) {
    if (lf.first == std::string_view::npos) {
      w = {bytes, true, ended, {}, false, ended};
      cut.taken = bytes.size();
      cut.inLine = !ended;
      return cut;
    }
    w.part = bytes.substr(0, lf.first);
    w.hasPart = w.partEnds = true;
    start = lf.first + 1;
  }
  if (ended) {
    w.text = bytes.substr(start);
    w.hasText = w.last = true;
    cut.taken = bytes.size();
    return cut;
  }
  if (lf.last != std::string_view::npos && lf.last >= start) {
    w.text = bytes.substr(start, lf.last - start);
    w.hasText = true;
    cut.taken = lf.last + 1;
    return cut;
  }
  if (inLine) {  // the line ended here; what follows its line feed is carried
    cut.taken = start;
    return cut;
  }
  // No line feed at all: a line longer than a window begins.
  w.part = bytes;
  w.hasPart = true;
  cut.taken = bytes.size();
  cut.inLine = true;
  return cut;
}

// One pread of a window's new bytes, run as a task of its own: copying from
// the page cache is much of a scan's cost, and it spreads over cores.
struct ReadPart {
  char* into = nullptr;
  size_t length = 0;
  uint64_t offset = 0;
  size_t got = 0;  // bytes read; fewer than length at end of file
  int errnum = 0;  // set when the read failed
};

constexpr size_t kReadPartBytes = size_t{1} << 20;

// Reads the file window by window into two buffers in turn, so that one
// window stays valid while the next is read. A window's new bytes, pending(),
// are digested while the window is passed over, so the digest is off the
// path from one window to the next.
class WindowReader {
 public:
  // Reads from `offset` on, where a long line goes on when `inLine`.
  WindowReader(FileSystem& fs, int fd, const std::string& path, size_t windowBytes, uint64_t offset, bool inLine)
      : fs_(fs), fd_(fd), path_(path), windowBytes_(std::max<size_t>(windowBytes, 1)), offset_(offset), inLine_(inLine) {}

  // Allocates now all that the windows will take: the bytes carried into a
  // window are fewer than a window's new bytes.
  void reserveAll(std::vector<ReadPart>& parts) {
    for (WindowBuffer& buffer : buffers_) buffer.reserve(2 * windowBytes_);
    parts.reserve(windowBytes_ / kReadPartBytes + 1);
  }

  // Sets up the next window in the other buffer (the carried bytes first)
  // and sets `parts` to the reads that fill it, to be run by anyone, in any
  // order.
  void prepare(std::vector<ReadPart>& parts) {
    WindowBuffer& buffer = buffers_[turn_];
    buffer.filled = 0;
    buffer.reserve(carry_.size() + windowBytes_);
    if (!carry_.empty()) std::memcpy(buffer.data.get(), carry_.data(), carry_.size());
    buffer.filled = carry_.size();
    carried_ = carry_.size();
    parts.clear();
    for (size_t at = 0; at < windowBytes_; at += kReadPartBytes) {
      const size_t length = std::min(kReadPartBytes, windowBytes_ - at);
      parts.push_back({buffer.data.get() + buffer.filled + at, length, offset_ + at});
    }
  }

  // Runs one part.
  void read(ReadPart& part) {
    while (part.got < part.length) {
      const ssize_t n = fs_.pread(fd_, part.into + part.got, part.length - part.got,
                                  static_cast<off_t>(part.offset + part.got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        part.errnum = errno;
        return;
      }
      if (n == 0) return;
      part.got += static_cast<size_t>(n);
    }
  }

  // Once the parts are done: the window they make.
  Error complete(const std::vector<ReadPart>& parts, Window& window) {
    WindowBuffer& buffer = buffers_[turn_];
    turn_ ^= 1;
    bool ended = false;
    for (const ReadPart& part : parts) {
      if (part.errnum != 0) return Error::fromErrno("read", path_, part.errnum);
      took(buffer, part.got);
      if (part.got < part.length) {
        // End of file here, unless the file is growing: a read of the rest
        // of the window from here on tells.
        if (Error e = fill(buffer, carried_ + windowBytes_, ended); e.failed()) return e;
        break;
      }
    }
    const std::string_view bytes(buffer.data.get(), buffer.filled);
    // The carried bytes hold no line feed: only the new bytes are searched.
    LineFeeds lf = findLineFeeds(bytes.substr(carried_), inLine_, nullptr);
    if (lf.first != std::string_view::npos) lf.first += carried_;
    if (lf.last != std::string_view::npos) lf.last += carried_;
    const WindowCut cut = cutWindow(bytes, inLine_, ended, lf);
    window = cut.window;
    inLine_ = cut.inLine;
    carry_ = bytes.substr(cut.taken);
    pending_ = bytes.substr(carried_);
    return {};
  }

  // The new bytes of the window completed last; they stay valid until the
  // window after the next is prepared.
  std::string_view pending() const { return pending_; }

  uint64_t bytesRead() const { return offset_; }

  // The file offset of a byte of the window completed last.
  uint64_t offsetOf(const char* byte) const {
    const WindowBuffer& buffer = buffers_[turn_ ^ 1];
    return offset_ - (buffer.filled - static_cast<size_t>(byte - buffer.data.get()));
  }

  // Reads on from `offset`, a line's start, forgetting the bytes carried.
  void restartAt(uint64_t offset) {
    offset_ = offset;
    carry_ = {};
    inLine_ = false;
  }

  // The buffer the next window is read into, free until then.
  WindowBuffer& spare() { return buffers_[turn_]; }

 private:
  // `n` bytes read at the end of the buffer's filled bytes.
  void took(WindowBuffer& buffer, size_t n) {
    buffer.filled += n;
    offset_ += n;
  }

  // Reads on this thread until the buffer holds `wanted` bytes (no more
  // than it has room for) or the file ends.
  Error fill(WindowBuffer& buffer, size_t wanted, bool& ended) {
    while (buffer.filled < wanted) {
      ReadPart part{buffer.data.get() + buffer.filled, wanted - buffer.filled, offset_};
      read(part);
      if (part.errnum != 0) return Error::fromErrno("read", path_, part.errnum);
      took(buffer, part.got);
      if (part.got < part.length) {
        ended = true;
        return {};
      }
    }
    return {};
  }

  FileSystem& fs_;
  int fd_;
  const std::string& path_;
  size_t windowBytes_;
  WindowBuffer buffers_[2];
  int turn_ = 0;
  std::string_view carry_;  // in the buffer of the window just completed
  size_t carried_ = 0;        // bytes of the window being read carried into it
  std::string_view pending_;  // new bytes of the window completed last
  uint64_t offset_ = 0;
  bool inLine_ = false;  // the next window goes on with a long line
};

// Maps the file window by window, so nothing is copied out of the page
// cache: reading is the costliest part of a scan otherwise; a window that
// lies in a hole of a sparse file is zeros not read at all. A window is
// mapped (on a task of the batch before it; its pages fault in as the
// chunks read them) from the page holding its first byte, ends at its last
// line feed, and is unmapped on a task of the batch after it, once its
// partials are merged: unmapping is page-table work that would otherwise
// stop every thread between two batches. A window whose mapping faulted
// (the file was cut) or could not be made is read again with pread from its
// start: the scan reads on that way.
class MappedWindowReader {
 public:
  MappedWindowReader(FileSystem& fs, int fd, size_t windowBytes, uint64_t size, ScanCrew& crew)
      : fs_(fs), fd_(fd), windowBytes_(std::max<size_t>(windowBytes, 1)), size_(size), crew_(crew) {}

  // Maps the next window's first part; a task of the batch.
  void mapNext() {
    const uint64_t start = currentEnd_;
    const size_t length = lengthFrom(start, windowBytes_);
    mappedNext_ = inHole(start, length) ? next_.mapZeros(length) : next_.map(fs_, fd_, start, length);
  }

  // Once mapNext ran: the next window. False when it could not be mapped.
  bool complete(Window& window) {
    if (!mappedNext_) return false;
    const uint64_t start = currentEnd_;
    bool ended = false;
    // A window that reaches the end of the file known is its last, unless
    // the file grew: then it is mapped again, as long as a window may be.
    for (;;) {
      const size_t length = next_.bytes().size();
      if (start + length < size_) break;
      const Growth growth = grown();
      if (growth == Growth::Unknown) return false;
      if (growth == Growth::No) {
        ended = true;
        break;
      }
      if (length >= windowBytes_) break;
      if (!next_.map(fs_, fd_, start, lengthFrom(start, windowBytes_))) return false;
    }
    const std::string_view bytes = next_.bytes();
    take(window, cutWindow(bytes, inLine_, ended, findLineFeeds(bytes, inLine_, &crew_)));
    return true;
  }

  // The current window's bytes with its line feed; valid until complete().
  std::string_view pending() const { return pending_; }

  // Unmaps the window before the current one; a task of the batch.
  void releasePassed() { passed_.unmap(); }
  bool holdsPassed() const { return !passed_.bytes().empty(); }

  // Whether the current window may not hold the file's bytes: a page of it
  // faulted, or the file is now shorter than the window (a cut inside its
  // last page reads as zeros there without a fault).
  bool pageFaulted() const { return current_.faulted(); }
  bool faulted() {
    if (current_.faulted()) return true;
    struct stat st;
    return fs_.fstat(fd_, &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) < currentEnd_;
  }
  uint64_t currentStart() const { return currentStart_; }
  bool currentInLine() const { return currentInLine_; }
  uint64_t nextStart() const { return currentEnd_; }
  bool nextInLine() const { return inLine_; }
  uint64_t bytesRead() const { return currentEnd_; }

 private:
  size_t lengthFrom(uint64_t start, size_t wanted) {
    if (start + wanted > size_) (void)grown();
    return static_cast<size_t>(std::min<uint64_t>(wanted, size_ - std::min(start, size_)));
  }

  // Whether the file holds no data in [start, start + length), so that the
  // window is the zeros a hole reads as: a sparse file's holes are not read
  // through the page cache, whose pages of zeros would cost far more.
  bool inHole(uint64_t start, size_t length) {
    if (length == 0) return false;
    const off_t data = fs_.seekData(fd_, static_cast<off_t>(start));
    if (data < 0) return errno == ENXIO;
    return static_cast<uint64_t>(data) >= start + length;
  }

  // Whether the file grew past the size known so far; Unknown when fstat
  // fails, and the window is read instead.
  enum class Growth { No, Yes, Unknown };
  Growth grown() {
    struct stat st;
    if (fs_.fstat(fd_, &st) != 0 || st.st_size < 0) return Growth::Unknown;
    if (static_cast<uint64_t>(st.st_size) <= size_) return Growth::No;
    size_ = static_cast<uint64_t>(st.st_size);
    return Growth::Yes;
  }

  void take(Window& window, const WindowCut& cut) {
    window = cut.window;
    // Nothing mapped is no data pointer; the visitors get a real one.
    if (window.text.data() == nullptr) window.text = std::string_view("");
    if (window.part.data() == nullptr) window.part = std::string_view("");
    currentStart_ = currentEnd_;
    currentInLine_ = inLine_;
    currentEnd_ += cut.taken;
    inLine_ = cut.inLine;
    pending_ = next_.bytes().substr(0, cut.taken);
    passed_ = std::move(current_);
    current_ = std::move(next_);
  }

  FileSystem& fs_;
  int fd_;
  size_t windowBytes_;
  uint64_t size_;
  ScanCrew& crew_;
  MappedRange passed_;
  MappedRange current_;
  MappedRange next_;
  bool mappedNext_ = false;
  uint64_t currentStart_ = 0;
  bool currentInLine_ = false;  // the current window goes on with a long line
  uint64_t currentEnd_ = 0;
  bool inLine_ = false;  // the next window goes on with a long line
  std::string_view pending_;
};

constexpr size_t kMinChunkBytes = size_t{128} << 10;
constexpr uint64_t kSmallestWindow = uint64_t{64} << 10;

size_t chunkCount(const ScanOptions& options, size_t processors, size_t windowSize) {
  if (options.chunks != 0) return options.chunks;
  return std::clamp<size_t>(windowSize / kMinChunkBytes, 1, 4 * processors);
}

// The file's size when the scan begins; nothing when fstat fails, or when
// the file states a size of 0: files in /proc do and hold bytes all the
// same, so such a file is read to its end rather than mapped.
std::optional<uint64_t> sizeAtStart(FileSystem& fs, int fd) {
  struct stat st;
  if (fs.fstat(fd, &st) != 0 || st.st_size <= 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// Runs a batch on the crew, started for the first batch worth it; a single
// task runs on the calling thread. A task that threw on a thread (out of
// memory there, say) is run once more on the calling thread once the batch
// is done and its memory freed; only a second failure is an error. A task
// must therefore start its partial result afresh.
//
// Batches of a scan whose windows are small all run on the calling thread
// (a crew of none): handing a few KiB to other threads costs more than
// passing over them.
class BatchRunner final : public ScanCrew {
 public:
  BatchRunner(size_t threads, bool onCallingThread) : threads_(onCallingThread ? 0 : threads) {}
  Error run(const std::vector<Task>& tasks) override {
    if (tasks.size() == 1) return guarded(tasks[0]);
    if (!crew_) {
      if (Error e = guarded([&] { crew_ = std::make_unique<TaskCrew>(threads_); }); e.failed()) return e;
    }
    return crew_->run(tasks);
  }

 private:
  size_t threads_;
  std::unique_ptr<TaskCrew> crew_;
};

// The windows of one scan: mapped while mapping works, read with pread from
// the first window that could not be mapped or whose mapping faulted.
class WindowSource {
 public:
  WindowSource(FileSystem& fs, int fd, const std::string& path, size_t windowBytes, std::optional<uint64_t> size,
               bool digesting, BatchRunner& runner)
      : fs_(fs), fd_(fd), path_(path), windowBytes_(windowBytes), digesting_(digesting), runner_(runner) {
    if (size) mapped_.emplace(fs, fd, windowBytes, *size, runner);
  }

  Error first(Window& window) {
    if (mapped_) {
      mapped_->mapNext();
      if (mapped_->complete(window)) return {};
    }
    return readFrom(0, false, window);
  }

  // The task that unmaps the window before this one, first in its batch.
  void addReleaseTask(std::vector<ScanCrew::Task>& tasks) {
    if (mapped_ && mapped_->holdsPassed()) tasks.emplace_back([this] { mapped_->releasePassed(); });
  }

  // The tasks that make the next window ready, run in the batch of this
  // window's chunks.
  void addNextTasks(std::vector<ScanCrew::Task>& tasks) {
    if (mapped_) {
      tasks.emplace_back([this] { mapped_->mapNext(); });
      return;
    }
    read_->prepare(parts_);
    for (ReadPart& part : parts_) tasks.emplace_back([this, &part] { read_->read(part); });
  }

  // The window's chunks, `chunkTask(i)` for chunk i of `texts`, and the
  // digest of its new bytes in parts that spread over the threads like
  // them, in the order of the bytes they begin at: a part is digested just
  // before the chunks that begin in it are passed over, so a thread that
  // takes them in turn (every one of them, on one core) finds the chunks'
  // bytes still in its cache instead of reading the window from memory
  // twice.
  template <class ChunkTask>
  void addChunkAndDigestTasks(std::vector<ScanCrew::Task>& tasks, const std::vector<std::string_view>& texts,
                              ChunkTask&& chunkTask) {
    size_t parts = 0;
    if (digesting_) {
      feed_.emplace(digest_, mapped_ ? mapped_->pending() : read_->pending());
      parts = feed_->parts();
    }
    auto addressOf = [](std::string_view bytes) { return reinterpret_cast<uintptr_t>(bytes.data()); };
    size_t part = 0;
    auto digestUpTo = [&](uintptr_t address) {
      for (; part < parts && addressOf(feed_->bytesOf(part)) <= address; ++part) {
        tasks.emplace_back([this, part] { feed_->run(part); });
      }
    };
    for (size_t i = 0; i < texts.size(); ++i) {
      digestUpTo(addressOf(texts[i]));
      tasks.emplace_back(chunkTask(i));
    }
    digestUpTo(UINTPTR_MAX);
  }

  // After the batch: whether the window's mapping faulted; if so it is read
  // again into `window`, to be passed over afresh, and its digest dropped.
  Result<bool> rereadIfFaulted(Window& window) {
    if (mapped_ && mapped_->faulted()) {
      feed_.reset();
      if (Error e = readFrom(mapped_->currentStart(), mapped_->currentInLine(), window); e.failed()) return e;
      return true;
    }
    if (feed_) feed_->absorb();
    feed_.reset();
    return false;
  }

  // Whether a page of the window faulted while its partials were merged.
  bool faultedLate() const { return mapped_ && mapped_->pageFaulted(); }

  Error next(Window& window) {
    if (!mapped_) return read_->complete(parts_, window);
    if (mapped_->complete(window)) return {};
    return readFrom(mapped_->nextStart(), mapped_->nextInLine(), window);
  }

  uint64_t bytesRead() const { return mapped_ ? mapped_->bytesRead() : read_->bytesRead(); }
  Digest128 digest() const { return digest_.finish(); }

 private:
  Error readFrom(uint64_t offset, bool inLine, Window& window) {
    read_.emplace(fs_, fd_, path_, windowBytes_, offset, inLine);
    mapped_.reset();
    read_->prepare(parts_);
    std::vector<TaskCrew::Task> reads;
    for (ReadPart& part : parts_) reads.emplace_back([this, &part] { read_->read(part); });
    if (Error e = runner_.run(reads); e.failed()) return e;
    return read_->complete(parts_, window);
  }

  FileSystem& fs_;
  int fd_;
  const std::string& path_;
  size_t windowBytes_;
  bool digesting_;
  BatchRunner& runner_;
  std::optional<MappedWindowReader> mapped_;
  std::optional<WindowReader> read_;
  std::vector<ReadPart> parts_;
  ContentDigest digest_;
  std::optional<DigestFeed> feed_;
};

Error cutWhileRead(const std::string& path) {
  return Error::make(concat("read ", printableName(path), ": the file was cut while it was read"));
}

}  // namespace

Result<ScanTotals> scanStore(FileSystem& fs, int fd, const std::string& path, ScanVisitor& visitor,
                             const ScanOptions& options, const ScanProgress& progress) {
  const std::optional<uint64_t> known = sizeAtStart(fs, fd);
  const uint64_t total = known.value_or(0);
  const size_t processors = usableProcessors();
  // A file smaller than a window gets windows of its size: every scan
  // allocates its buffers afresh, and faulting in pages it never fills
  // would cost a small file more than reading it.
  const size_t window = static_cast<size_t>(
      std::min<uint64_t>(std::max<size_t>(options.windowBytes, 1), std::max(total + 1, kSmallestWindow)));
  // No more threads than a batch has tasks: the release of the window
  // before, its chunks, the parts of its digest and the reads of the next
  // window.
  const size_t batchTasks = chunkCount(options, processors, window) + window / kDigestBlockBytes + 3 +
                            (window + kReadPartBytes - 1) / kReadPartBytes;
  // The calling thread takes tasks too: it is one of them.
  BatchRunner runner(std::min(processors, batchTasks) - 1, window < kMinChunkBytes);
  WindowSource source(fs, fd, path, window, known, options.digest, runner);
  std::vector<ScanCrew::Task> tasks;

  Window current;
  if (Error e = source.first(current); e.failed()) return e;
  for (;;) {
    const std::vector<std::string_view> texts =
        current.hasText ? splitAtLineFeeds(current.text, chunkCount(options, processors, current.text.size()))
                        : std::vector<std::string_view>();
    if (Error e = guarded([&] { visitor.beginWindow(texts.size()); }); e.failed()) return e;
    // One batch: the release of the window before, this window's chunks,
    // its digest and the reads of the next window.
    tasks.clear();
    source.addReleaseTask(tasks);
    source.addChunkAndDigestTasks(tasks, texts, [&visitor, &texts](size_t i) -> ScanCrew::Task {
      return [&visitor, &texts, i] { visitor.visitChunk(i, texts[i]); };
    });
    if (!current.last) source.addNextTasks(tasks);
    if (Error e = runner.run(tasks); e.failed()) return e;
    const bool visitedPart = current.hasPart;
    if (visitedPart) {
      if (Error e = guarded([&] { visitor.visitLinePart(current.part, current.partEnds, runner); }); e.failed()) {
        return e;
      }
    }
    Result<bool> reread = source.rereadIfFaulted(current);
    if (!reread.ok()) return reread.error();
    if (reread.value()) {
      if (visitedPart) visitor.dropLinePart();
      continue;
    }
    if (Error e = guarded([&] { visitor.endWindow(texts); }); e.failed()) return e;
    if (source.faultedLate()) return cutWhileRead(path);
    if (current.last) break;
    if (Error e = source.next(current); e.failed()) return e;
    if (progress) progress(source.bytesRead(), total);
  }
  if (progress) progress(source.bytesRead(), total);
  return ScanTotals{source.bytesRead(), options.digest ? source.digest() : Digest128{}};
}

// ---- the digest of a whole file, read in parallel --------------------------

namespace {

// Bytes a thread reads at once: few enough that they are still in its
// core's cache when the digest goes over them.
constexpr size_t kDigestReadBytes = size_t{256} << 10;
// The fewest whole blocks a thread is started for: fewer cost less to read
// than to hand over.
constexpr uint64_t kBlocksPerThread = 2;
// Stretches a round is cut into per thread, so that threads that finish
// early (on a busy machine) take more.
constexpr size_t kStretchesPerThread = 4;

// Whole blocks of a round, read and digested by one thread.
struct Stretch {
  uint64_t firstBlock = 0;
  size_t blocks = 0;
  size_t blocksRead = 0;  // fewer than `blocks` where the file ended or a read failed
  int errnum = 0;         // set when a read failed
};

// One thread's buffer and block digest, made before any read so that a
// read task allocates nothing: it cannot throw, and so is never run again
// (which would lose the stretches it had taken).
struct BlockReader {
  std::unique_ptr<char[]> buffer{new char[kDigestReadBytes]};
  StreamDigest block;
};

class ParallelDigest {
 public:
  ParallelDigest(FileSystem& fs, int fd, const std::string& path, const ScanProgress& progress, uint64_t total)
      : fs_(fs), fd_(fd), path_(path), progress_(progress), total_(total) {}

  // The whole blocks [0, wholeBlocks) on `threads` threads in rounds of
  // `roundBlocks`, then the rest of the file on this thread.
  Result<ScanTotals> run(uint64_t wholeBlocks, size_t threads, size_t roundBlocks) {
    if (Error e = guarded([&] { prepare(threads, std::min<uint64_t>(roundBlocks, wholeBlocks)); }); e.failed()) {
      return e;
    }
    BatchRunner runner(threads - 1, threads <= 1);
    for (uint64_t first = 0; first < wholeBlocks; first += roundBlocks) {
      bool ended = false;
      const size_t blocks = static_cast<size_t>(std::min<uint64_t>(roundBlocks, wholeBlocks - first));
      if (Error e = readRound(runner, first, blocks, ended); e.failed()) return e;
      if (progress_) progress_(offset_, total_);
      if (ended) break;
    }
    if (Error e = readRest(); e.failed()) return e;
    if (progress_) progress_(offset_, total_);
    return ScanTotals{offset_, digest_.finish()};
  }

 private:
  // Everything the rounds use, so that no round allocates: a task per
  // thread, each with a reader of its own, taking the round's stretches in
  // turn.
  void prepare(size_t threads, uint64_t slots) {
    readers_ = std::make_unique<BlockReader[]>(threads);
    slots_.resize(static_cast<size_t>(slots));
    stretches_.reserve(threads * kStretchesPerThread);
    for (size_t i = 0; i < threads; ++i) {
      tasks_.emplace_back([this, i] {
        for (size_t k = next_++; k < stretches_.size(); k = next_++) readStretch(readers_[i], stretches_[k]);
      });
    }
  }

  // The blocks [first, first + blocks) read on the crew and added to the
  // digest in order; `ended` set where the file ended (or was cut) before
  // them all: what follows is then read in order by readRest.
  Error readRound(BatchRunner& runner, uint64_t first, size_t blocks, bool& ended) {
    const size_t count = std::min(blocks, tasks_.size() * kStretchesPerThread);
    stretches_.clear();
    for (size_t k = 0; k < count; ++k) {
      const size_t from = blocks * k / count;
      stretches_.push_back({first + from, blocks * (k + 1) / count - from});
    }
    roundFirst_ = first;
    next_ = 0;
    if (Error e = runner.run(tasks_); e.failed()) return e;
    for (const Stretch& stretch : stretches_) {
      for (size_t b = 0; b < stretch.blocksRead; ++b) digest_.addBlock(slots_[stretch.firstBlock - first + b]);
      offset_ = (stretch.firstBlock + stretch.blocksRead) * kDigestBlockBytes;
      if (stretch.errnum != 0) return Error::fromErrno("read", path_, stretch.errnum);
      if (stretch.blocksRead < stretch.blocks) {
        ended = true;
        return {};
      }
    }
    return {};
  }

  // Reads and digests the stretch's blocks up to the first the file does
  // not hold whole.
  void readStretch(BlockReader& reader, Stretch& stretch) {
    for (size_t b = 0; b < stretch.blocks; ++b) {
      const uint64_t start = (stretch.firstBlock + b) * kDigestBlockBytes;
      reader.block.reset();
      for (size_t at = 0; at < kDigestBlockBytes; at += kDigestReadBytes) {
        const ssize_t n = preadFull(fs_, fd_, reader.buffer.get(), kDigestReadBytes, static_cast<off_t>(start + at));
        if (n < 0) {
          stretch.errnum = errno;
          return;
        }
        if (static_cast<size_t>(n) < kDigestReadBytes) return;
        reader.block.update({reader.buffer.get(), kDigestReadBytes});
      }
      slots_[stretch.firstBlock - roundFirst_ + b] = reader.block.finish();
      ++stretch.blocksRead;
    }
  }

  // From the offset reached to the end of the file, on this thread.
  Error readRest() {
    char* buffer = readers_[0].buffer.get();
    for (;;) {
      const ssize_t n = preadFull(fs_, fd_, buffer, kDigestReadBytes, static_cast<off_t>(offset_));
      if (n < 0) return Error::fromErrno("read", path_, errno);
      digest_.update({buffer, static_cast<size_t>(n)});
      offset_ += static_cast<uint64_t>(n);
      if (static_cast<size_t>(n) < kDigestReadBytes) return {};
    }
  }

  FileSystem& fs_;
  int fd_;
  const std::string& path_;
  const ScanProgress& progress_;
  uint64_t total_;
  std::unique_ptr<BlockReader[]> readers_;
  std::vector<ScanCrew::Task> tasks_;
  std::vector<Digest128> slots_;  // the round's block digests, by block
  std::vector<Stretch> stretches_;
  uint64_t roundFirst_ = 0;      // the round's first block
  std::atomic<size_t> next_{0};  // the round's next stretch to take
  ContentDigest digest_;
  uint64_t offset_ = 0;  // the bytes added to the digest
};

}  // namespace

Result<ScanTotals> digestStore(FileSystem& fs, int fd, const std::string& path, const ScanProgress& progress,
                               const DigestReadOptions& options) {
  const uint64_t total = sizeAtStart(fs, fd).value_or(0);
  const uint64_t wholeBlocks = total / kDigestBlockBytes;
  const size_t wanted = options.threads != 0 ? options.threads : usableProcessors();
  const size_t threads = static_cast<size_t>(std::clamp<uint64_t>(wholeBlocks / kBlocksPerThread, 1, wanted));
  ParallelDigest digest(fs, fd, path, progress, total);
  return digest.run(wholeBlocks, threads, std::max<size_t>(options.roundBlocks, 1));
}

// ---- the windows read one after another ------------------------------------

struct LineWindowReader::State {
  State(FileSystem& fs, int fd, const std::string& path, size_t windowBytes)
      : reader(fs, fd, path, windowBytes, 0, false) {
    reader.reserveAll(parts);
  }
  WindowReader reader;
  std::vector<ReadPart> parts;
  bool ended = false;  // the file's last window was returned
};

LineWindowReader::LineWindowReader(FileSystem& fs, int fd, const std::string& path, size_t windowBytes)
    : fs_(fs), fd_(fd), path_(path), state_(std::make_unique<State>(fs, fd, path, windowBytes)) {}

LineWindowReader::~LineWindowReader() = default;

Result<std::string_view> LineWindowReader::next() {
  if (state_->ended) return std::string_view();
  state_->reader.prepare(state_->parts);
  for (ReadPart& part : state_->parts) state_->reader.read(part);
  Window window;
  if (Error e = state_->reader.complete(state_->parts, window); e.failed()) return e;
  if (window.hasPart) return window.part;  // a long line begins: the caller skips it
  state_->ended = window.last;
  // The line feed that ends a window follows its text in the buffer.
  return window.last ? window.text : std::string_view(window.text.data(), window.text.size() + 1);
}

bool LineWindowReader::atEnd() const { return state_->ended; }

uint64_t LineWindowReader::offsetOf(const char* byte) const { return state_->reader.offsetOf(byte); }

Result<LineWindowReader::Extent> LineWindowReader::lineAt(uint64_t start) {
  WindowBuffer& scratch = state_->reader.spare();
  Extent line;
  for (uint64_t at = start;;) {
    const ssize_t n = preadFull(fs_, fd_, scratch.data.get(), scratch.capacity, static_cast<off_t>(at));
    if (n < 0) return Error::fromErrno("read", path_, errno);
    std::string_view piece(scratch.data.get(), static_cast<size_t>(n));
    const size_t lf = piece.find('\n');
    piece = piece.substr(0, lf);
    if (const size_t data = trimTrailingSpaces(piece).size(); data != 0) line.dataLength = at - start + data;
    at += piece.size();
    if (lf != std::string_view::npos || n == 0) {
      line.length = at - start;
      line.lineFeed = lf != std::string_view::npos;
      return line;
    }
  }
}

Result<size_t> LineWindowReader::readAt(uint64_t offset, char* dst, size_t size) {
  const ssize_t n = preadFull(fs_, fd_, dst, size, static_cast<off_t>(offset));
  if (n < 0) return Error::fromErrno("read", path_, errno);
  return static_cast<size_t>(n);
}

void LineWindowReader::skipTo(uint64_t offset) {
  state_->reader.restartAt(offset);
  state_->ended = false;
}

}  // namespace slotfit
