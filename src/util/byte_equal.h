// Equality of short byte strings without a library call: member names are
// mostly a few bytes long, and comparing them is on the scanner's hot path.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace slotfit {

inline bool equalBytes(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  // Two loads that overlap cover every length from 1 to 2 x their width.
  auto same = [&](auto word) {
    decltype(word) x0, x1, y0, y1;
    std::memcpy(&x0, p, sizeof word);
    std::memcpy(&y0, q, sizeof word);
    std::memcpy(&x1, p + n - sizeof word, sizeof word);
    std::memcpy(&y1, q + n - sizeof word, sizeof word);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  };
  if (n >= 8) return n <= 16 ? same(uint64_t{}) : std::memcmp(p, q, n) == 0;
  if (n >= 4) return same(uint32_t{});
  if (n == 0) return true;
  // 1 to 3 bytes: the first, the middle and the last.
  return p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1];
}

}  // namespace slotfit
