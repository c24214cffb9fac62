// Splitting a pass into chunks must not change a single field: every content
// below is measured, and passed over with and without key, at several chunk
// counts and compared field by field with the one-thread result.
#include "parallel_pass.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base64.h"
#include "child_run.h"
#include "file_io.h"
#include "record_analysis.h"
#include "record_cipher.h"
#include "record_schema.h"
#include "slot_layout.h"
#include "temp_dir.h"
#include "text.h"

namespace slotfit {
namespace {

constexpr size_t kChunkCounts[] = {2, 3, 7, 64};
constexpr std::string_view kKeyText = "chunk key";

void expectSameStats(const fileStats& want, const fileStats& got) {
  EXPECT_EQ(want.Path, got.Path);
  EXPECT_EQ(want.LineCount, got.LineCount);
  EXPECT_EQ(want.NonEmptyCount, got.NonEmptyCount);
  EXPECT_EQ(want.Lengths, got.Lengths);
  EXPECT_EQ(want.MinLen, got.MinLen);
  EXPECT_EQ(want.MaxLen, got.MaxLen);
  EXPECT_EQ(want.MaxDataLen, got.MaxDataLen);
  EXPECT_EQ(want.ProbablyBase64, got.ProbablyBase64);
  EXPECT_EQ(want.JSONObjects, got.JSONObjects);
  EXPECT_EQ(want.JSONParseErrors, got.JSONParseErrors);
  EXPECT_EQ(want.MinFieldCount, got.MinFieldCount);
  EXPECT_EQ(want.MaxFieldCount, got.MaxFieldCount);
  EXPECT_EQ(want.AllKeysSame, got.AllKeysSame);
  EXPECT_EQ(want.AllFieldCountsSame, got.AllFieldCountsSame);
  EXPECT_EQ(want.SigOverflow, got.SigOverflow);
  EXPECT_EQ(want.SigCounts, got.SigCounts);
  EXPECT_EQ(want.SigExampleKeys, got.SigExampleKeys);
}

// The analysis and both forms of the record pass (the pass starting from
// the analysis's record), at every chunk count against one chunk.
void expectSameAtEveryChunkCount(std::string_view content) {
  const fileStats analysed = analyzeContent("s.jsonl", content, 1);
  fileStats plainPass = analysed;
  recordPassOverContent(content, "", plainPass, 1);
  fileStats keyedPass = analysed;
  recordPassOverContent(content, kKeyText, keyedPass, 1);
  for (size_t chunks : kChunkCounts) {
    SCOPED_TRACE(concat(static_cast<int64_t>(chunks), " chunks"));
    {
      SCOPED_TRACE("layout analysis");
      expectSameStats(analysed, analyzeContent("s.jsonl", content, chunks));
    }
    fileStats plain = analysed;
    recordPassOverContent(content, "", plain, chunks);
    {
      SCOPED_TRACE("record pass without key");
      expectSameStats(plainPass, plain);
    }
    fileStats keyed = analysed;
    recordPassOverContent(content, kKeyText, keyed, chunks);
    SCOPED_TRACE("record pass with key");
    expectSameStats(keyedPass, keyed);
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

TEST(ParallelPass, PlainContentGivesTheSameStatsAtEveryChunkCount) {
  for (const ContentCase& c : plainCases()) {
    SCOPED_TRACE(c.name);
    expectSameAtEveryChunkCount(c.content);
  }
}

TEST(ParallelPass, EncodedContentGivesTheSameStatsAtEveryChunkCount) {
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
  expectSameAtEveryChunkCount(content);
  // A sanity check that the keyed pass really opened records.
  fileStats keyed;
  recordPassOverContent(content, kKeyText, keyed, 7);
  EXPECT_EQ(keyed.JSONObjects, 31);
}

// A signature held in the file's table that recurs in a chunk after more
// signatures than a chunk's table holds: that chunk cannot count it, so the
// pass must be made again in one piece, and the count is still exact.
TEST(ParallelPass, ChunkWithTooManySignaturesFallsBackToOnePass) {
  const int distinct = static_cast<int>(SchemaPartial::kPartialCapacity) + 100;
  std::string second;
  for (int i = 0; i < distinct; ++i) second += padded(nthSignature(i));
  second += padded("{\"A\":1}");
  std::string content = repeated("{\"A\":1}", distinct + 1) + second;

  const fileStats one = analyzeContent("s.jsonl", content, 1);
  ASSERT_EQ(one.SigCounts.at("A"), distinct + 2);
  expectSameStats(one, analyzeContent("s.jsonl", content, 2));
  fileStats pass = one;
  recordPassOverContent(content, "", pass, 2);
  expectSameStats(one, pass);
}

TEST(ParallelPass, SplitKeepsEveryPieceAndDropsOnlyTheCutLineFeeds) {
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

TEST(ParallelPass, DefaultChunkCountIsOneForSmallContent) {
  EXPECT_EQ(defaultChunkCount(0), 1u);
  EXPECT_EQ(defaultChunkCount((size_t{4} << 20) - 1), 1u);
  EXPECT_LE(defaultChunkCount(size_t{8} << 20), 2u);
}

// Every item runs once, whatever the others throw, and the first failure in
// index order is handed back: item 0 runs on the calling thread, the others
// on threads of their own.
TEST(RunConcurrently, FailuresAreCaughtWhereTheyRunAndHandedBackInIndexOrder) {
  struct Case {
    const char* name;
    std::vector<int> throwing;  // item indexes that throw, each with its own exception
    std::string error;          // empty: success
  };
  const std::vector<Case> cases = {
      {"none", {}, ""},
      {"bad_alloc on a thread", {5}, "out of memory"},
      {"two threads, the lower index wins", {6, 3}, "item 3"},
      {"the calling thread", {0, 4}, "unknown failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::atomic<int>> runs(8);
    Error e = runConcurrently(runs.size(), [&](size_t i) {
      ++runs[i];
      if (std::find(c.throwing.begin(), c.throwing.end(), static_cast<int>(i)) == c.throwing.end()) return;
      if (i == 0) throw 42;  // not a std::exception
      if (i == 5) throw std::bad_alloc();
      throw std::runtime_error(concat("item ", static_cast<int64_t>(i)));
    });
    EXPECT_EQ(e.message(), c.error);
    EXPECT_EQ(e.failed(), !c.error.empty());
    for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], 1) << "item " << i;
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
// every item of the passes and of the large-file reads runs on the calling
// thread, and each still gives its whole result.
TEST(ThreadLimit, WorkThatGetsNoThreadRunsOnTheCallingThread) {
  std::string content;
  for (int i = 0; i < 40; ++i) content += padded(concat("{\"id\":", i, i % 3 ? ",\"x\":1}" : "}"));
  content += padded("{broken");
  const fileStats analysed = analyzeContent("s.jsonl", content, 1);
  fileStats passed;
  recordPassOverContent(content, "", passed, 1);
  // Sparse, and past the size from which whole files are read in parts.
  test_support::TempDir dir;
  dir.openToOthers();
  const std::string big = dir.at("big.jsonl");
  constexpr off_t kBigSize = off_t{65} << 20;
  dir.write("big.jsonl", "");
  ASSERT_EQ(::truncate(big.c_str(), kBigSize), 0);

  Result<std::string> seen = test_support::runUnprivileged([&]() -> std::string {
    const rlimit none = {0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return "setrlimit failed";
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::thread::id> ranOn(8);
    Error e = runConcurrently(ranOn.size(), [&](size_t i) { ranOn[i] = std::this_thread::get_id(); });
    std::string text = concat(static_cast<int64_t>(std::count(ranOn.begin(), ranOn.end(), caller)),
                              " of 8 on the calling thread, ", e.ok() ? "ok" : e.message(), "\n");
    text += figures(analyzeContent("s.jsonl", content, 7));
    fileStats pass;
    recordPassOverContent(content, "", pass, 7);
    text += figures(pass);
    Result<FileContent> read = readWholeFile(big);
    if (!read.ok()) return text + read.error().message();
    const std::string_view bytes = read.value().view();
    text += bytes.size() == static_cast<size_t>(kBigSize) && bytes.find_first_not_of('\0') == bytes.npos
                ? "read whole\n"
                : "read wrong\n";
    Result<CurrentContent> again = readCurrentContent(big, &read.value());
    if (!again.ok()) return text + again.error().message();
    return text + (again.value().bytes.data() == bytes.data() ? "still the same\n" : "not recognised\n");
  });
  ASSERT_TRUE(seen.ok()) << seen.error().message();
  EXPECT_EQ(seen.value(), "8 of 8 on the calling thread, ok\n" + figures(analysed) + figures(passed) +
                              "read whole\nstill the same\n");
}

}  // namespace
}  // namespace slotfit
