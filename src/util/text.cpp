/*
 * Trims lines to their data and record text, cuts content into pieces, parses integers and writes
 * names in a form fit for a message or a shell command. The trimming and cutting functions return
 * views into the caller's bytes, which must outlive them. A length of 0 from decodeUtf8 marks a
 * malformed byte: trimming stops there, quote() escapes that one byte, and printableName() takes
 * it as a reason to quote.
 */
#include "text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace slotfit {
namespace {

// Length of the white-space character ending at s.end(), or 0.
size_t trailingSpaceLength(std::string_view s) {
  // Tries tails of 1 to 4 bytes and accepts one that decodes as a single character of exactly that
  // length. For "a\xC2\xA0" the 1-byte tail is malformed and the 2-byte tail gives U+00A0, so the
  // result is 2. With one more \xA0 at the end, the 3-byte tail decodes to 2 bytes, not 3, and the
  // result is 0.
  for (size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    char32_t cp;
    std::string_view tail = s.substr(s.size() - len);
    if (decodeUtf8(tail, cp) == len) return isWhiteSpace(cp) ? len : 0;
  }
  return 0;
}

bool isPrintable(char32_t cp) {
  // The space is let through by hand, because its category, space separator, is not in the list.
  // U+00A0 has that category too and so counts as not printable.
  if (cp == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Writes exactly `digits` digits, highest first, with leading zeros: 0x85 in 4 digits gives 0085.
// Higher bits of v are dropped.
void appendHex(std::string& out, uint32_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

bool isWhiteSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    char32_t cp;
    size_t len = decodeUtf8(s, cp);
    if (len == 0 || !isWhiteSpace(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    size_t len = trailingSpaceLength(s);
    if (len == 0) break;
    s.remove_suffix(len);
  }
  return s;
}

// Padding is usually a long run of spaces, so it is skipped eight bytes at a
// time.
std::string_view trimTrailingSpaces(std::string_view s) {
  // All eight bytes are equal, so the comparison holds for either byte order. The memcpy allows a
  // load from any address. For "ab" and 21 spaces, `end` goes 23, 15, 7, and the byte loop then
  // takes it down to 2.
  constexpr uint64_t kSpaces = 0x2020202020202020ULL;
  size_t end = s.size();
  while (end >= 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + end - 8, 8);
    if (word != kSpaces) break;
    end -= 8;
  }
  while (end > 0 && s[end - 1] == ' ') --end;
  return s.substr(0, end);
}

// Trailing spaces are white space too, so the record text is the data's.
// Braces at both ends of the data need no trimming to be recognised.
LineText lineTextOf(std::string_view line) {
  LineText text;
  text.data = trimTrailingSpaces(line);
  const bool braced = !text.data.empty() && text.data.front() == '{' && text.data.back() == '}';
  text.record = braced ? text.data : trimSpace(text.data);
  return text;
}

bool PieceCursor::next(std::string_view& piece) {
  // done_ tells "no piece left" from "an empty piece left": after "a\n" rest_ is empty, yet that
  // empty text must still be given out once.
  if (done_) return false;
  const void* lf = std::memchr(rest_.data(), '\n', rest_.size());
  if (lf == nullptr) {
    piece = rest_;
    done_ = true;
    return true;
  }
  size_t len = static_cast<size_t>(static_cast<const char*>(lf) - rest_.data());
  piece = rest_.substr(0, len);
  rest_.remove_prefix(len + 1);
  return true;
}

std::string_view withoutFinalLineFeed(std::string_view content) {
  if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  return content;
}

int64_t countPieces(std::string_view content) {
  // Starts at 1 for the text after the last line feed, which counts even when empty.
  int64_t n = 1;
  const char* p = content.data();
  const char* end = p + content.size();
  while (p < end) {
    const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (lf == nullptr) break;
    ++n;
    p = static_cast<const char*>(lf) + 1;
  }
  return n;
}

std::optional<int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Tests value * 10 - digit against the minimum without computing it. Division rounds toward
    // zero, so at -922337203685477580 a digit of 8 passes and reaches the minimum exactly, while 9
    // gives a limit of -922337203685477579 and is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so "9223372036854775808" passes the loop and is
    // refused here.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    char32_t cp;
    size_t len = decodeUtf8(s, cp);
    // Skips one byte, not a whole sequence, so that decoding can resume at the next byte: a
    // cut-off E2 82 becomes \xe2\x82.
    if (len == 0) {
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out.append("\\x");
          appendHex(out, cp, 2);
        } else if (isPrintable(cp)) {
          out.append(s.substr(0, len));
        } else if (cp < 0x10000) {
          out.append("\\u");
          appendHex(out, cp, 4);
        } else {
          out.append("\\U");
          appendHex(out, cp, 8);
        }
    }
    s.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

namespace {

// C0 controls, DEL, C1 controls and malformed bytes: what a terminal may
// take as part of a control sequence.
bool holdsControlOrMalformed(std::string_view s) {
  while (!s.empty()) {
    char32_t cp;
    size_t len = decodeUtf8(s, cp);
    // Tests code points, not bytes: the letter U+00C9 is stored as C3 89, and its second byte
    // alone would look like a C1 control.
    if (len == 0 || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    s.remove_prefix(len);
  }
  return false;
}

}  // namespace

std::string printableName(std::string_view s) {
  return holdsControlOrMalformed(s) ? quote(s) : std::string(s);
}

std::string shellWord(std::string_view s) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-';
  };
  // An empty text must be quoted, or the shell would see no word at all.
  if (!s.empty() && std::all_of(s.begin(), s.end(), plain)) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes them, adds an escaped quote
      // and opens them again: it's becomes 'it'\''s'.
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string listForm(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    // The index decides on the separator, so an empty first member still gets its space: "" and
    // "a" give "[ a]".
    if (i > 0) out.push_back(' ');
    out.append(printableName(items[i]));
  }
  out.push_back(']');
  return out;
}

namespace detail {
void appendPart(std::string& out, int64_t v) { out.append(std::to_string(v)); }
void appendPart(std::string& out, uint64_t v) { out.append(std::to_string(v)); }
}  // namespace detail

}  // namespace slotfit
