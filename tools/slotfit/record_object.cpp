#include "record_object.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>

#include "byte_equal.h"
#include "cpu_features.h"
#include "record_object_blocks.h"
#include "simd_target.h"
#include "text.h"

namespace slotfit {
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

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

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

inline uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}


// nameHash of a name of n <= 16 bytes from its first bytes (up to eight, in
// text order from the lowest, zero above) and, when n > 8, its last eight.
inline uint64_t shortNameHash(uint64_t low, uint64_t high, size_t n) {
  uint64_t h = (low ^ 0x9E3779B97F4A7C15ULL) * 0xBF58476D1CE4E5B9ULL;
  h ^= (high + n) * 0x94D049BB133111EBULL;
  return h ^ (h >> 31);
}

// Bit i set when byte i of the 16 at p is a digit. SSE2 is part of every
// x86-64, so it needs no kernel path of its own.
inline uint64_t digitMask16(const char* p) {
#ifdef SLOTFIT_X86_KERNELS
  const __m128i shifted = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8('0'));
  const __m128i digits = _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(9)), shifted);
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

// Length of the well-formed UTF-8 sequence at the front of s, or 0 when its
// first byte does not begin one.
size_t wellFormedLength(std::string_view s) {
  char32_t cp;
  return decodeUtf8(s, cp);
}

void appendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char simpleEscape(char e) {
  switch (e) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return e;  // '"', '\\', '/'
  }
}

// Appends the escape at raw[i] (already validated) and returns the index
// after it. A high surrogate escape directly followed by a low one is one
// code point; any other surrogate escape is one U+FFFD.
size_t appendEscape(std::string_view raw, size_t i, std::string& out) {
  if (raw[i + 1] != 'u') {
    out.push_back(simpleEscape(raw[i + 1]));
    return i + 2;
  }
  uint32_t cp = static_cast<uint32_t>(hex4(raw.data() + i + 2));
  i += 6;
  if (cp < 0xD800 || cp > 0xDFFF) {
    appendUtf8(cp, out);
    return i;
  }
  if (cp < 0xDC00 && i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u') {
    uint32_t low = static_cast<uint32_t>(hex4(raw.data() + i + 2));
    if (low >= 0xDC00 && low <= 0xDFFF) {
      appendUtf8(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00), out);
      return i + 6;
    }
  }
  out.append(kReplacement);
  return i;
}

// The unescaped form of a validated raw name, each byte outside a
// well-formed UTF-8 sequence replaced by U+FFFD.
void appendUnescaped(std::string_view raw, std::string& out) {
  size_t i = 0;
  while (i < raw.size()) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '\\') {
      i = appendEscape(raw, i, out);
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (size_t n = wellFormedLength(raw.substr(i)); n > 0) {
      out.append(raw.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      ++i;
    }
  }
}

// Decides overflow for a number already matched by the grammar: intDigits and
// fracDigits are its digit runs, exp its (saturated) decimal exponent.
bool numberOverflows(std::string_view intDigits, std::string_view fracDigits, int64_t exp) {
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

// A number or literal read byte by byte, for one that runs on past the bytes
// at hand: the verdict of ScalarReader::scalar (record_object_scan.inc) over
// the whole run, in bounded memory: a number keeps its digit counts, its
// first 309 significant digits and its exponent, saturated as there.
class ScalarStream {
 public:
  enum class Read { kEnded, kInvalid, kMore };
  // Reads on from p up to `end`: kEnded at the first byte that ends the
  // scalar (p is left there), kInvalid as soon as it cannot be valid, kMore
  // when every byte belonged to it.
  Read read(const char*& p, const char* end) {
    for (; p < end; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (kScalarEnds[c]) return Read::kEnded;
      if (!take(c)) return Read::kInvalid;
    }
    return Read::kMore;
  }
  // Once ended: whether it is a literal, or a number that does not round to
  // infinity.
  bool valid() const {
    switch (step_) {
      case Step::kLiteral: return matched_ == literal_.size();
      case Step::kZero: case Step::kInt: case Step::kFrac: case Step::kExp: return !overflows();
      default: return false;
    }
  }

 private:
  enum class Step : uint8_t { kFirst, kLiteral, kMinus, kZero, kInt, kDot, kFrac, kExpMark, kExpSign, kExp };

  bool take(unsigned char c) {
    const bool digit = isDigit(static_cast<char>(c));
    switch (step_) {
      case Step::kFirst:
        if (c == 't' || c == 'f' || c == 'n') {
          literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
          matched_ = 1;
          step_ = Step::kLiteral;
          return true;
        }
        if (c == '-') {
          step_ = Step::kMinus;
          return true;
        }
        [[fallthrough]];
      case Step::kMinus:
        if (!digit) return false;
        step_ = c == '0' ? Step::kZero : Step::kInt;
        ++intDigits_;
        significantDigit(c);
        return true;
      case Step::kLiteral:
        return matched_ < literal_.size() && static_cast<char>(c) == literal_[matched_++];
      case Step::kInt:
        if (digit) {
          ++intDigits_;
          significantDigit(c);
          return true;
        }
        [[fallthrough]];
      case Step::kZero:
        return afterDigits(c, Step::kDot);
      case Step::kDot:
      case Step::kFrac:
        if (digit) {
          step_ = Step::kFrac;
          significantDigit(c);
          return true;
        }
        return step_ == Step::kFrac && afterDigits(c, Step::kExpMark);
      case Step::kExpMark:
        if (c == '+' || c == '-') {
          expNegative_ = c == '-';
          step_ = Step::kExpSign;
          return true;
        }
        [[fallthrough]];
      case Step::kExpSign:
      case Step::kExp:
        if (!digit) return false;
        step_ = Step::kExp;
        if (exp_ < kExpCap) exp_ = exp_ * 10 + (c - '0');
        return true;
    }
    return false;
  }

  // After the digits of the integer part (`from` kDot) or of the fraction
  // (kExpMark): a point where one may follow, or an exponent mark.
  bool afterDigits(unsigned char c, Step from) {
    if (c == '.' && from == Step::kDot) {
      step_ = Step::kDot;
      return true;
    }
    if ((c | 0x20) == 'e') {
      step_ = Step::kExpMark;
      return true;
    }
    return false;
  }

  void significantDigit(unsigned char c) {
    if (!nonZero_ && c == '0') {
      ++zeros_;
      return;
    }
    nonZero_ = true;
    if (significant_.size() < kOverflowDigits.size()) significant_.push_back(static_cast<char>(c));
  }

  // numberOverflows over the digits kept.
  bool overflows() const {
    const auto limit = static_cast<int64_t>(kOverflowDigits.size());
    const int64_t exp = expNegative_ ? -exp_ : exp_;
    if (intDigits_ + exp < limit || !nonZero_) return false;
    const int64_t scale = intDigits_ - zeros_ + exp;
    if (scale != limit) return scale > limit;
    for (size_t i = 0; i < kOverflowDigits.size(); ++i) {
      const char d = i < significant_.size() ? significant_[i] : '0';
      if (d != kOverflowDigits[i]) return d > kOverflowDigits[i];
    }
    return true;
  }

  static constexpr int64_t kExpCap = int64_t{1} << 50;  // as number() saturates
  Step step_ = Step::kFirst;
  std::string_view literal_;
  size_t matched_ = 0;
  int64_t intDigits_ = 0;
  int64_t zeros_ = 0;  // digits before the first non-zero one
  bool nonZero_ = false;
  std::string significant_;
  int64_t exp_ = 0;
  bool expNegative_ = false;
};

}  // namespace


// What the scanners of every path do to the names they collect.
struct RecordNamesAccess {
  static void reset(RecordNames& names, bool keepRaw) { names.reset(keepRaw); }
  using RawName = RecordNames::RawName;
  // Where the raw names go: the next free slot and the end of the slots.
  // The scanner keeps these in registers and hands the count back at its
  // end, so that adding a name is one store.
  struct RawSlots {
    RawName* next;
    RawName* end;
  };
  static RawSlots rawSlots(RecordNames& names) {
    return {names.raw_.data() + names.rawCount_, names.raw_.data() + names.rawSlots_};
  }
  [[gnu::noinline]] static void growRaw(RecordNames& names, RawSlots& slots) {
    names.rawCount_ = static_cast<size_t>(slots.next - names.raw_.data());
    names.growRaw();
    slots = rawSlots(names);
  }
  static void endRaw(RecordNames& names, const RawSlots& slots) {
    names.rawCount_ = static_cast<size_t>(slots.next - names.raw_.data());
  }
  static bool insert(RecordNames& names, std::string_view name) { return names.insert(name); }
  static void addEscaped(RecordNames& names, std::string_view raw) { names.addEscaped(raw); }
};

namespace {

constexpr uint64_t kNever = UINT64_MAX;
// The bytes past a block that classifying it may read: an escape's.
constexpr size_t kStreamMargin = 8;
// The bytes kept between parts: those not yet classified (less than a
// block and the margin), joined with the start of the next part.
constexpr size_t kStreamCarry = 256;

// Where the walk of a streamed text goes on (record_object_stream.inc): one
// value per place where it may wait for more bytes.
enum class Resume : uint8_t {
  kStart,
  kOuterFirst,
  kOuterName,
  kOuterColon,
  kOuterValue,
  kOuterValueEnd,
  kOuterAfterValue,
  kOuterAfterComma,
  kOpened,
  kNestedKey,
  kNestedColon,
  kNestedValueEnd,
  kAfterValue,
  kAfterComma,
};

// A token the bytes fed so far end inside of.
enum class Pending : uint8_t { kNone, kName, kScalar };

}  // namespace

// The levels a streamed walk has open, as in the whole-text scan:
// closers[d] closes level d. A copy copies only the levels open.
struct StreamNesting {
  int depth = 0;
  char closers[kMaxDepth + 1];

  StreamNesting() = default;
  StreamNesting(const StreamNesting& other) { *this = other; }
  StreamNesting& operator=(const StreamNesting& other) {
    depth = other.depth;
    std::memcpy(closers, other.closers, static_cast<size_t>(depth) + 1);
    return *this;
  }
};

// The first stage's carries into a block, as BlockTokens keeps them: whether
// its first byte is escaped (1) and inside a string (all ones), and whether
// the byte before it belongs to a scalar (1).
struct StreamCarries {
  uint64_t escape = 0;
  uint64_t inString = 0;
  uint64_t scalar = 0;
};

// A segment of the text: the bytes at text offsets [abs, abs + size), at
// `data`; the first stage classifies from the state's position up to
// `limit` (an offset in the segment; kNever: as far as the bytes allow);
// `final` when no byte follows them.
struct StreamSegment {
  const char* data;
  uint64_t abs;
  size_t size;
  bool final;
  size_t limit = kNever;
};

// For a chunk of a part passed over on several threads
// (RecordObjectStream::feed with tasks): whether an odd number of real
// quotes lies in it when its first byte is not escaped, whether that
// changes when it is, and the backslashes ending it.
struct ChunkQuotes {
  bool odd = false;
  bool flips = false;
  size_t trailingBackslashes = 0;
};

// What a chunk's tokens do to the nesting, classified with its exact
// carries: the closers of containers it did not open (in order) and the
// openers it leaves open, its last two tokens (a byte: the operator, '"'
// for a string, 's' for a scalar) and where the last is. `broken` when the
// walk must fail in the chunk: a closer of another kind than its
// container's, or more levels opened than any walk allows. (A stage-one
// error is left to the chunk's walk, which fails at it.)
struct ChunkBrackets {
  std::string pops;
  std::string pushes;
  size_t tokens = 0;
  char last = 0;
  char beforeLast = 0;
  size_t lastAt = 0;
  bool broken = false;
};

struct RecordStreamState;

// The per-path parts of a streamed scan (record_object_stream.inc).
struct StreamPath {
  void (*run)(RecordStreamState&, const StreamSegment&) = nullptr;
  ChunkQuotes (*quotes)(const char* p, size_t n) = nullptr;
  void (*brackets)(const char* data, size_t from, size_t to, StreamCarries carries, ChunkBrackets& out) = nullptr;
};

// Everything a streamed scan carries from part to part.
struct RecordStreamState {
  StreamPath path;  // the kernel path chosen when the text began
  uint64_t fed = 0;  // bytes fed so far
  // The first stage: every byte before `pos` is classified; its carries.
  uint64_t pos = 0;
  StreamCarries carries;
  uint64_t errorAt = kNever;  // the first byte classified that fails the text
  // The walk.
  Resume resume = Resume::kStart;
  StreamNesting nesting;
  uint64_t closedAt = kNever;  // where the outer object closed
  bool failed = false;
  Pending pending = Pending::kNone;
  uint64_t pendingAt = 0;  // the first byte of the pending token not yet read
  ScalarStream scalar;
  std::string name;          // the outer name being read, as written
  bool nameEscapes = false;  // its last byte read is a backslash that escapes the next
  RecordNames names;
  // A walk over one chunk of a part keeps the names as written, for the
  // chunks' names to be added in order.
  bool keepRaw = false;
  std::vector<std::string> raw;
  // The bytes from `pos` not yet classified, when the last part ended
  // before they made a block.
  size_t carried = 0;
  char carry[kStreamCarry];

  bool settled() const { return failed || closedAt != kNever; }
};

// One copy of the scanner per kernel path, each with its classifier.
namespace portable {
inline uint64_t prefixXor(uint64_t x) { return shiftedPrefixXor(x); }

inline void classifyWhole(const char* p, ByteClasses& c) {
  c = {};
  for (int i = 0; i < 8; ++i) {
    uint64_t w;
    std::memcpy(&w, p + 8 * i, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    const uint64_t folded = w | (kOnes * 0x20);  // [ ] to { }
    const unsigned shift = 8 * static_cast<unsigned>(i);
    c.quote |= gather(eq(w, '"')) << shift;
    c.backslash |= gather(eq(w, '\\')) << shift;
    c.white |= gather(eq(w, ' ') | eq(w, '\t') | eq(w, '\n') | eq(w, '\r')) << shift;
    c.op |= gather(eq(w, ',') | eq(w, ':') | eq(folded, '{') | eq(folded, '}')) << shift;
    c.control |= gather(~(((w & kLow7) + kOnes * 0x60) | w) & kHighs) << shift;
  }
}

// The 64 bytes at p that open a container and that close one, and of
// those the square brackets.
inline void bracketBlock(const char* p, uint64_t& opens, uint64_t& closes, uint64_t& squares) {
  opens = closes = squares = 0;
  for (int i = 0; i < 8; ++i) {
    uint64_t w;
    std::memcpy(&w, p + 8 * i, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    const uint64_t folded = w | (kOnes * 0x20);
    const unsigned shift = 8 * static_cast<unsigned>(i);
    opens |= gather(eq(folded, '{')) << shift;
    closes |= gather(eq(folded, '}')) << shift;
    squares |= gather(eq(w, '[') | eq(w, ']')) << shift;
  }
}

#include "record_object_scan.inc"
#include "record_object_stream.inc"
}  // namespace portable

#ifdef SLOTFIT_X86_KERNELS

SLOTFIT_BEGIN_SSE42
namespace sse42 {
inline uint64_t prefixXor(uint64_t x) { return shiftedPrefixXor(x); }

inline void classifyWhole(const char* p, ByteClasses& c) {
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
    c.control |= bits(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v)) << shift;
  }
}

inline void bracketBlock(const char* p, uint64_t& opens, uint64_t& closes, uint64_t& squares) {
  opens = closes = squares = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
    auto bits = [](__m128i m) { return uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(m))}; };
    auto is = [&](__m128i x, char b) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(b)); };
    const unsigned shift = 16 * static_cast<unsigned>(i);
    opens |= bits(is(folded, '{')) << shift;
    closes |= bits(is(folded, '}')) << shift;
    squares |= bits(_mm_or_si128(is(v, '['), is(v, ']'))) << shift;
  }
}

#include "record_object_scan.inc"
#include "record_object_stream.inc"
}  // namespace sse42
SLOTFIT_END_TARGET

SLOTFIT_BEGIN_AVX2
namespace avx2 {
// One carry-less multiply by all ones.
inline uint64_t prefixXor(uint64_t x) {
  return static_cast<uint64_t>(
      _mm_cvtsi128_si64(_mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<int64_t>(x)), _mm_set1_epi8(-1), 0)));
}

inline void classifyWhole(const char* p, ByteClasses& c) {
  c = {};
  for (int i = 0; i < 2; ++i) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
    const __m256i folded = _mm256_or_si256(v, _mm256_set1_epi8(0x20));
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

inline void bracketBlock(const char* p, uint64_t& opens, uint64_t& closes, uint64_t& squares) {
  opens = closes = squares = 0;
  for (int i = 0; i < 2; ++i) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
    const __m256i folded = _mm256_or_si256(v, _mm256_set1_epi8(0x20));
    auto bits = [](__m256i m) { return uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(m))}; };
    auto is = [&](__m256i x, char b) { return _mm256_cmpeq_epi8(x, _mm256_set1_epi8(b)); };
    const unsigned shift = 32 * static_cast<unsigned>(i);
    opens |= bits(is(folded, '{')) << shift;
    closes |= bits(is(folded, '}')) << shift;
    squares |= bits(_mm256_or_si256(is(v, '['), is(v, ']'))) << shift;
  }
}

#include "record_object_scan.inc"
#include "record_object_stream.inc"
}  // namespace avx2
SLOTFIT_END_TARGET

SLOTFIT_BEGIN_AVX512
namespace avx512 {
using avx2::prefixXor;  // the same carry-less multiply

// A partial block is read with a masked load that fills in spaces: no byte
// past the text is touched.
#define SLOTFIT_SCAN_OWN_CLASSIFY_BLOCK
inline void classifyBlock(const char* p, size_t avail, ByteClasses& c) {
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

inline void bracketBlock(const char* p, uint64_t& opens, uint64_t& closes, uint64_t& squares) {
  const __m512i v = _mm512_loadu_si512(p);
  const __m512i folded = _mm512_or_si512(v, _mm512_set1_epi8(0x20));
  opens = _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('{'));
  closes = _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('}'));
  squares = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('[')) | _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(']'));
}

#include "record_object_scan.inc"
#include "record_object_stream.inc"
#undef SLOTFIT_SCAN_OWN_CLASSIFY_BLOCK
}  // namespace avx512
SLOTFIT_END_TARGET

#endif

namespace {

bool scanOnActivePath(std::string_view text, RecordNames& names, bool keepRaw) {
  switch (activePath()) {
#ifdef SLOTFIT_X86_KERNELS
    case KernelPath::Avx512: return avx512::scan(text, names, keepRaw);
    case KernelPath::Avx2: return avx2::scan(text, names, keepRaw);
    case KernelPath::Sse42: return sse42::scan(text, names, keepRaw);
#endif
    default: return portable::scan(text, names, keepRaw);
  }
}

StreamPath streamPathOnActivePath() {
  switch (activePath()) {
#ifdef SLOTFIT_X86_KERNELS
    case KernelPath::Avx512: return {avx512::streamRun, avx512::chunkQuotes, avx512::chunkBrackets};
    case KernelPath::Avx2: return {avx2::streamRun, avx2::chunkQuotes, avx2::chunkBrackets};
    case KernelPath::Sse42: return {sse42::streamRun, sse42::chunkQuotes, sse42::chunkBrackets};
#endif
    default: return {portable::streamRun, portable::chunkQuotes, portable::chunkBrackets};
  }
}

// Keeps the bytes of the segment at `data` (text offsets from `abs`) that
// are not yet classified, fewer than a block and the margin once a
// segment is passed over; `data` may be the carry itself.
void keepUnclassified(RecordStreamState& s, const char* data, uint64_t abs, size_t size) {
  if (s.settled()) {
    s.carried = 0;
    return;
  }
  const auto from = static_cast<size_t>(s.pos - abs);
  s.carried = std::min(size - from, kStreamCarry);
  std::memmove(s.carry, data + from, s.carried);
}

}  // namespace

RecordObjectStream::RecordObjectStream() : state_(std::make_unique<RecordStreamState>()) { reset(); }

RecordObjectStream::~RecordObjectStream() = default;

RecordObjectStream::RecordObjectStream(const RecordObjectStream& other)
    : state_(std::make_unique<RecordStreamState>(*other.state_)) {}

RecordObjectStream& RecordObjectStream::operator=(const RecordObjectStream& other) {
  *state_ = *other.state_;
  return *this;
}

void RecordObjectStream::reset() {
  *state_ = RecordStreamState{};
  state_->path = streamPathOnActivePath();
}

// A part joins the carried bytes until they make blocks that reach into it;
// from there the part is passed over where it lies.
void RecordObjectStream::feed(std::string_view bytes) {
  RecordStreamState& s = *state_;
  if (s.settled() || bytes.empty()) return;
  const uint64_t partAbs = s.fed;
  s.fed += bytes.size();
  if (s.carried > 0) {
    const size_t take = std::min(bytes.size(), kStreamCarry - s.carried);
    std::memcpy(s.carry + s.carried, bytes.data(), take);
    const uint64_t carryAbs = s.pos;
    s.path.run(s, {s.carry, carryAbs, s.carried + take, false});
    if (take == bytes.size()) {
      keepUnclassified(s, s.carry, carryAbs, s.carried + take);
      return;
    }
    s.carried = 0;
    if (s.settled()) return;
  }
  s.path.run(s, {bytes.data(), partAbs, bytes.size(), false});
  keepUnclassified(s, bytes.data(), partAbs, bytes.size());
}

namespace {

// Whether the walk standing at `at` with this nesting takes a string as a
// member name (the outer object's or a nested one's).
bool expectsName(Resume at, const StreamNesting& nesting) {
  switch (at) {
    case Resume::kOuterFirst:
    case Resume::kOuterAfterComma: return true;
    case Resume::kOpened:
    case Resume::kAfterComma: return nesting.closers[nesting.depth] == '}';
    default: return false;
  }
}

// Where the walk stands after a token (ChunkBrackets' class of it) that
// left `nesting`; a string that is a member name when `name`.
Resume placeAfter(char token, bool name, const StreamNesting& nesting) {
  const bool outer = nesting.depth == 1;
  switch (token) {
    case '{':
    case '[': return Resume::kOpened;
    case ',': return outer ? Resume::kOuterAfterComma : Resume::kAfterComma;
    case ':': return outer ? Resume::kOuterValue : Resume::kNestedColon;
    case '"':
      if (name) return outer ? Resume::kOuterColon : Resume::kNestedKey;
      [[fallthrough]];
    default: return outer ? Resume::kOuterAfterValue : Resume::kAfterValue;
  }
}

// Where the walk of each chunk starts.
struct ChunkStart {
  StreamCarries carries;
  Resume resume = Resume::kStart;
  StreamNesting nesting;
  size_t nameAt = kNever;  // the outer name before kOuterColon, when it lies in the part
  bool reached = false;    // false past a chunk where the walk must end
};

// The carries at every chunk's start and at the region's end, from the
// carries at its start and each chunk's quotes.
void carriesOf(const char* data, const std::vector<size_t>& bounds, const std::vector<ChunkQuotes>& quotes,
               StreamCarries first, std::vector<ChunkStart>& starts, StreamCarries& end) {
  StreamCarries carries = first;
  for (size_t c = 0; c < quotes.size(); ++c) {
    starts[c].carries = carries;
    const ChunkQuotes& q = quotes[c];
    const size_t size = bounds[c + 1] - bounds[c];
    const bool escaped = carries.escape != 0;
    const bool odd = q.odd != (escaped && q.flips);
    const bool inString = (carries.inString != 0) != odd;
    carries.escape = q.trailingBackslashes == size ? (escaped != ((size & 1) != 0)) : (q.trailingBackslashes & 1);
    carries.inString = inString ? ~uint64_t{0} : 0;
    const char lastByte = data[bounds[c + 1] - 1];
    const bool endsScalar = lastByte == ' ' || lastByte == '\t' || lastByte == '\n' || lastByte == '\r' ||
                            lastByte == ',' || lastByte == ':' || lastByte == '[' || lastByte == ']' ||
                            lastByte == '{' || lastByte == '}' || lastByte == '"';
    carries.scalar = !inString && !endsScalar ? 1 : 0;
  }
  end = carries;
}

// Where each chunk's walk starts, from the walk's place before the region
// and what each chunk does to the nesting. Past a chunk whose walk must
// fail, or where the outer object closes, no chunk is reached.
void startsOf(const RecordStreamState& s, const std::vector<ChunkBrackets>& brackets,
              std::vector<ChunkStart>& starts) {
  Resume at = s.resume;
  StreamNesting nesting = s.nesting;
  nesting.closers[1] = '}';
  size_t nameAt = kNever;
  for (size_t c = 0; c < brackets.size(); ++c) {
    ChunkStart& start = starts[c];
    start.reached = true;
    start.resume = at;
    start.nesting = nesting;
    start.nameAt = nameAt;
    const ChunkBrackets& b = brackets[c];
    if (b.tokens == 0) continue;
    if (b.broken) return;
    for (char closer : b.pops) {
      if (nesting.closers[nesting.depth] != closer || --nesting.depth == 0) return;
    }
    for (char closer : b.pushes) {
      if (nesting.depth == kMaxDepth) return;  // the walk fails at this opener
      nesting.closers[++nesting.depth] = closer;
    }
    const bool name = b.last == '"' && (b.tokens > 1 ? (b.beforeLast == '{' || b.beforeLast == ',') &&
                                                            (nesting.depth == 1 || nesting.closers[nesting.depth] == '}')
                                                      : expectsName(at, start.nesting));
    at = placeAfter(b.last, name, nesting);
    nameAt = at == Resume::kOuterColon ? b.lastAt : kNever;
  }
}

// The region of a part from the stream's position on, in chunks of whole
// blocks, passed over on several threads: the quotes of every chunk, which
// tell every chunk's carries; then every chunk's brackets, which tell where
// the walk stands at every chunk's start; then every chunk's walk. The walks
// are taken in order: the first that fails or closes the object decides,
// and the names of those before it count.
class ChunkedRegion {
 public:
  using Run = std::function<bool(const RecordObjectStream::Tasks&)>;

  ChunkedRegion(RecordStreamState& s, std::string_view part, uint64_t partAbs, size_t chunk, size_t most)
      : s_(s), part_(part), partAbs_(partAbs) {
    const auto from = static_cast<size_t>(s.pos - partAbs);
    const size_t blocks = (part.size() - kStreamMargin - from) / 64;
    const size_t chunks =
        blocks == 0 ? 0 : std::clamp<size_t>(blocks * 64 / std::max<size_t>(chunk, 64), 1, std::min(most, blocks));
    bounds_.resize(chunks + 1);
    for (size_t c = 0; c <= chunks; ++c) bounds_[c] = from + 64 * (chunks == 0 ? 0 : blocks * c / chunks);
  }

  // False when the region could not be passed over this way (no whole
  // chunk, a failed task, a walk that did not end where it must): the
  // state is then as it was, but for names it already holds.
  bool passOver(const Run& run) {
    if (chunks() == 0 || !quotes(run)) return false;
    if (!brackets(run)) return false;
    startsOf(s_, brackets_, starts_);
    return walks(run) && merge();
  }

 private:
  size_t chunks() const { return bounds_.size() - 1; }
  const char* data() const { return part_.data(); }

  bool quotes(const Run& run) {
    quotes_.resize(chunks());
    RecordObjectStream::Tasks tasks;
    for (size_t c = 0; c < chunks(); ++c) {
      tasks.emplace_back([this, c] { quotes_[c] = s_.path.quotes(data() + bounds_[c], bounds_[c + 1] - bounds_[c]); });
    }
    if (!run(tasks)) return false;
    starts_.resize(chunks());
    carriesOf(data(), bounds_, quotes_, s_.carries, starts_, end_);
    return true;
  }

  bool brackets(const Run& run) {
    brackets_.resize(chunks());
    RecordObjectStream::Tasks tasks;
    for (size_t c = 0; c < chunks(); ++c) {
      tasks.emplace_back(
          [this, c] { s_.path.brackets(data(), bounds_[c], bounds_[c + 1], starts_[c].carries, brackets_[c]); });
    }
    return run(tasks);
  }

  bool walks(const Run& run) {
    walks_.resize(chunks());
    RecordObjectStream::Tasks tasks;
    for (size_t c = 0; c < chunks() && starts_[c].reached; ++c) tasks.emplace_back([this, c] { walk(c); });
    return run(tasks);
  }

  // Chunk c's walk from where the walk of the whole stands at its start.
  void walk(size_t c) {
    RecordStreamState& w = walks_[c];
    const ChunkStart& start = starts_[c];
    w = RecordStreamState();
    w.path = s_.path;
    w.pos = partAbs_ + bounds_[c];
    w.carries = start.carries;
    w.resume = start.resume;
    w.nesting = start.nesting;
    w.keepRaw = true;
    if (c == 0) {
      w.name = s_.name;
    } else if (start.nameAt != kNever) {
      size_t q = start.nameAt + 1;
      while (q < part_.size() && data()[q] != '"') q += data()[q] == '\\' ? 2 : 1;
      w.name.assign(data() + start.nameAt + 1, std::min(q, part_.size()) - start.nameAt - 1);
    }
    w.path.run(w, {data(), partAbs_, part_.size(), false, bounds_[c + 1]});
  }

  // The walks in order into the state; false when one that must end in its
  // chunk did not.
  bool merge() {
    size_t last = 0;  // the last chunk with tokens: its walk's place is the region's
    for (size_t c = 0; c < chunks() && starts_[c].reached; ++c) {
      const RecordStreamState& w = walks_[c];
      if (w.failed) {
        s_.failed = true;
        return true;
      }
      for (const std::string& raw : w.raw) RecordNamesAccess::addEscaped(s_.names, raw);
      if (w.closedAt != kNever) {
        s_.closedAt = w.closedAt;
        return true;
      }
      if (brackets_[c].tokens > 0) last = c;
      if (c + 1 < chunks() && !starts_[c + 1].reached) return false;
    }
    const RecordStreamState& w = walks_[last];
    s_.resume = w.resume;
    s_.nesting = w.nesting;
    s_.pending = w.pending;
    s_.pendingAt = w.pendingAt;
    s_.scalar = w.scalar;
    s_.name = w.name;
    s_.nameEscapes = w.nameEscapes;
    s_.carries = end_;
    s_.pos = partAbs_ + bounds_.back();
    return true;
  }

  RecordStreamState& s_;
  std::string_view part_;
  uint64_t partAbs_;
  std::vector<size_t> bounds_;  // chunk c is [bounds_[c], bounds_[c + 1]) of the part
  std::vector<ChunkQuotes> quotes_;
  std::vector<ChunkStart> starts_;
  StreamCarries end_;
  std::vector<ChunkBrackets> brackets_;
  std::vector<RecordStreamState> walks_;
};

}  // namespace

// A head is read here first: the bytes carried from the part before join
// it, and a name or number cut at that part's end ends in it as a rule.
void RecordObjectStream::feed(std::string_view bytes, const std::function<bool(const Tasks&)>& run,
                              const Chunking& chunking) {
  RecordStreamState& s = *state_;
  if (!run || bytes.size() < std::max(chunking.least, chunking.head + kStreamCarry) || s.settled()) {
    feed(bytes);
    return;
  }
  const uint64_t partAbs = s.fed;
  feed(bytes.substr(0, chunking.head));
  if (s.settled()) return;
  if (s.pos < partAbs || s.pending != Pending::kNone) {  // the head did not reach a token of its own
    feed(bytes.substr(chunking.head));
    return;
  }
  s.carried = 0;  // those bytes are in the part
  s.fed = partAbs + bytes.size();
  ChunkedRegion region(s, bytes, partAbs, chunking.chunk, std::max<size_t>(chunking.most, 1));
  if (!region.passOver(run)) s.path.run(s, {bytes.data(), partAbs, bytes.size(), false});
  keepUnclassified(s, bytes.data(), partAbs, bytes.size());
}

bool RecordObjectStream::settled() const { return state_->settled(); }

bool RecordObjectStream::finish(uint64_t length, RecordNames& names) {
  RecordStreamState& s = *state_;
  if (!s.settled()) s.path.run(s, {s.carry, s.pos, s.carried, true});
  if (s.closedAt == kNever || s.closedAt + 1 != length) return false;
  names = s.names;
  return true;
}

RecordNames& RecordNames::operator=(const RecordNames& other) {
  if (this == &other) return *this;
  raw_ = other.raw_;
  rawCount_ = other.rawCount_;
  rawSlots_ = other.rawSlots_;
  names_ = other.names_;
  hashes_ = other.hashes_;
  setHash_ = other.setHash_;
  storage_ = other.storage_;
  stored_ = other.stored_;
  seen_ = other.seen_;
  index_ = other.index_;
  for (const StoredName& held : stored_) {
    names_[held.index] = {storage_.data() + held.offset, names_[held.index].size()};
  }
  return *this;
}

uint64_t nameHash(std::string_view name) {
  const size_t n = name.size();
  if (n > 16) return std::hash<std::string_view>{}(name) ^ n;
  char low[8] = {}, high[8] = {};
  std::memcpy(low, name.data(), std::min<size_t>(n, 8));
  if (n > 8) std::memcpy(high, name.data() + n - 8, 8);
  return shortNameHash(load8(low), n > 8 ? load8(high) : 0, n);
}

NameKey NameKey::of(std::string_view name) {
  NameKey key;
  key.size = name.size();
  if (name.size() > 16) return key;
  key.words = true;
  char first[8] = {}, last[8] = {};
  std::memcpy(first, name.data(), std::min<size_t>(name.size(), 8));
  key.low = loadNative(first);
  if (name.size() > 8) {
    std::memcpy(last, name.data() + name.size() - 8, 8);
    key.high = loadNative(last);
  }
  return key;
}

void RecordNames::clearNames() {
  names_.clear();
  hashes_.clear();
  setHash_ = 0;
  seen_ = 0;
  storage_.clear();
  stored_.clear();
  index_.clear();
}

void RecordNames::settle() {
  clearNames();
  for (size_t i = 0; i < rawCount_; ++i) {
    const RawName& name = raw_[i];
    const std::string_view text(name.data, name.key.size);
    if (name.plain) {
      insert(text);
    } else {
      addEscaped(text);
    }
  }
}

void RecordNames::growRaw() {
  raw_.resize(std::max<size_t>(16, 2 * raw_.size()));
  rawSlots_ = raw_.size();
}

void RecordNames::hashNames() const {
  hashes_.clear();
  setHash_ = 0;
  for (std::string_view name : names_) {
    hashes_.push_back(nameHash(name));
    setHash_ += hashes_.back();
  }
}

void RecordNames::addEscaped(std::string_view raw) {
  // An input byte yields at most three output bytes (a bad byte becomes
  // U+FFFD), so the name is unescaped without a reallocation under way.
  reserveStorage(3 * raw.size());
  size_t start = storage_.size();
  appendUnescaped(raw, storage_);
  if (insert({storage_.data() + start, storage_.size() - start})) {
    stored_.push_back({names_.size() - 1, start});
  } else {
    storage_.resize(start);
  }
}

bool RecordNames::insert(std::string_view name) {
  // A few names are checked one by one, behind a one-word filter of length
  // and end bytes that lets most new names skip the loop; many names go
  // through the hash index, so a hundred thousand members stay linear.
  if (index_.empty()) {
    unsigned bit = name.empty() ? 0
                                : (static_cast<unsigned>(name.size()) * 7 +
                                   static_cast<unsigned char>(name.front()) * 3 +
                                   static_cast<unsigned char>(name.back())) & 63;
    if (seen_ & (uint64_t{1} << bit)) {
      for (std::string_view held : names_) {
        if (equalBytes(held, name)) return false;
      }
    }
    seen_ |= uint64_t{1} << bit;
    names_.push_back(name);
    if (names_.size() == kLinearLimit) rebuildIndex();
    return true;
  }
  size_t mask = index_.size() - 1;
  for (size_t i = std::hash<std::string_view>{}(name) & mask;; i = (i + 1) & mask) {
    if (index_[i] == 0) {
      names_.push_back(name);
      index_[i] = static_cast<uint32_t>(names_.size());
      if (names_.size() * 2 > index_.size()) rebuildIndex();
      return true;
    }
    if (equalBytes(names_[index_[i] - 1], name)) return false;
  }
}

void RecordNames::reserveStorage(size_t more) {
  if (storage_.capacity() - storage_.size() >= more) return;
  storage_.reserve(std::max(storage_.size() + more, 2 * storage_.capacity()));
  for (const StoredName& held : stored_) {
    names_[held.index] = {storage_.data() + held.offset, names_[held.index].size()};
  }
}

void RecordNames::rebuildIndex() {
  index_.assign(std::bit_ceil(names_.size() * 4), 0);
  size_t mask = index_.size() - 1;
  for (size_t n = 0; n < names_.size(); ++n) {
    size_t i = std::hash<std::string_view>{}(names_[n]) & mask;
    while (index_[i] != 0) i = (i + 1) & mask;
    index_[i] = static_cast<uint32_t>(n + 1);
  }
}

bool scanRecordObjectRaw(std::string_view text, RecordNames& names) {
  return scanOnActivePath(text, names, true);
}

bool scanRecordObject(std::string_view text, RecordNames& names) {
  return scanOnActivePath(text, names, false);
}

}  // namespace slotfit
