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
#include <system_error>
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
    return Error::make("unknown failure");
  }
}

// Worker threads that run one batch of tasks at a time: the chunks of one
// window and the reads of the next. The calling thread takes tasks too, and
// takes all of them when no thread could be started.
class TaskCrew {
 public:
  using Task = std::function<void()>;

  explicit TaskCrew(size_t threads) {
    for (size_t i = 0; i < threads; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // the threads that run take this one's share
      } catch (const std::bad_alloc&) {  // no room for the thread's own state
        break;
      }
    }
  }
  ~TaskCrew() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  TaskCrew(const TaskCrew&) = delete;
  TaskCrew& operator=(const TaskCrew&) = delete;

  // Runs every task of the batch and returns once all are done: the
  // indexes of the tasks that threw, in order.
  std::vector<size_t> run(const std::vector<Task>& tasks) {
    std::unique_lock<std::mutex> lock(mutex_);
    tasks_ = &tasks;
    next_ = 0;
    done_ = 0;
    failed_.clear();
    wake_.notify_all();
    while (next_ < tasks_->size()) runOne(lock);
    finished_.wait(lock, [this] { return done_ == tasks_->size(); });
    tasks_ = nullptr;  // the batch goes once it is done
    std::sort(failed_.begin(), failed_.end());
    return failed_;
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || (tasks_ != nullptr && next_ < tasks_->size()); });
      if (stop_) return;
      runOne(lock);
    }
  }

  // Runs the next task with the lock released; called with it held.
  void runOne(std::unique_lock<std::mutex>& lock) {
    const size_t index = next_++;
    const Task& task = (*tasks_)[index];
    lock.unlock();
    bool threw = false;
    try {
      task();
    } catch (...) {
      threw = true;  // run again by the caller, which reports its failure
    }
    lock.lock();
    if (threw) failed_.push_back(index);
    if (++done_ == tasks_->size()) finished_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::vector<std::thread> threads_;
  const std::vector<Task>* tasks_ = nullptr;
  size_t next_ = 0;
  size_t done_ = 0;
  std::vector<size_t> failed_;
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
// window stays valid while the next is read. Every byte read is digested in
// file order, a window's new bytes by digestPending() while the window is
// passed over, so the digest is off the path from one window to the next.
class WindowReader {
 public:
  WindowReader(FileSystem& fs, int fd, const std::string& path, size_t windowBytes)
      : fs_(fs), fd_(fd), path_(path), windowBytes_(std::max<size_t>(windowBytes, 1)) {}

  // Sets up the next window in the other buffer (the carried bytes first)
  // and returns the reads that fill it, to be run by anyone, in any order.
  std::vector<ReadPart> prepare() {
    WindowBuffer& buffer = buffers_[turn_];
    buffer.filled = 0;
    buffer.reserve(carry_.size() + windowBytes_);
    if (!carry_.empty()) std::memcpy(buffer.data.get(), carry_.data(), carry_.size());
    buffer.filled = carry_.size();
    carried_ = carry_.size();
    std::vector<ReadPart> parts;
    for (size_t at = 0; at < windowBytes_; at += kReadPartBytes) {
      const size_t length = std::min(kReadPartBytes, windowBytes_ - at);
      parts.push_back({buffer.data.get() + buffer.filled + at, length, offset_ + at});
    }
    return parts;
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

  // Once the parts are done: the window they make, read further when the
  // parts hold no line feed.
  Error complete(const std::vector<ReadPart>& parts, Window& window) {
    WindowBuffer& buffer = buffers_[turn_];
    turn_ ^= 1;
    // The carried bytes hold no line feed: only new bytes are searched.
    size_t searched = buffer.filled;
    bool ended = false;
    for (const ReadPart& part : parts) {
      if (part.errnum != 0) return Error::fromErrno("read", path_, part.errnum);
      took(buffer, part.got);
      if (part.got < part.length) {
        // End of file here, unless the file is growing: a read from here
        // on tells.
        if (Error e = fill(buffer, buffer.filled + windowBytes_, ended); e.failed()) return e;
        break;
      }
    }
    for (;;) {
      const char* data = buffer.data.get();
      if (ended) {
        window = {{data, buffer.filled}, true};
        carry_ = {};
        pending_ = {data + carried_, buffer.filled - carried_};
        return {};
      }
      const void* lf = ::memrchr(data + searched, '\n', buffer.filled - searched);
      if (lf != nullptr) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(lf) - data);
        window = {{data, at}, false};
        carry_ = {data + at + 1, buffer.filled - at - 1};
        pending_ = {data + carried_, buffer.filled - carried_};
        return {};
      }
      // No line feed in the window: it grows for the line.
      searched = buffer.filled;
      buffer.reserve(buffer.filled + windowBytes_);
      if (Error e = fill(buffer, buffer.filled + windowBytes_, ended); e.failed()) return e;
    }
  }

  // Digests the new bytes of the window completed last; they stay valid
  // until the window after the next is prepared.
  void digestPending() {
    digest_.update(pending_);
    pending_ = {};
  }

  uint64_t bytesRead() const { return offset_; }
  Digest128 digest() const { return digest_.finish(); }

 private:
  // `n` bytes read at the end of the buffer's filled bytes.
  void took(WindowBuffer& buffer, size_t n) {
    buffer.filled += n;
    offset_ += n;
  }

  // Reads on this thread until the buffer holds `wanted` bytes or the file
  // ends.
  Error fill(WindowBuffer& buffer, size_t wanted, bool& ended) {
    buffer.reserve(wanted);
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
  std::string_view pending_;  // not yet digested
  uint64_t offset_ = 0;
  ContentDigest digest_;
};

constexpr size_t kMinChunkBytes = size_t{128} << 10;
constexpr uint64_t kSmallestWindow = uint64_t{64} << 10;

size_t chunkCount(const ScanOptions& options, size_t processors, size_t windowSize) {
  if (options.chunks != 0) return options.chunks;
  return std::clamp<size_t>(windowSize / kMinChunkBytes, 1, 4 * processors);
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

// Runs a batch on the crew, started for the first batch worth it; a single
// task runs on the calling thread. A task that threw on a thread (out of
// memory there, say) is run once more on the calling thread once the batch
// is done and its memory freed; only a second failure is an error. A task
// must therefore start its partial result afresh.
class BatchRunner {
 public:
  explicit BatchRunner(size_t threads) : threads_(threads) {}
  Error run(const std::vector<TaskCrew::Task>& tasks) {
    if (tasks.size() == 1) return guarded(tasks[0]);
    if (!crew_) {
      if (Error e = guarded([&] { crew_ = std::make_unique<TaskCrew>(threads_); }); e.failed()) return e;
    }
    for (size_t index : crew_->run(tasks)) {
      if (Error e = guarded(tasks[index]); e.failed()) return e;
    }
    return {};
  }

 private:
  size_t threads_;
  std::unique_ptr<TaskCrew> crew_;
};

}  // namespace

Error runConcurrently(size_t count, const std::function<void(size_t)>& work) {
  std::vector<Error> errors(count);
  std::vector<size_t> leftOver;
  leftOver.reserve(count);
  {
    std::vector<std::jthread> threads;
    threads.reserve(count);
    for (size_t i = 1; i < count; ++i) {
      try {
        threads.emplace_back([&, i] { errors[i] = guarded([&work, i] { work(i); }); });
      } catch (const std::system_error&) {
        leftOver.push_back(i);
      } catch (const std::bad_alloc&) {  // no room for the thread's own state
        leftOver.push_back(i);
      }
    }
    if (count > 0) errors[0] = guarded([&work] { work(0); });
    for (size_t i : leftOver) errors[i] = guarded([&work, i] { work(i); });
  }
  for (Error& e : errors) {
    if (e.failed()) return std::move(e);
  }
  return {};
}

Result<ScanTotals> scanStore(FileSystem& fs, int fd, const std::string& path, ScanVisitor& visitor,
                             const ScanOptions& options, const ScanProgress& progress) {
  const uint64_t total = sizeAtStart(fs, fd);
  const size_t processors = usableProcessors();
  // A file smaller than a window gets windows of its size: every scan
  // allocates its buffers afresh, and faulting in pages it never fills
  // would cost a small file more than reading it.
  const size_t window = static_cast<size_t>(
      std::min<uint64_t>(std::max<size_t>(options.windowBytes, 1), std::max(total + 1, kSmallestWindow)));
  WindowReader reader(fs, fd, path, window);
  // No more threads than a batch has tasks: its chunks, its digest and the
  // reads of the next window.
  const size_t batchTasks =
      chunkCount(options, processors, window) + 1 + (window + kReadPartBytes - 1) / kReadPartBytes;
  BatchRunner runner(std::min(processors, batchTasks));
  std::vector<TaskCrew::Task> tasks;
  auto addReads = [&](std::vector<ReadPart>& parts) {
    for (ReadPart& part : parts) tasks.emplace_back([&reader, &part] { reader.read(part); });
  };

  Window current;
  std::vector<ReadPart> parts = reader.prepare();
  addReads(parts);
  if (Error e = runner.run(tasks); e.failed()) return e;
  if (Error e = reader.complete(parts, current); e.failed()) return e;
  for (;;) {
    const std::vector<std::string_view> texts =
        splitAtLineFeeds(current.text, chunkCount(options, processors, current.text.size()));
    if (Error e = guarded([&] { visitor.beginWindow(texts.size()); }); e.failed()) return e;
    // One batch: this window's chunks, its digest and the reads of the next
    // window.
    tasks.clear();
    tasks.emplace_back([&reader] { reader.digestPending(); });
    for (size_t i = 0; i < texts.size(); ++i) {
      tasks.emplace_back([&visitor, &texts, i] { visitor.visitChunk(i, texts[i]); });
    }
    parts.clear();
    if (!current.last) parts = reader.prepare();
    addReads(parts);
    if (Error e = runner.run(tasks); e.failed()) return e;
    if (Error e = guarded([&] { visitor.endWindow(texts); }); e.failed()) return e;
    if (current.last) break;
    if (Error e = reader.complete(parts, current); e.failed()) return e;
    if (progress) progress(reader.bytesRead(), total);
  }
  if (progress) progress(reader.bytesRead(), total);
  return ScanTotals{reader.bytesRead(), reader.digest()};
}

}  // namespace slotfit
