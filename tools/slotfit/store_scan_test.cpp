// Streaming a store must not change a single field: every content below is
// written to a file and scanned with tiny, odd, one-line and default windows
// cut into 1, 2, 3 and 64 chunks; the analysis and both forms of the record
// pass must equal the single sequential pass over the whole content.
#include "store_scan.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base64.h"
#include "record_analysis.h"
#include "record_cipher.h"
#include "record_schema.h"
#include "slot_layout.h"
#include "slot_rewrite_test_files.h"
#include "text.h"

namespace slotfit {
namespace {

using testing_files::spit;
using testing_files::TempDir;

constexpr size_t kChunkCounts[] = {1, 2, 3, 64};
constexpr std::string_view kKeyText = "chunk key";

// Longest piece plus its line feed: a window that holds one line.
size_t oneLine(std::string_view content) {
  size_t longest = 0;
  PieceCursor cursor(content);
  for (std::string_view piece; cursor.next(piece);) longest = std::max(longest, piece.size());
  return longest + 1;
}

std::vector<size_t> windowSizes(std::string_view content) {
  return {1, 7, oneLine(content), ScanOptions{}.windowBytes};
}

// Passes every call to the real file system, counting opens and closes; the
// pread numbered `failPread` (1-based) fails with EIO.
class CountingFileSystem final : public FileSystem {
 public:
  int open(const char* path, int flags, mode_t mode) override {
    ++opens;
    return real_.open(path, flags, mode);
  }
  ssize_t read(int fd, void* buf, size_t count) override { return real_.read(fd, buf, count); }
  ssize_t pread(int fd, void* buf, size_t count, off_t offset) override {
    if (++preads == failPread) {
      errno = EIO;
      return -1;
    }
    return real_.pread(fd, buf, count, offset);
  }
  ssize_t write(int fd, const void* buf, size_t count) override { return real_.write(fd, buf, count); }
  int ftruncate(int fd, off_t length) override { return real_.ftruncate(fd, length); }
  int fsync(int fd) override { return real_.fsync(fd); }
  int close(int fd) override {
    ++closes;
    return real_.close(fd);
  }
  int fstat(int fd, struct stat* st) override { return real_.fstat(fd, st); }

  std::atomic<int> opens{0}, closes{0}, preads{0};
  int failPread = 0;

 private:
  FileSystem& real_ = systemFileSystem();
};

// The analysis and both forms of the record pass, streamed from a file at
// every window size and chunk count, against the whole-buffer single pass.
void expectSameAtEveryWindowAndChunkCount(const std::string& content) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("s.jsonl");
  spit(path, content);
  const fileStats analysed = analyzeContent(path, content, 1);
  // Without the analysis's digest the plain pass counts the records itself.
  fileStats counted = analysed;
  counted.Scanned = false;
  fileStats plainPass = counted;
  recordPassOverContent(content, "", plainPass, 1);
  fileStats keyedPass = counted;
  recordPassOverContent(content, kKeyText, keyedPass, 1);
  for (size_t window : windowSizes(content)) {
    for (size_t chunks : kChunkCounts) {
      SCOPED_TRACE(concat("window ", static_cast<int64_t>(window), ", ", static_cast<int64_t>(chunks),
                          " chunks"));
      const ScanOptions options{window, chunks};
      Result<fileStats> streamed = analyzeFile(systemFileSystem(), path, options);
      ASSERT_TRUE(streamed.ok()) << streamed.error().message();
      EXPECT_TRUE(streamed.value() == analysed) << "layout analysis";
      EXPECT_TRUE(analyzeContent(path, content, chunks) == analysed) << "analysis of the whole buffer in chunks";
      fileStats plain = counted;
      ASSERT_FALSE(fillDecryptedJSONStats(systemFileSystem(), path, "", plain, options).failed());
      EXPECT_TRUE(plain == plainPass) << "record pass without key";
      fileStats keyed = counted;
      ASSERT_FALSE(fillDecryptedJSONStats(systemFileSystem(), path, kKeyText, keyed, options).failed());
      EXPECT_TRUE(keyed == keyedPass) << "record pass with key";
    }
  }
}

std::string padded(std::string_view record, size_t width = 40) {
  std::string line(record);
  if (line.size() < width) line.append(width - line.size(), ' ');
  return line + "\n";
}

std::string repeated(std::string_view record, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += padded(record);
  return out;
}

// {"k<i>":1} for signature number i.
std::string nthSignature(int i) { return concat("{\"k", i, "\":1}"); }

std::string encodedLine(std::string_view plaintext, std::string_view keyText, unsigned char seed) {
  RecordKey key = encodeKeyBytes(keyText);
  RecordNonce nonce{};
  nonce.fill(seed);
  return padded(encodeBase64(sealRecord(plaintext, key, nonce)), 120);
}

struct ContentCase {
  const char* name;
  std::string content;
};

std::vector<ContentCase> plainCases() {
  std::string twelveSignatures;
  // First appearances spread over the whole file, so that each chunk brings
  // new signatures; after the table is full, one refused signature and two
  // held ones come back.
  for (int i = 0; i < 12; ++i) twelveSignatures += padded(nthSignature(i)) + repeated(nthSignature(i % 3), 4);
  twelveSignatures += repeated(nthSignature(11), 3) + repeated(nthSignature(4), 2) + padded(nthSignature(9));

  const std::string sharedSig = "{\"a\\u001fb\":0}";  // one name holding 0x1F
  const std::string twoNames = "{\"b\":1,\"a\":2}";
  return {
      {"empty", ""},
      {"only line feeds", "\n\n\n\n\n"},
      {"one schema", repeated("{\"a\":1,\"b\":\"x\"}", 30)},
      {"one schema, no final line feed",
       repeated("{\"a\":1,\"b\":\"x\"}", 20) + "{\"a\":2,\"b\":\"y\"}"},
      {"several schemas and counts",
       repeated("{\"a\":1,\"b\":2}", 9) + repeated("{\"c\":[1,2],\"d\":{}}", 7) +
           repeated("{\"a\":1,\"b\":2,\"c\":3}", 5) + repeated("{\"b\":1,\"a\":2}", 4)},
      {"more than ten signatures", twelveSignatures},
      {"a name holding 0x1F first", padded(sharedSig) + repeated(twoNames, 20)},
      {"a name holding 0x1F later", repeated(twoNames, 20) + padded(sharedSig) + repeated(twoNames, 3)},
      {"objects without members", repeated("{}", 6) + repeated("{\"a\":1}", 6) + repeated("{ }", 6)},
      {"vacant, white space and invalid lines",
       repeated("{\"a\":1}", 8) + "\n" + padded("") + "\t\n" + " \r\n" + repeated("{oops}", 3) +
           repeated("[1,2]", 2) + repeated("{\"a\":1}{\"b\":2}", 2) + repeated("{\"a\":1}", 8)},
      {"CRLF line ends", [] {
         std::string s;
         for (int i = 0; i < 25; ++i) s += concat("{\"n\":", i, "}\r\n");
         return s + "\r\n" + "{\"m\":1}";
       }()},
      {"leading white space before records",
       repeated("  {\"a\":1}", 10) + repeated("\t{\"b\":1}", 10)},
  };
}

TEST(StoreScan, PlainContentGivesTheSameStatsAtEveryWindowAndChunkCount) {
  for (const ContentCase& c : plainCases()) {
    SCOPED_TRACE(c.name);
    expectSameAtEveryWindowAndChunkCount(c.content);
  }
}

TEST(StoreScan, EncodedContentGivesTheSameStatsAtEveryWindowAndChunkCount) {
  std::string content;
  unsigned char seed = 0;
  for (int i = 0; i < 30; ++i) {
    content += encodedLine(concat("{\"id\":", i, ",\"v", i % 4, "\":true}"), kKeyText, ++seed);
    if (i % 5 == 0) content += encodedLine(" \t ", kKeyText, ++seed);            // counted nowhere
    if (i % 7 == 0) content += encodedLine("{\"id\":1}", "other key", ++seed);   // fails to open
    if (i % 9 == 0) content += encodedLine("{not json}", kKeyText, ++seed);      // parse error
    if (i % 11 == 0) content += padded("{\"plain\":1}") + "\t\n" + padded("") + "@@@@\n";
  }
  content += encodedLine("{}", kKeyText, ++seed);
  ASSERT_TRUE(analyzeContent("s.jsonl", content, 1).ProbablyBase64);
  expectSameAtEveryWindowAndChunkCount(content);
  // A sanity check that the keyed pass really opened records.
  fileStats keyed;
  recordPassOverContent(content, kKeyText, keyed, 7);
  EXPECT_EQ(keyed.JSONObjects, 31);
}

// Streams `content` with the given windows and chunk counts and expects the
// single pass's figures, which the caller also states from the rules.
void expectStreamedLikeOnePass(const std::string& content, const std::vector<ScanOptions>& optionsList) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("s.jsonl");
  spit(path, content);
  const fileStats one = analyzeContent(path, content, 1);
  fileStats counted = one;
  counted.Scanned = false;
  for (const ScanOptions& options : optionsList) {
    SCOPED_TRACE(concat("window ", static_cast<int64_t>(options.windowBytes), ", ",
                        static_cast<int64_t>(options.chunks), " chunks"));
    Result<fileStats> streamed = analyzeFile(systemFileSystem(), path, options);
    ASSERT_TRUE(streamed.ok());
    EXPECT_TRUE(streamed.value() == one);
    fileStats pass = counted;
    ASSERT_FALSE(fillDecryptedJSONStats(systemFileSystem(), path, "", pass, options).failed());
    EXPECT_TRUE(pass == counted);
  }
}

// Every record has its own key set, so every chunk outgrows its table: the
// result is still the sequential one, without reading the file again.
TEST(StoreScan, EveryRecordWithItsOwnKeySetIsCountedExactly) {
  const int records = 3 * static_cast<int>(SchemaPartial::kPartialCapacity);
  std::string content;
  for (int i = 0; i < records; ++i) content += padded(nthSignature(i));
  const fileStats one = analyzeContent("s.jsonl", content, 1);
  // The table keeps the first ten signatures, one object each.
  EXPECT_EQ(one.JSONObjects, records);
  EXPECT_TRUE(one.SigOverflow);
  ASSERT_EQ(one.SigCounts.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(one.SigCounts.at(concat("k", i)), 1);
  EXPECT_FALSE(one.AllKeysSame);
  expectStreamedLikeOnePass(content, {{ScanOptions{}.windowBytes, 2}, {ScanOptions{}.windowBytes, 3},
                                      {64 << 10, 3}, {64 << 10, 64}, {7, 1}});
}

// A signature held in the file's table that recurs in a chunk after more
// signatures than a chunk's table holds: that chunk is counted again against
// the merged table, and the count is exact.
TEST(StoreScan, HeldSignatureAfterAChunkOverflowIsCountedExactly) {
  const int distinct = static_cast<int>(SchemaPartial::kPartialCapacity) + 100;
  std::string second;
  for (int i = 0; i < distinct; ++i) second += padded(nthSignature(i));
  second += padded("{\"A\":1}");
  const std::string content = repeated("{\"A\":1}", distinct + 1) + second;

  const fileStats one = analyzeContent("s.jsonl", content, 1);
  ASSERT_EQ(one.SigCounts.at("A"), distinct + 2);
  EXPECT_TRUE(analyzeContent("s.jsonl", content, 2) == one);
  fileStats pass = one;
  recordPassOverContent(content, "", pass, 2);
  EXPECT_TRUE(pass == one);
  expectStreamedLikeOnePass(content, {{ScanOptions{}.windowBytes, 2}, {1 << 20, 3}, {4096, 64}});
}

// Records every chunk's text in order, to check the cutting itself.
class PieceRecorder final : public ScanVisitor {
 public:
  void beginWindow(size_t chunks) override { texts_.assign(chunks, {}); }
  void visitChunk(size_t index, std::string_view text) override { texts_[index] = std::string(text); }
  void endWindow(const std::vector<std::string_view>&) override {
    for (const std::string& text : texts_) {
      if (chunks_++ > 0) joined.push_back('\n');
      joined += text;
    }
  }
  std::string joined;

 private:
  std::vector<std::string> texts_;
  size_t chunks_ = 0;
};

TEST(StoreScan, ChunksJoinedAtTheDroppedLineFeedsAreTheWholeContent) {
  const std::vector<std::string> texts = {"", "abc", "\n", "\n\n", "a\nb", "a\n\nb\n",
                                          "aaaa\nb\nccccccc\n\n\nd", std::string(5000, 'x') + "\ny\n"};
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("s.jsonl");
  for (const std::string& text : texts) {
    spit(path, text);
    for (size_t window : {size_t{1}, size_t{2}, size_t{7}, size_t{4096}, ScanOptions{}.windowBytes}) {
      for (size_t chunks : kChunkCounts) {
        SCOPED_TRACE(concat(quote(text.substr(0, 40)), " window ", static_cast<int64_t>(window), ", ",
                            static_cast<int64_t>(chunks), " chunks"));
        Result<int> fd = openStoreFile(systemFileSystem(), path);
        ASSERT_TRUE(fd.ok());
        PieceRecorder recorder;
        Result<ScanTotals> totals = scanStore(systemFileSystem(), fd.value(), path, recorder, {window, chunks});
        systemFileSystem().close(fd.value());
        ASSERT_TRUE(totals.ok());
        EXPECT_EQ(recorder.joined, text);
        EXPECT_EQ(totals.value().size, text.size());
        EXPECT_EQ(totals.value().digest, digestOf(text));
      }
    }
  }
}

TEST(StoreScan, SplitKeepsEveryPieceAndDropsOnlyTheCutLineFeeds) {
  const std::vector<std::string> texts = {"", "abc", "\n", "a\nb", "a\n\nb\n", "aaaa\nb\nccccccc\n\n\nd"};
  for (const std::string& text : texts) {
    for (size_t chunks : {1, 2, 3, 7, 64}) {
      SCOPED_TRACE(concat(quote(text), " in ", static_cast<int64_t>(chunks)));
      const std::vector<std::string_view> parts = splitAtLineFeeds(text, chunks);
      ASSERT_GE(parts.size(), 1u);
      EXPECT_LE(parts.size(), chunks);
      std::string joined;
      for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined += '\n';
        joined.append(parts[i]);
      }
      EXPECT_EQ(joined, text);
    }
  }
  EXPECT_EQ(splitAtLineFeeds("aa\nbb\ncc\ndd", 2), (std::vector<std::string_view>{"aa\nbb", "cc\ndd"}));
}

// Throws in one chunk of the second window.
class ThrowingVisitor final : public ScanVisitor {
 public:
  void beginWindow(size_t) override { ++windows_; }
  void visitChunk(size_t index, std::string_view) override {
    if (windows_ == 2 && index == 1) throw std::bad_alloc();
  }
  void endWindow(const std::vector<std::string_view>&) override {}

 private:
  int windows_ = 0;
};

TEST(StoreScan, AChunkThatThrowsEndsTheScanWithAnError) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("s.jsonl");
  spit(path, repeated("{\"a\":1}", 200));
  Result<int> fd = openStoreFile(systemFileSystem(), path);
  ASSERT_TRUE(fd.ok());
  ThrowingVisitor visitor;
  Result<ScanTotals> totals = scanStore(systemFileSystem(), fd.value(), path, visitor, {1000, 4});
  systemFileSystem().close(fd.value());
  ASSERT_FALSE(totals.ok());
  EXPECT_EQ(totals.error().message(), "out of memory");
}

// Each stage opens the file once and closes it; the plain pass keeps the
// analysis's record fields only while the file holds the same bytes.
TEST(StoreScan, EachStageOpensOnceAndKeepsRecordsOnlyForTheSameBytes) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("s.jsonl");
  const std::string before = repeated("{\"a\":1}", 30);
  spit(path, before);
  CountingFileSystem fs;
  Result<fileStats> analysed = analyzeFile(fs, path, {64, 3});
  ASSERT_TRUE(analysed.ok());
  EXPECT_EQ(fs.opens, 1);
  EXPECT_EQ(fs.closes, 1);
  EXPECT_EQ(analysed.value().ScannedSize, before.size());
  EXPECT_EQ(analysed.value().ScannedDigest, digestOf(before));

  // A marker value no pass computes shows whether the fields were kept.
  fileStats kept = analysed.value();
  kept.JSONObjects = 12345;
  ASSERT_FALSE(fillDecryptedJSONStats(fs, path, "", kept, {64, 3}).failed());
  EXPECT_EQ(kept.JSONObjects, 12345);
  EXPECT_EQ(fs.opens, 2);

  // Same size, other bytes: the records are counted from this read.
  const std::string after = repeated("{\"b\":1}", 29) + padded("{\"b\":1,\"c\":2}");
  ASSERT_EQ(after.size(), before.size());
  spit(path, after);
  fileStats recounted = analysed.value();
  recounted.JSONObjects = 12345;
  ASSERT_FALSE(fillDecryptedJSONStats(fs, path, "", recounted, {64, 3}).failed());
  EXPECT_EQ(fs.opens, 3);
  EXPECT_EQ(fs.closes, 3);
  EXPECT_EQ(recounted.JSONObjects, 30);
  EXPECT_EQ(recounted.SigCounts, (std::map<std::string, int64_t>{{"b", 29}, {"b\x1F" "c", 1}}));
  EXPECT_FALSE(recounted.AllKeysSame);
}

TEST(StoreScan, AReadErrorMidwayFailsTheStageAndLeavesTheStatsAlone) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("s.jsonl");
  spit(path, repeated("{\"a\":1}", 30));
  const std::string cause = "read " + path + ": input/output error";
  {
    CountingFileSystem fs;
    fs.failPread = 3;
    Result<fileStats> analysed = analyzeFile(fs, path, {100, 2});
    ASSERT_FALSE(analysed.ok());
    EXPECT_EQ(analysed.error().message(), "read file: " + cause);
    EXPECT_EQ(fs.closes, fs.opens);
  }
  for (std::string_view key : {std::string_view(), kKeyText}) {
    CountingFileSystem fs;
    fs.failPread = 3;
    fileStats stats = analyzeContent(path, repeated("{\"a\":1}", 30));
    stats.Scanned = false;
    const fileStats before = stats;
    Error e = fillDecryptedJSONStats(fs, path, key, stats, {100, 2});
    EXPECT_EQ(e.message(), "read file: " + cause);
    EXPECT_TRUE(stats == before);
    EXPECT_EQ(fs.closes, fs.opens);
  }
}

// In a child whose user may start no more threads (root drops to an
// unprivileged uid first, as the limit does not bind root): every chunk runs
// on the calling thread and the figures are the same.
TEST(StoreScan, ChunksRunOnTheCallingThreadWhenNoThreadCanStart) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir.file("s.jsonl");
  std::string content;
  for (int i = 0; i < 400; ++i) content += padded(nthSignature(i % 12));
  spit(path, content);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const fileStats one = analyzeContent(path, content, 1);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const struct rlimit none = {0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(4);
    try {
      std::thread([] {}).join();
      ::_exit(5);  // the limit did not bind: the test would prove nothing
    } catch (const std::system_error&) {
    }
    Result<fileStats> streamed = analyzeFile(systemFileSystem(), path, {256, 8});
    fileStats pass = one;
    pass.Scanned = false;
    const fileStats counted = pass;
    const bool passed = !fillDecryptedJSONStats(systemFileSystem(), path, "", pass, {256, 8}).failed();
    ::_exit(streamed.ok() && streamed.value() == one && passed && pass == counted ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace slotfit
