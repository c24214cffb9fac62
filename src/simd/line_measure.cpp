#include "line_measure.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "cpu_features.h"
#include "simd_target.h"
#include "text.h"

namespace slotfit {

namespace portable {
#include "line_measure_core.inc"

// Eight bytes at a time with exact per-byte tests (no borrow between bytes),
// the flags gathered into one bit per byte.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

inline uint64_t zeroBytes(uint64_t w) { return ~(((w & kLow7) + kLow7) | w | kLow7); }
inline uint64_t bytesEqual(uint64_t w, unsigned char c) { return zeroBytes(w ^ (kOnes * c)); }
// Bytes below n, for n <= 0x80.
inline uint64_t bytesBelow(uint64_t w, unsigned char n) {
  return ~(((w & kLow7) + kOnes * (0x80 - n)) | w) & kHighs;
}
inline unsigned gather(uint64_t highs) {
  return static_cast<unsigned>((((highs >> 7) & kOnes) * 0x0102040810204080ULL) >> 56);
}

struct Masks {
  void load(const char* p, uint64_t& lf, uint64_t& data, uint64_t& text) const {
    lf = data = text = 0;
    for (int i = 0; i < 8; ++i) {
      uint64_t w;
      std::memcpy(&w, p + 8 * i, 8);
      if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
      const uint64_t space = bytesEqual(w, ' ');
      const uint64_t white = space | (bytesBelow(w, 14) & ~bytesBelow(w, 9));
      lf |= uint64_t{gather(bytesEqual(w, '\n'))} << (8 * i);
      data |= uint64_t{gather(~space & kHighs)} << (8 * i);
      text |= uint64_t{gather(~white & kHighs)} << (8 * i);
    }
  }
};

size_t measure(std::string_view window, size_t from, LineFigures* out, size_t capacity, size_t& next,
               LineFigures* finalPiece) {
  return measureWith<Masks>(window, from, out, capacity, next, finalPiece);
}
}  // namespace portable

#ifdef SLOTFIT_X86_KERNELS

// (x - 9) <= 4 unsigned picks tab, LF, VT, FF and CR.
SLOTFIT_BEGIN_SSE42
namespace sse42 {
#include "line_measure_core.inc"
class Masks {
 public:
  Masks()
      : nl(opaque(_mm_set1_epi8('\n'))),
        sp(opaque(_mm_set1_epi8(' '))),
        nine(opaque(_mm_set1_epi8(9))),
        four(opaque(_mm_set1_epi8(4))) {}
  void load(const char* p, uint64_t& lf, uint64_t& data, uint64_t& text) const {
    lf = data = text = 0;
    for (int i = 0; i < 4; ++i) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      const __m128i space = _mm_cmpeq_epi8(v, sp);
      const __m128i shifted = _mm_sub_epi8(v, nine);
      const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(shifted, four), shifted);
      const auto shift = static_cast<unsigned>(16 * i);
      lf |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl)))} << shift;
      data |= uint64_t{static_cast<uint16_t>(~_mm_movemask_epi8(space))} << shift;
      text |= uint64_t{static_cast<uint16_t>(~_mm_movemask_epi8(_mm_or_si128(space, control)))} << shift;
    }
  }

 private:
  __m128i nl, sp, nine, four;
};
size_t measure(std::string_view window, size_t from, LineFigures* out, size_t capacity, size_t& next,
               LineFigures* finalPiece) {
  return measureWith<Masks>(window, from, out, capacity, next, finalPiece);
}
}  // namespace sse42
SLOTFIT_END_TARGET

SLOTFIT_BEGIN_AVX2
namespace avx2 {
#include "line_measure_core.inc"
class Masks {
 public:
  Masks()
      : nl(opaque(_mm256_set1_epi8('\n'))),
        sp(opaque(_mm256_set1_epi8(' '))),
        nine(opaque(_mm256_set1_epi8(9))),
        four(opaque(_mm256_set1_epi8(4))) {}
  void load(const char* p, uint64_t& lf, uint64_t& data, uint64_t& text) const {
    lf = data = text = 0;
    for (int i = 0; i < 2; ++i) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
      const __m256i space = _mm256_cmpeq_epi8(v, sp);
      const __m256i shifted = _mm256_sub_epi8(v, nine);
      const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(shifted, four), shifted);
      const auto shift = static_cast<unsigned>(32 * i);
      lf |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, nl)))} << shift;
      data |= uint64_t{static_cast<uint32_t>(~_mm256_movemask_epi8(space))} << shift;
      text |= uint64_t{static_cast<uint32_t>(~_mm256_movemask_epi8(_mm256_or_si256(space, control)))}
              << shift;
    }
  }

 private:
  __m256i nl, sp, nine, four;
};
size_t measure(std::string_view window, size_t from, LineFigures* out, size_t capacity, size_t& next,
               LineFigures* finalPiece) {
  return measureWith<Masks>(window, from, out, capacity, next, finalPiece);
}
}  // namespace avx2
SLOTFIT_END_TARGET

SLOTFIT_BEGIN_AVX512
namespace avx512 {
#include "line_measure_core.inc"
class Masks {
 public:
  Masks()
      : nl(opaque(_mm512_set1_epi8('\n'))),
        sp(opaque(_mm512_set1_epi8(' '))),
        nine(opaque(_mm512_set1_epi8(9))),
        four(opaque(_mm512_set1_epi8(4))) {}
  void load(const char* p, uint64_t& lf, uint64_t& data, uint64_t& text) const {
    const __m512i v = _mm512_loadu_si512(p);
    const __mmask64 space = _mm512_cmpeq_epi8_mask(v, sp);
    const __mmask64 control = _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, nine), four);
    lf = _mm512_cmpeq_epi8_mask(v, nl);
    data = ~space;
    text = ~(space | control);
  }

 private:
  __m512i nl, sp, nine, four;
};
size_t measure(std::string_view window, size_t from, LineFigures* out, size_t capacity, size_t& next,
               LineFigures* finalPiece) {
  return measureWith<Masks>(window, from, out, capacity, next, finalPiece);
}
}  // namespace avx512
SLOTFIT_END_TARGET

#endif

namespace {

size_t measureOnPath(std::string_view window, size_t from, LineFigures* out, size_t capacity,
                     size_t& next, LineFigures* finalPiece) {
  switch (activePath()) {
#ifdef SLOTFIT_X86_KERNELS
    case KernelPath::Avx512: return avx512::measure(window, from, out, capacity, next, finalPiece);
    case KernelPath::Avx2: return avx2::measure(window, from, out, capacity, next, finalPiece);
    case KernelPath::Sse42: return sse42::measure(window, from, out, capacity, next, finalPiece);
#endif
    default: return portable::measure(window, from, out, capacity, next, finalPiece);
  }
}

}  // namespace

size_t measureLines(std::string_view window, size_t from, LineFigures* out, size_t capacity,
                    size_t& next) {
  return measureOnPath(window, from, out, capacity, next, nullptr);
}

namespace {

// Bytes that belong to some white-space character of the record-text rule
// (trimSpace in text.h): ASCII white space and the bytes of U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. No byte
// outside this set can lie in trailing white space.
constexpr std::array<bool, 256> makeMaybeWhite() {
  std::array<bool, 256> table{};
  for (unsigned char c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0x9A, 0x9F, 0xA0, 0xA8, 0xA9, 0xAF, 0xC2, 0xE1,
                          0xE2, 0xE3}) {
    table[c] = true;
  }
  for (int c = 0x80; c <= 0x8A; ++c) table[static_cast<size_t>(c)] = true;
  return table;
}
constexpr std::array<bool, 256> kMaybeWhite = makeMaybeWhite();

inline bool asciiWhite(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Whether the eight bytes at p are all ASCII white space.
inline bool asciiWhiteWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  const uint64_t white = portable::bytesEqual(w, ' ') | (portable::bytesBelow(w, 14) & ~portable::bytesBelow(w, 9));
  return white == portable::kHighs;
}

// Whether a, b, c encode U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F or U+3000.
inline bool whiteOfThree(unsigned char a, unsigned char b, unsigned char c) {
  switch (a) {
    case 0xE1: return b == 0x9A && c == 0x80;
    case 0xE2:
      if (b == 0x81) return c == 0x9F;
      return b == 0x80 && ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF);
    case 0xE3: return b == 0x80 && c == 0x80;
    default: return false;
  }
}

// The length of the sequence a lead byte begins (Unicode Table 3-7), 0 for
// a byte that begins none.
inline size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

bool maybeWhiteSpaceByte(unsigned char c) { return kMaybeWhite[c]; }

std::string_view LineInParts::add(std::string_view part) {
  const uint64_t start = length_;
  size_t at = 0;
  const bool known = frontDone_;
  if (!frontDone_) front(part, at);
  if (const std::string_view data = trimTrailingSpaces(part); !data.empty()) dataEnd_ = start + data.size();
  back(part);
  length_ += part.size();
  if (known) return part;
  if (!frontDone_) return {};
  return part.substr(static_cast<size_t>(std::max(frontAt_, start) - start));
}

// trimSpace's leading loop, one character at a time, the characters of
// several bytes gathered across parts.
void LineInParts::front(std::string_view part, size_t& at) {
  while (at < part.size()) {
    if (pendingBytes_ == 0) {
      while (part.size() - at >= 8 && asciiWhiteWord(part.data() + at)) at += 8;
      if (at == part.size()) break;
      const auto c = static_cast<unsigned char>(part[at]);
      if (asciiWhite(c)) {
        ++at;
        continue;
      }
      if (c < 0x80) {
        frontDone_ = true;
        first_ = c;
        frontAt_ = length_ + at;
        return;
      }
      frontAt_ = length_ + at;
    }
    pending_[pendingBytes_++] = static_cast<unsigned char>(part[at++]);
    const size_t wanted = sequenceLength(pending_[0]);
    if (wanted != 0 && pendingBytes_ < wanted) continue;
    char32_t cp;
    const size_t n = decodeUtf8({reinterpret_cast<const char*>(pending_), pendingBytes_}, cp);
    if (n == 0 || !isWhiteSpace(cp)) {
      frontDone_ = true;
      first_ = pending_[0];
      return;
    }
    pendingBytes_ = 0;
  }
  if (pendingBytes_ == 0) frontAt_ = length_ + at;
}

// trimSpace's trailing loop, run forwards: from the last byte of the part
// that no white-space character holds (usually one of its last), or over
// the whole part when it has none.
void LineInParts::back(std::string_view part) {
  size_t from = part.size();
  while (from >= 8 && asciiWhiteWord(part.data() + from - 8)) from -= 8;
  while (from > 0 && kMaybeWhite[static_cast<unsigned char>(part[from - 1])]) --from;
  const uint64_t start = length_;
  size_t at = 0;
  if (from > 0) {
    const auto x = static_cast<unsigned char>(part[from - 1]);
    for (size_t i = 0; i < 3; ++i) {
      runStart_[i] = start + from;
      byteBefore_[i] = x;
    }
    last_[0] = x;
    last_[1] = 0;  // holds no white-space character either
    at = from;
  }
  for (; at < part.size(); ++at) {
    if (part.size() - at >= 8 && asciiWhiteWord(part.data() + at)) {
      // Each is a character of its own: the run goes on.
      runStart_[1] = runStart_[2] = runStart_[0];
      byteBefore_[1] = byteBefore_[2] = byteBefore_[0];
      last_[0] = last_[1] = ' ';
      at += 7;
      continue;
    }
    backByte(static_cast<unsigned char>(part[at]), start + at + 1);
  }
}

// One byte x ending the line at `end`: the run ending there continues the
// run before the character x completes, or starts at `end`.
void LineInParts::backByte(unsigned char x, uint64_t end) {
  size_t from = 3;  // which run the character continues; 3: none
  if (asciiWhite(x)) {
    from = 0;
  } else if ((x == 0x85 || x == 0xA0) && last_[0] == 0xC2) {
    from = 1;
  } else if (whiteOfThree(last_[1], last_[0], x)) {
    from = 2;
  }
  const uint64_t run = from < 3 ? runStart_[from] : end;
  const unsigned char before = from < 3 ? byteBefore_[from] : x;
  runStart_[2] = runStart_[1];
  byteBefore_[2] = byteBefore_[1];
  runStart_[1] = runStart_[0];
  byteBefore_[1] = byteBefore_[0];
  runStart_[0] = run;
  byteBefore_[0] = before;
  last_[1] = last_[0];
  last_[0] = x;
}

LineInParts::Figures LineInParts::finish() const {
  Figures f;
  f.length = length_;
  f.dataLength = dataEnd_;
  // A character of several bytes cut by the line's end is no white space.
  const bool begun = frontDone_ || pendingBytes_ > 0;
  f.recordBegin = begun ? frontAt_ : length_;
  f.recordEnd = std::max(f.recordBegin, runStart_[0]);
  const unsigned char first = frontDone_ ? first_ : pending_[0];
  f.braced = f.recordEnd > f.recordBegin && first == '{' && byteBefore_[0] == '}';
  return f;
}

LineFigures measureFinalPiece(std::string_view window, size_t from) {
  // Should a line feed stand in it after all, the piece is what follows the
  // last one, as with any cutting at line feeds.
  LineFigures piece;
  size_t next = from;
  LineFigures ignored;
  if (measureOnPath(window, from, &ignored, 1, next, &piece) == 0) return piece;
  while (measureOnPath(window, next, &ignored, 1, next, &piece) == 1) {
  }
  return piece;
}

}  // namespace slotfit
