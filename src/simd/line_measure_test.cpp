#include "line_measure.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "guarded_text.h"
#include "kernel_paths.h"
#include "text.h"

namespace slotfit {
namespace {

class LineMeasure : public testing::OnEveryPath {};

// Every line of `window` from `from`, the final piece last, measured with
// batches of `capacity`.
std::vector<LineFigures> measureAll(std::string_view window, size_t from, size_t capacity) {
  std::vector<LineFigures> lines;
  std::vector<LineFigures> batch(capacity);
  size_t at = from;
  for (;;) {
    const size_t count = measureLines(window, at, batch.data(), capacity, at);
    lines.insert(lines.end(), batch.begin(), batch.begin() + static_cast<ptrdiff_t>(count));
    if (count < capacity) break;
  }
  lines.push_back(measureFinalPiece(window, at));
  return lines;
}

// The figures by their definitions, one byte at a time.
LineFigures byDefinition(std::string_view window, size_t begin, size_t end) {
  LineFigures f{begin, end, begin, begin, begin};
  auto white = [](unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); };
  for (size_t i = begin; i < end; ++i) {
    if (window[i] != ' ') f.dataEnd = i + 1;
  }
  size_t b = begin, e = end;
  while (b < e && white(static_cast<unsigned char>(window[b]))) ++b;
  while (e > b && white(static_cast<unsigned char>(window[e - 1]))) --e;
  if (b < e) {
    f.textBegin = b;
    f.textEnd = e;
  }
  return f;
}

TEST_P(LineMeasure, FiguresOfEachLine) {
  struct Case {
    std::string window;
    std::vector<LineFigures> lines;  // the final piece last
  };
  const std::string longLine = std::string(100, 'a') + std::string(70, ' ');
  const std::vector<Case> cases = {
      {"", {{0, 0, 0, 0, 0}}},
      {"\n", {{0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}}},
      {"ab  \n", {{0, 4, 2, 0, 2}, {5, 5, 5, 5, 5}}},
      {"  {x} \t \n", {{0, 8, 7, 2, 5}, {9, 9, 9, 9, 9}}},
      {"    \n\t\r\n", {{0, 4, 0, 0, 0}, {5, 7, 7, 5, 5}, {8, 8, 8, 8, 8}}},
      {"\x0b\x0c\r{}\r\nx", {{0, 6, 6, 3, 5}, {7, 8, 8, 7, 8}}},
      {"\xC2\xA0x\xC2\xA0 \n", {{0, 6, 5, 0, 5}, {7, 7, 7, 7, 7}}},
      {longLine + "\n" + longLine, {{0, 170, 100, 0, 100}, {171, 341, 271, 171, 271}}},
      {"a\nb", {{0, 1, 1, 0, 1}, {2, 3, 3, 2, 3}}},
  };
  for (const Case& c : cases) {
    for (size_t capacity : {1, 2, 256}) {
      EXPECT_EQ(measureAll(c.window, 0, capacity), c.lines) << quote(c.window) << " capacity " << capacity;
    }
  }
}

TEST_P(LineMeasure, RecordTextDropsUnicodeWhiteSpaceAtTheEnds) {
  const struct {
    std::string line;
    std::string text;
  } cases[] = {
      {" {\"a\":1} ", "{\"a\":1}"},
      {"\xC2\xA0{}\xE3\x80\x80  ", "{}"},  // U+00A0 before, U+3000 after
      {"\xE2\x80\xA8 \xC2\x85", ""},      // U+2028, a space, U+0085
      {"\xC3\xA9x\xFF", "\xC3\xA9x\xFF"},  // not white space, and not UTF-8
  };
  for (const auto& c : cases) {
    const std::string window = c.line + "\n";
    LineFigures line;
    size_t next = 0;
    ASSERT_EQ(measureLines(window, 0, &line, 1, next), 1u);
    EXPECT_EQ(recordTextOf(window, line), c.text) << quote(c.line);
  }
}

// Lines of every length around the block sizes, at every alignment, made of
// the bytes that matter: line feeds, spaces, the other ASCII white space,
// high bytes and plain ones.
TEST_P(LineMeasure, AgreesWithTheDefinitionsOnRandomWindows) {
  std::mt19937 rng(7);
  const char alphabet[] = {' ', ' ', ' ', ' ', '\t', '\r', '\x0b', '\x0c', '\x80', '\xC2', '\xA0',
                           '{', '}', 'x', '\0', '\x08', '\x0e', '\x1f', '!', '\x7f'};
  for (int round = 0; round < 300; ++round) {
    std::string window;
    const size_t lines = rng() % 6;
    for (size_t l = 0; l <= lines; ++l) {
      const size_t len = rng() % 3 == 0 ? 60 + rng() % 10 : rng() % 200;
      for (size_t i = 0; i < len; ++i) window.push_back(alphabet[rng() % sizeof alphabet]);
      if (l < lines) window.push_back('\n');
    }
    const size_t from = window.empty() ? 0 : rng() % (window.size() / 4 + 1);
    std::vector<LineFigures> want;
    size_t begin = from;
    for (size_t i = from; i < window.size(); ++i) {
      if (window[i] == '\n') {
        want.push_back(byDefinition(window, begin, i));
        begin = i + 1;
      }
    }
    want.push_back(byDefinition(window, begin, window.size()));
    const size_t capacity = 1 + rng() % 4;
    const std::vector<LineFigures> got = measureAll(window, from, capacity);
    ASSERT_EQ(got, want) << quote(window) << " from " << from;
    // The record-text rule from the figures is the one of text.h, view for view.
    const std::string_view view(window);
    for (const LineFigures& line : got) {
      const LineText fast = lineTextOf(view, line);
      const LineText rule = lineTextOf(view.substr(line.begin, line.end - line.begin));
      EXPECT_EQ(fast.data.data(), rule.data.data());
      EXPECT_EQ(fast.data.size(), rule.data.size()) << quote(rule.data);
      EXPECT_EQ(fast.record.size(), rule.record.size()) << quote(rule.record);
      if (!rule.record.empty()) {
        EXPECT_EQ(fast.record.data(), rule.record.data()) << quote(rule.record);
      }
    }
  }
}

// Windows of every length around the block size, ending right before an
// unreadable page: nothing is read past the window.
TEST_P(LineMeasure, NothingIsReadPastTheWindow) {
  for (size_t n = 0; n <= 140; ++n) {
    std::string window(n, ' ');
    if (n > 2) window[n / 2] = '\n';
    testing::GuardedText guarded(window);
    ASSERT_TRUE(guarded.ok());
    const std::vector<LineFigures> lines = measureAll(guarded.view(), 0, 2);
    EXPECT_EQ(lines.size(), n > 2 ? 2u : 1u) << n;
    EXPECT_EQ(lines.back().end, n);
  }
}

SLOTFIT_ON_EVERY_PATH(LineMeasure);

// A line added in parts has the figures of lineTextOf over the whole line,
// wherever the parts are cut: lines made of white-space characters of one,
// two and three bytes, pieces of them, braces and bytes no white space
// holds, cut into parts of every size up to the line's own.
TEST(LineInParts, FiguresOfTheWholeLineWhereverThePartsAreCut) {
  const std::vector<std::string> units = {
      " ", " ", "\t", "\r", "\x0b", "\x0c", "\xC2\xA0", "\xC2\x85", "\xE1\x9A\x80", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", "\xE2\x80", "\xC2", "\x80", "\xA0",
      "\xC3\xA9", "\xF0\x9F\x98\x80", "{", "}", "x", "\x01", "\xE2\x80\x8B", "\xE3\x80"};
  std::mt19937 rng(11);
  std::vector<std::string> lines = {"", " ", "{}", "  {\"a\":1}  ", "\xE3\x80\x80{}\xE3\x80\x80", "\xC2\xA0",
                                    "}{", "\xE3\x80\x80\xE3\x80", std::string(300, ' ') + "{" + std::string(300, ' ')};
  for (int i = 0; i < 400; ++i) {
    std::string line;
    const size_t n = rng() % 12;
    for (size_t u = 0; u < n; ++u) line += units[rng() % units.size()];
    lines.push_back(line);
  }
  for (const std::string& line : lines) {
    const LineText want = lineTextOf(line);
    for (size_t part = 1; part <= line.size() + 1; ++part) {
      LineInParts parts;
      std::string fromRecord;
      for (size_t at = 0; at < line.size(); at += part) {
        fromRecord += parts.add(std::string_view(line).substr(at, part));
      }
      const LineInParts::Figures got = parts.finish();
      const std::string where = concat(quote(line), " in parts of ", static_cast<int64_t>(part));
      EXPECT_EQ(got.length, line.size()) << where;
      EXPECT_EQ(got.dataLength, want.data.size()) << where;
      EXPECT_EQ(got.recordEnd - got.recordBegin, want.record.size()) << where;
      if (!want.record.empty()) {
        EXPECT_EQ(got.recordBegin, static_cast<uint64_t>(want.record.data() - line.data())) << where;
        if (static_cast<unsigned char>(want.record[0]) < 0x80) {
          EXPECT_EQ(parts.recordFirstByte(), static_cast<unsigned char>(want.record[0])) << where;
          EXPECT_EQ(fromRecord, line.substr(got.recordBegin)) << where;
        }
      }
      EXPECT_EQ(got.braced, want.record.size() >= 2 && want.record.front() == '{' && want.record.back() == '}')
          << where;
    }
  }
}

}  // namespace
}  // namespace slotfit
