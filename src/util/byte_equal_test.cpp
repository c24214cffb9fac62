#include "byte_equal.h"

#include <gtest/gtest.h>

#include <string>

namespace slotfit {
namespace {

// Every length up to past the library-call limit, with one byte changed at
// every position, and strings of other lengths sharing a prefix.
TEST(EqualBytes, AnyDifferingByteOrLengthMakesTwoStringsDiffer) {
  for (size_t n = 0; n <= 40; ++n) {
    std::string a;
    for (size_t i = 0; i < n; ++i) a.push_back(static_cast<char>('a' + i % 26));
    const std::string copy = a;
    EXPECT_TRUE(equalBytes(a, copy)) << n;
    for (size_t at = 0; at < n; ++at) {
      std::string b = a;
      b[at] = static_cast<char>(b[at] ^ 0x80);
      EXPECT_FALSE(equalBytes(a, b)) << n << " " << at;
    }
    EXPECT_FALSE(equalBytes(a, a + "x")) << n;
    if (n > 0) {
      EXPECT_FALSE(equalBytes(a, std::string_view(a).substr(1))) << n;
    }
  }
}

}  // namespace
}  // namespace slotfit
