// Streaming a store must not change a single field: every content below is
// written to a file and scanned with tiny, odd, one-line and default windows
// cut into 1, 2, 3 and 64 chunks, through mapped windows and through pread;
// the analysis and both forms of the record pass must equal the single
// sequential pass over the whole content.
#include "store_scan.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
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
#include "child_run.h"
#include "file_io.h"
#include "passthrough_file_system.h"
#include "slot_rewrite_test_files.h"
#include "temp_dir.h"
#include "text.h"

namespace slotfit {
namespace {

using testing_files::spit;
using test_support::TempDir;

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
// pread numbered `failPread` (1-based) fails with EIO, and so does the
// mapping numbered `failMap`; with `mapping` false every mapping fails, as
// on a file system without them, so the scan reads with pread.
class CountingFileSystem final : public ::test_support::PassThroughFileSystem {
 public:
  void* mapForReading(int fd, off_t offset, size_t length) override {
    if (!mapping || ++maps == failMap) {
      errno = mapping ? EIO : ENODEV;
      return MAP_FAILED;
    }
    void* mapped = real().mapForReading(fd, offset, length);
    if (mapped != MAP_FAILED && afterMap) afterMap(maps);
    return mapped;
  }
  int open(const char* path, int flags, mode_t mode) override {
    ++opens;
    return real().open(path, flags, mode);
  }
  ssize_t pread(int fd, void* buf, size_t count, off_t offset) override {
    if (++preads == failPread) {
      errno = EIO;
      return -1;
    }
    return real().pread(fd, buf, count, offset);
  }
  int close(int fd) override {
    ++closes;
    return real().close(fd);
  }
  int fstat(int fd, struct stat* st) override {
    const int result = real().fstat(fd, st);
    if (afterFstat) afterFstat();
    return result;
  }

  std::atomic<int> opens{0}, closes{0}, preads{0}, maps{0};
  int failPread = 0;
  int failMap = 0;
  bool mapping = true;
  std::function<void(int)> afterMap;  // told each mapping made, by number
  std::function<void()> afterFstat;   // told after each fstat
};

// The whole-buffer analysis of the content of the file at `path`, with the
// file it describes, as the analysis of that file records it.
fileStats fileAnalysisOf(const std::string& path, std::string_view content, size_t chunks) {
  fileStats stats = analyzeContent(path, content, chunks);
  struct stat st {};
  ::stat(path.c_str(), &st);
  stats.ScannedDevice = st.st_dev;
  stats.ScannedInode = st.st_ino;
  return stats;
}

// The analysis and both forms of the record pass, streamed from the file at
// `path`, which holds `content`, at every window size and chunk count,
// against the whole-buffer single pass.
void expectFileLikeItsContent(const std::string& path, const std::string& content, const std::vector<size_t>& windows,
                              const std::vector<size_t>& chunkCounts) {
  const fileStats analysed = fileAnalysisOf(path, content, 1);
  // Without the analysis's digest the plain pass counts the records itself.
  fileStats counted = analysed;
  counted.Scanned = false;
  fileStats plainPass = counted;
  recordPassOverContent(content, "", plainPass, 1);
  fileStats keyedPass = counted;
  recordPassOverContent(content, kKeyText, keyedPass, 1);
  for (bool mapping : {true, false}) {
    CountingFileSystem fs;
    fs.mapping = mapping;
    for (size_t window : windows) {
      for (size_t chunks : chunkCounts) {
        SCOPED_TRACE(concat(mapping ? "mapped" : "read", ", window ", static_cast<int64_t>(window), ", ",
                            static_cast<int64_t>(chunks), " chunks"));
        const ScanOptions options{window, chunks};
        Result<fileStats> streamed = analyzeFile(fs, path, options);
        ASSERT_TRUE(streamed.ok()) << streamed.error().message();
        EXPECT_TRUE(streamed.value() == analysed) << "layout analysis";
        EXPECT_TRUE(fileAnalysisOf(path, content, chunks) == analysed) << "analysis of the whole buffer in chunks";
        fileStats plain = counted;
        ASSERT_FALSE(fillDecryptedJSONStats(fs, path, "", plain, options).failed());
        EXPECT_TRUE(plain == plainPass) << "record pass without key";
        fileStats keyed = counted;
        ASSERT_FALSE(fillDecryptedJSONStats(fs, path, kKeyText, keyed, options).failed());
        EXPECT_TRUE(keyed == keyedPass) << "record pass with key";
      }
    }
    // A file that states a size of 0 is read to its end, not mapped.
    if (mapping && !content.empty()) {
      EXPECT_EQ(fs.preads, 0) << "mapped scans read nothing with pread";
    } else if (!content.empty()) {
      EXPECT_GT(fs.preads, 0);
    }
  }
}

void expectSameAtEveryWindowAndChunkCount(const std::string& content, const std::vector<size_t>& windows,
                                          const std::vector<size_t>& chunkCounts) {
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  spit(path, content);
  expectFileLikeItsContent(path, content, windows, chunkCounts);
}

void expectSameAtEveryWindowAndChunkCount(const std::string& content) {
  expectSameAtEveryWindowAndChunkCount(content, windowSizes(content),
                                       std::vector<size_t>(std::begin(kChunkCounts), std::end(kChunkCounts)));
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

// One object line of `members` members, each a name (some escaped, some
// repeated) and a value nested a few levels: records, arrays of numbers
// (some of many digits), strings with escapes and raw UTF-8.
std::string longObject(int members) {
  std::string text = "{";
  for (int i = 0; i < members; ++i) {
    if (i > 0) text += ",";
    text += i % 5 == 4 ? "\"n\\u00e9" + std::to_string(i % 3) + "\":" : concat("\"name", i % 7, "\":");
    text += concat("[{\"id\":", i, ",\"v\":[1.5e300,-0.25,", std::string(70, '7'), "],\"s\":\"Z\\u00fcrich \\\"q\\\" ",
                   "caf\xC3\xA9\"},true,null,{\"deep\":[[[[]]]]}]");
  }
  return text + "}";
}

// Lines longer than the windows, cut into parts anywhere, the tokens inside
// them too: the analysis and both record passes must equal one pass over
// the whole content, for plain and encoded lines, valid and not, with white
// space of every kind around the record text and lines that are all white
// space or no text at all.
TEST(StoreScan, LinesLongerThanTheWindowGiveTheSameStats) {
  const std::string object = longObject(12);
  const std::string deep = "{\"k\":" + std::string(9999, '[') + std::string(9999, ']') + "}";
  const std::string tooDeep = "{\"k\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
  const std::string broken = object.substr(0, object.size() / 2) + "\x01" + object.substr(object.size() / 2);
  const std::string sealedLong = encodeBase64(sealRecord(object, encodeKeyBytes(kKeyText), RecordNonce{}));
  const std::string longName = "{\"" + std::string(900, 'n') + "\\u0041\":1,\"b\":2}";
  const std::vector<ContentCase> cases = {
      {"one object line", object + "\n"},
      {"between short records, no final line feed", repeated("{\"name0\":1}", 3) + object + "\n" +
                                                         repeated("{\"a\":1}", 2) + object},
      {"white space around it", "\xE3\x80\x80 \t" + object + "\x0b\xC2\xA0  \r\n" + padded("{\"a\":1}")},
      {"closed before the end of its line", object + "}\n" + object + " x\n"},
      {"a control byte inside", broken + "\n" + padded("{\"a\":1}")},
      {"nesting at the limit and past it", deep + "\n" + tooDeep + "\n"},
      {"a long name", longName + "\n" + longName + "\n"},
      {"spaces, tabs, zero bytes", std::string(3000, ' ') + "\n" + std::string(3000, '\t') + "\n" +
                                       std::string(3000, '\0') + "\n" + padded("{\"a\":1}")},
      {"encoded", sealedLong + "\n" + sealedLong.substr(0, 1000) + "\r\n" + sealedLong + "\r\r  \n" +
                      sealedLong.substr(0, 400) + "\r" + sealedLong.substr(400) + "\n" +
                      sealedLong.substr(0, 400) + "\t" + sealedLong.substr(400) + "\n" +
                      encodedLine("{\"id\":1}", kKeyText, 9) + sealedLong + "\xE3\x80\x80\r\xC2\xA0\n" +
                      sealedLong.substr(0, 400) + "\xC2\xA0" + sealedLong.substr(400) + "\n"},
  };
  const std::vector<size_t> windows = {1, 7, 65, 257, 4096};
  for (const ContentCase& c : cases) {
    SCOPED_TRACE(c.name);
    expectSameAtEveryWindowAndChunkCount(c.content, windows, {1, 3});
  }
  // The passes really read the records: nine distinct names in the object
  // (name0 to name6, and n\u00e9 with 0 and 1); with the key, five lines
  // open to objects (Unicode white space after one is no part of its
  // record text), the cut one and those with a tab or U+00A0 inside do not.
  const fileStats plain = analyzeContent("s.jsonl", cases[0].content);
  EXPECT_EQ(plain.JSONObjects, 1);
  EXPECT_EQ(plain.MinFieldCount, 9);
  fileStats keyed;
  recordPassOverContent(cases.back().content, kKeyText, keyed);
  EXPECT_EQ(keyed.JSONObjects, 5);
  EXPECT_EQ(keyed.JSONParseErrors, 3);
}

// Lines of several windows of a MiB: each part of the object line is
// checked in chunks on the scan's threads, and the encoded line is decoded
// and opened across parts, as in a store of any size.
TEST(StoreScan, LinesOfSeveralLargeWindowsGiveTheSameStats) {
  const std::string object = longObject(19000);
  ASSERT_GT(object.size(), size_t{3} << 20);
  const std::string sealed = encodeBase64(sealRecord(object, encodeKeyBytes(kKeyText), RecordNonce{}));
  const std::string content = repeated("{\"a\":1}", 3) + object + "\n" + object.substr(0, object.size() - 1) +
                              "]\n" + sealed + "\n" + repeated("{\"a\":1}", 2);
  expectSameAtEveryWindowAndChunkCount(content, {(size_t{1} << 20) + 7, (size_t{5} << 19) + 64}, {1, 3});
  // The object counts (the one cut short does not), and with the key the
  // sealed one opens to it.
  const fileStats plain = analyzeContent("s.jsonl", content);
  EXPECT_EQ(plain.JSONObjects, 6);
  EXPECT_EQ(plain.JSONParseErrors, 2);
  fileStats keyed;
  recordPassOverContent(content, kKeyText, keyed);
  EXPECT_EQ(keyed.JSONObjects, 1);
}

// A sparse file: holes of several windows, with records and line feeds in
// between, and a hole at its end. The windows that lie in a hole are the
// zeros it holds, not read from the file; every figure is that of the same
// bytes read.
TEST(StoreScan, HolesCountAsTheZerosTheyHold) {
  constexpr size_t kWindow = size_t{64} << 10;
  std::string content(24 * kWindow, '\0');
  const std::vector<std::pair<size_t, std::string>> data = {
      {0, "{\"a\":1}\n"}, {5 * kWindow + 100, "\n{\"b\":2}\n"}, {9 * kWindow - 3, "\n{\"a\":3}   \n"},
      {20 * kWindow, "{\"c\":[1,2]}\n"}};
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(content.size())), 0);
  for (const auto& [at, text] : data) {
    content.replace(at, text.size(), text);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), static_cast<off_t>(at)), static_cast<ssize_t>(text.size()));
  }
  ::close(fd);
  const int probe = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(probe, 0);
  const off_t firstData = ::lseek(probe, kWindow, SEEK_DATA);
  ::close(probe);
  if (firstData == static_cast<off_t>(kWindow)) GTEST_SKIP() << "this file system keeps no holes";
  expectFileLikeItsContent(path, content, {kWindow, 3 * kWindow + 5}, {1, 3});
  CountingFileSystem fs;
  Result<fileStats> analysed = analyzeFile(fs, path, {kWindow, 1});
  ASSERT_TRUE(analysed.ok());
  EXPECT_LT(fs.maps, 12) << "the windows of holes are not mapped from the file";
}

// Streams `content` with the given windows and chunk counts and expects the
// single pass's figures, which the caller also states from the rules.
void expectStreamedLikeOnePass(const std::string& content, const std::vector<ScanOptions>& optionsList) {
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  spit(path, content);
  const fileStats one = fileAnalysisOf(path, content, 1);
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

// Records every chunk's text and every long line's parts in order, to
// check the cutting itself.
class PieceRecorder final : public ScanVisitor {
 public:
  void beginWindow(size_t chunks) override { texts_.assign(chunks, {}); }
  void visitChunk(size_t index, std::string_view text) override { texts_[index] = std::string(text); }
  void endWindow(const std::vector<std::string_view>&) override {
    if (lineEnded_) {
      add(line_);
      line_.clear();
      lineEnded_ = false;
    }
    for (const std::string& text : texts_) add(text);
  }
  void visitLinePart(std::string_view part, bool ends, ScanCrew&) override {
    partBytes_ = part.size();
    line_ += part;
    lineEnded_ = ends;
    ++parts;
  }
  void dropLinePart() override {
    line_.resize(line_.size() - partBytes_);
    lineEnded_ = false;
    --parts;
  }
  std::string joined;
  size_t parts = 0;  // long-line parts kept

 private:
  void add(const std::string& piece) {
    if (pieces_++ > 0) joined.push_back('\n');
    joined += piece;
  }
  std::vector<std::string> texts_;
  size_t pieces_ = 0;
  std::string line_;
  size_t partBytes_ = 0;
  bool lineEnded_ = false;
};

TEST(StoreScan, ChunksJoinedAtTheDroppedLineFeedsAreTheWholeContent) {
  const std::vector<std::string> texts = {"", "abc", "\n", "\n\n", "a\nb", "a\n\nb\n",
                                          "aaaa\nb\nccccccc\n\n\nd", std::string(5000, 'x') + "\ny\n"};
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  for (const std::string& text : texts) {
    spit(path, text);
    for (size_t window : {size_t{1}, size_t{2}, size_t{7}, size_t{4096}, ScanOptions{}.windowBytes}) {
      for (size_t chunks : kChunkCounts) {
        for (bool mapping : {true, false}) {
        for (bool digesting : {true, false}) {
        SCOPED_TRACE(concat(quote(text.substr(0, 40)), mapping ? " mapped" : " read", " window ",
                            static_cast<int64_t>(window), ", ", static_cast<int64_t>(chunks), " chunks",
                            digesting ? "" : ", no digest"));
        CountingFileSystem fs;
        fs.mapping = mapping;
        Result<int> fd = openStoreFile(fs, path);
        ASSERT_TRUE(fd.ok());
        PieceRecorder recorder;
        Result<ScanTotals> totals = scanStore(fs, fd.value(), path, recorder, {window, chunks, digesting});
        fs.close(fd.value());
        ASSERT_TRUE(totals.ok());
        EXPECT_EQ(recorder.joined, text);
        EXPECT_EQ(totals.value().size, text.size());
        EXPECT_EQ(totals.value().digest, digesting ? digestOf(text) : Digest128{});
        }
        }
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

// Throws in one chunk of the second window, the first `throws` times it is
// passed over.
class ThrowingVisitor final : public ScanVisitor {
 public:
  explicit ThrowingVisitor(int throws) : throws_(throws) {}
  void beginWindow(size_t) override { ++windows_; }
  void visitChunk(size_t index, std::string_view) override {
    if (windows_ == 2 && index == 1 && throws_-- > 0) throw std::bad_alloc();
  }
  void endWindow(const std::vector<std::string_view>&) override { ++merged; }
  void visitLinePart(std::string_view, bool, ScanCrew&) override {}
  void dropLinePart() override {}
  int merged = 0;

 private:
  int windows_ = 0;
  std::atomic<int> throws_;
};

// A chunk that throws on a thread is passed over once more on the scanning
// thread; only a second failure ends the scan, with the error handed back.
TEST(StoreScan, AChunkThatThrowsTwiceEndsTheScanWithAnError) {
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  spit(path, repeated("{\"a\":1}", 200));
  struct Case {
    int throws;
    std::string error;  // empty: the scan succeeds
  };
  for (const Case& c : {Case{1, ""}, Case{2, "out of memory"}}) {
    SCOPED_TRACE(c.throws);
    Result<int> fd = openStoreFile(systemFileSystem(), path);
    ASSERT_TRUE(fd.ok());
    ThrowingVisitor visitor(c.throws);
    Result<ScanTotals> totals = scanStore(systemFileSystem(), fd.value(), path, visitor, {1000, 4});
    systemFileSystem().close(fd.value());
    if (c.error.empty()) {
      ASSERT_TRUE(totals.ok());
      EXPECT_EQ(totals.value().size, 200u * 41);
    } else {
      ASSERT_FALSE(totals.ok());
      EXPECT_EQ(totals.error().message(), c.error);
    }
  }
}

// Each stage opens the file once and closes it; the plain pass keeps the
// analysis's record fields only while the file holds the same bytes.
TEST(StoreScan, EachStageOpensOnceAndKeepsRecordsOnlyForTheSameBytes) {
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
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

// The whole file's digest read in parallel equals the digest of its bytes
// for a file of no whole block, of whole blocks only, and of several rounds
// of blocks and a tail; also when the file is cut inside a block, or grows,
// once its size is known, and on one thread, three, or all.
TEST(DigestStore, GivesTheSizeAndDigestOfTheBytesTheFileHoldsAsItIsRead) {
  enum class Change { None, Cut, Grown };
  const size_t sizes[] = {0, 1000, kDigestBlockBytes * 2, kDigestBlockBytes * 7 + 1234};
  const DigestReadOptions spreads[] = {{1, 1024}, {3, 2}, {}};
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  for (size_t size : sizes) {
    std::string content = repeated("{\"a\":1}", static_cast<int>(size / 41 + 1));
    content.resize(size);
    for (Change change : {Change::None, Change::Cut, Change::Grown}) {
      for (const DigestReadOptions& spread : spreads) {
        SCOPED_TRACE(concat(static_cast<int64_t>(size), " bytes, change ", static_cast<int>(change), ", ",
                            static_cast<int64_t>(spread.threads), " threads, rounds of ",
                            static_cast<int64_t>(spread.roundBlocks)));
        spit(path, content);
        std::string now = content;
        if (change == Change::Cut) now.resize(size / 2 + 17);
        if (change == Change::Grown) now += repeated("{\"b\":2}", 100);
        CountingFileSystem fs;
        Result<int> fd = openStoreFile(fs, path);
        ASSERT_TRUE(fd.ok());
        // Once the read has taken the file's size.
        bool changed = false;
        fs.afterFstat = [&] {
          if (!changed && change != Change::None) spit(path, now);
          changed = true;
        };
        Result<ScanTotals> totals = digestStore(fs, fd.value(), path, {}, spread);
        fs.close(fd.value());
        ASSERT_TRUE(totals.ok()) << totals.error().message();
        EXPECT_EQ(totals.value().size, now.size());
        EXPECT_EQ(totals.value().digest, digestOf(now));
      }
    }
  }
}

TEST(DigestStore, AFailedReadOnAnyThreadIsTheError) {
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  spit(path, repeated("{\"a\":1}", 200000));  // 7.8 MiB
  for (int failing : {1, 9, 30}) {
    SCOPED_TRACE(failing);
    CountingFileSystem fs;
    fs.failPread = failing;
    Result<int> fd = openStoreFile(fs, path);
    ASSERT_TRUE(fd.ok());
    Result<ScanTotals> totals = digestStore(fs, fd.value(), path, {}, {3, 2});
    fs.close(fd.value());
    ASSERT_FALSE(totals.ok());
    EXPECT_EQ(totals.error().message(), "read " + path + ": input/output error");
  }
}

// The plain record pass without a lease confirms the analysed bytes by a
// read spread over the threads: a record changed in place after the
// analysis, in the first block, in the last whole block or in the bytes
// after it, is counted from the new bytes.
TEST(StoreScan, TheConfirmingReadCatchesAChangeAnywhereInTheStore) {
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  const int lines = static_cast<int>(kDigestBlockBytes * 6 / 41) + 1000;  // 6 whole blocks and a tail
  const std::string before = repeated("{\"a\":1}", lines);
  const int lastWholeBlock = static_cast<int>(kDigestBlockBytes * 5 / 41) + 100;
  for (int changed : {-1, 3, lastWholeBlock, lines - 2}) {
    SCOPED_TRACE(changed);
    spit(path, before);
    Result<fileStats> analysed = analyzeFile(systemFileSystem(), path);
    ASSERT_TRUE(analysed.ok()) << analysed.error().message();
    if (changed >= 0) {
      const int fd = ::open(path.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, "{\"b\":1}", 7, static_cast<off_t>(changed) * 41), 7);
      ::close(fd);
    }
    // A marker value no pass computes shows whether the fields were kept.
    fileStats stats = analysed.value();
    stats.JSONObjects = 12345;
    ASSERT_FALSE(fillDecryptedJSONStats(systemFileSystem(), path, nullptr, stats).failed());
    if (changed < 0) {
      EXPECT_EQ(stats.JSONObjects, 12345);
    } else {
      EXPECT_EQ(stats.JSONObjects, lines);
      EXPECT_EQ(stats.SigCounts, (std::map<std::string, int64_t>{{"a", lines - 1}, {"b", 1}}));
    }
  }
}

TEST(StoreScan, AReadErrorMidwayFailsTheStageAndLeavesTheStatsAlone) {
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  spit(path, repeated("{\"a\":1}", 30));
  const std::string cause = "read " + path + ": input/output error";
  {
    CountingFileSystem fs;
    fs.mapping = false;
    fs.failPread = 3;
    Result<fileStats> analysed = analyzeFile(fs, path, {100, 2});
    ASSERT_FALSE(analysed.ok());
    EXPECT_EQ(analysed.error().message(), "read file: " + cause);
    EXPECT_EQ(fs.closes, fs.opens);
  }
  for (std::string_view key : {std::string_view(), kKeyText}) {
    CountingFileSystem fs;
    fs.mapping = false;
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

// Scans `path` through `fs`, recording the pieces.
Result<ScanTotals> recordScan(CountingFileSystem& fs, const std::string& path, PieceRecorder& recorder,
                              const ScanOptions& options) {
  Result<int> fd = openStoreFile(fs, path);
  if (!fd.ok()) return fd.error();
  Result<ScanTotals> totals = scanStore(fs, fd.value(), path, recorder, options);
  fs.close(fd.value());
  return totals;
}

// A mapping that cannot be made, or that the file is cut under, leaves the
// scan reading with pread from that window on: what it passes over is still
// exactly the file's bytes, up to where the file ends now.
TEST(StoreScan, AWindowThatCannotBeMappedOrIsCutUnderItsMappingIsRead) {
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  const std::string content = repeated("{\"a\":1,\"b\":\"some text\"}", 1000);  // 40 000 bytes
  const long page = ::sysconf(_SC_PAGESIZE);
  for (size_t chunks : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(concat(static_cast<int64_t>(chunks), " chunks"));
    spit(path, content);
    CountingFileSystem failing;
    failing.failMap = 2;
    PieceRecorder all;
    Result<ScanTotals> totals = recordScan(failing, path, all, {static_cast<size_t>(page), chunks});
    ASSERT_TRUE(totals.ok()) << totals.error().message();
    EXPECT_EQ(all.joined, content);
    EXPECT_EQ(totals.value().digest, digestOf(content));
    EXPECT_GT(failing.preads, 0);

    // Cut in the middle of a page once the second window is mapped: the
    // windows after it lie past the new end, and touching them faults.
    const size_t cut = static_cast<size_t>(page) * 3 / 2 + 17;
    CountingFileSystem cutting;
    cutting.afterMap = [&](int n) {
      if (n == 2) {
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
      }
    };
    PieceRecorder kept;
    totals = recordScan(cutting, path, kept, {static_cast<size_t>(page), chunks});
    ASSERT_TRUE(totals.ok()) << totals.error().message();
    EXPECT_EQ(kept.joined, content.substr(0, cut));
    EXPECT_EQ(totals.value().size, cut);
    EXPECT_EQ(totals.value().digest, digestOf(content.substr(0, cut)));
  }
}

// The same for a line longer than the window: a part whose mapping the file
// was cut under is taken back and read again, and every stage counts the
// file as it is now, up to its new end inside that line.
TEST(StoreScan, ALongLineCutUnderItsMappingIsReadToTheNewEnd) {
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::string content = repeated("{\"a\":1}", 10) + longObject(120) + "\n" + repeated("{\"b\":2}", 10);
  ASSERT_GT(content.size(), static_cast<size_t>(page) * 4);
  const size_t cut = static_cast<size_t>(page) * 5 / 2 + 11;
  const std::string kept = content.substr(0, cut);
  auto cutting = [&](CountingFileSystem& fs) {
    spit(path, content);
    fs.afterMap = [&](int n) {
      if (n == 3) {
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
      }
    };
  };
  for (size_t chunks : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(concat(static_cast<int64_t>(chunks), " chunks"));
    const ScanOptions options{static_cast<size_t>(page), chunks};
    CountingFileSystem recording;
    cutting(recording);
    PieceRecorder pieces;
    Result<ScanTotals> totals = recordScan(recording, path, pieces, options);
    ASSERT_TRUE(totals.ok()) << totals.error().message();
    EXPECT_EQ(pieces.joined, kept);
    EXPECT_GT(recording.preads, 0);

    CountingFileSystem analysing;
    cutting(analysing);
    Result<fileStats> analysed = analyzeFile(analysing, path, options);
    ASSERT_TRUE(analysed.ok()) << analysed.error().message();
    EXPECT_TRUE(analysed.value() == fileAnalysisOf(path, kept, 1));

    CountingFileSystem passing;
    cutting(passing);
    fileStats pass;
    ASSERT_FALSE(fillDecryptedJSONStats(passing, path, "", pass, options).failed());
    fileStats want;
    recordPassOverContent(kept, "", want);
    EXPECT_TRUE(pass == want);
  }
}

// The figures of a pass, for comparing passes made in another process.
std::string figures(const fileStats& s) {
  std::string text = concat(s.LineCount, " lines, ", s.NonEmptyCount, " non-empty, ", s.MinLen, "-", s.MaxLen,
                            " long, ", s.MaxDataLen, " data, ", s.JSONObjects, " objects, ", s.JSONParseErrors,
                            " errors, fields ", s.MinFieldCount, "-", s.MaxFieldCount, ", schemas");
  for (const auto& [signature, count] : s.SigCounts) text += concat(" ", signature, "=", count);
  return text + "\n";
}

// With no thread to be had (an unprivileged uid whose process limit is 0),
// every chunk and read of the streamed passes runs on the calling thread,
// and each still gives its whole result.
TEST(ThreadLimit, WorkThatGetsNoThreadRunsOnTheCallingThread) {
  std::string content;
  for (int i = 0; i < 40; ++i) content += padded(concat("{\"id\":", i, i % 3 ? ",\"x\":1}" : "}"));
  content += padded("{broken");
  const fileStats analysed = analyzeContent("s.jsonl", content, 1);
  fileStats passed;
  recordPassOverContent(content, "", passed, 1);
  test_support::TempDir dir;
  dir.openToOthers();
  dir.write("s.jsonl", content);
  const std::string small = dir.at("s.jsonl");

  Result<std::string> seen = test_support::runUnprivileged([&]() -> std::string {
    const rlimit none = {0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return "setrlimit failed";
    // Streamed in small windows of several chunks each.
    Result<fileStats> streamed = analyzeFile(systemFileSystem(), small, {256, 8});
    if (!streamed.ok()) return streamed.error().message();
    std::string text = figures(streamed.value());
    fileStats pass;
    Error failed = fillDecryptedJSONStats(systemFileSystem(), small, "", pass, {256, 8});
    if (failed.failed()) return text + failed.message();
    return text + figures(pass);
  });
  ASSERT_TRUE(seen.ok()) << seen.error().message();
  EXPECT_EQ(seen.value(), figures(analysed) + figures(passed));
}

}  // namespace
}  // namespace slotfit
