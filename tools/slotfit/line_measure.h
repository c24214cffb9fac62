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
inline std::string_view recordTextOf(std::string_view window, const LineFigures& line) {
  std::string_view text = window.substr(line.textBegin, line.textEnd - line.textBegin);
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
  text.data = window.substr(line.begin, line.dataEnd - line.begin);
  // Braces at both ends of the data need no trimming to be recognised.
  const bool braced = !text.data.empty() && text.data.front() == '{' && text.data.back() == '}';
  text.record = braced ? text.data : recordTextOf(window, line);
  return text;
}

}  // namespace slotfit
