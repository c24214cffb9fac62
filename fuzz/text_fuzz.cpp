// Fuzzes the text rules: trimSpace, quote, printableName, the piece cursor,
// parseInt64 and the JSON string of the reports.
//
// trimSpace returns a part of its input and is idempotent. quote's output is
// valid UTF-8 without raw control characters, and reading its escapes back
// gives the input; printableName's output is as safe, and is the input
// whenever the input already is. Pieces rejoined with line feeds give the
// content, and parseInt64 agrees with strtoll on its own syntax. jsonString's
// output is valid UTF-8 without raw control bytes or unescaped quotes, and
// reading its escapes back gives the input with every byte outside a
// well-formed sequence replaced by U+FFFD.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "report.h"
#include "text.h"
#include "utf8_oracle.h"

namespace {

using slotfit::fuzz::appendUtf8;
using slotfit::fuzz::asText;
using slotfit::fuzz::wellFormedLength;

uint32_t hexValue(std::string_view digits) {
  uint32_t v = 0;
  for (char c : digits) {
    FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return v;
}

// The character the one-letter escape `e` stands for: `to` at the place of
// `e` in `from`.
char simpleEscape(char e, std::string_view from, std::string_view to) {
  const size_t at = from.find(e);
  FUZZ_CHECK(at != std::string_view::npos);
  return to[at];
}

// Reads a quoted text back: the escapes quote writes, everything else raw.
std::string unquote(std::string_view q) {
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size();) {
    char c = q[i++];
    if (c != '\\') {
      FUZZ_CHECK(c != '"');
      out.push_back(c);
      continue;
    }
    FUZZ_CHECK(i < q.size());
    char e = q[i++];
    size_t hex = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (hex > 0) {
      FUZZ_CHECK(i + hex <= q.size());
      uint32_t v = hexValue(q.substr(i, hex));
      i += hex;
      if (e == 'x') {
        out.push_back(static_cast<char>(v));
      } else {
        appendUtf8(v, out);
      }
      continue;
    }
    out.push_back(simpleEscape(e, "\"\\abfnrtv", "\"\\\a\b\f\n\r\t\v"));
  }
  return out;
}

void checkTrim(std::string_view in) {
  std::string_view t = slotfit::trimSpace(in);
  FUZZ_CHECK(t.data() >= in.data() && t.data() + t.size() <= in.data() + in.size());
  FUZZ_CHECK(slotfit::trimSpace(t) == t);
}

// Well-formed UTF-8 without C0 controls, DEL or C1 controls.
bool safeForTerminal(std::string_view s) {
  for (std::string_view rest = s; !rest.empty();) {
    char32_t cp = 0;
    size_t len = wellFormedLength(rest, cp);
    if (len == 0 || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    rest.remove_prefix(len);
  }
  return true;
}

void checkQuote(std::string_view in) {
  std::string q = slotfit::quote(in);
  FUZZ_CHECK(safeForTerminal(q));
  FUZZ_CHECK(unquote(q) == in);
}

// The printed form is safe; it is the text itself exactly when that is.
void checkPrintableName(std::string_view in) {
  std::string p = slotfit::printableName(in);
  FUZZ_CHECK(safeForTerminal(p));
  FUZZ_CHECK(safeForTerminal(in) ? p == in : p == slotfit::quote(in));
}

void checkPieces(std::string_view in) {
  std::string joined;
  int64_t count = 0;
  slotfit::PieceCursor cursor(in);
  std::string_view piece;
  while (cursor.next(piece)) {
    FUZZ_CHECK(piece.find('\n') == std::string_view::npos);
    if (count++ > 0) joined.push_back('\n');
    joined.append(piece);
  }
  FUZZ_CHECK(joined == in);
  FUZZ_CHECK(count == slotfit::countPieces(in));
}

void checkParseInt(std::string_view in) {
  std::optional<int64_t> v = slotfit::parseInt64(in);
  std::string s(in);
  bool syntax = !s.empty() && s.find('\0') == std::string::npos;
  size_t digitsFrom = syntax && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  syntax = syntax && s.size() > digitsFrom &&
           s.find_first_not_of("0123456789", digitsFrom) == std::string::npos;
  if (!syntax) {
    FUZZ_CHECK(!v);
    return;
  }
  errno = 0;
  long long want = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) {
    FUZZ_CHECK(!v);
  } else {
    FUZZ_CHECK(v && *v == want);
  }
}

// Reads a JSON string back: the escapes jsonString writes, everything else raw.
std::string unescapeJson(std::string_view q) {
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size();) {
    char c = q[i++];
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != '"');
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    FUZZ_CHECK(i < q.size());
    char e = q[i++];
    if (e == 'u') {
      FUZZ_CHECK(i + 4 <= q.size());
      uint32_t v = hexValue(q.substr(i, 4));
      FUZZ_CHECK(v < 0x20);
      out.push_back(static_cast<char>(v));
      i += 4;
      continue;
    }
    out.push_back(simpleEscape(e, "\"\\bfnrt", "\"\\\b\f\n\r\t"));
  }
  return out;
}

void checkJsonString(std::string_view in) {
  std::string json = slotfit::jsonString(in);
  FUZZ_CHECK(slotfit::fuzz::wellFormed(json));
  std::string want;
  for (std::string_view rest = in; !rest.empty();) {
    char32_t cp = 0;
    size_t len = wellFormedLength(rest, cp);
    if (len == 0) {
      appendUtf8(0xFFFD, want);
      len = 1;
    } else {
      want.append(rest.substr(0, len));
    }
    rest.remove_prefix(len);
  }
  FUZZ_CHECK(unescapeJson(json) == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = asText(data, size);
  checkTrim(in);
  checkQuote(in);
  checkPrintableName(in);
  checkPieces(in);
  checkParseInt(in);
  checkJsonString(in);
  return 0;
}
