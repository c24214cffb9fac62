// Fuzzes the whole reading of a store file: the layout analysis over the
// input's text, then the record pass over it, without a key or with the fixed
// key text "fuzz-key", each as one pass over the whole buffer and as the same
// buffer cut into chunks; then one of the two streamed from an in-memory
// file, through mapped windows or pread.
//
// The kernel path is drawn from a hash of the input, and its last four bytes
// choose (fuzz_check.h): the key (none or "fuzz-key"), whether the file can
// be mapped and which pass is streamed, the chunk count (1 to 4), the window
// size of the streamed scan (1 to 64 bytes, 16 to 1024 bytes in steps of 16,
// or the default window, larger than any input) and the processors the scan
// may use (mostly one, so one thread beside the calling one; rarely two).
// One configuration per input keeps each input to one streamed scan, so that
// the fuzzer runs many inputs and explores the configurations as it explores
// the text: a streamed scan costs more than all the rest, each window a batch
// of the scan with its own digest state and, in a line longer than a window,
// a copy of the line's state (a file this small is passed over on the
// calling thread). The inputs are kept to 1 KiB (fuzz/options/store_fuzz): a
// window of one byte costs a batch of the scan per byte.
//
// Checks: the layout fields agree with a direct count of the pieces, their
// lengths, data lengths and vacant lines, and obey their invariants; a file
// without non-empty lines or judged encoded keeps the record fields at their
// creation values; the record pass leaves the layout fields alone and obeys
// the record invariants; for a plain file the pass without a key recomputes
// exactly what the layout analysis found; and every result is the same in
// chunks and streamed as in one pass, and the same on the chosen kernel path
// as on the portable one. (A comparison that would only repeat the same call,
// one chunk or the portable path chosen, is not made: it could not fail.)
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>

#include "file_io.h"
#include "forwarding_file_system.h"
#include "fuzz_check.h"
#include "record_analysis.h"
#include "slot_layout.h"
#include "stats_checks.h"

namespace {

using slotfit::fileStats;
using slotfit::fuzz::asText;
using slotfit::fuzz::sameLayoutFields;
using slotfit::fuzz::sameRecordFields;

// One regular file, "dir/fuzz.jsonl", holding the input; read-only. With
// `mapping`, the content is copied once into anonymous pages (zeros past its
// end, as in a file's last page) and a mapping is a view of them, so mapped
// windows cost no system calls; without, mappings fail as on a file system
// that has none, and the scan reads with pread. The calls it does not
// answer reach the real file system.
class MemoryFileSystem final : public slotfit::ForwardingFileSystem {
 public:
  explicit MemoryFileSystem(std::string_view content, bool mapping = false)
      : ForwardingFileSystem(slotfit::systemFileSystem()), content_(content) {
    if (!mapping) return;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    pagesLength_ = (content.size() / page + 1) * page;
    void* pages = ::mmap(nullptr, pagesLength_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return;
    pages_ = static_cast<char*>(pages);
    if (!content.empty()) std::memcpy(pages_, content.data(), content.size());
  }
  ~MemoryFileSystem() override {
    if (pages_ != nullptr) ::munmap(pages_, pagesLength_);
  }
  MemoryFileSystem(const MemoryFileSystem&) = delete;
  MemoryFileSystem& operator=(const MemoryFileSystem&) = delete;
  void* mapForReading(int fd, off_t offset, size_t length) override {
    if (pages_ == nullptr || fd != kFd || offset < 0 || static_cast<size_t>(offset) + length > pagesLength_) {
      errno = pages_ == nullptr ? ENODEV : EINVAL;
      return MAP_FAILED;
    }
    return pages_ + offset;
  }
  int unmap(void*, size_t) override { return 0; }
  // The content is all data: no hole is told.
  off_t seekData(int, off_t) override {
    errno = EINVAL;
    return -1;
  }
  int open(const char*, int, mode_t) override { return kFd; }
  ssize_t read(int, void*, size_t) override { return fail(); }
  ssize_t pread(int fd, void* buf, size_t count, off_t offset) override {
    if (fd != kFd || offset < 0) return fail();
    const auto at = static_cast<size_t>(offset);
    if (at >= content_.size()) return 0;
    const size_t n = std::min(count, content_.size() - at);
    std::memcpy(buf, content_.data() + at, n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(int, const void*, size_t) override { return fail(); }
  int ftruncate(int, off_t) override { return fail(); }
  int fsync(int) override { return fail(); }
  int close(int) override { return 0; }
  int stat(const char*, struct stat* st) override { return status(st); }
  int lstat(const char*, struct stat* st) override { return status(st); }
  int fstat(int, struct stat* st) override { return status(st); }

 public:
  static constexpr ino_t kInode = 1;

 private:
  static constexpr int kFd = 3;
  static int fail() {
    errno = EBADF;
    return -1;
  }
  int status(struct stat* st) const {
    *st = {};
    st->st_mode = S_IFREG | 0644;
    st->st_ino = kInode;
    st->st_size = static_cast<off_t>(content_.size());
    return 0;
  }
  std::string_view content_;
  char* pages_ = nullptr;
  size_t pagesLength_ = 0;
};

// The layout fields counted directly, piece by piece.
struct Counts {
  int64_t pieces = 0, nonEmpty = 0, vacant = 0, records = 0;  // records: lines with data
  std::unordered_map<int64_t, int64_t> lengths;
  int64_t minLen = 0, maxLen = 0, maxDataLen = 0;
};

Counts countDirectly(std::string_view in) {
  Counts c;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i < in.size() && in[i] != '\n') continue;
    std::string_view piece = in.substr(start, i - start);
    const size_t data = piece.find_last_not_of(' ') + 1;  // npos + 1 == 0
    ++c.pieces;
    c.vacant += data == 0;
    c.records += data != 0;
    c.maxDataLen = std::max(c.maxDataLen, static_cast<int64_t>(data));
    if (!piece.empty()) {
      const auto len = static_cast<int64_t>(piece.size());
      ++c.nonEmpty;
      ++c.lengths[len];
      c.minLen = c.nonEmpty == 1 ? len : std::min(c.minLen, len);
      c.maxLen = std::max(c.maxLen, len);
    }
    start = i + 1;
  }
  // The empty piece after a final line feed, or of an empty file, is where
  // the next record goes, not a vacant line.
  c.vacant -= in.empty() || in.back() == '\n';
  return c;
}

void checkLayout(std::string_view in, const fileStats& layout) {
  const Counts counts = countDirectly(in);
  FUZZ_CHECK(layout.Path == "dir/fuzz.jsonl");
  FUZZ_CHECK(layout.LineCount == counts.pieces);
  FUZZ_CHECK(layout.NonEmptyCount == counts.nonEmpty);
  FUZZ_CHECK(layout.VacantLines == counts.vacant);
  FUZZ_CHECK(layout.Lengths == counts.lengths && layout.MinLen == counts.minLen);
  FUZZ_CHECK(layout.MaxLen == counts.maxLen && layout.MaxDataLen == counts.maxDataLen);
  slotfit::fuzz::checkLayoutInvariants(layout);
  slotfit::fuzz::checkRecordInvariants(layout);
  if (layout.NonEmptyCount == 0 || layout.ProbablyBase64) {
    FUZZ_CHECK(sameRecordFields(layout, fileStats()));
  } else {
    FUZZ_CHECK(layout.JSONObjects + layout.JSONParseErrors <= counts.records);
  }
}

// How one input is checked, from its choice bytes.
struct Configuration {
  slotfit::KernelPath path;
  std::string_view key;
  slotfit::ScanOptions options;
  bool mapping;    // the file can be mapped (MemoryFileSystem)
  bool streamPass;  // stream the record pass, else the layout analysis
  int processors;  // for ScopedProcessors
};

// Whether `f` gives `want` on the portable kernel path, the reference of the
// others; on that path itself `want` came from the same call.
template <class F, class T>
bool sameOnPortablePath(const F& f, const T& want) {
  if (slotfit::activePath() == slotfit::KernelPath::Portable) return true;
  slotfit::ScopedPath portable(slotfit::KernelPath::Portable);
  return f() == want;
}

void checkPass(std::string_view in, const fileStats& layout, const Configuration& c) {
  const std::string_view key = c.key;
  auto passOverWhole = [&] {
    fileStats pass = layout;
    slotfit::recordPassOverContent(in, key, pass, 1);
    return pass;
  };
  const fileStats pass = passOverWhole();
  FUZZ_CHECK(sameOnPortablePath(passOverWhole, pass));
  FUZZ_CHECK(sameLayoutFields(pass, layout));
  slotfit::fuzz::checkRecordInvariants(pass);
  FUZZ_CHECK(pass.JSONObjects + pass.JSONParseErrors <= countDirectly(in).records);
  if (key.empty() && layout.NonEmptyCount > 0 && !layout.ProbablyBase64) {
    FUZZ_CHECK(sameRecordFields(pass, layout));
  }
  if (c.options.chunks > 1) {  // one chunk is the pass over the whole above
    fileStats inChunks = layout;
    slotfit::recordPassOverContent(in, key, inChunks, c.options.chunks);
    FUZZ_CHECK(inChunks == pass);
  }
  if (!c.streamPass) return;
  // Streamed, counting the records itself rather than trusting the digest.
  MemoryFileSystem fs(in, c.mapping);
  fileStats streamed = layout;
  streamed.Scanned = false;
  FUZZ_CHECK(!slotfit::fillDecryptedJSONStats(fs, "dir/fuzz.jsonl", key, streamed, c.options).failed());
  fileStats expected = pass;
  expected.Scanned = false;
  FUZZ_CHECK(streamed == expected);
}

}  // namespace

namespace {

// The processor sets an input may be confined to, worked out once before
// the first input: under a heavy load the look at the processors (and the
// first move onto one) can take seconds, which must not count against any
// input's time limit.
struct ProcessorSets {
  cpu_set_t all;
  cpu_set_t first[2];  // the first one and the first two processors this process may use
  bool known = false;
};

ProcessorSets lookAtProcessors() {
  ProcessorSets p;
  if (::sched_getaffinity(0, sizeof p.all, &p.all) != 0) return p;
  for (int count = 1; count <= 2; ++count) {
    cpu_set_t& set = p.first[count - 1];
    CPU_ZERO(&set);
    int left = count;
    const int here = ::sched_getcpu();
    if (here >= 0 && here < CPU_SETSIZE && CPU_ISSET(here, &p.all)) {
      CPU_SET(here, &set);
      --left;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE && left > 0; ++cpu) {
      if (CPU_ISSET(cpu, &p.all) && !CPU_ISSET(cpu, &set)) {
        CPU_SET(cpu, &set);
        --left;
      }
    }
  }
  p.known = true;
  return p;
}

const ProcessorSets& processorSets() {
  static const ProcessorSets sets = lookAtProcessors();
  return sets;
}

// Confines the calling thread, and so every thread it starts, to `count`
// (1 or 2) of the processors it may use while it lives. The scan starts no
// more threads than it has processors; threads started for every input and
// woken for every window on processors of their own cost many times what
// all the rest of an input's checks cost.
class ScopedProcessors {
 public:
  explicit ScopedProcessors(int count) : sets_(processorSets()) {
    if (!sets_.known) return;
    const cpu_set_t& set = sets_.first[count >= 2 ? 1 : 0];
    restricted_ = ::sched_setaffinity(0, sizeof set, &set) == 0;
  }
  ~ScopedProcessors() {
    if (restricted_) ::sched_setaffinity(0, sizeof sets_.all, &sets_.all);
  }
  ScopedProcessors(const ScopedProcessors&) = delete;
  ScopedProcessors& operator=(const ScopedProcessors&) = delete;

 private:
  const ProcessorSets& sets_;
  bool restricted_ = false;
};

// One processor, so that the scan runs one thread beside the calling one on
// the same processor; for one value in 256, two.
int processorsOf(uint8_t choice) { return choice == 0 ? 2 : 1; }

size_t windowOf(uint8_t choice) {
  if (choice < 64) return 1 + choice;
  if (choice < 128) return size_t{16} * (choice - 63);
  return slotfit::ScanOptions().windowBytes;
}

Configuration configurationOf(slotfit::fuzz::Choices& choices) {
  Configuration c;
  c.path = choices.path();
  const uint8_t flags = choices.next();
  c.key = (flags & 1) == 0 ? std::string_view() : std::string_view("fuzz-key");
  c.mapping = (flags & 2) != 0;
  c.streamPass = (flags & 4) != 0;
  c.options.chunks = 1 + choices.next() % 4;
  c.options.windowBytes = windowOf(choices.next());
  c.processors = processorsOf(choices.next());
  return c;
}

// Everything this target checks about one text, on the active kernel path.
void checkText(std::string_view in, const Configuration& c) {
  auto analyzeWhole = [in] { return slotfit::analyzeContent("dir/fuzz.jsonl", in, 1); };
  const fileStats layout = analyzeWhole();
  checkLayout(in, layout);
  FUZZ_CHECK(sameOnPortablePath(analyzeWhole, layout));
  if (c.options.chunks > 1) FUZZ_CHECK(slotfit::analyzeContent("dir/fuzz.jsonl", in, c.options.chunks) == layout);
  if (!c.streamPass) {
    MemoryFileSystem fs(in, c.mapping);
    slotfit::Result<fileStats> streamed = slotfit::analyzeFile(fs, "dir/fuzz.jsonl", c.options);
    // The analysis of a file also records which file it read.
    fileStats expected = layout;
    expected.ScannedDevice = 0;
    expected.ScannedInode = MemoryFileSystem::kInode;
    FUZZ_CHECK(streamed.ok() && streamed.value() == expected);
  }
  checkPass(in, layout, c);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  processorSets();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  slotfit::fuzz::Choices choices(data, size);
  const Configuration c = configurationOf(choices);
  slotfit::ScopedPath path(c.path);
  ScopedProcessors processors(c.processors);
  checkText(choices.rest(), c);
  return 0;
}
