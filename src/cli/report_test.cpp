/*
 * These tests pin down the text that reaches the user: JSON string escaping, the slot-order
 * verdict, the list of problems, the coloured check line and the full JSON object for one store.
 * Most of them build their input by running analyzeContent over a short literal, so the expected
 * figures depend on the analysis as well as on the formatting. Comparisons are exact down to
 * member order and the final line feed, so a change of wording or order in the output has to be
 * made here too.
 */
#include "report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "slot_layout.h"
#include "text.h"

namespace slotfit {
namespace {

TEST(JsonString, EscapesWhatJsonRequiresAndReplacesInvalidBytes) {
  struct Case {
    std::string in, want;
  };
  // The control-byte case passes its length, 4, because the literal starts with a NUL and would
  // otherwise become an empty string. The last case shows that a line feed after a truncated
  // sequence is still escaped as itself and not swallowed.
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"data/a.jsonl", "\"data/a.jsonl\""},
      {"say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1b\x1f", 4), "\"\\u0000\\u0001\\u001b\\u001f\""},
      {"\x7f/", "\"\x7f/\""},  // DEL and the solidus need no escape
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff", "\"\xef\xbf\xbd\""},
      {"a\x80z", "\"a\xef\xbf\xbdz\""},
      // One U+FFFD per byte: a truncated sequence, an overlong form, a surrogate.
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xe2\x82\n", "\"\xef\xbf\xbd\xef\xbf\xbd\\n\""},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonString(c.in), c.want) << quote(c.in);
}

TEST(InSlotOrder, OneLengthNoVacantLinesWholeSlots) {
  struct Case {
    std::string content;
    bool inOrder;
  };
  // The record {"a":1} is 7 bytes, so its slot with the line feed is 8. Two such lines give 16
  // bytes, two whole slots; without the last line feed there are 15, and the order is refused.
  // Empty content counts as in order, a lone line feed does not.
  const std::vector<Case> cases = {
      {"", true},
      {"{}  \n{}\n", false},            // two lengths
      {"{\"a\":1}\n{\"b\":2}\n", true},
      {"{\"a\":1}\n{\"b\":2}", false},  // last slot without its line feed
      {"{\"a\":1}\n       \n", false},  // a vacant line of the same length
      {"{\"a\":1}\n\n", false},
      {"\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(inSlotOrder(analyzeContent("f", c.content)), c.inOrder) << quote(c.content);
}

TEST(CheckProblems, ListedInOrder) {
  struct Case {
    std::string content;
    bool unfinished;
    std::vector<std::string> want;
  };
  // Several problems keep a fixed order whatever their place in the content. In the last case the
  // lengths are 7, 0, 6 and 3, yet 3 are reported: the vacant line is counted apart. Its 20 bytes
  // are no multiple of 8, the longest line with its line feed.
  const std::vector<Case> cases = {
      {"", false, {}},
      {"{\"a\":1}\n{\"b\":2}\n", false, {}},
      {"{\"a\":1}\n{\"b\":2}\n", true, {"unfinished rewrite"}},
      {"{\"a\":1}\n{\"b\":2}", false, {"size not a whole number of slots"}},
      {"{\"a\":1}\n{\"b\":22}\n{}\n", false, {"3 line lengths", "size not a whole number of slots"}},
      {"{\"a\":1}\n       \n{\"b\":2}\n", false, {"1 vacant lines"}},
      {"{\"a\":1}\n{oops:}\n{\"b\":2}\n", false, {"1 record errors"}},
      {"{\"a\":1}\n\n{oops}\n{x}\n", true,
       {"3 line lengths", "1 vacant lines", "2 record errors", "size not a whole number of slots",
        "unfinished rewrite"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkProblems(analyzeContent("f", c.content), c.unfinished), c.want) << quote(c.content);
  }
}

TEST(CheckLine, OkOrTheProblemsJoined) {
  // An empty problem list is what means ok. The colour codes enclose the verdict alone, leaving
  // the path and the line feed outside them.
  EXPECT_EQ(checkLine("d/a.jsonl", {}), "d/a.jsonl: \x1b[32mok\x1b[0m\n");
  EXPECT_EQ(checkLine("a.jsonl", {"2 line lengths", "unfinished rewrite"}),
            "a.jsonl: \x1b[33m2 line lengths; unfinished rewrite\x1b[0m\n");
}

TEST(StoreJson, EveryMemberOfAPlainStore) {
  // The first line is 16 bytes of data and 2 of padding, the second 8 bytes, the third empty: 19 +
  // 9 + 1 = 29 bytes. The empty piece after the last line feed makes total_lines 4 but is not
  // counted as vacant. The suggested size is 18 + 1 = 19, the tightest 16 + 1 = 17.
  fileStats s = analyzeContent("d/a.jsonl", "{\"id\":1,\"n\":\"x\"}  \n{\"id\":2}\n\n");
  StoreFindings f{"d/a.jsonl", &s, "", false, true};
  EXPECT_EQ(storeJson(f),
            "{\"path\":\"d/a.jsonl\",\"size_bytes\":29,\"total_lines\":4,\"non_empty_lines\":2,"
            "\"min_line_length\":8,\"max_line_length\":18,\"max_data_length\":16,"
            "\"line_lengths\":[{\"length\":8,\"count\":1},{\"length\":18,\"count\":1}],"
            "\"encoded\":false,\"decrypted\":false,\"json_objects\":2,\"json_errors\":0,"
            "\"min_fields\":1,\"max_fields\":2,\"field_counts_equal\":false,\"field_names_equal\":false,"
            "\"schemas_seen\":2,\"schemas\":[{\"keys\":[\"id\"],\"records\":1},{\"keys\":[\"id\",\"n\"],"
            "\"records\":1}],\"vacant_lines\":1,\"suggested_alloc_size\":19,\"tightest_alloc_size\":17,"
            "\"in_slot_order\":false,\"unfinished_rewrite\":true,\"error\":null}\n");
}

TEST(StoreJson, UnreadableStoreHasOnlyPathAndError) {
  // The null stats pointer goes with an error text. The last flag is false here, yet
  // unfinished_rewrite is expected as null: with no figures, nothing is claimed about the store.
  StoreFindings f{"gone.jsonl", nullptr, "read file: open gone.jsonl: no such file or directory", false, false};
  EXPECT_EQ(storeJson(f),
            "{\"path\":\"gone.jsonl\",\"size_bytes\":null,\"total_lines\":null,\"non_empty_lines\":null,"
            "\"min_line_length\":null,\"max_line_length\":null,\"max_data_length\":null,\"line_lengths\":null,"
            "\"encoded\":null,\"decrypted\":null,\"json_objects\":null,\"json_errors\":null,\"min_fields\":null,"
            "\"max_fields\":null,\"field_counts_equal\":null,\"field_names_equal\":null,\"schemas_seen\":null,"
            "\"schemas\":null,\"vacant_lines\":null,\"suggested_alloc_size\":null,\"tightest_alloc_size\":null,"
            "\"in_slot_order\":null,\"unfinished_rewrite\":null,"
            "\"error\":\"read file: open gone.jsonl: no such file or directory\"}\n");
}

TEST(StoreJson, EncodedWithoutKeyLeavesRecordFiguresNull) {
  fileStats s = analyzeContent("e.jsonl", "QUJD\nREVG\n");
  // The expectations below hold only if the content was taken for Base64, so the test stops here
  // otherwise.
  ASSERT_TRUE(s.ProbablyBase64);
  const std::string json = storeJson({"e.jsonl", &s, "", false, false});
  // Figures that need decoded records are null, not 0, while those taken from the raw lines
  // remain: two lines of 4 bytes, each with its line feed, are in slot order.
  for (const char* member : {"\"json_objects\":null", "\"json_errors\":null", "\"min_fields\":null",
                             "\"schemas_seen\":null", "\"schemas\":null", "\"encoded\":true", "\"decrypted\":false",
                             "\"in_slot_order\":true"}) {
    EXPECT_NE(json.find(member), std::string::npos) << member << " in " << json;
  }
}

}  // namespace
}  // namespace slotfit
