// The small exact text rules of the tool, each defined once.
//
// Texts are byte strings. Only decodeUtf8, trimming and quoting decode UTF-8;
// nothing here validates it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace slotfit {

// Decodes one well-formed UTF-8 sequence at the front of s (no overlong
// forms, no surrogates, nothing above U+10FFFF). Returns its length and sets
// cp, or returns 0 when the first byte does not start one.
size_t decodeUtf8(std::string_view s, char32_t& cp);

// Removes surrounding white space: tab, LF, VT, FF, CR, space, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, decoded from
// UTF-8. Bytes that are not valid UTF-8 are never white space.
std::string_view trimSpace(std::string_view s);

// Removes trailing 0x20 bytes only: the data of a line.
std::string_view trimTrailingSpaces(std::string_view s);

// Pieces: the content cut at every line feed; the text after the last line
// feed is a piece too, so "" gives one empty piece and "a\n" gives "a" and "".
// Lines: one final line feed removed first, then cut the same way.
class PieceCursor {
 public:
  explicit PieceCursor(std::string_view content) : rest_(content) {}
  // Sets `piece` to the next piece; false when there are no more.
  bool next(std::string_view& piece);

 private:
  std::string_view rest_;
  bool done_ = false;
};

// Content with one final line feed removed, ready to be cut into lines.
std::string_view withoutFinalLineFeed(std::string_view content);

// Number of pieces of the content: line feeds + 1.
int64_t countPieces(std::string_view content);

// Signed 64-bit decimal: optional '+' or '-', one or more digits, nothing
// else, within range. "+2" and "02" parse; "+-2", " 2", "2 " do not.
std::optional<int64_t> parseInt64(std::string_view s);

// %q: the text in double quotes with escapes for quote, backslash, control
// bytes, DEL, invalid UTF-8 and non-printable code points.
std::string quote(std::string_view s);

// %v of a list: "[" members separated by single spaces "]", members raw.
std::string listForm(const std::vector<std::string>& items);

// Builds one message from text pieces and integers.
namespace detail {
inline void appendPart(std::string& out, std::string_view s) { out.append(s); }
inline void appendPart(std::string& out, const char* s) { out.append(s); }
inline void appendPart(std::string& out, const std::string& s) { out.append(s); }
void appendPart(std::string& out, int64_t v);
inline void appendPart(std::string& out, int v) { appendPart(out, static_cast<int64_t>(v)); }
}  // namespace detail

template <class... Parts>
std::string concat(const Parts&... parts) {
  std::string out;
  (detail::appendPart(out, parts), ...);
  return out;
}

}  // namespace slotfit
