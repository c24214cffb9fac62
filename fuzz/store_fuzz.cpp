// Fuzzes the whole reading of a store file: the layout analysis over the
// input bytes, then the record pass over them without a key and with the
// fixed key text "fuzz-key", each as one pass over the whole buffer and
// streamed from an in-memory file in windows of 1 to 64 bytes cut into 2 to
// 4 chunks on threads of their own, through mapped windows or pread (all
// taken from the input size).
//
// Checks: the layout fields agree with a direct count of the pieces and obey
// their invariants; a file without non-empty lines or judged encoded keeps
// the record fields at their creation values; the record passes leave the
// layout fields alone and obey the record invariants; for a plain file the
// pass without a key recomputes exactly what the layout analysis found; and
// every result is the same streamed as in one pass.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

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
// that has none, and the scan reads with pread.
class MemoryFileSystem final : public slotfit::FileSystem {
 public:
  explicit MemoryFileSystem(std::string_view content, bool mapping = false) : content_(content) {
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

 private:
  static constexpr int kFd = 3;
  static int fail() {
    errno = EBADF;
    return -1;
  }
  int status(struct stat* st) const {
    *st = {};
    st->st_mode = S_IFREG | 0644;
    st->st_ino = 1;
    st->st_size = static_cast<off_t>(content_.size());
    return 0;
  }
  std::string_view content_;
  char* pages_ = nullptr;
  size_t pagesLength_ = 0;
};

struct Counts {
  int64_t pieces = 0, nonEmpty = 0, records = 0;  // records: lines with data
};

Counts countDirectly(std::string_view in) {
  Counts c;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i < in.size() && in[i] != '\n') continue;
    std::string_view piece = in.substr(start, i - start);
    ++c.pieces;
    c.nonEmpty += !piece.empty();
    c.records += piece.find_first_not_of(' ') != std::string_view::npos;
    start = i + 1;
  }
  return c;
}

void checkLayout(std::string_view in, const fileStats& layout) {
  const Counts counts = countDirectly(in);
  FUZZ_CHECK(layout.Path == "dir/fuzz.jsonl");
  FUZZ_CHECK(layout.LineCount == counts.pieces);
  FUZZ_CHECK(layout.NonEmptyCount == counts.nonEmpty);
  slotfit::fuzz::checkLayoutInvariants(layout);
  slotfit::fuzz::checkRecordInvariants(layout);
  if (layout.NonEmptyCount == 0 || layout.ProbablyBase64) {
    FUZZ_CHECK(sameRecordFields(layout, fileStats()));
  } else {
    FUZZ_CHECK(layout.JSONObjects + layout.JSONParseErrors <= counts.records);
  }
}

void checkPass(std::string_view in, const fileStats& layout, std::string_view key,
               const slotfit::ScanOptions& options) {
  fileStats pass = layout;
  slotfit::recordPassOverContent(in, key, pass, 1);
  FUZZ_CHECK(sameLayoutFields(pass, layout));
  slotfit::fuzz::checkRecordInvariants(pass);
  FUZZ_CHECK(pass.JSONObjects + pass.JSONParseErrors <= countDirectly(in).records);
  if (key.empty() && layout.NonEmptyCount > 0 && !layout.ProbablyBase64) {
    FUZZ_CHECK(sameRecordFields(pass, layout));
  }
  fileStats inChunks = layout;
  slotfit::recordPassOverContent(in, key, inChunks, options.chunks);
  FUZZ_CHECK(inChunks == pass);
  // Streamed, counting the records itself rather than trusting the digest.
  MemoryFileSystem fs(in, options.windowBytes % 2 == 0);
  fileStats streamed = layout;
  streamed.Scanned = false;
  FUZZ_CHECK(!slotfit::fillDecryptedJSONStats(fs, "dir/fuzz.jsonl", key, streamed, options).failed());
  fileStats expected = pass;
  expected.Scanned = false;
  FUZZ_CHECK(streamed == expected);
}

}  // namespace

namespace {

// Everything this target checks about one input, on the active kernel path.
void checkInput(const uint8_t* data, size_t size) {
  std::string_view in = asText(data, size);
  const slotfit::ScanOptions options{1 + size % 64, 2 + size % 3};
  const fileStats layout = slotfit::analyzeContent("dir/fuzz.jsonl", in, 1);
  checkLayout(in, layout);
  FUZZ_CHECK(slotfit::analyzeContent("dir/fuzz.jsonl", in, options.chunks) == layout);
  MemoryFileSystem fs(in, size % 2 == 0);
  slotfit::Result<fileStats> streamed = slotfit::analyzeFile(fs, "dir/fuzz.jsonl", options);
  FUZZ_CHECK(streamed.ok() && streamed.value() == layout);
  for (std::string_view key : {std::string_view(), std::string_view("fuzz-key")}) {
    checkPass(in, layout, key, options);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  slotfit::fuzz::onEveryPath([&] { checkInput(data, size); });
  return 0;
}
