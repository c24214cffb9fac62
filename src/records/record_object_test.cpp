#include "record_object.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "guarded_text.h"
#include "kernel_paths.h"
#include "record_object_blocks.h"
#include "text.h"

namespace slotfit {
namespace {

class RecordObject : public testing::OnEveryPath {};

using Names = std::vector<std::string>;

// The streamed scanner over `text` followed by `after`, fed in pieces of
// `piece` bytes, told the text's length at the end.
std::optional<Names> streamed(std::string_view text, std::string_view after, size_t piece) {
  const std::string fed = std::string(text) + std::string(after);
  RecordObjectStream stream;
  for (size_t at = 0; at < fed.size(); at += piece) stream.feed(std::string_view(fed).substr(at, piece));
  RecordNames names;
  if (!stream.finish(text.size(), names)) return std::nullopt;
  return Names(names.begin(), names.end());
}

// Runs the chunks' tasks last to first, so that no task may lean on one
// run before it.
bool backwards(const RecordObjectStream::Tasks& tasks) {
  for (auto task = tasks.rbegin(); task != tasks.rend(); ++task) (*task)();
  return true;
}

// The same fed in parts of `piece` bytes, each passed over in chunks of
// `chunk` bytes (one block and up) after a head of `head` bytes.
std::optional<Names> streamedInChunks(std::string_view text, std::string_view after, size_t piece, size_t chunk,
                                      size_t head) {
  const std::string fed = std::string(text) + std::string(after);
  RecordObjectStream stream;
  const RecordObjectStream::Chunking chunking{0, chunk, 1000, head};
  for (size_t at = 0; at < fed.size(); at += piece) {
    stream.feed(std::string_view(fed).substr(at, piece), backwards, chunking);
  }
  RecordNames names;
  if (!stream.finish(text.size(), names)) return std::nullopt;
  return Names(names.begin(), names.end());
}

// The names in scan order, or nullopt when the text is not a record object.
// Every text is also streamed, in pieces from one byte to the whole, alone
// and followed by bytes a line may hold after its record text (white space,
// a stray control byte, more JSON), and in pieces passed over in chunks of
// one block and more: the streamed scanner must agree.
std::optional<Names> scan(std::string_view text) {
  RecordNames names;
  std::optional<Names> whole;
  if (scanRecordObject(text, names)) whole = Names(names.begin(), names.end());
  const size_t pieces[] = {1, 7, 64, 200, 4096, text.size() + 1};
  for (std::string_view after : {std::string_view(), std::string_view(" \t\v\x01}\\\"x1", 9)}) {
    for (size_t piece : pieces) {
      if (piece == 1 && text.size() > (size_t{1} << 16)) continue;  // a million feeds
      EXPECT_EQ(streamed(text, after, piece), whole)
          << "streamed in pieces of " << piece << (after.empty() ? "" : ", bytes after it") << ": "
          << quote(text.substr(0, 200));
    }
    for (size_t head : {1, 70}) {
      for (size_t chunk : {64, 192}) {
        for (size_t piece : {size_t{700}, text.size() + 1}) {
          EXPECT_EQ(streamedInChunks(text, after, piece, chunk, head), whole)
              << "in pieces of " << piece << ", chunks of " << chunk << ", head " << head
              << (after.empty() ? "" : ", bytes after it") << ": " << quote(text.substr(0, 200));
        }
      }
    }
  }
  return whole;
}

struct VerdictCase {
  std::string text;
  bool ok;
};

void expectVerdicts(const std::vector<VerdictCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(scan(c.text).has_value(), c.ok) << quote(c.text);
  }
}

std::string member(std::string_view value) { return concat("{\"k\":", value, "}"); }

TEST_P(RecordObject, GrammarAndWhiteSpace) {
  expectVerdicts({
      {"{}", true},
      {"{ }", true},
      {"{\t\n\r }", true},
      {R"({"a":1})", true},
      {"{ \"a\" : 1 ,\t\"b\" :\n[ 1 , { } , [ ] ]\r}", true},
      {R"({"a":true,"b":false,"c":null,"d":"x","e":{"f":[]}})", true},
      {"", false},
      {"{", false},
      {"}", false},
      {"[]", false},
      {R"("a")", false},
      {R"({"a":1)", false},
      {R"({"a":1]})", false},
      {R"({"a":[1}])", false},
      {R"({"a":1}{"b":2})", false},
      {R"({"a":1} })", false},
      {R"({"a":1} )", false},
      {R"( {"a":1})", false},
      {R"({"a":1,})", false},
      {R"({,"a":1})", false},
      {R"({"a":1,,"b":2})", false},
      {R"({"a":1 "b":2})", false},
      {R"({"a"})", false},
      {R"({"a":})", false},
      {R"({"a" 1})", false},
      {R"({"a"::1})", false},
      {R"({a:1})", false},
      {R"({'a':1})", false},
      {R"({1:1})", false},
      {R"({"a":[1,]})", false},
      {R"({"a":[,1]})", false},
      {R"({"a":[1 2]})", false},
      {R"({"a":{"b"}})", false},
      {R"({"a":'x'})", false},
      {R"({"a":tru})", false},
      {R"({"a":True})", false},
      {R"({"a":nulll})", false},
      {R"({"a":undefined})", false},
      {R"({"a":[true,false,null],"b":{"c":false,"d":true},"e":null})", true},
      {R"({"a":[fals,true],"b":"text to follow"})", false},
      {R"({"a":[truex,null],"b":"text to follow"})", false},
      {R"({"a":[nul,false],"b":"text to follow"})", false},
      {R"({"a":[falsy],"b":"text to follow"})", false},
      {R"({"a":1/*c*/})", false},
      // White space other than space, tab, LF and CR fails between tokens.
      {"{\v\"a\":1}", false},
      {"{\f\"a\":1}", false},
      {"{\"a\":1\x1F}", false},
      {"{\"a\":\xC2\x85" "1}", false},           // U+0085
      {"{\xC2\xA0\"a\":1}", false},              // U+00A0
      {"{\"a\":1\xE2\x80\xA8}", false},          // U+2028
      {"{\xE3\x80\x80}", false},                 // U+3000
      {"{\xEF\xBB\xBF\"a\":1}", false},          // U+FEFF
      // An operator where a value begins fails, whatever follows it: here a
      // run of digits that goes on past a small piece fed.
      {"{\"a\"::" + std::string(100, '1') + "}", false},
      {"{\"a\":," + std::string(100, '1') + "}", false},
      {"{\"a\":[1,," + std::string(100, '1') + "]}", false},
      {"{\"a\":{\"b\"::" + std::string(100, '1') + "}}", false},
  });
}

// (2^54 - 1) * 2^970 in decimal, made by doubling: the least magnitude that
// rounds to infinity.
std::string overflowThreshold() {
  std::string digits = "18014398509481983";  // 2^54 - 1
  for (int i = 0; i < 970; ++i) {
    int carry = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
      int d = (*it - '0') * 2 + carry;
      *it = static_cast<char>('0' + d % 10);
      carry = d / 10;
    }
    if (carry) digits.insert(digits.begin(), '1');
  }
  return digits;
}

TEST_P(RecordObject, NumbersFailExactlyWhenTheyRoundToInfinity) {
  const std::string t = overflowThreshold();
  ASSERT_EQ(t.size(), 309u);
  ASSERT_EQ(t.substr(0, 17), "17976931348623158");
  std::string below = t;
  below.back() = static_cast<char>(below.back() - 1);  // t ends in an even digit > 0
  ASSERT_NE(t.back(), '0');

  const std::vector<std::pair<std::string, bool>> numbers = {
      {"0", true}, {"-0", true}, {"-0.0", true}, {"1e05", true}, {"1E+5", true},
      {"1e-5", true}, {"-12.5E-3", true}, {"123456789012345678901234567890", true},
      {"01", false}, {"-01", false}, {"1.", false}, {".5", false}, {"+1", false},
      {"1.e5", false}, {"0x10", false}, {"NaN", false}, {"Infinity", false},
      {"-Infinity", false}, {"-", false}, {"1e", false}, {"1e+", false}, {"--1", false},
      {"1.5.2", false}, {"1e5.0", false},
      // Integers and fractions short enough to be read from one word.
      {"0.5", true}, {"-10.25", true}, {"123456789012345", true}, {"-99999999999999", true},
      {"00.5", false}, {"012345678901234", false}, {"0.", false}, {"-0.", false}, {"-.5", false},
      {"1..2", false}, {"1.2.", false}, {"12a", false}, {"1-2", false},
      // The boundary, both signs.
      {"1.7976931348623158e308", true}, {"-1.7976931348623158e308", true},
      {"1.7976931348623159e308", false}, {"-1.7976931348623159e308", false},
      {"0.1e309", true}, {"10e308", false}, {"1e309", false}, {"1E400", false},
      {"1e2147483648", false}, {"1e99999999999999999999", false},
      {t, false}, {"-" + t, false}, {below, true}, {below + ".99999999999999999999", true},
      {t + ".0", false}, {t.substr(0, 1) + "." + t.substr(1) + "e308", false},
      {below.substr(0, 1) + "." + below.substr(1) + "e308", true},
      {"0.0" + t + "e310", false}, {"0.0" + below + "e310", true},
      {std::string(308, '9'), true}, {std::string(309, '9'), false},
      {"1" + std::string(400, '0') + "e-300", true},
      {"0." + std::string(10, '0') + "1e319", true},   // 1e308
      {"0." + std::string(10, '0') + "1e320", false},  // 1e309
      // Underflow reads as zero; zero passes with any exponent.
      {"1e-400", true}, {"2e-324", true}, {"1e-99999999999999999999", true},
      {"0e400", true}, {"0e99999999999999999999", true}, {"0.000e999999", true},
      {"-0e1000", true},
  };
  for (const auto& [n, ok] : numbers) {
    EXPECT_EQ(scan(member(n)).has_value(), ok) << n;
    EXPECT_EQ(scan(member("[" + n + "]")).has_value(), ok) << n;
    // With text after it, so that the bytes past the number are read too.
    EXPECT_EQ(scan(concat("{\"k\":[", n, ",true],\"then\":\"sixteen bytes or more\"}")).has_value(), ok) << n;
  }
}

// Short numbers at the edges of their grammar, each followed by every byte
// value and then a closer: a number is read up to the first byte that can
// end it, so the text holds a number exactly when the number with that
// byte appended matches the grammar, or the byte is white space and the
// number alone does. Long enough (14 to 16 bytes) to cross the span read in
// one load.
TEST_P(RecordObject, ShortNumbersEndOnlyWhereAScalarEnds) {
  const std::regex grammar(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
  const std::vector<std::string> numbers = {
      "0", "-0", "7", "-12", "0.5", "-10.25", "1e5", "-1.5E-12", "2e+07", "1.", "0.5e", "-",
      "12345678901234", "123456789012345", "1234567890123456", "-1234567890123.4", "123456789012.3e4",
  };
  for (const std::string& n : numbers) {
    for (int b = 0; b < 256; ++b) {
      const char byte = static_cast<char>(b);
      const bool white = byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
      const bool ok = std::regex_match(white ? n : n + byte, grammar);
      const std::string value = n + byte;
      EXPECT_EQ(scan(concat("{\"k\":[", value, "],\"then\":\"sixteen bytes or more\"}")).has_value(), ok)
          << n << " then byte " << b;
      EXPECT_EQ(scan(concat("{\"k\":", value, "}")).has_value(), ok) << n << " then byte " << b;
    }
  }
}

// Record texts whose deepest container, at `level` (the outer object being
// level 1, so level >= 2), holds `content`.
std::string nestedArrays(int level, std::string_view content) {
  std::string depth(level - 2, '[');
  return concat("{\"k\":", depth, "[", content, "]", std::string(level - 2, ']'), "}");
}

std::string nestedObjects(int level, std::string_view content) {
  std::string text = "{\"k\":";
  for (int i = 2; i < level; ++i) text += "{\"k\":";
  return concat(text, "{", content, "}", std::string(level - 2, '}'), "}");
}

TEST_P(RecordObject, NestingStopsAfterLevel10000) {
  ASSERT_EQ(nestedArrays(3, ""), "{\"k\":[[]]}");
  ASSERT_EQ(nestedObjects(3, "\"k\":0"), "{\"k\":{\"k\":{\"k\":0}}}");
  for (int level : {2, 10000, 10001}) {
    bool ok = level <= 10000;
    EXPECT_EQ(scan(nestedArrays(level, "")).has_value(), ok) << level;
    EXPECT_EQ(scan(nestedArrays(level, "0")).has_value(), ok) << level;
    EXPECT_EQ(scan(nestedObjects(level, "")).has_value(), ok) << level;
    EXPECT_EQ(scan(nestedObjects(level, "\"k\":0")).has_value(), ok) << level;
  }
  // Levels count across kinds.
  std::string mixed = nestedArrays(9999, "{}");
  EXPECT_TRUE(scan(mixed));
  EXPECT_FALSE(scan(nestedArrays(10000, "{}")));
}

TEST_P(RecordObject, AMillionOpeningBracketsFailWithoutExhaustingTheStack) {
  std::string open = "{\"k\":" + std::string(1000000, '[');
  EXPECT_FALSE(scan(open + std::string(1000000, ']') + "}"));
  EXPECT_FALSE(scan(open + "}"));
}

TEST_P(RecordObject, StringsRejectControlBytesAndAcceptAnyOtherByte) {
  for (int b = 0; b < 0x20; ++b) {
    std::string c(1, static_cast<char>(b));
    EXPECT_FALSE(scan("{\"k\":\"a" + c + "\"}")) << b;
    EXPECT_FALSE(scan("{\"a" + c + "\":1}")) << b;
    EXPECT_FALSE(scan("{\"a\":{\"b" + c + "\":1}}")) << b;
  }
  using namespace std::string_literals;
  expectVerdicts({
      {"{\"a\":1}\0"s, false},
      {"{\0}"s, false},
      {"{\"k\":\"\x7F\"}", true},
      {"{\"k\":\"\xFF\xFE\xC0\x80\xED\xA0\x80\xF4\x90\x80\x80\xE2\x82\"}", true},
      {"{\"\xFF\xFE\xC0\x80\":1}", true},
      {"{\"k\":\"" + std::string(100, 'x') + "\"}", true},  // long runs scanned a word at a time
      {"{\"k\":\"" + std::string(100, 'x') + "\x01\"}", false},
      {"{\"k\":\"" + std::string(100, 'x') + "}", false},   // unterminated
  });
}

// Every byte value in the places where white space, each operator and a
// string's bytes are told apart, at offsets in each 16-byte part of a full
// block and at each place of a text's last, partial block: the byte must be
// classed exactly as the grammar says.
TEST_P(RecordObject, EveryByteIsClassedWhereItStands) {
  auto white = [](int b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; };
  struct Place {
    std::string before, after;
    std::function<bool(int)> valid;
  };
  const std::vector<Place> places = {
      {"\"a\"", ":1", white},
      {"\"a\"", "1", [](int b) { return b == ':'; }},
      {"\"a\":[true", "true]", [](int b) { return b == ','; }},
      {"\"a\":", "\"x\":1}", [](int b) { return b == '{'; }},
      {"\"a\":", "1]", [](int b) { return b == '['; }},
      {"\"a\":{", "", [](int b) { return b == '}'; }},
      {"\"a\":[1", "", [](int b) { return b == ']'; }},
      {"\"a\":\"", "\"", [](int b) { return b >= 0x20 && b != '"' && b != '\\'; }},
  };
  const std::string filler = ",\"z\":\"" + std::string(100, 'x') + "\"}";
  for (size_t offset : {size_t{0}, size_t{16}, size_t{33}, size_t{50}}) {
    for (const Place& place : places) {
      for (int b = 0; b < 256; ++b) {
        const std::string text =
            "{" + std::string(offset, ' ') + place.before + std::string(1, static_cast<char>(b)) + place.after + filler;
        EXPECT_EQ(scan(text).has_value(), place.valid(b)) << quote(text.substr(0, 40)) << " byte " << b;
      }
    }
  }
  // The same near the end of a text of more than one block, at every place
  // in its last block and for every length of that block.
  for (size_t pad = 60; pad < 124; ++pad) {
    for (const Place& place : places) {
      for (int b = 0; b < 256; ++b) {
        const std::string text = "{\"z\":\"" + std::string(pad, 'x') + "\"," + place.before +
                                 std::string(1, static_cast<char>(b)) + place.after + "}";
        EXPECT_EQ(scan(text).has_value(), place.valid(b)) << quote(text.substr(text.size() - 20)) << " byte " << b;
      }
    }
  }
}

TEST_P(RecordObject, Escapes) {
  for (std::string e : {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u0041",
                        "\\uABCD", "\\uabcd", "\\u00e9", "\\ud800", "\\udc00\\ud800"}) {
    EXPECT_TRUE(scan(member("\"" + e + "\""))) << e;
    EXPECT_TRUE(scan("{\"" + e + "\":1}")) << e;
  }
  for (std::string e : {"\\x41", "\\a", "\\v", "\\0", "\\'", "\\U0041", "\\u", "\\u12", "\\u12G4",
                        "\\u-123", "\\ ", "\\"}) {
    EXPECT_FALSE(scan(member("\"" + e + "\""))) << e;
    EXPECT_FALSE(scan("{\"" + e + "\":1}")) << e;
  }
  EXPECT_FALSE(scan("{\"k\":\"\\u00"));
  // A backslash outside a string fails the text, even where a quote after it
  // opens a string that runs to the closing brace.
  const std::string outside = R"({"":0}0\udc00":5})";
  EXPECT_FALSE(scan(outside));
  EXPECT_FALSE(scan("{\"k\":\"" + std::string(70, 'x') + "\"," + outside.substr(1)));
}

// A run of k backslashes before a quote escapes it exactly when k is odd,
// wherever the run falls against the 64-byte blocks and the 1 KiB stretches
// the scanner classifies ahead of its walk.
TEST_P(RecordObject, BackslashRunsAcrossBlocks) {
  std::vector<size_t> pads;
  for (size_t pad = 48; pad <= 72; ++pad) pads.push_back(pad);
  for (size_t pad = 1000; pad <= 1030; ++pad) pads.push_back(pad);
  for (size_t pad : pads) {
    for (size_t k = 1; k <= 5; ++k) {
      const std::string run(k, '\\');
      // Odd: the quote is escaped and the next one ends the string. Even:
      // the first quote ends it and the second opens one never closed.
      EXPECT_EQ(scan(member("\"" + std::string(pad, 'x') + run + "\"\"")).has_value(), k % 2 == 1)
          << pad << " " << k;
      // The same in a name, whose end the walk finds from the block's masks.
      auto got = scan("{\"" + std::string(pad, 'y') + run + "\"\":1}");
      ASSERT_EQ(got.has_value(), k % 2 == 1) << pad << " " << k;
      if (got) {
        EXPECT_EQ(*got, Names{std::string(pad, 'y') + std::string(k / 2, '\\') + "\""}) << pad << " " << k;
      }
    }
  }
}

// Runs of backslashes of every length around a block's, ending anywhere
// around the first blocks of a longer record, which a part passed over in
// chunks of one block cuts: odd runs escape the quote after them.
TEST_P(RecordObject, BackslashRunsAcrossChunks) {
  const std::string rest = ",\"z\":\"" + std::string(300, 'x') + "\"}";
  for (size_t k : {1, 2, 3, 63, 64, 65, 127, 128, 129}) {
    for (size_t pad = 50; pad <= 200; pad += k > 3 ? 7 : 1) {
      const std::string run(k, '\\');
      EXPECT_EQ(scan("{\"k\":\"" + std::string(pad, 'x') + run + "\"\"" + rest).has_value(), k % 2 == 1)
          << pad << " " << k;
      auto got = scan("{\"" + std::string(pad, 'y') + run + "\"\":1" + rest);
      ASSERT_EQ(got.has_value(), k % 2 == 1) << pad << " " << k;
    }
  }
}

// The text fed in parts of `piece` bytes with bytes after it, each part
// passed over in chunks of one block after a head of `head` bytes by
// `tasks` tasks at the most, or on the calling thread alone; `chunked`
// counts the passes the runner took.
std::optional<Names> streamedAtBoundaries(std::string_view text, size_t piece, size_t head, size_t tasks,
                                          size_t* chunked) {
  const std::string fed = std::string(text) + " \x01}";
  RecordObjectStream stream;
  const RecordObjectStream::Chunking chunking{0, 64, 1000, head, tasks};
  auto run = [chunked](const RecordObjectStream::Tasks& tasks) {
    ++*chunked;
    return backwards(tasks);
  };
  for (size_t at = 0; at < fed.size(); at += piece) {
    const std::string_view part = std::string_view(fed).substr(at, piece);
    if (chunked == nullptr) {
      stream.feed(part);
    } else {
      stream.feed(part, run, chunking);
    }
  }
  RecordNames names;
  if (!stream.finish(text.size(), names)) return std::nullopt;
  return Names(names.begin(), names.end());
}

std::string repeated(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Lines whose every byte past two leading members falls on a chunk's first
// byte for one of the pads (the second member takes the rest past the head
// that is read on the calling thread first): strings whose escapes and brackets straddle
// chunks, nesting to the limit, names and scalars cut by a boundary, and
// errors right at one. The chunks' walks, run last to first, must give the
// serial walk's verdict and names, which are the ones listed, whether each
// task takes one chunk or takes chunks in turn.
TEST_P(RecordObject, ChunkedWalksAgreeWithTheSerialWalkAtEveryBoundary) {
  struct Case {
    std::string rest;  // what follows {"p":"<pad>","q":"<filler>",
    std::optional<Names> names;  // beyond "p" and "q"; none: the line fails
  };
  const std::string deepArrays = std::string(9999, '[') + std::string(9999, ']');
  const std::string deepMixed = repeated(R"([{"k":)", 4999) + "0" + repeated("}]", 4999);
  const std::vector<Case> cases = {
      {R"("a":"[{\"}]\\","b":["\"{[",{"c":"]}"},"\\\\\""],"e":"\\\"\u00e9\/"})", Names{"a", "b", "e"}},
      {R"("n\"m":1,"\u0061":2,"a":[],"x\\":{},"\u00e9":"{"})", Names{"n\"m", "a", "x\\", "\xC3\xA9"}},
      {R"("s":[true,false,null,-0.5e-3,12345678901234567890.125E+2,0],"t":true,"f":false,"n":null,"z":-0})",
       Names{"s", "t", "f", "n", "z"}},
      {R"("o":{},"l":[],"m":[[],{},[{}],{"q":[]}],"":""})", Names{"o", "l", "m", ""}},
      {"\"big\":1" + std::string(300, '0') + "e-300,\"w\":\"" + std::string(200, 'w') + "\"}", Names{"big", "w"}},
      {"\"d\":" + deepArrays + ",\"after\":" + deepArrays + "}", Names{"d", "after"}},
      {"\"d\":" + deepMixed + ",\"e\":1}", Names{"d", "e"}},
      {"\"d\":[" + deepArrays + "]}", std::nullopt},  // level 10001
      {"\"a\":\"x\x01y\"}", std::nullopt},
      {"\"a\":1,\x01\"b\":2}", std::nullopt},
      {"\"a\":1,\v\"b\":2}", std::nullopt},
      {R"("a":"\x"})", std::nullopt},
      {R"("a":["\u12G4"]})", std::nullopt},
      {R"("a":[1,2}})", std::nullopt},
      {R"("a":{"b":1]})", std::nullopt},
      {R"("a" 1})", std::nullopt},
      {R"("a":[1,],"b":2})", std::nullopt},
      {R"("a":1,})", std::nullopt},
      {R"("a":[01]})", std::nullopt},
      {R"("a":1.})", std::nullopt},
      {R"("a":[-]})", std::nullopt},
      {R"("a":tru})", std::nullopt},
      {R"("a":nulll})", std::nullopt},
      {R"("a":[1e400]})", std::nullopt},
      {R"("a":1}})", std::nullopt},
      {R"("a":1},"b":2})", std::nullopt},
      {R"("a":1} {"b":2})", std::nullopt},
      {R"("a":[1,2])", std::nullopt},
      {R"("a":"abc})", std::nullopt},
      {R"("a":[[[["x]]]]})", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Names> want;
    if (c.names) {
      want = Names{"p", "q"};
      want->insert(want->end(), c.names->begin(), c.names->end());
    }
    for (size_t pad = 0; pad < 64; ++pad) {
      const std::string text =
          "{\"p\":\"" + std::string(pad, 'x') + "\",\"q\":\"" + std::string(600, 'y') + "\"," + c.rest;
      const std::string label = concat("pad ", pad, ": ", quote(c.rest.substr(0, 80)));
      ASSERT_EQ(streamedAtBoundaries(text, text.size() + 8, 0, 0, nullptr), want) << label;
      const size_t whole = text.size() + 8;
      for (const auto& [piece, head, tasks] : {std::array<size_t, 3>{whole, 1, 64}, {whole, 80, 3}, {700, 80, 64},
                                               {700, 300, 2}}) {
        size_t chunked = 0;
        EXPECT_EQ(streamedAtBoundaries(text, piece, head, tasks, &chunked), want)
            << "in pieces of " << piece << ", head " << head << ", " << tasks << " tasks, " << label;
        EXPECT_GT(chunked, 0u) << "no part was passed over in chunks: " << label;
      }
    }
  }
}

// Names and numbers far longer than a part, from near a part's start: the
// parts they fill are classified as they pass.
TEST_P(RecordObject, TokensLongerThanAPart) {
  const std::string digits(5000, '7');
  for (size_t lead : {0, 1, 100, 3000}) {
    const std::string pad = "\"p\":\"" + std::string(lead, 'x') + "\",";
    auto got = scan("{" + pad + "\"" + std::string(5000, 'n') + "\":1,\"z\":[0." + digits + ",-0." + digits + "e-9]}");
    ASSERT_TRUE(got) << lead;
    EXPECT_EQ(*got, (Names{"p", std::string(5000, 'n'), "z"})) << lead;
    EXPECT_FALSE(scan("{" + pad + "\"z\":[0." + digits + "x]}")) << lead;
    EXPECT_FALSE(scan("{" + pad + "\"z\":[" + digits + "]}")) << lead;  // beyond 2^1024
    EXPECT_FALSE(scan("{" + pad + "\"" + std::string(5000, 'n') + "\x01\":1}")) << lead;
  }
}

// Short names whose opening quote falls anywhere near the end of a block,
// so that they end in that block or run into the next: plain, escaped, with
// bytes >= 0x80, and one byte over the length whose bytes make its key.
// Both scans give the names unescaped; the raw one keeps them as written.
TEST_P(RecordObject, ShortNamesAcrossABlockEnd) {
  struct Form {
    std::string raw, name;
  };
  const std::vector<Form> forms = {
      {"a", "a"},
      {"abcdefgh", "abcdefgh"},
      {"abcdefghijklmnop", "abcdefghijklmnop"},
      {"abcdefghijklmnopq", "abcdefghijklmnopq"},
      {"a\\nb", "a\nb"},
      {"a\\\"b", "a\"b"},
      {"a\\u0041", "aA"},
      {"x\\\\y", "x\\y"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  RecordNames names;
  for (const Form& form : forms) {
    for (size_t pad = 30; pad <= 75; ++pad) {
      const std::string text = "{\"p\":\"" + std::string(pad, 'x') + "\",\"" + form.raw + "\":1,\"q\":2}";
      const Names want{"p", form.name, "q"};
      EXPECT_EQ(scan(text), want) << quote(text);
      ASSERT_TRUE(scanRecordObjectRaw(text, names)) << quote(text);
      ASSERT_EQ(names.rawSize(), 3u);
      EXPECT_EQ(names.raw(1), form.raw) << quote(text);
      names.settle();
      EXPECT_EQ(Names(names.begin(), names.end()), want) << quote(text);
    }
  }
}

// Names, values and errors on either side of the first 1 KiB of a record,
// which the scanner classifies before it walks the rest.
TEST_P(RecordObject, MembersAcrossTheFirstKibibyte) {
  for (size_t pad = 990; pad <= 1030; ++pad) {
    const std::string head = "{\"a\":\"" + std::string(pad, 'x') + "\",";
    const std::string tail = "\"" + std::string(pad % 20, 'n') + "\":[1,{\"in\":true}],\"z\":-0.5e3}";
    auto got = scan(head + tail);
    ASSERT_TRUE(got) << pad;
    EXPECT_EQ(*got, (Names{"a", std::string(pad % 20, 'n'), "z"})) << pad;
    EXPECT_FALSE(scan(head + "\"b\":\"\x01\"}")) << pad;  // a control byte in a string
    EXPECT_FALSE(scan(head + "\"b\":[1,}")) << pad;
    EXPECT_FALSE(scan(head + "\"b\":1} ")) << pad;
  }
}

// Escaped bytes of one block, read byte by byte as JSON does.
uint64_t escapedOneByOne(uint64_t backslashes, uint64_t& carry) {
  uint64_t escaped = carry;
  carry = 0;
  for (unsigned i = 0; i < 64; ++i) {
    if (((backslashes >> i) & 1) == 0 || ((escaped >> i) & 1) != 0) continue;
    if (i == 63) {
      carry = 1;
    } else {
      escaped |= uint64_t{2} << i;
    }
  }
  return escaped;
}

TEST(EscapedBytes, AgreeWithAByteByByteReading) {
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto random = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 200000; ++i) {
    // Dense, sparse and mixed runs of backslashes.
    uint64_t backslashes = random();
    if (i % 3 == 1) backslashes &= random() & random();
    if (i % 3 == 2) backslashes |= random() | random();
    if (i < 64) backslashes = ~uint64_t{0} << i;
    for (uint64_t carryIn : {uint64_t{0}, uint64_t{1}}) {
      uint64_t want = carryIn, got = carryIn;
      const uint64_t wantEscaped = escapedOneByOne(backslashes, want);
      ASSERT_EQ(escapedBytes(backslashes, got), wantEscaped) << std::hex << backslashes << " " << carryIn;
      ASSERT_EQ(got, want) << std::hex << backslashes << " " << carryIn;
    }
  }
}

struct NamesCase {
  std::string text;
  Names names;
};

void expectNames(const std::vector<NamesCase>& cases) {
  for (const auto& c : cases) {
    auto got = scan(c.text);
    ASSERT_TRUE(got) << quote(c.text);
    EXPECT_EQ(*got, c.names) << quote(c.text);
  }
}

const std::string kFFFD = "\xEF\xBF\xBD";

TEST_P(RecordObject, NamesAreComparedAfterUnescaping) {
  using namespace std::string_literals;
  expectNames({
      {R"({"a":1,"\u0061":2})", {"a"}},
      {R"({"/":1,"\/":2})", {"/"}},
      {R"({"\u00e9":1,"e\u0301":2})", {"\xC3\xA9", "e\xCC\x81"}},
      {"{\"\xC3\xA9\":1,\"\\u00E9\":2}", {"\xC3\xA9"}},
      {R"({"\u0000":1,"":2})", {"\0"s, ""}},
      {R"({"\"\\\/\b\f\n\r\t":1})", {"\"\\/\b\f\n\r\t"}},
      {R"({"\u20AC\u007f":1})", {"\xE2\x82\xAC\x7F"}},
      {R"({"x\u0041y":1,"xAy":2})", {"xAy"}},
  });
}

TEST_P(RecordObject, InvalidUtf8InNamesReadsAsOneReplacementPerByte) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xC0\x80", kFFFD + kFFFD},
      {"\xE0\x80\x80", kFFFD + kFFFD + kFFFD},
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},  // an encoded surrogate
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"\xE2\x82", kFFFD + kFFFD},
      {"\xE2\x82\x41", kFFFD + kFFFD + "A"},
      {"\xE2\x82\\u0041", kFFFD + kFFFD + "A"},
      {"\x80", kFFFD},
      {"\xFF", kFFFD},
      {"\xF5\x80\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"a\xFF" "b", "a" + kFFFD + "b"},
      {"\xF0\x9F\x98\x80\xC3\xA9\xE2\x82\xAC", "\xF0\x9F\x98\x80\xC3\xA9\xE2\x82\xAC"},
      {"\xF0\x9F\x98", kFFFD + kFFFD + kFFFD},
      {"\xC3\xA9\xC3", "\xC3\xA9" + kFFFD},
  };
  for (const auto& [raw, want] : cases) {
    auto got = scan("{\"" + raw + "\":1}");
    ASSERT_TRUE(got) << quote(raw);
    EXPECT_EQ(*got, Names{want}) << quote(raw);
  }
  expectNames({{"{\"\xFF\":1,\"\xFE\":2}", {kFFFD}}});
  // A name nested deeper is not repaired, nor collected.
  expectNames({{"{\"a\":{\"\xFF\":1}}", {"a"}}});
}

TEST_P(RecordObject, SurrogateEscapesInNames) {
  expectNames({
      {R"({"\ud83d\ude00":1})", {"\xF0\x9F\x98\x80"}},
      {R"({"\uD83D\uDE00":1,"\ud83d\ude00":2})", {"\xF0\x9F\x98\x80"}},
      {R"({"\ud800":1})", {kFFFD}},
      {R"({"\udc00":1})", {kFFFD}},
      {R"({"\ud800\u0041":1})", {kFFFD + "A"}},
      {R"({"\ud800\ud800\udc00":1})", {kFFFD + "\xF0\x90\x80\x80"}},
      {R"({"\udc00\ud800":1})", {kFFFD + kFFFD}},
      {R"({"\ud800\n":1})", {kFFFD + "\n"}},
      {R"({"\ud800x\udc00":1})", {kFFFD + "x" + kFFFD}},
      {R"({"\ud800":1,"\udc00":2})", {kFFFD}},
      // Raw encoded surrogate bytes are three replacements, the escape one.
      {"{\"\xED\xB0\x80\":1,\"\\udc00\":2}", {kFFFD + kFFFD + kFFFD, kFFFD}},
  });
}

TEST_P(RecordObject, OnlyDistinctTopLevelNamesCount) {
  expectNames({
      {"{}", {}},
      {R"({"":1})", {""}},
      {R"({"":1,"":2,"a":3})", {"", "a"}},
      {R"({"a":1,"a":2})", {"a"}},
      {R"({"b":1,"a":2,"b":3})", {"b", "a"}},
      {R"({"a":{"b":1,"c":{"d":2}},"e":[{"f":1}],"g":"h"})", {"a", "e", "g"}},
  });
}

TEST_P(RecordObject, ReusedNamesHoldOnlyTheLastObject) {
  RecordNames names;
  ASSERT_TRUE(scanRecordObject(R"({"\u00e9":1,"x":2})", names));
  ASSERT_FALSE(scanRecordObject(R"({"q":1,})", names));
  ASSERT_TRUE(scanRecordObject(R"({"y":1,"\u00e9":2})", names));
  EXPECT_EQ(Names(names.begin(), names.end()), (Names{"y", "\xC3\xA9"}));
}

// Texts of every length around the block size, each ending right before an
// unreadable page, accepted or refused alike: nothing is read past the end.
TEST_P(RecordObject, NothingIsReadPastTheText) {
  for (size_t n = 0; n <= 140; ++n) {
    const std::string ok = "{\"k\":\"" + std::string(n, 'x') + "\"}";
    const std::string open = "{\"k\":\"" + std::string(n, 'x') + "\\";
    const std::string number = "{\"k\":" + std::string(n + 1, '1');
    for (const std::string* text : {&ok, &open, &number}) {
      testing::GuardedText guarded(*text);
      ASSERT_TRUE(guarded.ok());
      RecordNames names;
      EXPECT_EQ(scanRecordObject(guarded.view(), names), text == &ok) << n;
    }
  }
}

TEST_P(RecordObject, ManyMembersKeepEveryDistinctName) {
  constexpr int kMembers = 100000;
  std::string plain = "{", escaped = "{", mixed = "{";
  Names wantPlain, wantEscaped, wantMixed;
  for (int i = 0; i < kMembers; ++i) {
    std::string n = std::to_string(i % (kMembers / 2));  // each name twice
    plain += concat(i ? "," : "", "\"n", n, "\":", i);
    escaped += concat(i ? "," : "", "\"\\u00e9", std::to_string(i), "\":[", i, "]");
    // Plain names between repaired ones, each twice: the repaired ones move
    // with their storage as it grows, the plain ones stay in the text.
    mixed += concat(i ? "," : "", i % 2 ? "\"\\u00e9" : "\"p", n, "\":", i);
    if (i < kMembers / 2) wantPlain.push_back("n" + n);
    if (i < kMembers / 2) wantMixed.push_back((i % 2 ? "\xC3\xA9" : "p") + n);
    wantEscaped.push_back("\xC3\xA9" + std::to_string(i));
  }
  plain += "}";
  escaped += "}";
  mixed += "}";
  auto got = scan(plain);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, wantPlain);
  got = scan(escaped);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, wantEscaped);
  got = scan(mixed);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, wantMixed);
  EXPECT_FALSE(scan(escaped.substr(0, escaped.size() - 1) + ",}"));
}

// Scans `text` with only a few MiB of address space left to allocate, then
// exits: 0 when the scan succeeded with the single name "a".
[[noreturn]] void scanWithLittleRoomLeft(const std::string& text, size_t room) {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  rlimit limit{};
  limit.rlim_cur = pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) + room;
  limit.rlim_max = RLIM_INFINITY;
  if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  RecordNames names;
  bool ok = scanRecordObject(text, names) && names.size() == 1 && names[0] == "a";
  std::_Exit(ok ? 0 : 1);
}

TEST_P(RecordObject, RepairedNamesTakeMemoryForTheNamesNotForTheRecord) {
  // A large record whose only name needs unescaping.
  constexpr size_t kMiB = size_t{1} << 20;
  const std::string text = "{\"\\u0061\":\"" + std::string(64 * kMiB, 'x') + "\"}";
  EXPECT_EXIT(scanWithLittleRoomLeft(text, 16 * kMiB), ::testing::ExitedWithCode(0), "");
}

// The public suite: each case's record text, verdict and sorted distinct names.
std::string hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

TEST_P(RecordObject, PublicSuiteVerdicts) {
  const std::filesystem::path dir = SLOTFIT_SOURCE_DIR "/../shared/testdata/jsontestsuite";
  auto table = readFile(dir / "expected-verdicts.tsv");
  if (!table) GTEST_SKIP() << "public test data not found at " << dir.string();
  std::istringstream lines(*table);
  std::string line;
  int cases = 0;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::istringstream fields(line);
    for (std::string f; std::getline(fields, f, '\t');) cols.push_back(f);
    cols.resize(4);
    auto content = readFile(dir / "test_parsing" / cols[0]);
    ASSERT_TRUE(content) << cols[0];
    std::string text = cols[1] == "as-is" ? std::string(trimSpace(*content))
                       : cols[1] == "k"   ? "{\"k\":" + *content + "}"
                                          : "{\"k\":[" + *content + "]}";
    auto got = scan(text);
    std::string verdict = got ? "ok" : "fail";
    std::string keys;
    if (got) {
      std::sort(got->begin(), got->end());
      for (size_t i = 0; i < got->size(); ++i) keys.append(i ? "," : "").append(hex((*got)[i]));
    }
    EXPECT_EQ(verdict + " " + keys, cols[2] + " " + cols[3]) << cols[0] << " " << cols[1];
    ++cases;
  }
  EXPECT_EQ(cases, 671);
}

SLOTFIT_ON_EVERY_PATH(RecordObject);

}  // namespace
}  // namespace slotfit
