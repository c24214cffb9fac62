// UTF-8 for the fuzz checks, written apart from the units under test so that
// a fault there is not repeated here: the length of the well-formed sequence
// at the front of a text (no overlong forms, no surrogates, nothing above
// U+10FFFF) and the encoding of a code point.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace slotfit::fuzz {

// 0 when the text is empty or its first byte does not begin a well-formed
// sequence; otherwise the sequence's length, with its code point in cp.
inline size_t wellFormedLength(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || s.size() < len) return 0;
  cp = len == 1 ? c : c & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

inline bool wellFormed(std::string_view s) {
  for (char32_t cp = 0; !s.empty();) {
    size_t n = wellFormedLength(s, cp);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

inline void appendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
    return;
  }
  const int tail = cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
  static constexpr unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0};
  out += static_cast<char>(kLead[tail] | (cp >> (6 * tail)));
  for (int i = tail - 1; i >= 0; --i) out += static_cast<char>(0x80 | ((cp >> (6 * i)) & 0x3F));
}

}  // namespace slotfit::fuzz
