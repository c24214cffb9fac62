/*
 * Checks what analyzeContent reports for small in-memory files: line counts, lengths, longest
 * data, vacant lines, the encoded verdict and the record fields. Table cases pair a content with
 * its expected numbers, and the failing content is quoted in the test output. The results then
 * serve as input for the derived values and the printed layoutSummary, so a miscount in the
 * measuring pass can fail those tests too. Only the error test goes through analyzeFile and the
 * real file system.
 */
#include "slot_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernel_paths.h"
#include "report.h"
#include "text.h"

namespace slotfit {
namespace {

class AnalyzeContent : public testing::OnEveryPath {};

// Needs data no longer than width: the subtraction is unsigned, so a longer text would wrap to a
// huge count and make the string constructor throw.
std::string pad(const std::string& data, size_t width) { return data + std::string(width - data.size(), ' '); }

// Expected numbers for one content. `lines` includes the piece after a final line feed, while
// `lengths` holds (length, count) pairs in ascending order, trailing spaces included and empty
// lines left out.
struct Layout {
  int64_t lines, nonEmpty, minLen, maxLen, maxDataLen;
  std::vector<std::pair<int64_t, int64_t>> lengths;
  bool encoded;
};

// Copies Lengths into a vector and sorts it, so the comparison does not rest on the order in which
// the container yields its entries.
void expectLayout(const std::string& content, const Layout& want) {
  fileStats s = analyzeContent("f.jsonl", content);
  SCOPED_TRACE(quote(content));
  EXPECT_EQ(s.Path, "f.jsonl");
  EXPECT_EQ(s.LineCount, want.lines);
  EXPECT_EQ(s.NonEmptyCount, want.nonEmpty);
  EXPECT_EQ(s.MinLen, want.minLen);
  EXPECT_EQ(s.MaxLen, want.maxLen);
  EXPECT_EQ(s.MaxDataLen, want.maxDataLen);
  std::vector<std::pair<int64_t, int64_t>> lengths(s.Lengths.begin(), s.Lengths.end());
  std::sort(lengths.begin(), lengths.end());
  EXPECT_EQ(lengths, want.lengths);
  EXPECT_EQ(s.ProbablyBase64, want.encoded);
}

TEST_P(AnalyzeContent, MeasuresPiecesAndData) {
  std::string twelve;
  // Data grows from 7 characters for i = 0 to 10 for i = 9, {"i":9000}, which gives the expected
  // maxDataLen of 10 against a line length of 63.
  for (int i = 0; i < 10; ++i) twelve += pad("{\"i\":" + std::to_string(i * 1000) + "}", 63) + "\n";
  // Two vacant slots: their spaces make them non-empty lines of length 63, hence 12 non-empty
  // lines, and the piece after the last line feed makes 13 in all.
  twelve += std::string(63, ' ') + "\n" + std::string(63, ' ') + "\n";
  struct Case {
    std::string content;
    Layout want;
  };
  const std::vector<Case> cases = {
      {"", {1, 0, 0, 0, 0, {}, false}},
      {"\n\n", {3, 0, 0, 0, 0, {}, false}},
      {"{\"a\":1}\n{\"b\":22}\n", {3, 2, 7, 8, 8, {{7, 1}, {8, 1}}, false}},
      {"{\"a\":1}\n{\"b\":22}", {2, 2, 7, 8, 8, {{7, 1}, {8, 1}}, false}},
      {"{}", {1, 1, 2, 2, 2, {{2, 1}}, false}},
      {"{}\n", {2, 1, 2, 2, 2, {{2, 1}}, false}},
      {twelve, {13, 12, 63, 63, 10, {{63, 12}}, false}},
      // Leading white space is data; the line is still a braced record.
      {"  {\"a\":1}   \n", {2, 1, 12, 12, 9, {{12, 1}}, false}},
      // Tabs and carriage returns are data, not padding.
      {"{}\t  \n", {2, 1, 5, 5, 3, {{5, 1}}, false}},
      {"{\"a\":1}\r\n\r\n{\"b\":2}\r\n", {4, 3, 1, 8, 8, {{1, 1}, {8, 2}}, false}},
      // Lines of white space only are never candidates.
      {"   \n\t\n\r\n{}\n", {5, 4, 1, 3, 2, {{1, 2}, {2, 1}, {3, 1}}, false}},
  };
  for (const auto& c : cases) expectLayout(c.content, c.want);
}

TEST_P(AnalyzeContent, EncodedVerdictNeedsHalfRoundedDown) {
  struct Case {
    std::string content;
    bool encoded;
  };
  // With a single braced line the half is 1/2 = 0, which zero candidates would reach; the first
  // case holds the separate rule that at least one candidate is needed.
  const std::vector<Case> cases = {
      {"{}\n", false},
      {"abc\n", true},
      {"{}\nabc\n", true},                 // 1 >= 2/2
      {"{}\n{}\nabc\n", true},             // 1 >= 3/2
      {"{}\n{}\n{}\nabc\n", false},        // 1 < 4/2
      {"{}\n{}\nabc\nabc\n", true},        // 2 >= 4/2
      {"{}\n{}\n{}\nab\nab\n", true},      // 2 >= 5/2
      {"{\n", true},                       // a lone brace is not enclosed
      {"}\n", true},
      {"{}\n   \n   \n   \n", false},      // space lines count as non-empty, never as candidates
      {"abc\n   \n   \n   \n", false},     // 1 < 4/2
      {"abc\n   \n   \n", true},           // 1 >= 3/2
  };
  for (const auto& c : cases) {
    EXPECT_EQ(analyzeContent("f", c.content).ProbablyBase64, c.encoded) << quote(c.content);
  }
}

// Vacant lines: empty or spaces-only lines, but not the piece after a final
// line feed. The count must not depend on how the pass is cut into chunks.
TEST_P(AnalyzeContent, CountsSizeAndVacantLines) {
  struct Case {
    std::string content;
    int64_t vacant;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"{}", 0},
      {"{}\n", 0},
      {"\n", 1},
      {"{}\n\n", 1},
      {"{}\n   \n{}\n", 1},
      {"{}\n   ", 1},              // a last line of spaces without a line feed is a line
      {"   \n\n  \n{}\n\n", 4},
      {"{}\t\n \r\n{}\n", 0},       // tabs and carriage returns are data
      {std::string(5000, '\n'), 5000},
  };
  for (const auto& c : cases) {
    // The shortest contents have fewer bytes than chunks, so this also covers chunks with nothing
    // in them.
    for (size_t chunks = 1; chunks <= 4; ++chunks) {
      fileStats s = analyzeContent("f", c.content, chunks);
      SCOPED_TRACE(quote(c.content.substr(0, 40)) + " in " + std::to_string(chunks) + " chunks");
      EXPECT_EQ(s.VacantLines, c.vacant);
      EXPECT_EQ(s.ScannedSize, c.content.size());
    }
  }
  // Two candidates among two non-empty lines give the encoded verdict; the size is 4+1+1+4+1 = 11
  // bytes, line feeds included.
  fileStats encoded = analyzeContent("f", "QUJD\n\nQUJD\n");
  EXPECT_TRUE(encoded.ProbablyBase64);
  EXPECT_EQ(encoded.VacantLines, 1) << "kept for a file judged encoded";
  EXPECT_EQ(encoded.ScannedSize, 11u);
}

// What follows from the counters: the record lines (those whose data is
// non-empty), the suggested allocSize (longest line + 1) and the tightest
// (longest data + 1).
TEST(FileStats, RecordLinesAndAllocSizesFromTheCounters) {
  struct Case {
    std::string content;
    int64_t records, suggested, tightest;
  };
  const std::vector<Case> cases = {
      {"", 0, 1, 1},
      {"\n", 0, 1, 1},
      {"   ", 0, 4, 1},             // a last line of spaces only
      {"{}", 1, 3, 3},              // no final line feed
      {"{}\n", 1, 3, 3},
      {"{}   \n\n{\"a\":1}\n", 2, 8, 8},
      {"{\"a\":1}\n{}      \n", 2, 9, 8},  // the longest line is not the longest data
      {"{}\n  \n{}\n   ", 2, 4, 3},
  };
  for (const Case& c : cases) {
    const fileStats s = analyzeContent("f", c.content);
    SCOPED_TRACE(quote(c.content));
    // "{}\n" and "{}\n{}" both have LineCount 2 and no vacant lines, yet hold one and two records,
    // so the caller passes how the content ends. Empty content counts as ended, since its one
    // piece is no line.
    const bool finalLineFeed = c.content.empty() || c.content.back() == '\n';
    EXPECT_EQ(recordLineCount(s, finalLineFeed), c.records);
    EXPECT_EQ(suggestedAllocSize(s), c.suggested);
    EXPECT_EQ(tightestAllocSize(s), c.tightest);
  }
}

TEST_P(AnalyzeContent, RecordFieldsOnlyForPlainFiles) {
  // The first two records differ only in key order and must share one signature. {oops} is
  // enclosed in braces, so it is no sign of encoding; it adds a parse error without clearing
  // AllKeysSame.
  fileStats plain = analyzeContent("f", "{\"a\":1,\"b\":2}\n{\"b\":1,\"a\":2}\n{oops}\n");
  EXPECT_EQ(plain.JSONObjects, 2);
  EXPECT_EQ(plain.JSONParseErrors, 1);
  EXPECT_TRUE(plain.AllKeysSame);
  EXPECT_EQ(plain.SigCounts.size(), 1u);

  // One candidate of two non-empty lines is enough (1 >= 2/2), and then even the valid JSON record
  // on the first line must leave no trace in the record fields.
  fileStats encoded = analyzeContent("f", "{\"a\":1}\nQUJD\n");
  EXPECT_TRUE(encoded.ProbablyBase64);
  EXPECT_EQ(encoded.JSONObjects, 0);
  EXPECT_EQ(encoded.JSONParseErrors, 0);
  EXPECT_FALSE(encoded.AllKeysSame);
  EXPECT_FALSE(encoded.AllFieldCountsSame);
  EXPECT_TRUE(encoded.SigCounts.empty());

  // With no records at all, the "all same" flags must be false rather than true for want of a
  // counterexample.
  fileStats empty = analyzeContent("f", "\n");
  EXPECT_FALSE(empty.AllKeysSame);
  EXPECT_FALSE(empty.AllFieldCountsSame);
}

TEST(LayoutSummary, PrintsEveryLineOfTheFirstSection) {
  // The terminal escapes for bold, cyan and reset are part of the expected text, as the summary is
  // compared byte for byte.
  const std::string head = "\n\x1b[1mStats for\x1b[0m \x1b[36mdata/a.jsonl\x1b[0m\n";
  fileStats s = analyzeContent("data/a.jsonl", "{\"a\":1}\n\n{\"b\":22}\n{\"c\":33}\n");
  EXPECT_EQ(layoutSummary(s), head +
                                  "  Total lines:      5\n"
                                  "  Non-empty lines:  3\n"
                                  "  Min line length:  7\n"
                                  "  Max line length:  8\n"
                                  "  Max data length:  8 (without trailing spaces)\n"
                                  "  Unique lengths:   7(1), 8(2)\n");
  fileStats empty = analyzeContent("data/a.jsonl", "");
  EXPECT_EQ(layoutSummary(empty), head +
                                      "  Total lines:      1\n"
                                      "  Non-empty lines:  0\n"
                                      "  Min line length:  0\n"
                                      "  Max line length:  0\n"
                                      "  Max data length:  0 (without trailing spaces)\n"
                                      "  Unique lengths:   \n");
}

// Covers both stages of reading: the missing path fails at open, whereas "/" can be opened and
// fails only at read. Each cause must follow the same "read file: " prefix.
TEST(AnalyzeFile, ReadErrorsAreWrapped) {
  Result<fileStats> missing = analyzeFile(systemFileSystem(), "/nonexistent-dir/x.jsonl");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "read file: open /nonexistent-dir/x.jsonl: no such file or directory");
  Result<fileStats> dir = analyzeFile(systemFileSystem(), "/");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "read file: read /: is a directory");
}

// GoogleTest runs TEST_P bodies only for an instantiated suite, so the AnalyzeContent cases depend
// on this line; the plain TEST cases do not.
SLOTFIT_ON_EVERY_PATH(AnalyzeContent);

}  // namespace
}  // namespace slotfit
