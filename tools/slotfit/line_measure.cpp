/*
 * Measures the lines of a window by turning each 64-byte block into three bit masks, which a
 * shared core, measureWith, works from. The core is included once per instruction set, next to a
 * Masks type that builds the masks with that set's instructions. measureOnPath picks the variant
 * at run time, and both public functions go through it. All variants must produce identical masks,
 * or the figures would depend on the processor.
 */
#include "line_measure.h"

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

// Sets the high bit of each byte that is zero. 0x00 gives 0x7F, whose complement is 0x80; 0x01
// carries into the high bit and 0x80 has it already, so both give 0. The largest sum is 0x7F +
// 0x7F = 0xFE, so nothing carries into the next byte.
inline uint64_t zeroBytes(uint64_t w) { return ~(((w & kLow7) + kLow7) | w | kLow7); }
inline uint64_t bytesEqual(uint64_t w, unsigned char c) { return zeroBytes(w ^ (kOnes * c)); }
// Bytes below n, for n <= 0x80.
inline uint64_t bytesBelow(uint64_t w, unsigned char n) {
  // For n = 14 the addend is 0x72: byte 13 gives 0x7F and is flagged, byte 14 gives 0x80 and is
  // not. Or-ing w in keeps bytes from 0x80 up unflagged.
  return ~(((w & kLow7) + kOnes * (0x80 - n)) | w) & kHighs;
}
inline unsigned gather(uint64_t highs) {
  // The shift leaves flag i at bit 8i, and the factor has a bit at 56 - 7i that moves it to 56 +
  // i, so the top byte collects all eight. Flags in bytes 0 and 3 give 0b1001.
  return static_cast<unsigned>((((highs >> 7) & kOnes) * 0x0102040810204080ULL) >> 56);
}

// Bit i of each mask stands for byte i of the 64 at p, all of which must be readable. data marks
// what is not a space, text what is not white space; a tab or a line feed is therefore in data but
// not in text.
struct Masks {
  static void load(const char* p, uint64_t& lf, uint64_t& data, uint64_t& text) {
    lf = data = text = 0;
    for (int i = 0; i < 8; ++i) {
      uint64_t w;
      std::memcpy(&w, p + 8 * i, 8);
      // gather takes the lowest byte as the first one, which holds only for a little-endian word.
      if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
      const uint64_t space = bytesEqual(w, ' ');
      // Below 14 but not below 9 leaves 9 to 13, the same control characters that the vector
      // variants pick.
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
struct Masks {
  static void load(const char* p, uint64_t& lf, uint64_t& data, uint64_t& text) {
    lf = data = text = 0;
    const __m128i nl = _mm_set1_epi8('\n'), sp = _mm_set1_epi8(' ');
    const __m128i nine = _mm_set1_epi8(9), four = _mm_set1_epi8(4);
    for (int i = 0; i < 4; ++i) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      const __m128i space = _mm_cmpeq_epi8(v, sp);
      const __m128i shifted = _mm_sub_epi8(v, nine);
      // Stands in for an unsigned "at most 4": the minimum equals the value only then. Tab becomes
      // 0 and CR 4, which pass; 8 wraps to 255 and 14 becomes 5, which do not.
      const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(shifted, four), shifted);
      const auto shift = static_cast<unsigned>(16 * i);
      lf |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl)))} << shift;
      // The complement also sets the 16 bits above the mask. Without the narrowing cast they would
      // mark bytes of the following pieces.
      data |= uint64_t{static_cast<uint16_t>(~_mm_movemask_epi8(space))} << shift;
      text |= uint64_t{static_cast<uint16_t>(~_mm_movemask_epi8(_mm_or_si128(space, control)))} << shift;
    }
  }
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
struct Masks {
  static void load(const char* p, uint64_t& lf, uint64_t& data, uint64_t& text) {
    lf = data = text = 0;
    const __m256i nl = _mm256_set1_epi8('\n'), sp = _mm256_set1_epi8(' ');
    const __m256i nine = _mm256_set1_epi8(9), four = _mm256_set1_epi8(4);
    for (int i = 0; i < 2; ++i) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
      const __m256i space = _mm256_cmpeq_epi8(v, sp);
      const __m256i shifted = _mm256_sub_epi8(v, nine);
      const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(shifted, four), shifted);
      const auto shift = static_cast<unsigned>(32 * i);
      lf |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, nl)))} << shift;
      // A mask with its top bit set is a negative int. Going through uint32_t keeps the sign from
      // spreading into the upper half.
      data |= uint64_t{static_cast<uint32_t>(~_mm256_movemask_epi8(space))} << shift;
      text |= uint64_t{static_cast<uint32_t>(~_mm256_movemask_epi8(_mm256_or_si256(space, control)))}
              << shift;
    }
  }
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
struct Masks {
  static void load(const char* p, uint64_t& lf, uint64_t& data, uint64_t& text) {
    // One register holds the whole block and comparisons yield 64-bit masks directly, so no loop
    // or shifting is needed.
    const __m512i v = _mm512_loadu_si512(p);
    const __mmask64 space = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(' '));
    const __mmask64 control =
        _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8(9)), _mm512_set1_epi8(4));
    lf = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\n'));
    data = ~space;
    text = ~(space | control);
  }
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
    // Also takes any vector path when the kernels are not compiled in.
    default: return portable::measure(window, from, out, capacity, next, finalPiece);
  }
}

}  // namespace

size_t measureLines(std::string_view window, size_t from, LineFigures* out, size_t capacity,
                    size_t& next) {
  // The null final piece means that bytes after the last line feed are not reported here;
  // measureFinalPiece asks for them.
  return measureOnPath(window, from, out, capacity, next, nullptr);
}

LineFigures measureFinalPiece(std::string_view window, size_t from) {
  // Should a line feed stand in it after all, the piece is what follows the
  // last one, as with any cutting at line feeds.
  LineFigures piece;
  size_t next = from;
  LineFigures ignored;
  // Room for a single line is enough: a count of 0 means no line feed was found and piece is
  // filled in.
  if (measureOnPath(window, from, &ignored, 1, next, &piece) == 0) return piece;
  // Each round steps over one complete line, with next passed by value as the start and by
  // reference for the new position. For "ab\ncd" the first call takes "ab", and the loop's first
  // call returns 0 with piece describing "cd".
  while (measureOnPath(window, next, &ignored, 1, next, &piece) == 1) {
  }
  return piece;
}

}  // namespace slotfit
