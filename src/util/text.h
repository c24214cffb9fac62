// The small exact text rules of the tool, each defined once.
//
// Texts are byte strings. Only trimming and quoting decode UTF-8; nothing here
// validates it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace slotfit {

// Decodes one well-formed UTF-8 sequence (Unicode Table 3-7: no overlong
// forms, no surrogates, nothing above U+10FFFF) at the front of s. Returns
// its length and sets cp, or returns 0 when s is empty or its first byte
// does not start one. The one decoder of the tool: trimming, quoting and the
// record scanner all use it.
inline size_t decodeUtf8(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const unsigned char t = b(i);
    if (t < (i == 1 ? lo : 0x80) || t > (i == 1 ? hi : 0xBF)) return 0;
    cp = (cp << 6) | (t & 0x3F);
  }
  return len;
}

// Whether a code point is white space for trimSpace below.
bool isWhiteSpace(char32_t cp);

// Removes surrounding white space: tab, LF, VT, FF, CR, space, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, decoded from
// UTF-8. Bytes that are not valid UTF-8 are never white space.
std::string_view trimSpace(std::string_view s);

// Removes trailing 0x20 bytes only: the data of a line.
std::string_view trimTrailingSpaces(std::string_view s);

// Whether a line whose data (trimTrailingSpaces) is `dataLength` bytes holds
// a record: a record line is one whose data is non-empty; every other line
// is vacant. The one statement of that rule for every stage.
constexpr bool isRecordData(uint64_t dataLength) { return dataLength != 0; }

// What a store line holds: its data (the line without trailing 0x20 bytes;
// empty for a vacant line) and its record text (the line with surrounding
// white space removed). This is the rule; the scans take the same two texts
// from the line measure's figures (lineTextOf in line_measure.h), a line
// longer than a window from its streamed figures (LineInParts, also in
// line_measure.h), and the rewrite, which needs only the data, calls
// trimTrailingSpaces itself. The line measure's tests check both kinds of
// figures against this function.
struct LineText {
  std::string_view data;
  std::string_view record;
};
LineText lineTextOf(std::string_view line);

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

// The longest answer line of the dialogue, and the longest first line of a
// key file: bytes before trimming, the line feed not counted. Reading stops
// beyond it, so no input can make a line's buffer grow without end.
inline constexpr size_t kLongestAnswer = 65536;

// Signed 64-bit decimal: optional '+' or '-', one or more digits, nothing
// else, within range. "+2" and "02" parse; "+-2", " 2", "2 " do not.
std::optional<int64_t> parseInt64(std::string_view s);

// %q: the text in double quotes with escapes for quote, backslash, control
// bytes, DEL, invalid UTF-8 and non-printable code points.
std::string quote(std::string_view s);

// The printed form of a name or path: the text itself, or quote(s) when it
// holds a C0 control byte, DEL, a C1 control (U+0080..U+009F) or bytes that
// are not valid UTF-8, so that no name can drive the terminal. Every name and
// path the tool prints (file names, paths in messages and error causes,
// member names) goes through it.
std::string printableName(std::string_view s);

// A text as one word of a POSIX shell command line: the text itself when it
// is not empty and holds only ASCII letters, digits and "/._-"; otherwise in
// single quotes, each single quote written as '\''. For a command the
// operator is told to run, applied to the printed form of a name.
std::string shellWord(std::string_view s);

// %v of a list: "[" members separated by single spaces "]", each member in
// its printableName form.
std::string listForm(const std::vector<std::string>& items);

// Builds one message from text pieces and integers.
namespace detail {
inline void appendPart(std::string& out, std::string_view s) { out.append(s); }
inline void appendPart(std::string& out, const char* s) { out.append(s); }
inline void appendPart(std::string& out, const std::string& s) { out.append(s); }
void appendPart(std::string& out, int64_t v);
void appendPart(std::string& out, uint64_t v);  // sizes print as the unsigned numbers they are
inline void appendPart(std::string& out, int v) { appendPart(out, static_cast<int64_t>(v)); }
}  // namespace detail

template <class... Parts>
std::string concat(const Parts&... parts) {
  std::string out;
  (detail::appendPart(out, parts), ...);
  return out;
}

}  // namespace slotfit
