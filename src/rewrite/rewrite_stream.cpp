#include "rewrite_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <new>
#include <vector>

#include "streamed_line.h"
#include "text.h"

namespace slotfit {

namespace {

Error tooWide(size_t dataLen, int64_t targetLen) {
  return Error::make(concat("line data length ", uint64_t{dataLen}, " exceeds targetLen ", targetLen));
}

// The slot format: a record's data, then spaces up to the slot's last byte,
// which is the line feed. slotTail writes the slot's bytes from its byte
// `from` on (at or after the end of its data), at most `room` of them, and
// returns how many; appendSlot writes a whole slot of `slot` bytes.
size_t slotTail(char* dst, size_t room, uint64_t from, uint64_t slot) {
  const size_t n = static_cast<size_t>(std::min<uint64_t>(slot - from, room));
  const size_t spaces = from < slot ? static_cast<size_t>(std::min<uint64_t>(n, slot - 1 - from)) : 0;
  std::memset(dst, ' ', spaces);
  if (n > spaces) dst[spaces] = '\n';
  return n;
}

void appendSlot(char* out, std::string_view data, size_t slot) {
  std::memcpy(out, data.data(), data.size());
  slotTail(out + data.size(), slot - data.size(), data.size(), slot);
}

}  // namespace

namespace {

// What one chunk of the width check found: its records up to its first line
// too wide for targetLen, and that line's data length (0: none).
struct WidthPartial {
  uint64_t records = 0;
  uint64_t longestPiece = 0;
  uint64_t tooWide = 0;
};

// The width check as a visitor of the store scan, so that it runs on every
// processor, like the analysis; merged in file order, it gives what one
// sequential pass stopping at the first line too wide would.
class WidthCheck final : public ScanVisitor {
 public:
  explicit WidthCheck(int64_t targetLen) : targetLen_(static_cast<uint64_t>(targetLen)) {}

  void beginWindow(size_t chunks) override { partials_.assign(chunks, WidthPartial{}); }

  void visitChunk(size_t index, std::string_view text) override {
    WidthPartial p;
    for (size_t at = 0;;) {
      const void* lf = std::memchr(text.data() + at, '\n', text.size() - at);
      size_t end = lf == nullptr ? text.size() : static_cast<size_t>(static_cast<const char*>(lf) - text.data());
      std::string_view piece = text.substr(at, end - at);
      // A piece no longer than targetLen fits, and holds a record unless
      // it begins with a space: only other pieces have their data measured.
      const bool fits = piece.size() <= targetLen_ && !piece.empty() && piece.front() != ' ';
      size_t dataLen = fits ? piece.size() : trimTrailingSpaces(piece).size();
      if (dataLen > targetLen_) {
        p.tooWide = dataLen;
        break;
      }
      if (isRecordData(dataLen)) ++p.records;
      p.longestPiece = std::max<uint64_t>(p.longestPiece, piece.size());
      if (lf == nullptr) break;
      at = end + 1;
    }
    partials_[index] = p;
  }

  void endWindow(const std::vector<std::string_view>&) override {
    if (line_.ended()) {
      const LineInParts::Figures f = line_.line().figures();
      WidthPartial p;
      if (f.dataLength > targetLen_) {
        p.tooWide = f.dataLength;
      } else {
        p.records = isRecordData(f.dataLength) ? 1 : 0;
        p.longestPiece = f.length;
      }
      absorb(p);
      line_.done();
    }
    for (const WidthPartial& p : partials_) absorb(p);
  }

  void visitLinePart(std::string_view part, bool ends, ScanCrew& crew) override { line_.add(part, ends, crew); }
  void dropLinePart() override { line_.drop(); }

  LineScan result(const ScanTotals& totals) {
    scan_.size = totals.size;
    scan_.digest = totals.digest;
    // Every piece but the file's last ends with a line feed; counting one
    // for that last piece too only makes the estimate a byte generous.
    scan_.longestLine = scan_.records == 0 && longestPiece_ == 0 ? 0 : longestPiece_ + 1;
    return scan_;
  }

 private:
  void absorb(const WidthPartial& p) {
    if (scan_.tooWide != 0) return;
    scan_.records += p.records;
    longestPiece_ = std::max(longestPiece_, p.longestPiece);
    scan_.tooWide = p.tooWide;
  }

  uint64_t targetLen_;
  LineUnderWay line_{StreamedLine::Records::kNone, nullptr};  // longer than a window
  std::vector<WidthPartial> partials_;
  uint64_t longestPiece_ = 0;
  LineScan scan_;
};

}  // namespace

Result<LineScan> scanLines(FileSystem& fs, int fd, const std::string& path, int64_t targetLen,
                           const ScanOptions& options) {
  WidthCheck check(targetLen);
  Result<ScanTotals> totals = scanStore(fs, fd, path, check, options);
  if (!totals.ok()) return totals.error();
  return check.result(totals.value());
}

SlotContentSource::SlotContentSource(FileSystem& fs, int fd, const std::string& path, int64_t targetLen,
                                     size_t window)
    : reader_(fs, fd, path, window), targetLen_(targetLen) {}

// Moves to the next line with data; false at the end of the file.
Result<bool> SlotContentSource::nextRecord() {
  for (;;) {
    if (lines_.empty()) {
      Result<std::string_view> got = reader_.next();
      if (!got.ok()) return got.error();
      lines_ = got.value();
      if (lines_.empty()) return false;
    }
    size_t lf = lines_.find('\n');
    if (lf == std::string_view::npos && !reader_.atEnd()) {
      const uint64_t start = reader_.offsetOf(lines_.data());
      lines_ = {};
      Result<bool> record = longRecord(start);
      if (!record.ok() || record.value()) return record;
      continue;  // vacant
    }
    std::string_view line = lines_.substr(0, lf);
    lines_.remove_prefix(lf == std::string_view::npos ? lines_.size() : lf + 1);
    data_ = trimTrailingSpaces(line);
    if (!isRecordData(data_.size())) continue;  // vacant lines hold no record
    if (static_cast<int64_t>(data_.size()) > targetLen_) return tooWide(data_.size(), targetLen_);
    dataSize_ = data_.size();
    longLine_ = false;
    produced_ = 0;
    return true;
  }
}

// The line longer than the window that starts at `start`, measured where it
// lies; its data will be copied from there. False when it is vacant.
Result<bool> SlotContentSource::longRecord(uint64_t start) {
  Result<LineWindowReader::Extent> line = reader_.lineAt(start);
  if (!line.ok()) return line.error();
  const LineWindowReader::Extent& e = line.value();
  reader_.skipTo(start + e.length + (e.lineFeed ? 1 : 0));
  if (!isRecordData(e.dataLength)) return false;
  if (e.dataLength > static_cast<uint64_t>(targetLen_)) return tooWide(e.dataLength, targetLen_);
  longAt_ = start;
  dataSize_ = e.dataLength;
  longLine_ = true;
  produced_ = 0;
  return true;
}

// Up to `size` of the data bytes not yet produced, at dst.
Result<size_t> SlotContentSource::produceData(char* dst, size_t size) {
  const size_t n = static_cast<size_t>(std::min<uint64_t>(dataSize_ - produced_, size));
  if (!longLine_) {
    std::memcpy(dst, data_.data() + produced_, n);
    return n;
  }
  Result<size_t> got = reader_.readAt(longAt_ + produced_, dst, n);
  if (got.ok() && got.value() < n) cut_ = true;  // the file is shorter now: its content ends here
  return got;
}

Result<size_t> SlotContentSource::fill(char* dst, size_t size) {
  const uint64_t slot = static_cast<uint64_t>(targetLen_) + 1;
  size_t done = 0;
  while (done < size && !cut_) {
    if (!inRecord_) {
      Result<bool> more = nextRecord();
      if (!more.ok()) return more.error();
      if (!more.value()) break;
      inRecord_ = true;
    }
    if (produced_ < dataSize_) {
      Result<size_t> n = produceData(dst + done, size - done);
      if (!n.ok()) return n.error();
      produced_ += n.value();
      done += n.value();
      if (cut_) break;
    }
    if (produced_ >= dataSize_ && done < size) {
      const size_t n = slotTail(dst + done, size - done, produced_, slot);
      produced_ += n;
      done += n;
    }
    if (produced_ == slot) inRecord_ = false;
  }
  return done;
}

// ---- the content made on several threads -----------------------------------

namespace {

constexpr size_t kLeastBlock = size_t{64} << 10;
// Each block's input holds its last line whole, and there are a few blocks
// per thread: longer lines are made by SlotContentSource instead, so that
// the buffers stay a few MiB whatever the lines.
constexpr uint64_t kLongestParallelLine = uint64_t{256} << 10;
constexpr size_t kMostHelpers = 4;

// Appends to out[made, capacity) the slots of the lines that start in
// [at, end), `in` holding the file's bytes from inOffset, until the next
// slot would not fit; `at` is left at the first line not formatted. A line
// whose end `in` does not hold, short of the file's end, sets `cut`.
Error formatLines(int64_t targetLen, uint64_t fileSize, char* out, size_t capacity, const char* in,
                  uint64_t inOffset, size_t inSize, uint64_t& at, uint64_t end, size_t& made, bool& cut) {
  const size_t slot = static_cast<size_t>(targetLen) + 1;
  const uint64_t inEnd = inOffset + inSize;
  while (at < end) {
    const char* line = in + (at - inOffset);
    const size_t avail = static_cast<size_t>(inEnd - at);
    const void* lf = std::memchr(line, '\n', avail);
    size_t len = avail;
    if (lf != nullptr) {
      len = static_cast<size_t>(static_cast<const char*>(lf) - line);
    } else if (inEnd != fileSize) {
      cut = true;  // longer than the longest line: the file is not what was scanned
      return {};
    }
    // A line that fits the slot is copied whole, trailing spaces and all:
    // they are the slot's first spaces. Only a line that begins with a space
    // (it may be vacant) or is longer than the slot has its data looked for.
    std::string_view data(line, len);
    if (len == 0 || line[0] == ' ' || len > static_cast<size_t>(targetLen)) data = trimTrailingSpaces(data);
    if (isRecordData(data.size())) {
      if (data.size() > static_cast<size_t>(targetLen)) return tooWide(data.size(), targetLen);
      if (capacity - made < slot) return {};
      appendSlot(out + made, data, slot);
      made += slot;
    }
    at += len + (lf != nullptr ? 1 : 0);
  }
  return {};
}

}  // namespace

// One buffer pair of the ring: block `index`'s bytes and its new content.
struct ParallelSlotContent::Block {
  std::unique_ptr<char[]> in, out;
  uint64_t inOffset = 0;  // file offset of in[0]
  size_t inSize = 0;
  uint64_t at = 0;   // file offset of the next line start to format
  uint64_t end = 0;  // lines starting before this offset are the block's
  size_t made = 0;   // bytes of out filled
  bool cut = false;  // the file ended inside the block's last line: it changed
  Error error;
};

bool ParallelSlotContent::fits(int64_t targetLen, uint64_t longestLine, const SlotBlockSizes& sizes) {
  return targetLen >= 0 && static_cast<uint64_t>(targetLen) < sizes.output && longestLine <= kLongestParallelLine;
}

ParallelSlotContent::ParallelSlotContent(FileSystem& fs, int fd, const std::string& path, int64_t targetLen,
                                         uint64_t size, uint64_t longestLine, const SlotBlockSizes& sizes)
    : fs_(fs), fd_(fd), path_(path), targetLen_(targetLen), size_(size), longestLine_(longestLine),
      outputBytes_(sizes.output) {
  const uint64_t slot = static_cast<uint64_t>(targetLen) + 1;
  // A block of lines as long as the longest fills half an output buffer, so
  // that a block of shorter lines still fits as a rule.
  blockBytes_ = sizes.block != 0 ? sizes.block
                                  : static_cast<size_t>(std::clamp<uint64_t>(
                                        outputBytes_ / 2 / slot * std::max<uint64_t>(longestLine, 1), kLeastBlock,
                                        outputBytes_));
  blocks_ = (size_ + blockBytes_ - 1) / blockBytes_;
  const size_t processors = usableProcessors();
  threads_ = sizes.threads != 0 ? sizes.threads : std::min(kMostHelpers, processors > 1 ? processors - 1 : 0);
  threads_ = static_cast<size_t>(std::min<uint64_t>(threads_, blocks_ > 0 ? blocks_ - 1 : 0));
  const size_t inBytes = blockBytes_ + static_cast<size_t>(longestLine) + 1;
  ring_.resize(2 * threads_ + 2);
  for (auto& b : ring_) {
    b = std::make_unique<Block>();
    b->in.reset(new char[inBytes]);
    b->out.reset(new char[outputBytes_]);
  }
  places_.resize(ring_.size());
}

ParallelSlotContent::~ParallelSlotContent() { stopHelpers(); }


// Reads block `index` (from the byte before it, to see whether a line starts
// at its first byte, to the end of the last line starting in it) and
// formats what fits.
void ParallelSlotContent::make(Block& b, uint64_t index) {
  const uint64_t begin = index * blockBytes_;
  b.end = std::min<uint64_t>(begin + blockBytes_, size_);
  b.made = 0;
  b.cut = false;
  b.error = Error{};
  b.inOffset = begin == 0 ? 0 : begin - 1;
  const uint64_t readTo = std::min<uint64_t>(size_, std::max<uint64_t>(b.end, b.end - 1 + longestLine_));
  const size_t wanted = static_cast<size_t>(readTo - b.inOffset);
  ssize_t n = preadFull(fs_, fd_, b.in.get(), wanted, static_cast<off_t>(b.inOffset));
  if (n < 0) {
    b.error = Error::fromErrno("read", path_, errno);
    return;
  }
  b.inSize = static_cast<size_t>(n);
  if (b.inSize != wanted) {
    b.cut = true;
    return;
  }
  b.at = begin;
  if (begin != 0) {
    // The first line start at or after `begin`: after a line feed at begin - 1 or later.
    const void* lf = std::memchr(b.in.get(), '\n', static_cast<size_t>(b.end - b.inOffset - 1));
    b.at = lf == nullptr ? b.end : b.inOffset + static_cast<uint64_t>(static_cast<const char*>(lf) - b.in.get()) + 1;
  }
  b.error = formatLines(targetLen_, size_, b.out.get(), outputBytes_, b.in.get(), b.inOffset, b.inSize, b.at,
                        b.end, b.made, b.cut);
}

// Takes the next block whose ring place is free; false once there are none
// left or the run stops.
bool ParallelSlotContent::claim(uint64_t& index) {
  while (!stop_ && next_ < blocks_ && places_[next_ % ring_.size()].state != State::Free) freed_.wait(mu_);
  if (stop_ || next_ >= blocks_) return false;
  index = next_++;
  places_[index % ring_.size()] = {State::Claimed, index};
  return true;
}

// A helper's long task: makes the blocks it claims until none is left. A
// block whose making threw is left to the calling thread to make again.
void ParallelSlotContent::work() {
  MutexLock lock(&mu_);
  for (uint64_t index; claim(index);) {
    places_[index % ring_.size()].state = makeUnlocked(index);
    made_.notifyOne();  // only the calling thread waits for made blocks
  }
}

// Makes block `index` with the mutex given up: Made, or Threw when the
// making threw.
ParallelSlotContent::State ParallelSlotContent::makeUnlocked(uint64_t index) {
  Block& b = *ring_[index % ring_.size()];
  mu_.unlock();
  bool threw = false;
  try {
    make(b, index);
  } catch (...) {
    threw = true;
  }
  mu_.lock();
  return threw ? State::Threw : State::Made;
}

void ParallelSlotContent::startHelpers() {
  helpers_.emplace(threads_);  // the calling thread makes the blocks no helper takes
  try {
    const std::vector<TaskCrew::Task> tasks(helpers_->threads(), [this] { work(); });
    if (helpers_->start(tasks).ok()) return;
  } catch (const std::bad_alloc&) {
  }
  helpers_.reset();
}

void ParallelSlotContent::stopHelpers() {
  {
    MutexLock lock(&mu_);
    stop_ = true;
  }
  freed_.notifyAll();
  if (helpers_) (void)helpers_->wait();  // work() catches what make() throws
  helpers_.reset();
}

// Hands a made block to the sink, formatting whatever did not fit its
// buffer on this thread.
Error ParallelSlotContent::finish(Block& b, SlotSink& sink) {
  for (;;) {
    if (b.error.failed()) return b.error;
    if (b.made != 0) {
      if (Error e = sink.take(std::string_view(b.out.get(), b.made)); e.failed()) return e;
    }
    if (b.cut || b.at >= b.end) return {};
    b.made = 0;
    b.error = formatLines(targetLen_, size_, b.out.get(), outputBytes_, b.in.get(), b.inOffset, b.inSize, b.at,
                          b.end, b.made, b.cut);
  }
}

// Makes block `index` on the calling thread unless a helper has claimed it,
// and waits for it to be made; false when its making threw.
bool ParallelSlotContent::madeHere(uint64_t index) {
  MutexLock lock(&mu_);
  Place& place = places_[index % ring_.size()];
  if (next_ == index) {  // no helper has taken it (yet): make it here
    ++next_;
    place = {State::Claimed, index};
    place.state = makeUnlocked(index);
  }
  while (place.index != index || (place.state != State::Made && place.state != State::Threw)) made_.wait(mu_);
  return place.state == State::Made;
}

Error ParallelSlotContent::run(SlotSink& sink) {
  startHelpers();
  Error failed;
  // The helpers are woken once a few places are free, not for each: every
  // wake-up may take the processor from this thread, which the whole write
  // waits for, and the made blocks still in the ring keep it busy meanwhile.
  const size_t wakeAfter = std::max<size_t>(threads_, 1);
  size_t freedUntold = 0;
  for (uint64_t index = 0; index < blocks_ && failed.ok(); ++index) {
    Block& b = *ring_[index % ring_.size()];
    // A block whose making threw on a helper is made once more here; only
    // a second failure is an error.
    if (!madeHere(index)) failed = guarded([&] { make(b, index); });
    if (failed.ok() && digest_ != nullptr && !b.cut && b.error.ok()) {
      // The block's own bytes, [index * blockBytes_, b.end): in[0] is the byte before them past the first block.
      const size_t skip = index == 0 ? 0 : 1;
      digest_->update(std::string_view(b.in.get() + skip, static_cast<size_t>(b.end - b.inOffset) - skip));
    }
    if (failed.ok()) failed = finish(b, sink);
    const bool cut = b.cut;
    {
      MutexLock lock(&mu_);
      places_[index % ring_.size()].state = State::Free;
    }
    if (++freedUntold == wakeAfter) {
      freed_.notifyAll();
      freedUntold = 0;
    }
    if (cut) break;
  }
  stopHelpers();
  return failed;
}

}  // namespace slotfit
