// What the two units of the record-object scanner share (record_object.cpp:
// the whole-text scan and the names; record_object_stream.cpp: the scan of a
// text in parts): the store's exact rules every kernel path applies, and the
// scanners' access to RecordNames.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "record_object.h"
#include "simd_target.h"

namespace slotfit {

// The bounds digitMask16 (below) compares with, made once by a reader of many
// numbers: as constants the compiler builds them afresh in registers at
// every number, three instructions each; hidden from it, they are read
// from where the reader keeps them.
struct DigitBounds {
#ifdef SLOTFIT_X86_KERNELS
  __m128i zeros = _mm_set1_epi8('0');
  __m128i nines = _mm_set1_epi8(9);
  DigitBounds() { __asm__("" : "+x"(zeros), "+x"(nines)); }
#endif
};

namespace {

constexpr int kMaxDepth = 10000;

// 2^1024 - 2^970, the least magnitude that rounds to infinity as a binary64
// (halfway between the largest finite double and 2^1024; the tie goes to the
// even side, which is infinity). 309 decimal digits.
constexpr std::string_view kOverflowDigits =
    "17976931348623158079372897140530341507993413271003782693617377898044496829276"
    "47509466490179775872070963302864166928879109465555478519404026306574886715058"
    "20681908902000708383676273854845817711531764475730270069855571366959622842914"
    "819860834936475292719074168444365510704342711559699508093042880177904174497792";
static_assert(kOverflowDigits.size() == 309);

// Eight bytes at a time, in little-endian order so that the lowest flagged
// byte of a mask is the first one in the text.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;

// Eight bytes as they lie in memory; kHighs picks their high bits in any
// byte order.
inline uint64_t loadNative(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The mask of the first n < 8 bytes of a word from loadNative.
inline uint64_t lowBytes(size_t n) {
  if constexpr (std::endian::native == std::endian::big) return ~(~uint64_t{0} >> (8 * n));
  return (uint64_t{1} << (8 * n)) - 1;
}

// A word from loadNative without its first `n` < 8 bytes, the rest moved
// to the front and zero after them.
inline uint64_t withoutFirstBytes(uint64_t w, size_t n) {
  if constexpr (std::endian::native == std::endian::big) return w << (8 * n);
  return w >> (8 * n);
}

inline uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}


// Bit i set when byte i of the 16 at p is a digit. SSE2 is part of every
// x86-64, so it needs no kernel path of its own.
inline uint64_t digitMask16(const char* p, [[maybe_unused]] const DigitBounds& bounds) {
#ifdef SLOTFIT_X86_KERNELS
  const __m128i shifted = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), bounds.zeros);
  const __m128i digits = _mm_cmpeq_epi8(_mm_min_epu8(shifted, bounds.nines), shifted);
  return static_cast<uint16_t>(_mm_movemask_epi8(digits));
#else
  auto bits = [](uint64_t w) {
    const uint64_t x = w ^ (kOnes * '0');
    const uint64_t highs = ~(((x & kLow7) + kOnes * (0x80 - 10)) | x) & kHighs;
    return ((highs >> 7) * 0x0102040810204080ULL) >> 56;
  };
  return bits(load8(p)) | (bits(load8(p + 8)) << 8);
#endif
}

inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

inline int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  unsigned char l = static_cast<unsigned char>(c | 0x20);
  return (l >= 'a' && l <= 'f') ? l - 'a' + 10 : -1;
}

// Value of four hex digits, or -1.
inline int32_t hex4(const char* p) {
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hexValue(p[i]);
    if (h < 0) return -1;
    v = (v << 4) | h;
  }
  return v;
}

// Whether the escape whose backslash is at p, with `avail` bytes readable
// from it, is one of \" \\ \/ \b \f \n \r \t \uXXXX.
inline bool escapeValid(const char* p, size_t avail) {
  if (avail < 2) return false;
  switch (p[1]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return true;
    case 'u':
      return avail >= 6 && hex4(p + 2) >= 0;
    default:
      return false;
  }
}

// Decides overflow for a number already matched by the grammar: intDigits and
// fracDigits are its digit runs, exp its (saturated) decimal exponent.
inline bool numberOverflows(std::string_view intDigits, std::string_view fracDigits, int64_t exp) {
  const auto limit = static_cast<int64_t>(kOverflowDigits.size());
  // Below 10^308, whatever the digits: the common case.
  if (static_cast<int64_t>(intDigits.size()) + exp < limit) return false;
  std::string digits;  // rare path: huge numbers only
  digits.reserve(intDigits.size() + fracDigits.size());
  digits.append(intDigits).append(fracDigits);
  size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return false;  // zero, whatever the exponent
  // value = 0.d1d2d3... x 10^scale with d1 != 0
  int64_t scale = static_cast<int64_t>(intDigits.size()) - static_cast<int64_t>(lead) + exp;
  if (scale != limit) return scale > limit;
  std::string_view significant = std::string_view(digits).substr(lead);
  for (size_t i = 0; i < kOverflowDigits.size(); ++i) {
    char d = i < significant.size() ? significant[i] : '0';
    if (d != kOverflowDigits[i]) return d > kOverflowDigits[i];
  }
  return true;  // equal to the threshold in its 309 digits, so at least it
}


// Bit i the xor of bits 0..i.
inline uint64_t shiftedPrefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The portable classifier tests eight bytes at a time, exactly per byte
// (no borrow between bytes), and gathers the flags into one bit per byte.

inline uint64_t zeroBytes(uint64_t w) { return ~(((w & kLow7) + kLow7) | w | kLow7); }
inline uint64_t eq(uint64_t w, unsigned char c) { return zeroBytes(w ^ (kOnes * c)); }
inline uint64_t gather(uint64_t highs) { return (((highs >> 7) & kOnes) * 0x0102040810204080ULL) >> 56; }

// Bytes that may not follow a scalar: anything but white space, an operator
// or a quote continues it, and a scalar parsed short of its end fails.
constexpr std::array<bool, 256> makeScalarEnds() {
  std::array<bool, 256> ends{};
  for (char c : std::string_view(" \t\n\r,:[]{}\"")) ends[static_cast<unsigned char>(c)] = true;
  return ends;
}
constexpr std::array<bool, 256> kScalarEnds = makeScalarEnds();

}  // namespace

// What the scanners of every path do to the names they collect.
struct RecordNamesAccess {
  static void reset(RecordNames& names, bool keepRaw) { names.reset(keepRaw); }
  using RawText = RecordNames::RawText;
  // Where the raw names go: the next free slot of each kind and the end of
  // the keys' slots. The scanner keeps these in registers (the slots grow
  // from a copy, which keeps their address untaken) and hands the count back
  // at its end, so that adding a name is a few stores.
  struct RawSlots {
    NameKey* key;
    RawText* text;
    NameKey* end;
  };
  static RawSlots rawSlots(RecordNames& names) {
    return {names.rawKeys_.data() + names.rawCount_, names.rawText_.data() + names.rawCount_,
            names.rawKeys_.data() + names.rawSlots_};
  }
  [[gnu::noinline]] static RawSlots grown(RecordNames& names, RawSlots slots) {
    endRaw(names, slots);
    names.growRaw();
    return rawSlots(names);
  }
  static void endRaw(RecordNames& names, const RawSlots& slots) {
    names.rawCount_ = static_cast<size_t>(slots.key - names.rawKeys_.data());
  }
  static bool insert(RecordNames& names, std::string_view name) { return names.insert(name); }
  static void addEscaped(RecordNames& names, std::string_view raw) { names.addEscaped(raw); }
};

}  // namespace slotfit
