#include "rewrite_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "text.h"

#include <vector>


namespace slotfit {

LineWindowReader::LineWindowReader(FileSystem& fs, int fd, const std::string& path, size_t window)
    : fs_(fs), fd_(fd), path_(path), buf_(new char[window]), capacity_(window), window_(window) {}

void LineWindowReader::reserve(size_t longestLine) {
  size_t wanted = std::max(capacity_, longestLine + window_);
  if (wanted == capacity_) return;
  std::unique_ptr<char[]> bigger(new char[wanted]);
  std::memcpy(bigger.get(), buf_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  buf_ = std::move(bigger);
  capacity_ = wanted;
}

// Moves the unread tail to the front and reads until the buffer holds a
// line feed after it, the end of the file, or is full (then it doubles).
Error LineWindowReader::fill() {
  std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  size_t searched = 0;
  while (!eof_) {
    if (end_ == capacity_) {
      size_t grown = capacity_ * 2;
      std::unique_ptr<char[]> bigger(new char[grown]);
      std::memcpy(bigger.get(), buf_.get(), end_);
      buf_ = std::move(bigger);
      capacity_ = grown;
    }
    ssize_t n = preadFull(fs_, fd_, buf_.get() + end_, std::min(window_, capacity_ - end_), offset_);
    if (n < 0) return Error::fromErrno("read", path_, errno);
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
    offset_ += n;
    if (std::memchr(buf_.get() + searched, '\n', end_ - searched) != nullptr) break;
    searched = end_;
  }
  return {};
}

Result<std::string_view> LineWindowReader::next() {
  if (Error e = fill(); e.failed()) return e;
  std::string_view unread(buf_.get() + begin_, end_ - begin_);
  size_t cut = unread.rfind('\n');
  size_t take = eof_ || cut == std::string_view::npos ? unread.size() : cut + 1;
  begin_ += take;
  return unread.substr(0, take);
}

namespace {

Error tooWide(size_t dataLen, int64_t targetLen) {
  return Error::make(concat("line data length ", static_cast<int64_t>(dataLen), " exceeds targetLen ", targetLen));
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
      size_t dataLen = trimTrailingSpaces(piece).size();
      if (dataLen > targetLen_) {
        p.tooWide = dataLen;
        break;
      }
      if (dataLen != 0) ++p.records;
      p.longestPiece = std::max<uint64_t>(p.longestPiece, piece.size());
      if (lf == nullptr) break;
      at = end + 1;
    }
    partials_[index] = p;
  }

  void endWindow(const std::vector<std::string_view>&) override {
    for (const WidthPartial& p : partials_) {
      if (scan_.tooWide != 0) break;
      scan_.records += p.records;
      longestPiece_ = std::max(longestPiece_, p.longestPiece);
      scan_.tooWide = p.tooWide;
    }
  }

  LineScan result(const ScanTotals& totals) {
    scan_.size = totals.size;
    scan_.digest = totals.digest;
    // Every piece but the file's last ends with a line feed; counting one
    // for that last piece too only makes the estimate a byte generous.
    scan_.longestLine = scan_.records == 0 && longestPiece_ == 0 ? 0 : longestPiece_ + 1;
    return scan_;
  }

 private:
  uint64_t targetLen_;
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
    std::string_view line = lines_.substr(0, lf);
    lines_.remove_prefix(lf == std::string_view::npos ? lines_.size() : lf + 1);
    data_ = trimTrailingSpaces(line);
    if (data_.empty()) continue;  // vacant lines hold no record
    if (static_cast<int64_t>(data_.size()) > targetLen_) return tooWide(data_.size(), targetLen_);
    produced_ = 0;
    return true;
  }
}

Result<size_t> SlotContentSource::fill(char* dst, size_t size) {
  const size_t slot = static_cast<size_t>(targetLen_) + 1;
  size_t done = 0;
  while (done < size) {
    if (!inRecord_) {
      Result<bool> more = nextRecord();
      if (!more.ok()) return more.error();
      if (!more.value()) break;
      inRecord_ = true;
    }
    if (produced_ < data_.size()) {
      size_t n = std::min(data_.size() - produced_, size - done);
      std::memcpy(dst + done, data_.data() + produced_, n);
      produced_ += n;
      done += n;
    }
    if (produced_ >= data_.size() && produced_ < slot - 1 && done < size) {
      size_t n = std::min(slot - 1 - produced_, size - done);
      std::memset(dst + done, ' ', n);
      produced_ += n;
      done += n;
    }
    if (produced_ == slot - 1 && done < size) {
      dst[done++] = '\n';
      produced_ = slot;
    }
    if (produced_ == slot) inRecord_ = false;
  }
  return done;
}

}  // namespace slotfit
