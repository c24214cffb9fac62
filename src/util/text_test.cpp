#include "text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace slotfit {
namespace {

TEST(TrimSpace, RemovesTheUnicodeWhiteSpaceSetOnly) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"  a  ", "a"},
      {"\t\n\v\f\r a \r\n", "a"},
      {"\xC2\x85" "a" "\xC2\x85", "a"},                // U+0085
      {"\xC2\xA0" "a" "\xC2\xA0", "a"},                // U+00A0
      {"\xE1\x9A\x80" "a", "a"},                       // U+1680
      {"\xE2\x80\x80\xE2\x80\x8A" "a", "a"},           // U+2000, U+200A
      {"a\xE2\x80\xA8\xE2\x80\xA9", "a"},              // U+2028, U+2029
      {"\xE2\x80\xAF\xE2\x81\x9F" "a", "a"},           // U+202F, U+205F
      {"\xE3\x80\x80" "a" "\xE3\x80\x80", "a"},        // U+3000
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},        // U+200B is not white space
      {"\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a"},        // U+FEFF is not white space
      {"\x1F" "a", "\x1F" "a"},
      {"\xA0" "a\xA0", "\xA0" "a\xA0"},                // bare continuation bytes
      {"\xC2" " a", "\xC2" " a"},                      // truncated sequence stops trimming
      {"a \x80", "a \x80"},
      {"a\xC2\xA0\xA0", "a\xC2\xA0\xA0"},              // over-long tail is not U+00A0
      {" \xE3\x80\x80 ", ""},
      {"a b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << quote(c.in);
}

TEST(TrimTrailingSpaces, RemovesOnly0x20) {
  EXPECT_EQ(trimTrailingSpaces("ab   "), "ab");
  EXPECT_EQ(trimTrailingSpaces("  ab"), "  ab");
  EXPECT_EQ(trimTrailingSpaces("ab\t "), "ab\t");
  EXPECT_EQ(trimTrailingSpaces("ab\r  "), "ab\r");
  EXPECT_EQ(trimTrailingSpaces("    "), "");
  EXPECT_EQ(trimTrailingSpaces("ab\xC2\xA0"), "ab\xC2\xA0");
}

// Padding of every length around the word and step sizes, after one byte
// that is not a space at every place (a zero byte and a high byte among
// them): the data ends right after that byte.
TEST(TrimTrailingSpaces, EndsAfterTheLastOtherByteWhereverItStands) {
  for (char other : {'x', '\0', '\xA0', '\t'}) {
    for (size_t size = 0; size <= 80; ++size) {
      const std::string blank(size, ' ');
      EXPECT_EQ(trimTrailingSpaces(blank).size(), 0u) << size;
      for (size_t at = 0; at < size; ++at) {
        std::string line = blank;
        line[at] = other;
        if (at > 3) line[at / 2] = other;
        const std::string_view data = trimTrailingSpaces(line);
        EXPECT_EQ(data.data(), line.data());
        EXPECT_EQ(data.size(), at + 1) << quote(line);
      }
    }
  }
}

// A line's data is the line without its trailing spaces; its record text
// is the data with white space (ASCII and Unicode) removed at both ends,
// except that data enclosed in braces is its own record text.
TEST(LineTextOf, TakesTheDataAndTrimsItsRecordText) {
  struct Case {
    std::string line, data, record;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"    ", "", ""},
      {"QUJD", "QUJD", "QUJD"},
      {"QUJD==   ", "QUJD==", "QUJD=="},
      {"  QUJD  ", "  QUJD", "QUJD"},
      {"\tQUJD\r   ", "\tQUJD\r", "QUJD"},
      {"QUJD\x0b\x0c", "QUJD\x0b\x0c", "QUJD"},
      {"{\"a\":1}   ", "{\"a\":1}", "{\"a\":1}"},
      {"{\"a\":1} \t  ", "{\"a\":1} \t", "{\"a\":1}"},
      {"\xC2\xA0QUJD\xE3\x80\x80  ", "\xC2\xA0QUJD\xE3\x80\x80", "QUJD"},
      {"\xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xA0QUJD\x80", "\xA0QUJD\x80", "\xA0QUJD\x80"},
      {"\x0b", "\x0b", ""},
  };
  for (const Case& c : cases) {
    const LineText text = lineTextOf(c.line);
    EXPECT_EQ(text.data, c.data) << quote(c.line);
    EXPECT_EQ(text.record, c.record) << quote(c.line);
  }
}

std::vector<std::string> pieces(std::string_view content) {
  std::vector<std::string> out;
  PieceCursor cursor(content);
  std::string_view piece;
  while (cursor.next(piece)) out.emplace_back(piece);
  return out;
}

TEST(Pieces, CutAtEveryLineFeedWithTheTailAsAPiece) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in;
    V pieces, lines;
  };
  const std::vector<Case> cases = {
      {"", V{""}, V{""}},
      {"\n", V{"", ""}, V{""}},
      {"a", V{"a"}, V{"a"}},
      {"a\n", V{"a", ""}, V{"a"}},
      {"a\nb\n", V{"a", "b", ""}, V{"a", "b"}},
      {"a\n\n", V{"a", "", ""}, V{"a", ""}},
      {"a\r\nb", V{"a\r", "b"}, V{"a\r", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pieces(c.in), c.pieces) << quote(c.in);
    EXPECT_EQ(pieces(withoutFinalLineFeed(c.in)), c.lines) << quote(c.in);
    EXPECT_EQ(countPieces(c.in), static_cast<int64_t>(c.pieces.size())) << quote(c.in);
  }
}

TEST(ParseInt64, AcceptsSignedDecimalWithinRange) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"2", 2},
      {"+2", 2},
      {"02", 2},
      {"-1", -1},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-2", std::nullopt},
      {" 2", std::nullopt},
      {"2 ", std::nullopt},
      {"2a", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"\xEF\xBC\x92", std::nullopt},  // fullwidth digit two
  };
  for (const auto& c : cases) EXPECT_EQ(parseInt64(c.in), c.want) << quote(c.in);
}

TEST(Quote, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a b", "\"a b\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x01\x1b\x1f", 4), "\"\\x00\\x01\\x1b\\x1f\""},
      {"\x7f", "\"\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"\xC0\x80", "\"\\xc0\\x80\""},
      {"\xE2\x82", "\"\\xe2\\x82\""},
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},   // an encoded surrogate is invalid
      {"\xC2\x85", "\"\\u0085\""},               // C1 control
      {"\xC2\xA0", "\"\\u00a0\""},               // no-break space is not printable
      {"\xC2\xAD", "\"\\u00ad\""},               // soft hyphen (format)
      {"\xE2\x80\xA8", "\"\\u2028\""},           // line separator
      {"\xE3\x80\x80", "\"\\u3000\""},
      {"\xEF\xBB\xBF", "\"\\ufeff\""},
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},   // language tag (format, plane 14)
      {"\xF4\x8F\xBF\xBF", "\"\\U0010ffff\""},   // noncharacter
      {"\xC3\xA9", "\"\xC3\xA9\""},              // letter
      {"e\xCC\x81", "\"e\xCC\x81\""},            // combining mark
      {"\xE2\x82\xAC", "\"\xE2\x82\xAC\""},      // currency symbol
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},      // U+FFFD itself is a symbol
      {"\xE2\x85\xA0", "\"\xE2\x85\xA0\""},      // letter number
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(PrintableName, QuotesOnlyNamesThatCouldDriveTheTerminal) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"orders.jsonl", "orders.jsonl"},
      {"caf\xC3\xA9 d\xC3\xA9j\xC3\xA0.jsonl", "caf\xC3\xA9 d\xC3\xA9j\xC3\xA0.jsonl"},
      {" two  spaces .jsonl", " two  spaces .jsonl"},
      {"a\"b\\c", "a\"b\\c"},                  // quotes and backslashes alone stay
      {"nb\xC2\xA0sp", "nb\xC2\xA0sp"},          // not a control: printed as it is
      {"\x1b]0;TITLE\a\x1b[2J.jsonl", "\"\\x1b]0;TITLE\\a\\x1b[2J.jsonl\""},
      {"cr\r.jsonl", "\"cr\\r.jsonl\""},
      {"lf\n.jsonl", "\"lf\\n.jsonl\""},
      {"del\x7f", "\"del\\x7f\""},
      {"csi\xC2\x9B" "2J", "\"csi\\u009b2J\""},   // U+009B, the one-character CSI
      {"c1\xC2\x80", "\"c1\\u0080\""},
      {"bad\xFF.jsonl", "\"bad\\xff.jsonl\""},
      {"lone\xC3", "\"lone\\xc3\""},
      {"q\"\x01", "\"q\\\"\\x01\""},                // once quoted, the quote is escaped too
  };
  for (const auto& c : cases) EXPECT_EQ(printableName(c.in), c.want) << quote(c.in);
}

TEST(ShellWord, QuotesAllButLettersDigitsAndSlashDotUnderscoreHyphen) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"data/orders.jsonl", "data/orders.jsonl"},
      {"/srv/Stores-2/a_b.jsonl", "/srv/Stores-2/a_b.jsonl"},
      {"-lead.jsonl", "-lead.jsonl"},  // after "--" a name like an option is a plain word
      {"", "''"},
      {"two words.jsonl", "'two words.jsonl'"},
      {"it's.jsonl", "'it'\\''s.jsonl'"},
      {"''", "''\\'''\\'''"},
      {"$HOME/*.jsonl", "'$HOME/*.jsonl'"},
      {"a\\b", "'a\\b'"},
      {"~/a", "'~/a'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},     // any byte outside the set
      {"\"q\\x01\"", "'\"q\\x01\"'"},       // a name in its quoted printed form
      {"a=b,c:d@e+f%g", "'a=b,c:d@e+f%g'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shellWord(c.in), c.want) << quote(c.in);
}

TEST(ListForm, JoinsPrintedMembersWithSingleSpaces) {
  EXPECT_EQ(listForm({}), "[]");
  EXPECT_EQ(listForm({"id", "name", "ts"}), "[id name ts]");
  EXPECT_EQ(listForm({"", "a"}), "[ a]");
  // A member holding a control is quoted; the others stay as they are.
  EXPECT_EQ(listForm({"a\"b", "\n", "\x1b]0;T\a\x1b[2J"}), "[a\"b \"\\n\" \"\\x1b]0;T\\a\\x1b[2J\"]");
}

TEST(Concat, JoinsTextsAndIntegers) {
  EXPECT_EQ(concat("a", std::string("b"), std::string_view("c"), int64_t{-12}, 3), "abc-123");
}

}  // namespace
}  // namespace slotfit
