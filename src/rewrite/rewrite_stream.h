// Sequential streams of a store file for the rewrite: the scan that checks
// every line against the new width, and the new content produced from the
// old bytes, read in the scan's windows of whole lines (LineWindowReader,
// store_scan.h).
//
// Lines follow the store layout: the content with one final line feed
// removed, cut at every line feed. A window always ends at a line feed (or
// at the end of the file); a line longer than the window is measured and
// copied where it lies, in pieces, so that memory never grows with a line.
// Every read goes through the FileSystem seam with pread at the reader's
// own offset, so several readers may share one descriptor.
//
// Errors: "read <path>: <reason>", and from SlotContentSource and
// ParallelSlotContent "line data length N exceeds targetLen M".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content_digest.h"
#include "error.h"
#include "file_io.h"
#include "mutex.h"
#include "store_scan.h"
#include "task_crew.h"
#include "thread_annotations.h"

namespace slotfit {

// The window the rewrite reads and writes in.
inline constexpr size_t kRewriteWindow = size_t{4} << 20;

// The new bytes of each window SlotContentSource reads (LineWindowReader,
// store_scan.h): its two buffers, of twice that each, take kRewriteWindow.
inline constexpr size_t kSlotSourceWindow = kRewriteWindow / 4;

// What one pass over a store file found, for a rewrite to targetLen.
struct LineScan {
  uint64_t size = 0;         // bytes read
  Digest128 digest;          // ContentDigest of those bytes
  uint64_t records = 0;      // lines with non-empty data
  uint64_t longestLine = 0;  // longest line, its line feed included
  uint64_t tooWide = 0;      // data length of the first line wider than targetLen, where the
                             // scan stopped; 0: every line fits
  bool operator==(const LineScan&) const = default;
};

// Reads the whole file from offset 0 with the store scan (store_scan.h, on
// every processor), checking each line's data (the line without trailing
// spaces) against targetLen. `records` counts the lines before the first
// that does not fit; `size` and `digest` are of the whole file.
Result<LineScan> scanLines(FileSystem& fs, int fd, const std::string& path, int64_t targetLen,
                           const ScanOptions& options = {});

// The rewritten content of a file: every line with non-empty data as that
// data, spaces up to targetLen, and a line feed; vacant lines dropped.
// A line longer than the reader's window is checked against targetLen
// before any of its bytes is produced, like any other.
class SlotContentSource {
 public:
  SlotContentSource(FileSystem& fs, int fd, const std::string& path, int64_t targetLen,
                    size_t window = kSlotSourceWindow);
  // Fills dst with the next bytes of the new content: `size` of them, or
  // fewer only at its end (0 once it is all produced).
  Result<size_t> fill(char* dst, size_t size);

 private:
  Result<bool> nextRecord();
  Result<bool> longRecord(uint64_t start);
  Result<size_t> produceData(char* dst, size_t size);

  LineWindowReader reader_;
  int64_t targetLen_;
  std::string_view lines_;  // unread part of the reader's last window
  std::string_view data_;   // data of the line being produced, when in the window
  uint64_t dataSize_ = 0;   // its length
  uint64_t longAt_ = 0;     // where it starts in the file, when it is read from there
  bool longLine_ = false;
  uint64_t produced_ = 0;   // bytes of that line's slot produced so far
  bool inRecord_ = false;
  bool cut_ = false;        // the file ended inside a long line: nothing more comes
};

// Takes the new content, piece by piece in file order.
class SlotSink {
 public:
  virtual ~SlotSink() = default;
  virtual Error take(std::string_view bytes) = 0;
};

// The sizes ParallelSlotContent works with: each block of the file is read
// whole (with the rest of its last line) and its new content formatted into
// one output buffer; there are two blocks in flight per helper thread, plus
// two, each with its input and its output buffer.
struct SlotBlockSizes {
  size_t output = size_t{2} << 20;  // bytes of one output buffer
  size_t block = 0;                 // bytes of the file per block; 0: chosen from the widths
  size_t threads = 0;               // helper threads; 0: chosen from the processors
};

// The same content as SlotContentSource, made on several threads: the file
// of `size` bytes is cut into blocks, each block's lines (those that start
// in it) are formatted by one thread, and the calling thread hands the
// results to the sink in file order. A block whose content does not fit one
// output buffer is finished by the calling thread. The constructor allocates
// every buffer; run() allocates nothing but its crew of helpers
// (task_crew.h), and the calling thread takes over the blocks of any helper
// that cannot start.
class ParallelSlotContent {
 public:
  // Whether a slot of targetLen + 1 bytes fits one output buffer, as run()
  // needs, and the longest line (as scanLines reports it) is at most 256
  // KiB; otherwise SlotContentSource makes the content.
  static bool fits(int64_t targetLen, uint64_t longestLine, const SlotBlockSizes& sizes = {});

  // longestLine: the file's longest line with its line feed, as scanLines
  // reports it.
  ParallelSlotContent(FileSystem& fs, int fd, const std::string& path, int64_t targetLen, uint64_t size,
                      uint64_t longestLine, const SlotBlockSizes& sizes = {});
  ~ParallelSlotContent();
  ParallelSlotContent(const ParallelSlotContent&) = delete;
  ParallelSlotContent& operator=(const ParallelSlotContent&) = delete;

  // Produces the whole content into the sink. Stops at the first error (the
  // sink's, a read's, a line too wide) and returns it. Where the file no
  // longer holds `size` bytes of whole lines, less is produced.
  Error run(SlotSink& sink);
  // From then on, run() also feeds the bytes it reads to `digest`, in file
  // order, each once: after a whole run that produced everything, it holds
  // the digest of the file's first `size` bytes (read as the content was
  // made from them). Null: no digest.
  void digestInto(ContentDigest* digest) { digest_ = digest; }

 private:
  struct Block;
  // Where each block of the ring is, by ring place: free, claimed by the
  // thread making it, made, or thrown out of the making (made again by the
  // calling thread).
  enum class State { Free, Claimed, Made, Threw };
  struct Place {
    State state = State::Free;
    uint64_t index = 0;  // the block claimed or made there
  };
  void work() EXCLUDES(mu_);
  bool claim(uint64_t& index) REQUIRES(mu_);
  State makeUnlocked(uint64_t index) REQUIRES(mu_);
  bool madeHere(uint64_t index) EXCLUDES(mu_);
  void make(Block& b, uint64_t index);
  Error finish(Block& b, SlotSink& sink);
  void startHelpers();
  void stopHelpers() EXCLUDES(mu_);

  FileSystem& fs_;
  int fd_;
  const std::string& path_;
  int64_t targetLen_;
  uint64_t size_;
  uint64_t longestLine_;
  size_t outputBytes_, blockBytes_, threads_;
  uint64_t blocks_;
  ContentDigest* digest_ = nullptr;
  std::vector<std::unique_ptr<Block>> ring_;
  Mutex mu_;
  std::vector<Place> places_ GUARDED_BY(mu_);
  CondVar freed_;  // a ring place became free (helpers wait for it)
  CondVar made_;   // a block was made (the calling thread waits for it)
  uint64_t next_ GUARDED_BY(mu_) = 0;  // the first block not yet claimed
  bool stop_ GUARDED_BY(mu_) = false;
  std::optional<TaskCrew> helpers_;  // a long task per thread, each making blocks
};

}  // namespace slotfit
