// The per-line figures of the layout measure, found with wide compares over
// a window of whole lines: where each line ends, where its data ends (the
// line without trailing 0x20 bytes), and where its text begins and ends when
// ASCII white space (tab, LF, VT, FF, CR, space) is removed around it.
//
// The text bounds are the ASCII part of the record-text rule only: a text
// whose first or last byte is >= 0x80 may still hold Unicode white space
// there, which recordTextOf (below) then removes. Runs on the kernel path of
// cpu_features.h; every path gives the same figures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text.h"

namespace slotfit {

// One line of a window, as offsets into the window.
struct LineFigures {
  size_t begin = 0;      // first byte of the line
  size_t end = 0;        // its line feed (the window's end for a final piece)
  size_t dataEnd = 0;    // after the last byte other than 0x20; begin when none
  size_t textBegin = 0;  // first byte that is not ASCII white space; begin when none
  size_t textEnd = 0;    // after the last such byte; begin when none

  bool operator==(const LineFigures&) const = default;
};

// Measures the lines of window[from, size) that end in a line feed, in
// order, at most `capacity` of them, into `out`; returns how many. `next` is
// set to the offset after the last line feed measured (`from` when none), so
// a call with capacity to spare has measured every line feed of the window.
size_t measureLines(std::string_view window, size_t from, LineFigures* out, size_t capacity,
                    size_t& next);

// window[from, size), which holds no line feed, measured as one line: the
// final piece of a file. end is window.size().
LineFigures measureFinalPiece(std::string_view window, size_t from);

// The record text of a measured line: the text bounds with any Unicode white
// space at either end removed as well (the rule of trimSpace in text.h).
// The figures lie inside the window they were measured in: the views are
// made without substr's range checks.
inline std::string_view recordTextOf(std::string_view window, const LineFigures& line) {
  std::string_view text(window.data() + line.textBegin, line.textEnd - line.textBegin);
  if (text.empty()) return text;
  const auto front = static_cast<unsigned char>(text.front());
  const auto back = static_cast<unsigned char>(text.back());
  return front >= 0x80 || back >= 0x80 ? trimSpace(text) : text;
}

// lineTextOf of text.h for a measured line: the same data and record text,
// taken from the figures instead of being searched for again. Inline: it is
// called once per line of every scan.
inline LineText lineTextOf(std::string_view window, const LineFigures& line) {
  LineText text;
  text.data = std::string_view(window.data() + line.begin, line.dataEnd - line.begin);
  // Braces at both ends of the data need no trimming to be recognised.
  const bool braced = !text.data.empty() && text.data.front() == '{' && text.data.back() == '}';
  text.record = braced ? text.data : recordTextOf(window, line);
  return text;
}

// Whether a byte may be part of white space at a record text's end (of a
// character trimSpace removes); no other byte can.
bool maybeWhiteSpaceByte(unsigned char c);

// The same figures for a line that arrives in parts (one longer than the
// scan's window), taken as it streams by in bounded memory: its length, its
// data length, and its record text with exactly the trimming of
// recordTextOf. The record text's first byte is known as soon as it streams
// by, its end only once the line ends: trailing white space is found by
// following, from the last byte that no white-space character can hold,
// the characters that end the line.
class LineInParts {
 public:
  struct Figures {
    uint64_t length = 0;
    uint64_t dataLength = 0;  // without trailing 0x20 bytes
    uint64_t recordBegin = 0;
    uint64_t recordEnd = 0;  // recordBegin when the record text is empty
    bool braced = false;     // the record text begins with '{' and ends with '}'
  };

  // The next bytes of the line. Returns those of them from the record
  // text's first byte on (they may run on past its end, unknown yet): empty
  // while it has not come, the whole part once it has. When the text begins
  // with a character of several bytes that a part's end cuts, the bytes of
  // it in the earlier part are not returned; such a text is neither an
  // object nor base64.
  std::string_view add(std::string_view part);
  // The first byte of the record text, once add() has returned bytes.
  unsigned char recordFirstByte() const { return first_; }
  // Once the whole line was added.
  Figures finish() const;

 private:
  void front(std::string_view part, size_t& at);
  void back(std::string_view part);
  void backByte(unsigned char x, uint64_t end);

  uint64_t length_ = 0;
  uint64_t dataEnd_ = 0;
  // The leading white space: bytes before frontAt_ are white; a character
  // of several bytes from frontAt_ is gathered in pending_.
  bool frontDone_ = false;
  uint64_t frontAt_ = 0;
  unsigned char pending_[4] = {};
  size_t pendingBytes_ = 0;
  unsigned char first_ = 0;
  // The trailing white space: for the line's end and the two positions
  // before it, the least start of a run of white-space characters ending
  // there, with the byte before that start; and the last two bytes.
  uint64_t runStart_[3] = {};
  unsigned char byteBefore_[3] = {};
  unsigned char last_[2] = {};
};

}  // namespace slotfit
