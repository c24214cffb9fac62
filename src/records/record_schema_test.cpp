/*
 * Feeds short lists of record texts through a SchemaAccumulator and compares the resulting
 * fileStats with expected values written out by hand. A case table runs in both accumulator forms,
 * which must agree when they start from empty stats. Further tests pass the limits of the schema
 * table and of the remembered name sets, look at what construction alone resets, and check the
 * byte order of both sortStrings overloads.
 */
#include "record_schema.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "text.h"

namespace slotfit {
namespace {

using Form = SchemaAccumulator::Form;
using Keys = std::vector<std::string>;

// The accumulator keeps a reference to stats, which is this function's own copy, so the caller's
// object stays untouched. finish() has to run before the return, because it clears the agreement
// flags when no object was counted.
fileStats accumulate(Form form, const std::vector<std::string>& texts, fileStats stats = {}) {
  SchemaAccumulator acc(stats, form);
  for (const auto& t : texts) acc.add(t);
  acc.finish();
  return stats;
}

// Filled by position in the case table, so the order of the fields matters: four counts, two
// flags, then the two tables.
struct Want {
  int64_t objects, errors, minCount, maxCount;
  bool keysSame, countsSame;
  std::map<std::string, int64_t> sigCounts;
  std::map<std::string, Keys> examples;
};

// The label goes into the trace, so a failure names its case and form.
void expectStats(const fileStats& s, const Want& w, const std::string& label) {
  SCOPED_TRACE(label);
  EXPECT_EQ(s.JSONObjects, w.objects);
  EXPECT_EQ(s.JSONParseErrors, w.errors);
  EXPECT_EQ(s.MinFieldCount, w.minCount);
  EXPECT_EQ(s.MaxFieldCount, w.maxCount);
  EXPECT_EQ(s.AllKeysSame, w.keysSame);
  EXPECT_EQ(s.AllFieldCountsSame, w.countsSame);
  // Overflow is not part of Want: an input given to this helper must stay within ten distinct
  // signatures.
  EXPECT_FALSE(s.SigOverflow);
  EXPECT_EQ(s.SigCounts, w.sigCounts);
  EXPECT_EQ(s.SigExampleKeys, w.examples);
}

TEST(SchemaAccumulator, RecordFields) {
  // The literals are split because a hex escape takes in every hex digit that follows: unsplit,
  // the b or c would be read as part of the escape.
  const std::string ab = "a\x1F" "b", abc = "a\x1F" "b\x1F" "c";
  struct Case {
    std::string label;
    std::vector<std::string> texts;
    Want want;
  };
  // Signatures, not name lists, decide agreement. The one name a, 0x1F, b gives the same signature
  // as the two names a and b, so that case wants keysSame true while the counts 1 and 2 make
  // countsSame false; the example keys stay those of the object that came first. An object without
  // names and one with an empty name likewise share the empty signature. Failed texts add only to
  // errors, and the first object that parses becomes the reference.
  const std::vector<Case> cases = {
      {"names sorted",
       {R"({"b":1,"a":2})", R"({"a":1,"b":2})"},
       {2, 0, 2, 2, true, true, {{ab, 2}}, {{ab, {"a", "b"}}}}},
      {"duplicate name counts once",
       {R"({"a":1,"a":2})", R"({"a":3})"},
       {2, 0, 1, 1, true, true, {{"a", 2}}, {{"a", {"a"}}}}},
      {"3, 0 and 5 members",
       {R"({"c":1,"b":2,"a":3})", "{}", R"({"e":1,"d":2,"c":3,"b":4,"a":5})"},
       {3, 0, 0, 5, false, false,
        {{abc, 1}, {"", 1}, {"a\x1F" "b\x1F" "c\x1F" "d\x1F" "e", 1}},
        {{abc, {"a", "b", "c"}}, {"", {}}, {"a\x1F" "b\x1F" "c\x1F" "d\x1F" "e", {"a", "b", "c", "d", "e"}}}}},
      {"first object empty is the reference",
       {"{}", R"({"a":1})"},
       {2, 0, 0, 1, false, false, {{"", 1}, {"a", 1}}, {{"", {}}, {"a", {"a"}}}}},
      {"same count, other names",
       {R"({"a":1})", R"({"b":1})"},
       {2, 0, 1, 1, false, true, {{"a", 1}, {"b", 1}}, {{"a", {"a"}}, {"b", {"b"}}}}},
      {"failures",
       {R"({"a":})", "[1]", R"({"a":1}{"b":2})", R"({"a":1}x)", R"(x{"a":1})", "{", R"({"a":1})"},
       {1, 6, 1, 1, true, true, {{"a", 1}}, {{"a", {"a"}}}}},
      {"nothing parses", {"[]", "{]"}, {0, 2, 0, 0, false, false, {}, {}}},
      {"nothing at all", {}, {0, 0, 0, 0, false, false, {}, {}}},
      {"empty name has the empty signature",
       {R"({"":1})", "{}"},
       {2, 0, 0, 1, true, false, {{"", 2}}, {{"", {""}}}}},
      {"a name holding 0x1F equals two names",
       {R"({"a\u001fb":1})", R"({"b":1,"a":2})"},
       {2, 0, 1, 2, true, false, {{ab, 2}}, {{ab, {ab}}}}},
      {"runs of equal and changing names",
       {R"({"a":1,"b":2})", R"({"a":3,"b":4})", R"({"b":1,"a":2})", R"({"a":1,"b":2,"c":3})",
        R"({"a":1,"b":2,"c":3})", R"({"a":5,"b":6})"},
       {6, 0, 2, 3, false, false, {{ab, 4}, {abc, 2}}, {{ab, {"a", "b"}}, {abc, {"a", "b", "c"}}}}},
      {"name sets met again in other orders, two of them one signature",
       {R"({"a\u001fb":1})", R"({"a":1,"b":2})", R"({"x":1})", R"({"b":1,"a":2})", R"({"a\u001fb":2})",
        R"({"a":1,"b":2})"},
       {6, 0, 1, 2, false, false, {{ab, 5}, {"x", 1}}, {{ab, {ab}}, {"x", {"x"}}}}},
      {"names equal after unescaping",
       {R"({"\u00e9":1})", R"({"\u00e9":2})", "{\"\xC3\xA9\":3}", R"({"\u00E9":4})"},
       {4, 0, 1, 1, true, true, {{"\xC3\xA9", 4}}, {{"\xC3\xA9", {"\xC3\xA9"}}}}},
      {"long names alike at both ends differ",
       {R"({"aaaaaaaaXbbbbbbbb":1,"c":2})", R"({"aaaaaaaaYbbbbbbbb":1,"c":2})",
        R"({"aaaaaaaaXbbbbbbbb":3,"c":4})"},
       {3, 0, 2, 2, false, true,
        {{"aaaaaaaaXbbbbbbbb\x1F" "c", 2}, {"aaaaaaaaYbbbbbbbb\x1F" "c", 1}},
        {{"aaaaaaaaXbbbbbbbb\x1F" "c", {"aaaaaaaaXbbbbbbbb", "c"}},
         {"aaaaaaaaYbbbbbbbb\x1F" "c", {"aaaaaaaaYbbbbbbbb", "c"}}}}},
      {"names alike in their first and last bytes but not in size",
       {R"({"aaaaaaaaa":1})", R"({"aaaaaaaaaa":1})", R"({"":1})", R"({"aaaaaaaaaaaaaaaaa":1})",
        R"({"aaaaaaaaa":2})"},
       {5, 0, 1, 1, false, true,
        {{"aaaaaaaaa", 2}, {"aaaaaaaaaa", 1}, {"", 1}, {"aaaaaaaaaaaaaaaaa", 1}},
        {{"aaaaaaaaa", {"aaaaaaaaa"}}, {"aaaaaaaaaa", {"aaaaaaaaaa"}}, {"", {""}},
         {"aaaaaaaaaaaaaaaaa", {"aaaaaaaaaaaaaaaaa"}}}}},
      {"schemas of as many names and of other counts, mixed",
       {R"({"a":1,"b":2})", R"({"c":1})", R"({"d":1,"e":2})", R"({"a":3,"b":4})", R"({"c":2})",
        R"({"d":3,"e":4})", R"({"b":1,"a":2})", R"({"d":5,"e":6})"},
       {8, 0, 1, 2, false, false, {{ab, 3}, {"c", 2}, {"d\x1F" "e", 3}},
        {{ab, {"a", "b"}}, {"c", {"c"}}, {"d\x1F" "e", {"d", "e"}}}}},
      {"names written alike, escaped or repeated",
       {R"({"\u00e9":1,"b":2})", R"({"\u00e9":3,"b":4})", R"({"\u00e9":5,"c":6})", R"({"a":1,"b":2,"a":3})",
        R"({"a":1,"b":2})", R"({"b":1,"\u00e9":2})"},
       {6, 0, 2, 2, false, true, {{"b\x1F\xC3\xA9", 3}, {"c\x1F\xC3\xA9", 1}, {ab, 2}},
        {{"b\x1F\xC3\xA9", {"b", "\xC3\xA9"}}, {"c\x1F\xC3\xA9", {"c", "\xC3\xA9"}}, {ab, {"a", "b"}}}}},
  };
  for (const auto& c : cases) {
    expectStats(accumulate(Form::LayoutAnalysis, c.texts), c.want, c.label + " (layout)");
    expectStats(accumulate(Form::RecordPass, c.texts), c.want, c.label + " (pass)");
  }
}

TEST(SchemaAccumulator, TableKeepsTheFirstTenSignatures) {
  std::vector<std::string> texts;
  // Twelve signatures, k0 to k11: the first ten fill the table, and k10 and k11 are refused.
  for (int i = 0; i < 12; ++i) texts.push_back(concat("{\"k", i, "\":1}"));
  texts.push_back(R"({"k11":2})");  // refused again
  texts.push_back(R"({"k0":2})");   // still counted
  fileStats s = accumulate(Form::RecordPass, texts);
  // Twelve objects plus two repeats: a refused signature still counts as an object.
  EXPECT_EQ(s.JSONObjects, 14);
  EXPECT_TRUE(s.SigOverflow);
  std::map<std::string, int64_t> want;
  std::map<std::string, Keys> examples;
  // Entry goes by first appearance, not by sort order: k10 sorts before k2 yet stays out.
  for (int i = 0; i < 10; ++i) {
    std::string k = concat("k", i);
    want[k] = i == 0 ? 2 : 1;
    examples[k] = {k};
  }
  EXPECT_EQ(s.SigCounts, want);
  EXPECT_EQ(s.SigExampleKeys, examples);
  EXPECT_FALSE(s.AllKeysSame);
  EXPECT_TRUE(s.AllFieldCountsSame);
}

// More name sets than are remembered as known sets, in runs and again
// later, in two orders: counts stay exact whichever shortcut applies.
TEST(SchemaAccumulator, ManyNameSetsInRunsAndAgain) {
  std::vector<std::string> texts;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 30; ++i) {
      // Both texts have one signature, since the name starting with a sorts before b whichever is
      // written first.
      const std::string ab = concat("{\"a", i, "\":1,\"b\":2}"), ba = concat("{\"b\":1,\"a", i, "\":2}");
      texts.push_back(ab);
      // The first round repeats each text at once, the second swaps its names. Sets 0 to 15 are
      // remembered as known sets, 10 to 15 of them without a table entry; from 16 on, a direct
      // repeat reuses the last built signature and a swapped order builds it again.
      texts.push_back(round == 0 ? ab : ba);
    }
  }
  fileStats s = accumulate(Form::RecordPass, texts);
  EXPECT_EQ(s.JSONObjects, 120);
  EXPECT_TRUE(s.SigOverflow);
  std::map<std::string, int64_t> want;
  // Two objects in each of two rounds give 4. The other twenty sets only raise the overflow flag.
  for (int i = 0; i < 10; ++i) want[concat("a", i, "\x1F" "b")] = 4;
  EXPECT_EQ(s.SigCounts, want);
  EXPECT_FALSE(s.AllKeysSame);
  EXPECT_TRUE(s.AllFieldCountsSame);
  EXPECT_EQ(s.MinFieldCount, 2);
  EXPECT_EQ(s.MaxFieldCount, 2);
}

TEST(SchemaAccumulator, BeginForms) {
  // The counts and tables start out non-empty, so that a reset and a kept value can be told apart.
  fileStats earlier;
  earlier.JSONObjects = 5;
  earlier.JSONParseErrors = 2;
  earlier.MinFieldCount = 3;
  earlier.MaxFieldCount = 4;
  earlier.SigOverflow = true;
  earlier.SigCounts = {{"x", 5}};
  earlier.SigExampleKeys = {{"x", {"x"}}};

  fileStats layout = earlier;
  // Construction alone writes to layout through the reference; no text is added and finish() is
  // not called.
  SchemaAccumulator keep(layout, Form::LayoutAnalysis);
  EXPECT_EQ(layout.JSONObjects, 5);
  EXPECT_EQ(layout.JSONParseErrors, 2);
  EXPECT_EQ(layout.MinFieldCount, 0);
  EXPECT_EQ(layout.MaxFieldCount, 0);
  EXPECT_TRUE(layout.AllKeysSame);
  EXPECT_TRUE(layout.AllFieldCountsSame);
  EXPECT_TRUE(layout.SigOverflow);
  EXPECT_EQ(layout.SigCounts, earlier.SigCounts);
  EXPECT_EQ(layout.SigExampleKeys, earlier.SigExampleKeys);

  // A record pass replaces whatever an earlier accumulation left.
  fileStats pass = accumulate(Form::RecordPass, {R"({"a":1})", "[]"}, earlier);
  // Entry x must be gone and the overflow flag lowered; the single error is the array text, not
  // the two from before.
  expectStats(pass, {1, 1, 1, 1, true, true, {{"a", 1}}, {{"a", {"a"}}}}, "pass");
}

TEST(SortStrings, AscendingByteOrder) {
  // Bytes compare as unsigned, so 0xC3 comes after 0x7F; as signed char it would come first. A
  // prefix precedes the longer string, and the duplicate a is kept.
  const Keys want = {"", "\x1F", "B", "a", "a", "ab", "b", "\x7F", "\xC3\xA9"};
  const Keys input = {"b", "a", "\xC3\xA9", "B", "", "ab", "\x7F", "\x1F", "a"};
  Keys list = input;
  // The views point into input, not into list, whose strings are moved about by the sort.
  std::vector<std::string_view> views(input.begin(), input.end());
  sortStrings(list);
  EXPECT_EQ(list, want);
  sortStrings(views);
  EXPECT_EQ(Keys(views.begin(), views.end()), want);
}

}  // namespace
}  // namespace slotfit
