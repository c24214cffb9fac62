/*
 * Turns 64 bytes of text into five bit masks, using one of four interchangeable kernels.
 * blockClassifier picks the kernel by activePath and hands it out as a plain function pointer, so
 * the caller pays for the choice once. The portable, SSE4.2 and AVX2 kernels read a full 64 bytes
 * and are wrapped in classifyPadded, which deals with short blocks; the AVX-512 kernel takes the
 * length itself. The kernels share no state, and a change to a byte class has to be made in all
 * four.
 */
#include "record_object_blocks.h"

#include <bit>
#include <cstring>

#include "cpu_features.h"
#include "simd_target.h"

namespace slotfit {
namespace {

// Eight bytes at a time with exact per-byte tests (no borrow between bytes),
// the flags gathered into one bit per byte.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Sets bit 7 of each zero byte and clears all else. Adding 0x7F to the low seven bits reaches bit
// 7 when any of them is set (0x01 gives 0x80), and the largest sum, 0xFE, stays within its byte.
// Or-ing w covers a byte of just 0x80.
inline uint64_t zeroBytes(uint64_t w) { return ~(((w & kLow7) + kLow7) | w | kLow7); }
inline uint64_t eq(uint64_t w, unsigned char c) { return zeroBytes(w ^ (kOnes * c)); }
// The multiplication moves the flag of byte i from bit 8i to bit 56+i: for byte 2, bit 16 times
// bit 42 gives bit 58, which the shift brings down to bit 2.
inline uint64_t gather(uint64_t highs) { return (((highs >> 7) & kOnes) * 0x0102040810204080ULL) >> 56; }

// A partial block is classified from a copy padded with spaces.
template <void (*Whole)(const char*, ByteClasses&)>
void classifyPadded(const char* p, size_t avail, ByteClasses& c) {
  // The kernels load all 64 bytes, so only a full block may be read in place.
  if (avail >= 64) {
    Whole(p, c);
    return;
  }
  char tail[64];
  std::memset(tail, ' ', sizeof tail);
  std::memcpy(tail, p, avail);
  Whole(tail, c);
}

void classifyPortable(const char* p, ByteClasses& c) {
  // The masks are built up with |=, so bits left from an earlier block must go first.
  c = {};
  for (int i = 0; i < 8; ++i) {
    uint64_t w;
    std::memcpy(&w, p + 8 * i, 8);
    // gather gives the lowest byte of w bit 0, so the first byte of the text has to be the lowest.
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    const uint64_t folded = w | (kOnes * 0x20);  // [ ] to { }
    const unsigned shift = 8 * static_cast<unsigned>(i);
    c.quote |= gather(eq(w, '"')) << shift;
    c.backslash |= gather(eq(w, '\\')) << shift;
    c.white |= gather(eq(w, ' ') | eq(w, '\t') | eq(w, '\n') | eq(w, '\r')) << shift;
    // Comma and colon are tested on w itself: folding would turn 0x0C into ',' and 0x1A into ':'.
    c.op |= gather(eq(w, ',') | eq(w, ':') | eq(folded, '{') | eq(folded, '}')) << shift;
    // Adding 0x60 reaches bit 7 from 0x20 upwards (0x1F gives 0x7F, 0x20 gives 0x80); or-ing w
    // rules out bytes of 0x80 and above.
    c.control |= gather(~(((w & kLow7) + kOnes * 0x60) | w) & kHighs) << shift;
  }
}

}  // namespace

#ifdef SLOTFIT_X86_KERNELS

SLOTFIT_BEGIN_SSE42
namespace {
void classifySse42(const char* p, ByteClasses& c) {
  c = {};
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
    auto bits = [](__m128i m) { return uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(m))}; };
    auto is = [&](__m128i x, char b) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(b)); };
    const unsigned shift = 16 * static_cast<unsigned>(i);
    c.quote |= bits(is(v, '"')) << shift;
    c.backslash |= bits(is(v, '\\')) << shift;
    c.white |= bits(_mm_or_si128(_mm_or_si128(is(v, ' '), is(v, '\t')), _mm_or_si128(is(v, '\n'), is(v, '\r'))))
               << shift;
    c.op |= bits(_mm_or_si128(_mm_or_si128(is(v, ','), is(v, ':')),
                              _mm_or_si128(is(folded, '{'), is(folded, '}'))))
            << shift;
    // The minimum equals v just when v is at most 0x1F, unsigned. A signed compare would also take
    // bytes from 0x80 up as control.
    c.control |= bits(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v)) << shift;
  }
}
}  // namespace
SLOTFIT_END_TARGET

SLOTFIT_BEGIN_AVX2
namespace {
void classifyAvx2(const char* p, ByteClasses& c) {
  c = {};
  for (int i = 0; i < 2; ++i) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
    const __m256i folded = _mm256_or_si256(v, _mm256_set1_epi8(0x20));
    // Without the unsigned cast, a match in byte 31 would make the int negative, and widening it
    // would set the upper 32 bits too.
    auto bits = [](__m256i m) { return uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(m))}; };
    auto is = [&](__m256i x, char b) { return _mm256_cmpeq_epi8(x, _mm256_set1_epi8(b)); };
    const unsigned shift = 32 * static_cast<unsigned>(i);
    c.quote |= bits(is(v, '"')) << shift;
    c.backslash |= bits(is(v, '\\')) << shift;
    c.white |= bits(_mm256_or_si256(_mm256_or_si256(is(v, ' '), is(v, '\t')),
                                    _mm256_or_si256(is(v, '\n'), is(v, '\r'))))
               << shift;
    c.op |= bits(_mm256_or_si256(_mm256_or_si256(is(v, ','), is(v, ':')),
                                 _mm256_or_si256(is(folded, '{'), is(folded, '}'))))
            << shift;
    c.control |= bits(_mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v)) << shift;
  }
}
}  // namespace
SLOTFIT_END_TARGET

SLOTFIT_BEGIN_AVX512
namespace {
// A partial block is read with a masked load that fills in spaces: no byte
// past the text is touched.
void classifyAvx512(const char* p, size_t avail, ByteClasses& c) {
  // With avail 5 the mask is 0x1F: bytes 0 to 4 are loaded and the rest stay spaces. The test for
  // 64 is needed because bzhi looks only at the low eight bits of its index, so 300 would count as
  // 44.
  const __m512i v = avail >= 64 ? _mm512_loadu_si512(p)
                                : _mm512_mask_loadu_epi8(_mm512_set1_epi8(' '), _bzhi_u64(~0ULL, static_cast<unsigned>(avail)), p);
  const __m512i folded = _mm512_or_si512(v, _mm512_set1_epi8(0x20));
  auto is = [&](__m512i x, char b) { return _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8(b)); };
  c.quote = is(v, '"');
  c.backslash = is(v, '\\');
  c.white = is(v, ' ') | is(v, '\t') | is(v, '\n') | is(v, '\r');
  c.op = is(v, ',') | is(v, ':') | is(folded, '{') | is(folded, '}');
  c.control = _mm512_cmplt_epu8_mask(v, _mm512_set1_epi8(0x20));
}
}  // namespace
SLOTFIT_END_TARGET

#endif

ClassifyBlock blockClassifier() {
  switch (activePath()) {
#ifdef SLOTFIT_X86_KERNELS
    case KernelPath::Avx512: return classifyAvx512;
    case KernelPath::Avx2: return classifyPadded<classifyAvx2>;
    case KernelPath::Sse42: return classifyPadded<classifySse42>;
#endif
    // Also the only choice in builds without the x86 kernels, where the cases above drop out.
    default: return classifyPadded<classifyPortable>;
  }
}

}  // namespace slotfit
