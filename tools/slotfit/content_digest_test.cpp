/*
 * Checks that a digest depends on the bytes and not on how they are cut, and that the hex form is
 * strict in both directions.
 */
#include "content_digest.h"

#include <gtest/gtest.h>

#include <string>

namespace slotfit {
namespace {

TEST(ContentDigest, SameBytesSameDigestHoweverCut) {
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes.push_back(static_cast<char>(i * 7));
  const Digest128 whole = digestOf(bytes);
  for (size_t step : {size_t{1}, size_t{7}, size_t{240}, size_t{4096}}) {
    ContentDigest d;
    // substr shortens the last piece: with step 4096 the 5000 bytes go in as 4096 and 904.
    for (size_t at = 0; at < bytes.size(); at += step) d.update(std::string_view(bytes).substr(at, step));
    EXPECT_EQ(d.finish(), whole) << "step " << step;
  }
  std::string changed = bytes;
  // One flipped bit, with the length unchanged, must be enough to change the digest.
  changed[4321] ^= 1;
  EXPECT_NE(digestOf(changed), whole);
  EXPECT_NE(digestOf(bytes.substr(1)), whole);
}

TEST(ContentDigest, HexRoundTripsAndRejectsOtherTexts) {
  const Digest128 d = digestOf("record");
  Digest128 back;
  ASSERT_TRUE(Digest128::parseHex(d.hex(), back));
  EXPECT_EQ(back, d);
  EXPECT_EQ((Digest128{0x1, 0xab}.hex()), "000000000000000100000000000000ab");
  // In turn: empty, too short, an uppercase digit, 33 digits, and a space among the digits.
  for (const char* bad : {"", "00", "000000000000000100000000000000aB", "000000000000000100000000000000ab0",
                          "00000000000000010000000000000 ab"}) {
    EXPECT_FALSE(Digest128::parseHex(bad, back)) << bad;
  }
}

}  // namespace
}  // namespace slotfit
