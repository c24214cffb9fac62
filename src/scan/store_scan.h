// The streaming scan of a store file, shared by every stage that reads one.
//
// The file is read from its start through the FileSystem seam in windows of
// a fixed size, mapped read-only (mapped_range.h) where the file system maps
// files, read with pread from the first window that cannot be mapped or
// whose mapping the file was cut under. Each window ends at a line feed: the
// partial line after it is carried into the next window. A window holding
// no line feed at all is part of a line longer than a window: such a line
// is handed over in parts, a window each, and the window after its last
// part begins after its line feed. Each window's whole pieces are cut at
// line feeds into chunks, passed over on threads of their own; the line
// feed at a cut, and the one ending a window, belong to no chunk, so the
// long lines' parts and the chunks of all windows, in order, hold exactly
// the pieces of the whole content.
//
// A visitor keeps one partial result per chunk and merges the partials in
// file order once a window is done, so its result equals one sequential
// pass over the whole content; a long line it follows part by part. Memory:
// two windows (one passed over while the next is read; when mapped, also
// the window before them until the first task of the batch unmaps it) and
// the visitor's state, whatever the lines' lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "content_digest.h"
#include "error.h"
#include "file_io.h"
#include "pass_progress.h"
#include "task_crew.h"

namespace slotfit {

// Processors this process may run on (its affinity mask, so a run under
// taskset or a container's CPU set gets no more threads than it has cores).
size_t usableProcessors();

struct ScanOptions {
  // New bytes read per window (at least 1).
  size_t windowBytes = size_t{16} << 20;
  // Chunks per window; 0: four per usable processor (so that threads that
  // finish early take more), but none smaller than about 128 KiB, so a small
  // file is passed over on the calling thread.
  size_t chunks = 0;
  // Whether the bytes read are digested; a scan whose caller needs no digest
  // saves the work (its ScanTotals::digest is then all zeros).
  bool digest = true;
  // Shows the passes' progress (analyzeFile, the record passes); none:
  // nothing is shown. The scan itself reports through ScanProgress.
  const ProgressDisplay* progress = nullptr;
};

// Every byte the scan read, in order: its count and its digest.
struct ScanTotals {
  uint64_t size = 0;
  Digest128 digest;
};

// Runs a batch of tasks on the scan's task crew (task_crew.h; the calling
// thread takes part) and returns once all are done: a task that threw is
// run once more on the calling thread, and only a second failure is an
// error ("out of memory" or the exception's text). A task must therefore
// start its result afresh.
class ScanCrew {
 public:
  using Task = TaskCrew::Task;
  virtual ~ScanCrew() = default;
  virtual Error run(const std::vector<Task>& tasks) = 0;
};

class ScanVisitor {
 public:
  virtual ~ScanVisitor() = default;
  // Before a window's chunks, on the scanning thread: `chunks` partial
  // results to prepare.
  virtual void beginWindow(size_t chunks) = 0;
  // Chunk `index` of the window: whole pieces. Called once per index, on
  // any thread, several at a time; may touch only partial `index`, which it
  // starts afresh: a chunk that threw on a thread is passed over once more
  // on the scanning thread.
  virtual void visitChunk(size_t index, std::string_view text) = 0;
  // After every chunk of the window, on the scanning thread, while the
  // chunk texts are still valid: merge the partials in order.
  virtual void endWindow(const std::vector<std::string_view>& texts) = 0;
  // A line longer than a window, in parts, in order: each on the scanning
  // thread once its window's chunks are done and before that window's
  // endWindow, which merges the line, where it ends in that window, before
  // the window's chunks (the line comes first in the file). `ends` is set on
  // the line's last part, which may be empty. `crew` runs tasks on the
  // scan's threads.
  virtual void visitLinePart(std::string_view part, bool ends, ScanCrew& crew) = 0;
  // The part just visited was not the file's bytes (its mapping faulted):
  // undo what it did; it comes again as read.
  virtual void dropLinePart() = 0;
};

// Told, on the scanning thread after each window, the bytes read so far and
// the file's size when the scan began.
using ScanProgress = std::function<void(uint64_t done, uint64_t total)>;

// Scans the open file `fd` from offset 0 to its end.
// Errors: "read <path>: <reason>"; "read <path>: the file was cut while it
// was read" when a mapped page faulted after the window's partials were
// merged; and for a visitor that threw (a chunk: twice), "out of memory" or
// the exception's text. Thread start failures are
// not errors: the chunks go to the threads that run, or to the calling
// thread.
Result<ScanTotals> scanStore(FileSystem& fs, int fd, const std::string& path, ScanVisitor& visitor,
                             const ScanOptions& options = {}, const ScanProgress& progress = {});

// How digestStore spreads its reads.
struct DigestReadOptions {
  // Threads that read at once, the calling one included; 0: one per usable
  // processor.
  size_t threads = 0;
  // Whole blocks (kDigestBlockBytes) read between two joins of their
  // digests, which are kept meanwhile (16 bytes a block): the memory this
  // takes stays bounded whatever the file's size.
  size_t roundBlocks = 1024;
};

// The bytes of the open file `fd` from offset 0 to its end, counted and
// digested as scanStore does, without looking at lines: the whole blocks
// the file held when the read began are spread over the threads, each
// reading stretches of many blocks with pread into a small buffer of its
// own and digesting each block apart; the blocks' digests join in file
// order once a round's reads are done. The bytes after the last whole
// block, any the file grew by, and everything from a block the file ended
// in, are read on the calling thread. So nothing is mapped (no page-table
// work, no unmapping that stops every thread) and memory is the threads'
// buffers and a round's block digests. Progress is told after each round.
// Errors: "read <path>: <reason>" (the first in file order).
Result<ScanTotals> digestStore(FileSystem& fs, int fd, const std::string& path, const ScanProgress& progress = {},
                               const DigestReadOptions& options = {});

// The file read from its start on the calling thread, in the scan's windows
// read with pread: each holds up to `windowBytes` new bytes after those
// carried from the window before, and ends at a line feed (or at the end of
// the file). Its two buffers (of twice `windowBytes`) are allocated by the
// constructor and nothing after it. Every read goes through the FileSystem
// seam with pread at the reader's own offset, so several readers may share
// one descriptor. Errors: "read <path>: <reason>".
class LineWindowReader {
 public:
  LineWindowReader(FileSystem& fs, int fd, const std::string& path, size_t windowBytes);
  ~LineWindowReader();
  LineWindowReader(const LineWindowReader&) = delete;
  LineWindowReader& operator=(const LineWindowReader&) = delete;

  // The next whole lines, each ending with a line feed, or at the end of
  // the file its last bytes without one; an empty view once all is read.
  // A line longer than a window comes alone as a view of its first bytes
  // without a line feed, before the end of the file (atEnd() false): it is
  // read with lineAt() and readAt(), and skipTo() must go on after it. The
  // view stays valid until the next call.
  Result<std::string_view> next();
  // Whether the view last returned ends where the file ends.
  bool atEnd() const;
  // The file offset of a byte of the view last returned.
  uint64_t offsetOf(const char* byte) const;

  // The line that starts at `start`: its length up to its line feed or the
  // file's end, and its data length (the line without trailing spaces).
  // Reads into the buffer of the next window.
  struct Extent {
    uint64_t length = 0;
    uint64_t dataLength = 0;
    bool lineFeed = false;  // a line feed ends it
  };
  Result<Extent> lineAt(uint64_t start);
  // Up to `size` bytes from `offset` at dst: how many the file holds there.
  Result<size_t> readAt(uint64_t offset, char* dst, size_t size);
  // Reads on from `offset`, the start of a line.
  void skipTo(uint64_t offset);

 private:
  struct State;
  FileSystem& fs_;
  int fd_;
  const std::string& path_;
  std::unique_ptr<State> state_;
};

// The whole content in memory as one window cut into `chunks` chunks,
// passed over one after another on the calling thread: with 1 chunk, the
// single sequential pass the streaming scan must equal.
ScanTotals scanContent(std::string_view content, ScanVisitor& visitor, size_t chunks = 1);

// `text` cut into at most `chunks` parts of about equal size, each cut made
// at a line feed that is then dropped. Fewer parts when the text has too few
// line feeds; always at least one.
std::vector<std::string_view> splitAtLineFeeds(std::string_view text, size_t chunks);

}  // namespace slotfit
