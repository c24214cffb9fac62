// The record section of the report for plain store files, end to end: the
// whole output of a run that chooses the file and skips the rewrite.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e.h"

namespace slotfit::e2e {
namespace {

std::string pad(const std::string& data, size_t width) { return data + std::string(width - data.size(), ' '); }

// Objects with the members a, b, ... up to `n` members, written last to first.
std::string lettersObject(int n) {
  std::string s = "{";
  for (int i = n - 1; i >= 0; --i) s += std::string("\"") + char('a' + i) + "\":0" + (i > 0 ? "," : "");
  return s + "}";
}

std::string lettersList(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += std::string(i > 0 ? " " : "") + char('a' + i);
  return s + "]";
}

struct Case {
  const char* name;
  std::string content;
  LayoutFigures layout;  // path filled in by the test
  RecordFigures records;
};

std::vector<Case> cases() {
  std::vector<Case> all;

  // Members in either order, a leading-space record, an empty line and a
  // line of spaces.
  all.push_back({"one schema",
                 pad("{\"id\":1,\"name\":\"ann\"}", 32) + "\n\n" + pad("{\"name\":\"bo\",\"id\":2}", 32) + "\n" +
                     std::string(32, ' ') + "\n" + pad("  {\"id\":3,\"name\":\"cy\"}", 32) + "\n",
                 {"", 6, 4, 32, 32, 22, "32(4)"},
                 {3, 0, 2, 2, true, true, {{3, "[id name]"}}}});

  // Same member count, different names; one braced text that is not JSON.
  all.push_back({"two schemas",
                 paddedStore({"{\"a\":1,\"b\":2}", "{\"b\":3,\"a\":4}", "{\"c\":5,\"d\":6}", "{\"a\":7,\"b\":8}",
                              "{\"d\":9,\"c\":0}", "{oops}"},
                             16),
                 {"", 7, 6, 16, 16, 13, "16(6)"},
                 {5, 1, 2, 2, true, false, {{3, "[a b]"}, {2, "[c d]"}}}});

  // Eleven name sets of 1 to 11 members: the table keeps the first ten.
  std::vector<std::string> eleven;
  RecordFigures elevenFigures{11, 0, 1, 11, false, false, {}, true};
  for (int n = 1; n <= 11; ++n) {
    eleven.push_back(lettersObject(n));
    if (n <= 10) elevenFigures.schemas.push_back({1, lettersList(n)});
  }
  all.push_back({"eleven schemas", paddedStore(eleven, 70), {"", 12, 11, 70, 70, 67, "70(11)"}, elevenFigures});

  // Braced texts that are not one JSON object, and one unbraced line: one
  // candidate of four lines is below half, so the file is plain.
  all.push_back({"no object parses",
                 paddedStore({"{x}", "{\"a\":}", "{} {}", "[1]"}, 8),
                 {"", 5, 4, 8, 8, 6, "8(4)"},
                 noObjects(4)});

  // Spaces, a tab and a carriage return: no record text, counted nowhere.
  all.push_back({"no record text", paddedStore({"", "\t", "\r"}, 6) + "\n", {"", 5, 3, 6, 6, 1, "6(3)"}, noObjects(0)});

  all.push_back({"empty file", "", {"", 1, 0, 0, 0, 0, ""}, noObjects(0)});

  // The empty signature of {} and {"":5}; the empty name beside a.
  all.push_back({"empty names",
                 paddedStore({"{}", "{\"\":5}", "{\"\":1,\"a\":2}"}, 14),
                 {"", 4, 3, 14, 14, 12, "14(3)"},
                 {3, 0, 0, 2, false, false, {{2, "[]"}, {1, "[ a]"}}}});
  return all;
}

TEST(RecordReport, PlainStoreFiles) {
  for (Case c : cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.mkdir("data");
    dir.write("data/s.jsonl", c.content);
    RunResult r = runSlotfit({"data"}, "1\n\n", dir.path());
    c.layout.path = "data/s.jsonl";
    EXPECT_TRUE(isOneOf(r.out, fileListText({"s.jsonl"}) + layoutSummaryText(c.layout) + plainVerdictText(),
                        recordLinesChoices(c.records), rewritePromptText(c.layout.maxLen) + skippedText()))
        << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
}  // namespace slotfit::e2e
