#include "content_digest.h"

#include <gtest/gtest.h>

#include <xxhash.h>

#include <algorithm>
#include <string>
#include <vector>

namespace slotfit {
namespace {

TEST(ContentDigest, SameBytesSameDigestHoweverCut) {
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes.push_back(static_cast<char>(i * 7));
  const Digest128 whole = digestOf(bytes);
  for (size_t step : {size_t{1}, size_t{7}, size_t{240}, size_t{4096}}) {
    ContentDigest d;
    for (size_t at = 0; at < bytes.size(); at += step) d.update(std::string_view(bytes).substr(at, step));
    EXPECT_EQ(d.finish(), whole) << "step " << step;
  }
  std::string changed = bytes;
  changed[4321] ^= 1;
  EXPECT_NE(digestOf(changed), whole);
  EXPECT_NE(digestOf(bytes.substr(1)), whole);
}

std::string patterned(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return bytes;
}

void appendBigEndian(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// The definition in the header: XXH3-128 over the blocks' XXH3-128 in
// order, then the length.
TEST(ContentDigest, IsTheDigestOfTheBlockDigestsAndTheLength) {
  for (size_t size : {size_t{0}, size_t{5}, kDigestBlockBytes, kDigestBlockBytes * 2 + kDigestBlockBytes / 2}) {
    const std::string bytes = patterned(size);
    std::string folded;
    for (size_t at = 0; at < size; at += kDigestBlockBytes) {
      XXH128_hash_t h = XXH3_128bits(bytes.data() + at, std::min(kDigestBlockBytes, size - at));
      appendBigEndian(folded, h.high64);
      appendBigEndian(folded, h.low64);
    }
    appendBigEndian(folded, size);
    XXH128_hash_t expected = XXH3_128bits(folded.data(), folded.size());
    EXPECT_EQ(digestOf(bytes), (Digest128{expected.high64, expected.low64})) << size;
  }
}

// Feeds of pieces that begin and end anywhere in a block, their parts run
// in reverse order, give the digest of the whole; a dropped feed changes
// nothing.
TEST(ContentDigest, FeedsInAnyPiecesGiveTheWholeDigest) {
  const std::string bytes = patterned(kDigestBlockBytes * 4 + 1234);
  const Digest128 whole = digestOf(bytes);
  const std::vector<std::vector<size_t>> cuttings = {
      {bytes.size()},
      {1, kDigestBlockBytes - 1, kDigestBlockBytes, 3},
      {kDigestBlockBytes / 3, kDigestBlockBytes * 2, 10, kDigestBlockBytes + 7},
      {kDigestBlockBytes * 3 + 5, 0, 2},
  };
  for (const std::vector<size_t>& cuts : cuttings) {
    ContentDigest d;
    size_t at = 0;
    for (size_t n : cuts) {
      const std::string_view piece = std::string_view(bytes).substr(at, n);
      {
        DigestFeed dropped(d, piece);
        dropped.run(0);
      }
      DigestFeed feed(d, piece);
      for (size_t part = feed.parts(); part-- > 0;) feed.run(part);
      feed.absorb();
      at += piece.size();
    }
    d.update(std::string_view(bytes).substr(at));
    EXPECT_EQ(d.finish(), whole) << cuts.size() << " pieces";
  }
}

// Whole blocks digested apart, each fed in pieces to one reused stream
// digest, then added in order, with the rest fed as bytes: the digest of
// the whole; added out of order, another.
TEST(ContentDigest, BlocksDigestedApartAndAddedInOrderGiveTheWholeDigest) {
  std::string bytes = patterned(kDigestBlockBytes * 3 + 1234);
  bytes[kDigestBlockBytes + 5] ^= 1;  // the pattern repeats from block to block
  const std::string_view view(bytes);
  StreamDigest block;
  std::vector<Digest128> blocks;
  for (size_t at = 0; at + kDigestBlockBytes <= bytes.size(); at += kDigestBlockBytes) {
    block.reset();
    for (size_t piece = 0; piece < kDigestBlockBytes; piece += kDigestBlockBytes / 4) {
      block.update(view.substr(at + piece, kDigestBlockBytes / 4));
    }
    blocks.push_back(block.finish());
  }
  ASSERT_EQ(blocks.size(), 3u);
  auto joined = [&](const std::vector<Digest128>& order) {
    ContentDigest d;
    for (const Digest128& b : order) d.addBlock(b);
    d.update(view.substr(kDigestBlockBytes * 3));
    return d.finish();
  };
  EXPECT_EQ(joined(blocks), digestOf(bytes));
  EXPECT_NE(joined({blocks[1], blocks[0], blocks[2]}), digestOf(bytes));
}

TEST(ContentDigest, HexRoundTripsAndRejectsOtherTexts) {
  const Digest128 d = digestOf("record");
  Digest128 back;
  ASSERT_TRUE(Digest128::parseHex(d.hex(), back));
  EXPECT_EQ(back, d);
  EXPECT_EQ((Digest128{0x1, 0xab}.hex()), "000000000000000100000000000000ab");
  for (const char* bad : {"", "00", "000000000000000100000000000000aB", "000000000000000100000000000000ab0",
                          "00000000000000010000000000000 ab"}) {
    EXPECT_FALSE(Digest128::parseHex(bad, back)) << bad;
  }
}

}  // namespace
}  // namespace slotfit
