// Store contents at the edges of size and shape: very deep nesting, one huge
// line, NUL bytes, millions of line feeds, huge members. Each must give the
// right statistics and finish promptly with memory proportional to the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e.h"
#include "record_analysis.h"
#include "slot_layout.h"
#include "text.h"

namespace slotfit {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr char kSep = '\x1F';

fileStats recordPass(std::string_view content, std::string_view key = {}) {
  fileStats stats;
  recordPassOverContent(content, key, stats);
  return stats;
}

// A record whose member "a" holds containers nested a million levels deep.
std::string millionLevels(bool objects) {
  // With arrays the record itself is one more level around the million, 5 + 2,000,000 + 1 =
  // 2,000,006 bytes in all. With objects the record is the first of the million levels.
  constexpr size_t kLevels = 1000000;
  if (!objects) return "{\"a\":" + std::string(kLevels, '[') + std::string(kLevels, ']') + "}";
  std::string text;
  for (size_t i = 0; i < kLevels; ++i) text += "{\"a\":";
  return text + "1" + std::string(kLevels, '}');
}

TEST(HardInputs, MillionLevelsOfNestingFailAsOneRecord) {
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    const std::string content = millionLevels(objects) + "\n{\"b\":1}\n";
    fileStats layout = analyzeContent("deep.jsonl", content);
    // The final line feed opens a third, empty line, which counts in LineCount but not in
    // NonEmptyCount.
    EXPECT_EQ(layout.LineCount, 3);
    EXPECT_EQ(layout.NonEmptyCount, 2);
    EXPECT_FALSE(layout.ProbablyBase64);
    // The combined analysis and the record pass alone must agree: the deep line costs one error,
    // and {"b":1} after it is still read.
    for (const fileStats& s : {layout, recordPass(content)}) {
      EXPECT_EQ(s.JSONObjects, 1);
      EXPECT_EQ(s.JSONParseErrors, 1);
      EXPECT_EQ(s.SigCounts, (std::map<std::string, int64_t>{{"b", 1}}));
    }
  }
}

TEST(HardInputs, OneLineOf200MiB) {
  const size_t size = 200 * kMiB;
  std::string content;
  content.reserve(size);
  content += "{\"a\":\"";
  // Here content holds the 6 bytes {"a":" and 2 more are to come, so 209,715,200 - 6 - 2 =
  // 209,715,192 letters bring the line to exactly 200 MiB.
  content.append(size - content.size() - 2, 'x');
  content += "\"}";
  ASSERT_EQ(content.size(), size);
  const auto len = static_cast<int64_t>(size);

  fileStats s = analyzeContent("big.jsonl", content);
  EXPECT_EQ(s.LineCount, 1);
  EXPECT_EQ(s.NonEmptyCount, 1);
  EXPECT_EQ(s.MinLen, len);
  EXPECT_EQ(s.MaxLen, len);
  EXPECT_EQ(s.MaxDataLen, len);
  EXPECT_EQ(s.Lengths, (std::unordered_map<int64_t, int64_t>{{len, 1}}));
  EXPECT_FALSE(s.ProbablyBase64);
  EXPECT_EQ(s.JSONObjects, 1);
  EXPECT_EQ(s.SigCounts, (std::map<std::string, int64_t>{{"a", 1}}));

  content.back() = ' ';  // no longer closed: one error, and still one line
  s = analyzeContent("big.jsonl", content);
  EXPECT_EQ(s.LineCount, 1);
  EXPECT_EQ(s.MaxLen, len);
  // The new last byte is a space, which counts in the line's length but not in its data.
  EXPECT_EQ(s.MaxDataLen, len - 1);
  EXPECT_TRUE(s.ProbablyBase64);
  // Once analyzeContent takes the file for encoded it leaves the record fields alone, so the error
  // is looked for in the record pass.
  EXPECT_EQ(recordPass(content).JSONParseErrors, 1);
}

TEST(HardInputs, FileOfNulBytesIsOneEncodedCandidate) {
  const std::string content(4 * kMiB, '\0');
  fileStats s = analyzeContent("nul.jsonl", content);
  // NUL is neither a line break nor padding: the 4,194,304 bytes form one line, and all of them
  // count as data.
  EXPECT_EQ(s.LineCount, 1);
  EXPECT_EQ(s.NonEmptyCount, 1);
  EXPECT_EQ(s.MaxLen, static_cast<int64_t>(content.size()));
  EXPECT_EQ(s.MaxDataLen, static_cast<int64_t>(content.size()));
  EXPECT_TRUE(s.ProbablyBase64);
  EXPECT_EQ(s.JSONParseErrors, 0);  // record fields untouched for an encoded file
  for (std::string_view key : {"", "k"}) {
    fileStats pass = recordPass(content, key);
    EXPECT_EQ(pass.JSONObjects, 0) << key;
    EXPECT_EQ(pass.JSONParseErrors, 1) << key;
  }
}

TEST(HardInputs, TenMillionLineFeeds) {
  const std::string content(10000000, '\n');
  fileStats s = analyzeContent("lf.jsonl", content);
  EXPECT_EQ(s.LineCount, 10000001);
  EXPECT_EQ(s.NonEmptyCount, 0);
  EXPECT_TRUE(s.Lengths.empty());
  EXPECT_EQ(s.MaxLen, 0);
  EXPECT_FALSE(s.ProbablyBase64);
  for (std::string_view key : {"", "k"}) {
    fileStats pass = recordPass(content, key);
    EXPECT_EQ(pass.JSONObjects, 0) << key;
    EXPECT_EQ(pass.JSONParseErrors, 0) << key;
    // With no record read, AllKeysSame must be false, not true for want of a counterexample.
    EXPECT_FALSE(pass.AllKeysSame) << key;
  }
}

// Three records carry the same names, m0 to m99999: ascending, descending, and with the m written
// as an escape. Their value kinds differ too, so one shared signature shows that order, spelling
// and values do not enter into it.
TEST(HardInputs, RecordsOfAHundredThousandMembers) {
  constexpr int kMembers = 100000;
  std::vector<std::string> names;
  std::string forward = "{", backward = "{", escaped = "{";
  for (int i = 0; i < kMembers; ++i) {
    const std::string n = std::to_string(i);
    names.push_back("m" + n);
    forward += concat(i ? "," : "", "\"m", n, "\":", i);
    backward += concat(i ? "," : "", "\"m", std::to_string(kMembers - 1 - i), "\":[]");
    escaped += concat(i ? "," : "", "\"\\u006d", n, "\":\"\\u00e9\"");  // \u006d is "m"
  }
  const std::string content = forward + "}\n" + backward + "}\n" + escaped + "}\n";
  // A signature lists names in byte order, not numeric order: m10 comes before m2.
  std::sort(names.begin(), names.end());
  std::string sig;
  for (const std::string& n : names) sig += (sig.empty() ? "" : std::string(1, kSep)) + n;

  for (const fileStats& s : {analyzeContent("wide.jsonl", content), recordPass(content)}) {
    EXPECT_EQ(s.JSONObjects, 3);
    EXPECT_EQ(s.MinFieldCount, kMembers);
    EXPECT_EQ(s.MaxFieldCount, kMembers);
    EXPECT_TRUE(s.AllKeysSame);
    // Must be fatal, since the next lines dereference begin().
    ASSERT_EQ(s.SigCounts.size(), 1u);
    EXPECT_EQ(s.SigCounts.begin()->first, sig);
    EXPECT_EQ(s.SigCounts.begin()->second, 3);
    EXPECT_EQ(s.SigExampleKeys.at(sig), names);
  }
}

TEST(HardInputs, MemberNamesOfOneMiB) {
  const std::string a(kMiB, 'a');
  // As long as a and different only in the last byte, so a comparison from the front has to run
  // through the whole MiB.
  const std::string b = a.substr(1) + "b";
  std::string escapedA;
  for (size_t i = 0; i < kMiB; ++i) escapedA += "\\u0061";
  std::string replaced;  // each byte 0xFF reads as U+FFFD
  for (size_t i = 0; i < kMiB; ++i) replaced += "\xEF\xBF\xBD";

  // The first record has three members but two distinct names, since escapedA decodes to a again:
  // the maximum is 2. In the second, the inner a belongs to a nested object and is not counted:
  // the minimum is 1.
  const std::string content = "{\"" + a + "\":1,\"" + b + "\":2,\"" + escapedA + "\":3}\n{\"" +
                              std::string(kMiB, '\xFF') + "\":{\"" + a + "\":0}}\n";
  for (const fileStats& s : {analyzeContent("names.jsonl", content), recordPass(content)}) {
    EXPECT_EQ(s.JSONObjects, 2);
    EXPECT_EQ(s.MinFieldCount, 1);
    EXPECT_EQ(s.MaxFieldCount, 2);
    EXPECT_EQ(s.SigCounts, (std::map<std::string, int64_t>{{a + kSep + b, 1}, {replaced, 1}}));
    EXPECT_EQ(s.SigExampleKeys.at(a + kSep + b), (std::vector<std::string>{a, b}));
  }
}

// The deep record through the command: both passes, the report and a rewrite.
TEST(HardInputs, MillionLevelsEndToEnd) {
  using namespace e2e;
  const std::string deep = millionLevels(false);
  const auto len = static_cast<int64_t>(deep.size());
  TempDir dir;
  dir.mkdir("data");
  dir.write("data/deep.jsonl", deep + "\n{\"b\":1}\n");
  // The 1 picks the listed file and the 0 answers the rewrite prompt; the checks below expect
  // lines padded to the longest one.
  RunResult r = runSlotfit({"data"}, "1\n0\n", dir.path());

  const std::string lengths = "7(1), " + std::to_string(len) + "(1)";
  const std::string before = fileListText({"deep.jsonl"}) +
                             layoutSummaryText({"data/deep.jsonl", 3, 2, 7, len, len, lengths}) +
                             plainVerdictText();
  const std::string after = rewritePromptText(len) + kGreen + "Backup saved" + kReset +
                            " to data/deep.jsonl.bak\n" + kGreen + "Slotfit completed." + kReset +
                            " File updated: data/deep.jsonl\n";
  RecordFigures figures{1, 1, 1, 1, true, true, {{1, "[b]"}}, false};
  EXPECT_TRUE(isOneOf(r.out, before, recordLinesChoices(figures), after)) << "stdout differs";
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The deep line is already the longest and stays as it is; the 7-byte record gets 2,000,006 - 7
  // = 1,999,999 spaces. EXPECT_TRUE on the comparison keeps a failure from printing megabytes of
  // text.
  EXPECT_TRUE(dir.read("data/deep.jsonl") == deep + "\n{\"b\":1}" + std::string(deep.size() - 7, ' ') + "\n");
  EXPECT_TRUE(dir.read("data/deep.jsonl.bak") == deep + "\n{\"b\":1}\n");
}

}  // namespace
}  // namespace slotfit
