#include "base64.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "cpu_features.h"
#include "simd_target.h"

namespace slotfit {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decode table classes. Alphabet values are 0..63, so any of the high two
// bits set marks a byte that the four-at-a-time loop must hand over.
constexpr uint8_t kPad = 0x40;
constexpr uint8_t kSkip = 0x80;  // CR and LF
constexpr uint8_t kBad = 0xFF;
constexpr uint8_t kSpecial = 0xC0;

constexpr std::array<uint8_t, 256> makeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kBad;
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
  table['='] = kPad;
  table['\r'] = kSkip;
  table['\n'] = kSkip;
  return table;
}

constexpr std::array<uint8_t, 256> kDecode = makeDecodeTable();

inline uint8_t classOf(char c) { return kDecode[static_cast<unsigned char>(c)]; }

// The same table with each value already moved to its place in a group's 24
// bits, one table per position; any byte that is not a plain alphabet value
// sets bit 24, so one OR tells whether a group of four needs the slow path.
using ShiftedTable = std::array<uint32_t, 256>;
constexpr uint32_t kNotPlain = uint32_t{1} << 24;

constexpr ShiftedTable makeShiftedTable(int shift) {
  ShiftedTable table{};
  for (size_t c = 0; c < 256; ++c) {
    table[c] = (kDecode[c] & kSpecial) ? kNotPlain : uint32_t{kDecode[c]} << shift;
  }
  return table;
}

constexpr ShiftedTable kAt0 = makeShiftedTable(18);
constexpr ShiftedTable kAt1 = makeShiftedTable(12);
constexpr ShiftedTable kAt2 = makeShiftedTable(6);
constexpr ShiftedTable kAt3 = makeShiftedTable(0);

// Writes the 1 to 3 bytes of one group of four values; `bytes` is how many
// are real (3 unpadded, 2 or 1 when the group ends in padding).
inline char* putGroup(char* dst, const uint8_t v[4], int bytes) {
  uint32_t bits = (uint32_t{v[0]} << 18) | (uint32_t{v[1]} << 12) |
                  (uint32_t{v[2]} << 6) | uint32_t{v[3]};
  dst[0] = static_cast<char>(bits >> 16);
  if (bytes > 1) dst[1] = static_cast<char>(bits >> 8);
  if (bytes > 2) dst[2] = static_cast<char>(bits);
  return dst + bytes;
}

}  // namespace

// The group loop, one character at a time: line breaks skipped, padding
// only at the end of the last group. Writes the bytes of a group the
// character completes at dst; false when the text is malformed.
bool Base64Groups::take(char c, char*& dst) {
  uint8_t v = classOf(c);
  if (v == kSkip) return true;
  if (v == kBad || padded) return false;
  group[filled++] = v;
  if (filled < 4) return true;
  filled = 0;
  if (group[0] == kPad || group[1] == kPad) return false;
  if (group[2] == kPad) {
    if (group[3] != kPad) return false;
    group[2] = group[3] = 0;
    dst = putGroup(dst, group, 1);
    padded = true;
  } else if (group[3] == kPad) {
    group[3] = 0;
    dst = putGroup(dst, group, 2);
    padded = true;
  } else {
    dst = putGroup(dst, group, 3);
  }
  return true;
}

namespace {

// The slow path: the rest of the text after the clean groups, possibly with
// line breaks, padding or bad bytes. Returns the end of the output or null.
char* decodeTail(std::string_view text, char* dst) {
  Base64Groups reader;
  for (char c : text) {
    if (!reader.take(c, dst)) return nullptr;
  }
  return reader.filled == 0 ? dst : nullptr;
}

// Wide decoding of groups made only of alphabet characters, in chunks of
// 16, 32 or 64 characters: a chunk holding anything else (padding, a line
// break, a bad byte) stops the loop and is left to the group loop below
// (the 64-character loop decodes the clean groups before it first). Values
// are packed as the group loop packs them: a<<18 | b<<12 | c<<6 | d,
// written high byte first. Returns how many characters were decoded, a
// multiple of four.
using WideDecode = size_t (*)(const unsigned char* in, size_t size, char* dst);

size_t decodeNone(const unsigned char*, size_t, char*) { return 0; }

}  // namespace

#ifdef SLOTFIT_X86_KERNELS

namespace {

// The wide loops classify a character by its two nibbles, each looked up in
// a table of sixteen bit sets (one byte shuffle apiece): a byte is in the
// alphabet exactly when its low nibble's set and its high nibble's share no
// bit. Its value is the byte plus an offset looked up by the high nibble,
// the slash moved one place down to get its own.
struct NibbleTables {
  uint8_t low[16];
  uint8_t high[16];
  int8_t offset[16];
};

constexpr NibbleTables kNibbles = {
    {0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A},
    {0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10},
    {0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0}};

// The tables agree with the decode table on every byte, value included.
constexpr bool nibbleTablesMatch() {
  for (int c = 0; c < 256; ++c) {
    const bool inAlphabet = (kNibbles.low[c & 15] & kNibbles.high[c >> 4]) == 0;
    if (inAlphabet != ((kDecode[c] & kSpecial) == 0)) return false;
    if (inAlphabet && ((c + kNibbles.offset[(c >> 4) - (c == '/')]) & 0xFF) != kDecode[c]) return false;
  }
  return true;
}
static_assert(nibbleTablesMatch());

// A 16-byte table repeated in every 128-bit lane of a vector of `bytes`.
template <size_t bytes, class T>
constexpr std::array<T, bytes> perLane(const T (&table)[16]) {
  std::array<T, bytes> lanes{};
  for (size_t i = 0; i < bytes; ++i) lanes[i] = table[i % 16];
  return lanes;
}

constexpr auto kLow64 = perLane<64>(kNibbles.low);
constexpr auto kHigh64 = perLane<64>(kNibbles.high);
constexpr auto kOffset64 = perLane<64>(kNibbles.offset);

// Within each 128-bit lane, groups' 24 bits (as a<<18 | b<<12 | c<<6 | d in
// each 32-bit word) to their three bytes high first, the last four empty.
constexpr int8_t kGroupBytes[16] = {2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1};
constexpr auto kGroupBytes64 = perLane<64>(kGroupBytes);

}  // namespace

SLOTFIT_BEGIN_SSE42
namespace {
// The alphabet values of 16 characters, or false when one is outside it.
inline bool values128(__m128i c, __m128i& v) {
  const __m128i highNibbles = _mm_and_si128(_mm_srli_epi32(c, 4), _mm_set1_epi8(0x0F));
  const __m128i lowNibbles = _mm_and_si128(c, _mm_set1_epi8(0x0F));
  const __m128i low = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kLow64.data())), lowNibbles);
  const __m128i high = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kHigh64.data())), highNibbles);
  if (!_mm_testz_si128(low, high)) return false;
  const __m128i slash = _mm_cmpeq_epi8(c, _mm_set1_epi8('/'));
  const __m128i offsets = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kOffset64.data()));
  v = _mm_add_epi8(c, _mm_shuffle_epi8(offsets, _mm_add_epi8(highNibbles, slash)));
  return true;
}

// Decodes 16 characters into exactly 12 bytes at dst; false, writing
// nothing, when one is outside the alphabet.
inline bool decode16(const unsigned char* in, char* dst) {
  __m128i v;
  if (!values128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), v)) return false;
  const __m128i pairs = _mm_maddubs_epi16(v, _mm_set1_epi32(0x01400140));
  const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
  const __m128i bytes =
      _mm_shuffle_epi8(groups, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kGroupBytes64.data())));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), bytes);
  const auto last = static_cast<uint32_t>(_mm_extract_epi32(bytes, 2));
  std::memcpy(dst + 8, &last, sizeof last);
  return true;
}

size_t decodeSse42(const unsigned char* in, size_t size, char* dst) {
  size_t i = 0;
  for (; size - i >= 16 && decode16(in + i, dst); i += 16, dst += 12) {
  }
  return i;
}
}  // namespace
SLOTFIT_END_TARGET

SLOTFIT_BEGIN_AVX2
namespace {
inline __m256i table256(const void* table) { return _mm256_loadu_si256(static_cast<const __m256i*>(table)); }

// Decodes 32 characters into exactly 24 bytes at dst; false, writing
// nothing, when one is outside the alphabet.
inline bool decode32(const unsigned char* in, char* dst) {
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  const __m256i highNibbles = _mm256_and_si256(_mm256_srli_epi32(c, 4), _mm256_set1_epi8(0x0F));
  const __m256i lowNibbles = _mm256_and_si256(c, _mm256_set1_epi8(0x0F));
  const __m256i low = _mm256_shuffle_epi8(table256(kLow64.data()), lowNibbles);
  const __m256i high = _mm256_shuffle_epi8(table256(kHigh64.data()), highNibbles);
  if (!_mm256_testz_si256(low, high)) return false;
  const __m256i slash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'));
  const __m256i v =
      _mm256_add_epi8(c, _mm256_shuffle_epi8(table256(kOffset64.data()), _mm256_add_epi8(highNibbles, slash)));
  const __m256i pairs = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
  const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
  const __m256i lanes = _mm256_shuffle_epi8(groups, table256(kGroupBytes64.data()));
  const __m256i bytes = _mm256_permutevar8x32_epi32(lanes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(bytes));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 16), _mm256_extracti128_si256(bytes, 1));
  return true;
}

size_t decodeAvx2(const unsigned char* in, size_t size, char* dst) {
  size_t i = 0;
  // Exactly 24 bytes are stored for 32 characters, so the loop runs to the
  // text's last 32 and the 16-character step takes half of what is left.
  for (; size - i >= 32 && decode32(in + i, dst); i += 32, dst += 24) {
  }
  if (size - i >= 16 && decode16(in + i, dst)) i += 16;
  return i;
}
}  // namespace
SLOTFIT_END_TARGET

SLOTFIT_BEGIN_AVX512
namespace {
inline __m512i table512(const void* table) { return _mm512_loadu_si512(table); }

// The alphabet values of 64 characters, and the characters outside it.
inline __m512i values512(__m512i c, __mmask64& outside) {
  const __m512i highNibbles = _mm512_and_si512(_mm512_maskz_srli_epi32(0xFFFF, c, 4), _mm512_set1_epi8(0x0F));
  const __m512i lowNibbles = _mm512_and_si512(c, _mm512_set1_epi8(0x0F));
  const __m512i low = _mm512_shuffle_epi8(table512(kLow64.data()), lowNibbles);
  const __m512i high = _mm512_shuffle_epi8(table512(kHigh64.data()), highNibbles);
  outside = _mm512_test_epi8_mask(low, high);
  const __m512i slash = _mm512_movm_epi8(_mm512_cmpeq_epi8_mask(c, _mm512_set1_epi8('/')));
  return _mm512_add_epi8(c, _mm512_shuffle_epi8(table512(kOffset64.data()), _mm512_add_epi8(highNibbles, slash)));
}

// The 48 bytes of 64 values, in the low 48 bytes of the result.
inline __m512i packValues512(__m512i v) {
  const __m512i pairs = _mm512_maddubs_epi16(v, _mm512_set1_epi32(0x01400140));
  const __m512i words = _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00011000));
  const __m512i lanes = _mm512_shuffle_epi8(words, table512(kGroupBytes64.data()));
  return _mm512_maskz_permutexvar_epi32(0x0FFF, _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 0, 0, 0, 0),
                                        lanes);
}

// Decodes the groups of the first `count` characters (fewer than 64) that
// come before the first one outside the alphabet, three bytes each at dst,
// and returns how many characters they hold. The load reads only those
// `count` (the rest are taken as 'A'), the store writes only the decoded
// bytes.
inline size_t decodeTail64(const unsigned char* in, size_t count, char* dst) {
  const __mmask64 loaded = (__mmask64{1} << count) - 1;
  __mmask64 outside;
  const __m512i v = values512(_mm512_mask_loadu_epi8(_mm512_set1_epi8('A'), loaded, in), outside);
  const size_t clean = outside == 0 ? count : static_cast<size_t>(_tzcnt_u64(outside));
  const size_t groups = clean / 4;
  _mm512_mask_storeu_epi8(dst, (__mmask64{1} << (groups * 3)) - 1, packValues512(v));
  return groups * 4;
}

size_t decodeAvx512(const unsigned char* in, size_t size, char* dst) {
  size_t i = 0;
  // Whole chunks of 64 while they are clean, 48 bytes stored apiece; the
  // chunk that is not, or the last part, by the masked step.
  for (; size - i >= 64; i += 64, dst += 48) {
    __mmask64 outside;
    const __m512i v = values512(_mm512_loadu_si512(in + i), outside);
    if (outside != 0) break;
    _mm512_mask_storeu_epi8(dst, (__mmask64{1} << 48) - 1, packValues512(v));
  }
  return i + decodeTail64(in + i, std::min<size_t>(size - i, 63), dst);
}
}  // namespace
SLOTFIT_END_TARGET

#endif

namespace {

WideDecode wideDecoder() {
  switch (activePath()) {
#ifdef SLOTFIT_X86_KERNELS
    case KernelPath::Avx512: return decodeAvx512;
    case KernelPath::Avx2: return decodeAvx2;
    case KernelPath::Sse42: return decodeSse42;
#endif
    default: return decodeNone;
  }
}

}  // namespace

namespace {

// The clean groups at the front of `text` (alphabet characters only), wide
// where the path allows, then four at a time; returns how many characters
// were decoded, at dst.
size_t decodeCleanGroups(std::string_view text, char* dst) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = wideDecoder()(in, text.size(), dst);
  dst += i / 4 * 3;
  for (; i + 4 <= text.size(); i += 4, dst += 3) {
    uint32_t bits = kAt0[in[i]] | kAt1[in[i + 1]] | kAt2[in[i + 2]] | kAt3[in[i + 3]];
    if (bits & kNotPlain) break;
    dst[0] = static_cast<char>(bits >> 16);
    dst[1] = static_cast<char>(bits >> 8);
    dst[2] = static_cast<char>(bits);
  }
  return i;
}

}  // namespace

bool decodeBase64(std::string_view text, std::string& out) {
  // Never less than the decoded length. Not cleared first: a resize fills
  // only what grows, and every byte kept is written below.
  out.resize(text.size() / 4 * 3);
  char* const begin = out.data();
  const size_t i = decodeCleanGroups(text, begin);
  char* dst = decodeTail(text.substr(i), begin + i / 4 * 3);
  if (dst == nullptr) {
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(dst - begin));
  return true;
}

bool Base64Stream::feed(std::string_view text, std::string& out) {
  out.clear();
  if (failed_) return false;
  Base64Groups& reader = groups_;
  // A group open from the part before, then the clean groups, then the rest.
  out.resize(text.size() / 4 * 3 + 3);
  char* const begin = out.data();
  char* dst = begin;
  size_t i = 0;
  auto takeOne = [&] {
    if (reader.take(text[i++], dst)) return true;
    failed_ = true;
    out.clear();
    return false;
  };
  while (i < text.size() && reader.filled != 0) {
    if (!takeOne()) return false;
  }
  if (!reader.padded) {
    const size_t clean = decodeCleanGroups(text.substr(i), dst);
    i += clean;
    dst += clean / 4 * 3;
  }
  while (i < text.size()) {
    if (!takeOne()) return false;
  }
  out.resize(static_cast<size_t>(dst - begin));
  return true;
}

bool Base64Stream::finish() const { return !failed_ && groups_.filled == 0; }

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto byteAt = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t bits = (byteAt(i) << 16) | (byteAt(i + 1) << 8) | byteAt(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(bits >> shift) & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  uint32_t bits = byteAt(i) << 16;
  if (rest == 2) bits |= byteAt(i + 1) << 8;
  out.push_back(kAlphabet[(bits >> 18) & 63]);
  out.push_back(kAlphabet[(bits >> 12) & 63]);
  out.push_back(rest == 2 ? kAlphabet[(bits >> 6) & 63] : '=');
  out.push_back('=');
  return out;
}

}  // namespace slotfit
