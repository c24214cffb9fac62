#include "store_scan.h"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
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

// The error a visitor's exception stands for.
Error errorOfException(std::exception_ptr caught) {
  try {
    std::rethrow_exception(caught);
  } catch (const std::bad_alloc&) {
    return Error::make("out of memory");
  } catch (const std::exception& e) {
    return Error::make(e.what());
  } catch (...) {
    return Error::make("unknown exception");
  }
}

// Worker threads that take the chunks of one window at a time. The calling
// thread takes chunks too once it has read the next window, and takes all of
// them when no thread could be started.
class ChunkCrew {
 public:
  explicit ChunkCrew(size_t threads) {
    for (size_t i = 0; i < threads; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // the threads that run take this one's share
      }
    }
  }
  ~ChunkCrew() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  ChunkCrew(const ChunkCrew&) = delete;
  ChunkCrew& operator=(const ChunkCrew&) = delete;

  void start(const std::vector<std::string_view>& texts, ScanVisitor& visitor) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      texts_ = &texts;
      visitor_ = &visitor;
      next_ = 0;
      done_ = 0;
      failure_ = nullptr;
    }
    wake_.notify_all();
  }

  // Takes the chunks no thread has taken, waits for the rest; the first
  // exception a chunk threw, as an error.
  Error finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (next_ < texts_->size()) runOne(lock);
    finished_.wait(lock, [this] { return done_ == texts_->size(); });
    texts_ = nullptr;  // the window's texts go once it is merged
    return failure_ ? errorOfException(failure_) : Error();
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || (texts_ != nullptr && next_ < texts_->size()); });
      if (stop_) return;
      runOne(lock);
    }
  }

  // Runs the next chunk with the lock released; called with it held.
  void runOne(std::unique_lock<std::mutex>& lock) {
    const size_t index = next_++;
    const std::string_view text = (*texts_)[index];
    ScanVisitor* visitor = visitor_;
    lock.unlock();
    std::exception_ptr caught;
    try {
      visitor->visitChunk(index, text);
    } catch (...) {
      caught = std::current_exception();
    }
    lock.lock();
    if (caught && !failure_) failure_ = caught;
    if (++done_ == texts_->size()) finished_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::vector<std::thread> threads_;
  const std::vector<std::string_view>* texts_ = nullptr;
  ScanVisitor* visitor_ = nullptr;
  size_t next_ = 0;
  size_t done_ = 0;
  std::exception_ptr failure_;
  bool stop_ = false;
};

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

// One window: the text of its whole pieces, and whether it is the last.
struct Window {
  std::string_view text;
  bool last = false;
};

// Reads the file window by window into two buffers in turn, so that one
// window stays valid while the next is read; digests every byte read.
class WindowReader {
 public:
  WindowReader(FileSystem& fs, int fd, const std::string& path, size_t windowBytes)
      : fs_(fs), fd_(fd), path_(path), windowBytes_(std::max<size_t>(windowBytes, 1)) {}

  // The next window, into the buffer the window before the last used.
  Error next(Window& window) {
    WindowBuffer& buffer = buffers_[turn_];
    turn_ ^= 1;
    buffer.filled = 0;
    buffer.reserve(carry_.size() + windowBytes_);
    if (!carry_.empty()) std::memcpy(buffer.data.get(), carry_.data(), carry_.size());
    buffer.filled = carry_.size();
    // The carried bytes hold no line feed: only new bytes are searched.
    size_t searched = buffer.filled;
    size_t wanted = buffer.filled + windowBytes_;
    for (;;) {
      bool ended = false;
      if (Error e = fill(buffer, wanted, ended); e.failed()) return e;
      const char* data = buffer.data.get();
      if (ended) {
        window = {{data, buffer.filled}, true};
        carry_ = {};
        return {};
      }
      const void* lf = ::memrchr(data + searched, '\n', buffer.filled - searched);
      if (lf != nullptr) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(lf) - data);
        window = {{data, at}, false};
        carry_ = {data + at + 1, buffer.filled - at - 1};
        return {};
      }
      searched = buffer.filled;
      wanted = buffer.filled + windowBytes_;
      buffer.reserve(wanted);
    }
  }

  uint64_t bytesRead() const { return offset_; }
  Digest128 digest() const { return digest_.finish(); }

 private:
  // Reads until the buffer holds `wanted` bytes or the file ends.
  Error fill(WindowBuffer& buffer, size_t wanted, bool& ended) {
    while (buffer.filled < wanted) {
      char* at = buffer.data.get() + buffer.filled;
      const ssize_t n = fs_.pread(fd_, at, wanted - buffer.filled, static_cast<off_t>(offset_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::fromErrno("read", path_, errno);
      if (n == 0) {
        ended = true;
        return {};
      }
      digest_.update({at, static_cast<size_t>(n)});
      buffer.filled += static_cast<size_t>(n);
      offset_ += static_cast<uint64_t>(n);
    }
    return {};
  }

  FileSystem& fs_;
  int fd_;
  const std::string& path_;
  size_t windowBytes_;
  WindowBuffer buffers_[2];
  int turn_ = 0;
  std::string_view carry_;  // in the buffer of the window just read
  uint64_t offset_ = 0;
  ContentDigest digest_;
};

constexpr size_t kMinChunkBytes = size_t{256} << 10;

size_t chunkCount(const ScanOptions& options, size_t processors, size_t windowSize) {
  if (options.chunks != 0) return options.chunks;
  return std::clamp<size_t>(windowSize / kMinChunkBytes, 1, processors);
}

// Calls `step`, turning an exception into an error.
template <class Step>
Error guarded(Step&& step) {
  try {
    step();
    return {};
  } catch (...) {
    return errorOfException(std::current_exception());
  }
}

uint64_t sizeAtStart(FileSystem& fs, int fd) {
  struct stat st;
  if (fs.fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

Result<ScanTotals> scanStore(FileSystem& fs, int fd, const std::string& path, ScanVisitor& visitor,
                             const ScanOptions& options, const ScanProgress& progress) {
  const uint64_t total = progress ? sizeAtStart(fs, fd) : 0;
  const size_t processors = usableProcessors();
  WindowReader reader(fs, fd, path, options.windowBytes);
  std::unique_ptr<ChunkCrew> crew;  // started for the first window worth it
  Window current;
  if (Error e = reader.next(current); e.failed()) return e;
  for (;;) {
    const std::vector<std::string_view> texts =
        splitAtLineFeeds(current.text, chunkCount(options, processors, current.text.size()));
    if (Error e = guarded([&] { visitor.beginWindow(texts.size()); }); e.failed()) return e;
    if (texts.size() > 1 && !crew) {
      if (Error e = guarded([&] { crew = std::make_unique<ChunkCrew>(std::min(processors, texts.size())); }); e.failed()) return e;
    }
    if (texts.size() > 1) crew->start(texts, visitor);
    // The next window is read while the threads pass over this one.
    Window following;
    Error readError;
    if (!current.last) readError = reader.next(following);
    Error work = texts.size() > 1 ? crew->finish() : guarded([&] { visitor.visitChunk(0, texts[0]); });
    if (work.failed()) return work;
    if (Error e = guarded([&] { visitor.endWindow(texts); }); e.failed()) return e;
    if (progress) progress(reader.bytesRead(), total);
    if (readError.failed()) return readError;
    if (current.last) break;
    current = following;
  }
  return ScanTotals{reader.bytesRead(), reader.digest()};
}

}  // namespace slotfit
