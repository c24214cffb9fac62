#include "base64.h"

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

// Wide decoding of groups made only of alphabet characters: each chunk of
// 16 or 32 characters is classified with range compares; a chunk holding
// anything else (padding, a line break, a bad byte) stops the loop and is
// left to the group loop below. Values are packed as the group loop packs
// them: a<<18 | b<<12 | c<<6 | d, written high byte first.
using WideDecode = size_t (*)(const unsigned char* in, size_t size, char* dst);

size_t decodeNone(const unsigned char*, size_t, char*) { return 0; }

}  // namespace

#ifdef SLOTFIT_X86_KERNELS

SLOTFIT_BEGIN_SSE42
namespace {
// The alphabet values of 16 characters, or false when one is outside it.
inline bool values128(__m128i c, __m128i& v) {
  auto within = [&](char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(hi + 1)), c));
  };
  const __m128i upper = within('A', 'Z'), lower = within('a', 'z'), digit = within('0', '9');
  const __m128i plus = _mm_cmpeq_epi8(c, _mm_set1_epi8('+')), slash = _mm_cmpeq_epi8(c, _mm_set1_epi8('/'));
  const __m128i valid = _mm_or_si128(_mm_or_si128(upper, lower), _mm_or_si128(_mm_or_si128(digit, plus), slash));
  if (_mm_movemask_epi8(valid) != 0xFFFF) return false;
  const __m128i offset = _mm_or_si128(
      _mm_or_si128(_mm_and_si128(upper, _mm_set1_epi8(-65)), _mm_and_si128(lower, _mm_set1_epi8(-71))),
      _mm_or_si128(_mm_and_si128(digit, _mm_set1_epi8(4)),
                   _mm_or_si128(_mm_and_si128(plus, _mm_set1_epi8(19)), _mm_and_si128(slash, _mm_set1_epi8(16)))));
  v = _mm_add_epi8(c, offset);
  return true;
}

// Decodes 16 characters into exactly 12 bytes at dst; false, writing
// nothing, when one is outside the alphabet.
inline bool decode16(const unsigned char* in, char* dst) {
  __m128i v;
  if (!values128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), v)) return false;
  const __m128i pairs = _mm_maddubs_epi16(v, _mm_set1_epi32(0x01400140));
  const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
  const __m128i bytes = _mm_shuffle_epi8(groups, _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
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
inline bool values256(__m256i c, __m256i& v) {
  auto within = [&](char lo, char hi) {
    return _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8(static_cast<char>(lo - 1))),
                            _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(hi + 1)), c));
  };
  const __m256i upper = within('A', 'Z'), lower = within('a', 'z'), digit = within('0', '9');
  const __m256i plus = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('+'));
  const __m256i slash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'));
  const __m256i valid =
      _mm256_or_si256(_mm256_or_si256(upper, lower), _mm256_or_si256(_mm256_or_si256(digit, plus), slash));
  if (_mm256_movemask_epi8(valid) != -1) return false;
  const __m256i offset = _mm256_or_si256(
      _mm256_or_si256(_mm256_and_si256(upper, _mm256_set1_epi8(-65)), _mm256_and_si256(lower, _mm256_set1_epi8(-71))),
      _mm256_or_si256(_mm256_and_si256(digit, _mm256_set1_epi8(4)),
                      _mm256_or_si256(_mm256_and_si256(plus, _mm256_set1_epi8(19)),
                                      _mm256_and_si256(slash, _mm256_set1_epi8(16)))));
  v = _mm256_add_epi8(c, offset);
  return true;
}

size_t decodeAvx2(const unsigned char* in, size_t size, char* dst) {
  size_t i = 0;
  // Exactly 24 bytes are stored for 32 characters, so the loop runs to the
  // text's last 32 and the 16-character step takes half of what is left.
  for (; size - i >= 32; i += 32, dst += 24) {
    __m256i v;
    if (!values256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)), v)) return i;
    const __m256i pairs = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i lanes = _mm256_shuffle_epi8(
        groups, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9,
                                 8, 14, 13, 12, -1, -1, -1, -1));
    const __m256i bytes = _mm256_permutevar8x32_epi32(lanes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 16), _mm256_extracti128_si256(bytes, 1));
  }
  if (size - i >= 16 && decode16(in + i, dst)) i += 16;
  return i;
}
}  // namespace
SLOTFIT_END_TARGET

#endif

namespace {

WideDecode wideDecoder() {
  switch (activePath()) {
#ifdef SLOTFIT_X86_KERNELS
    case KernelPath::Avx512:  // the 32-byte loop: records are a few hundred bytes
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
  out.clear();
  out.resize(text.size() / 4 * 3);  // never less than the decoded length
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
