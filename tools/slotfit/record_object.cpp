#include "record_object.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>

#include "byte_equal.h"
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

}  // namespace

// The first stage: classifies 64 bytes at a time and marks where tokens
// begin, for the walk below.
//
// Per block: escaped bytes follow an unescaped backslash; real quotes are the
// unescaped ones; a byte is inside a string from its opening quote up to, not
// including, its closing quote (prefix parity of the real quotes). Tokens are
// the operators outside strings, the opening quote of every string (the
// string is one token; its closing quote is found where it is needed), and
// the first byte of each run of other bytes outside strings (a scalar:
// number, literal, or garbage the walk rejects). White space outside strings
// is all that lies between tokens. Errors found here fail the text: a
// control byte inside a string or outside one (other than tab, LF, CR), a
// backslash outside a string, a bad escape.
class BlockTokens {
 public:
  explicit BlockTokens(std::string_view text)
      : text_(text.data()), size_(text.size()), classify_(blockClassifier()) {}

  // The tokens of the block at `base`, as bits from it; false on an error.
  bool classify(size_t base, uint64_t& tokens) {
    ByteClasses c;
    const size_t avail = size_ - base;
    classify_(text_ + base, avail, c);
    // Bytes past the text are classified as spaces, which neither start
    // nor end a token; they are masked off all the same.
    const uint64_t valid = avail >= 64 ? ~uint64_t{0} : (uint64_t{1} << avail) - 1;
    // Most blocks hold no backslash.
    const uint64_t escaped = (c.backslash | escapeCarry_) == 0 ? 0 : escapedBytes(c.backslash, escapeCarry_);
    const uint64_t quotes = c.quote & ~escaped;
    const uint64_t inString = prefixParity(quotes) ^ inStringCarry_;
    inStringCarry_ = 0 - (inString >> 63);
    const uint64_t realBackslashes = c.backslash & ~escaped;
    if ((c.control & (inString | ~c.white)) != 0 || (realBackslashes & ~inString) != 0 ||
        (realBackslashes != 0 && !escapesValid(base, realBackslashes))) {
      return false;
    }
    const uint64_t scalar = ~(c.white | c.op | c.quote | inString) & valid;
    const uint64_t scalarStarts = scalar & ~((scalar << 1) | scalarCarry_);
    scalarCarry_ = scalar >> 63;
    tokens = ((c.op & ~inString) | (quotes & inString) | scalarStarts) & valid;
    closingQuotes = quotes & ~inString;
    backslashes = realBackslashes;
    return true;
  }

  // Of the block last classified: its strings' closing quotes and their
  // unescaped backslashes.
  uint64_t closingQuotes = 0;
  uint64_t backslashes = 0;

 private:
  // Each escape is one of \" \\ \/ \b \f \n \r \t \uXXXX.
  bool escapesValid(size_t base, uint64_t backslashes) const {
    for (; backslashes != 0; backslashes &= backslashes - 1) {
      const size_t at = base + static_cast<size_t>(std::countr_zero(backslashes));
      if (size_ - at < 2) return false;
      switch (text_[at + 1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        case 'u':
          if (size_ - at < 6 || hex4(text_ + at + 2) < 0) return false;
          break;
        default:
          return false;
      }
    }
    return true;
  }

  static uint64_t prefixParity(uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
  }

  const char* text_;
  size_t size_;
  ClassifyBlock classify_;
  uint64_t escapeCarry_ = 0;
  uint64_t inStringCarry_ = 0;
  uint64_t scalarCarry_ = 0;
};

// Bytes that may not follow a scalar: anything but white space, an operator
// or a quote continues it, and a scalar parsed short of its end fails.
constexpr std::array<bool, 256> makeScalarEnds() {
  std::array<bool, 256> ends{};
  for (char c : std::string_view(" \t\n\r,:[]{}\"")) ends[static_cast<unsigned char>(c)] = true;
  return ends;
}
constexpr std::array<bool, 256> kScalarEnds = makeScalarEnds();

// The second stage: the grammar over the tokens, with an explicit container
// stack: `closers_[d]` is the byte that closes the container at level d.
class RecordObjectScanner {
 public:
  // With `keepRaw`, the names are kept raw (scanRecordObjectRaw); without,
  // the distinct names are made as they come.
  RecordObjectScanner(std::string_view text, RecordNames& names, bool keepRaw)
      : text_(text.data()), size_(text.size()), end_(text.data() + text.size()), names_(names), keepRaw_(keepRaw) {
    names_.reset(keepRaw);
  }

  bool run() {
    if (size_ < 2 || text_[0] != '{' || text_[size_ - 1] != '}') return false;
    BlockTokens blocks({text_, size_});
    // The tokens of the current block, as bits from blockStart, kept in
    // registers; pulled in order.
    uint64_t tokens = 0;
    size_t blockStart = 0, nextBlock = 0;
    auto next = [&](size_t& at) -> bool {
      while (tokens == 0) {
        if (nextBlock >= size_) return false;
        if (!blocks.classify(nextBlock, tokens)) {
          nextBlock = size_;  // an error ends the tokens for good
          return false;
        }
        blockStart = nextBlock;
        nextBlock += 64;
      }
      at = blockStart + static_cast<size_t>(std::countr_zero(tokens));
      tokens &= tokens - 1;
      return true;
    };
    size_t at;
    next(at);  // the opening brace
    closers_[depth_ = 1] = '}';
    if (!next(at)) return false;
    if (text_[at] == '}') return closesRecord(at);
    for (;;) {
      // at: the first token of a member (in an object) or of a value.
      if (closers_[depth_] == '}') {
        // The name (one token), then the colon.
        if (text_[at] != '"') return false;
        if (depth_ == 1) name(at, at - blockStart, blocks);
        if (!next(at) || text_[at] != ':' || !next(at)) return false;
      }
      const char c = text_[at];
      if (c == '{' || c == '[') {
        if (depth_ == kMaxDepth) return false;
        closers_[++depth_] = c == '{' ? '}' : ']';
        if (!next(at)) return false;
        if (text_[at] != closers_[depth_]) continue;  // its first item
        --depth_;
      } else if (c != '"' && !scalar(text_ + at)) {
        return false;
      }
      // After a value: close finished containers, then take a comma.
      for (;;) {
        if (!next(at)) return false;
        if (text_[at] == ',') break;
        if (text_[at] != closers_[depth_]) return false;
        if (--depth_ == 0) return closesRecord(at);
      }
      if (!next(at)) return false;
    }
  }

 private:
  // The outer object closed at `at`: nothing may follow, not even space.
  bool closesRecord(size_t at) const { return at + 1 == size_; }

  // The name whose opening quote is at `open`, bit `bit` of the block the
  // walk is in, kept as written. Most names are short, end in that block and
  // hold no backslash and no byte >= 0x80: the block's masks give their end,
  // and they are their own unescaped form. The others are read byte by byte.
  [[gnu::always_inline]] void name(size_t open, size_t bit, const BlockTokens& block) {
    const uint64_t after = block.closingQuotes >> bit >> 1;
    if (after != 0) {
      const auto n = static_cast<size_t>(std::countr_zero(after));
      const uint64_t within = (uint64_t{1} << n) - 1;  // n <= 62
      const char* const begin = text_ + open + 1;
      if (((block.backslashes >> bit >> 1) & within) == 0 && n <= 16 && end_ - begin >= 8) {
        // Its bytes >= 0x80 from one or two words within the text, which
        // are its key too.
        NameKey key;
        key.size = n;
        key.words = true;
        const uint64_t first = loadNative(begin);
        key.low = n >= 8 ? first : first & lowBytes(n);
        key.high = n > 8 ? loadNative(begin + n - 8) : 0;
        if (((key.low | key.high) & kHighs) == 0) {
          if (keepRaw_) {
            names_.raw_.push_back({begin, n, true, key});
          } else {
            names_.insert({begin, n});
          }
          return;
        }
      }
    }
    name(open + 1);
  }

  // The name whose text starts at `from`, after its opening quote; the walk
  // has not yet seen its end, so nothing is read past the text.
  [[gnu::noinline]] void name(size_t from) {
    const char* const begin = text_ + from;
    const char* p = begin;
    // Eight bytes at a time up to the first quote, backslash or byte >= 0x80.
    auto zeroBytes = [](uint64_t w) { return ~(((w & kLow7) + kLow7) | w | kLow7); };
    for (; end_ - p >= 8; p += 8) {
      const uint64_t w = load8(p);
      const uint64_t stops = (zeroBytes(w ^ (kOnes * '"')) | zeroBytes(w ^ (kOnes * '\\')) | w) & kHighs;
      if (stops != 0) {
        p += std::countr_zero(stops) / 8;
        break;
      }
    }
    while (p < end_ && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) < 0x80) ++p;
    const bool plain = p < end_ && *p == '"';
    // Escapes are valid up to the end of the string, so skipping two bytes
    // at each backslash never steps over its closing quote.
    while (p < end_ && *p != '"') p += *p == '\\' ? 2 : 1;
    if (p >= end_) return;  // unterminated: the walk fails
    const std::string_view raw(begin, static_cast<size_t>(p - begin));
    if (keepRaw_) {
      names_.raw_.push_back({begin, raw.size(), plain, NameKey::of(raw)});
    } else if (plain) {
      names_.insert(raw);
    } else {
      names_.addEscaped(raw);
    }
  }

  // A number or literal from p, up to a byte that ends a scalar.
  bool scalar(const char* p) const {
    switch (*p) {
      case 't': return literal(p, "true");
      case 'f': return literal(p, "false");
      case 'n': return literal(p, "null");
      default: {
        // Short numbers inline; the rest out of line.
        const char* q = p + (*p == '-');
        if (end_ - q >= 16) {
          switch (shortNumber(q)) {
            case Short::kValid: return kScalarEnds[static_cast<unsigned char>(*q)];
            case Short::kInvalid: return false;
            case Short::kLong: break;
          }
        }
        return number(p) && (p == end_ || kScalarEnds[static_cast<unsigned char>(*p)]);
      }
    }
  }

  // `word` is "true", "false" or "null": its first four bytes are compared
  // as one word, then the "e" of "false".
  bool literal(const char* p, std::string_view word) const {
    const size_t n = word.size();
    if (static_cast<size_t>(end_ - p) < n) return false;
    uint32_t have, want;
    std::memcpy(&have, p, 4);
    std::memcpy(&want, word.data(), 4);
    if (have != want || (n == 5 && p[4] != 'e')) return false;
    p += n;
    return p == end_ || kScalarEnds[static_cast<unsigned char>(*p)];
  }

  // The digits from p, eight at a time while the text lasts.
  std::string_view digitRun(const char*& p) const {
    const char* begin = p;
    for (; end_ - p >= 8; p += 8) {
      // Each byte minus '0' is a digit exactly when it is below 10.
      const uint64_t x = load8(p) ^ (kOnes * '0');
      const uint64_t digits = ~(((x & kLow7) + kOnes * (0x80 - 10)) | x) & kHighs;
      if (digits != kHighs) {
        p += std::countr_zero(~digits & kHighs) / 8;
        return {begin, static_cast<size_t>(p - begin)};
      }
    }
    while (p != end_ && isDigit(*p)) ++p;
    return {begin, static_cast<size_t>(p - begin)};
  }

  // Most numbers are an integer or a decimal fraction of fewer than 16
  // bytes, without an exponent or with one of at most two digits, which can
  // neither overflow nor run on: they are decided from one mask of the
  // digits among the 16 bytes at p (after any minus sign), p then left after
  // the number. Others are kLong, p unchanged.
  enum class Short { kValid, kInvalid, kLong };
  Short shortNumber(const char*& p) const {
    const uint64_t digits = digitMask16(p);
    const auto whole = static_cast<unsigned>(std::countr_one(digits));
    if (whole == 0 || (p[0] == '0' && whole > 1)) return Short::kInvalid;
    if (whole == 16) return Short::kLong;
    unsigned end = whole;
    if (p[end] == '.') {
      const auto fraction = static_cast<unsigned>(std::countr_one(digits >> (end + 1)));
      if (fraction == 0) return end + 1 < 16 ? Short::kInvalid : Short::kLong;
      end += 1 + fraction;
    }
    if (end >= 16) return Short::kLong;
    if ((p[end] | 0x20) == 'e') {
      // An exponent of one or two digits keeps the value far below 10^308.
      unsigned at = end + 1;
      if (at < 16 && (p[at] == '+' || p[at] == '-')) ++at;
      if (at >= 16) return Short::kLong;
      const auto exponent = static_cast<unsigned>(std::countr_one(digits >> at));
      if (exponent == 0) return Short::kInvalid;
      if (exponent > 2 || at + exponent >= 16) return Short::kLong;
      end = at + exponent;
    }
    p += end;
    return Short::kValid;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? from p, which is left
  // after it; what follows is checked by the caller, so "01" fails there.
  [[gnu::noinline]] bool number(const char*& p) const {
    if (*p == '-') ++p;
    if (p == end_ || !isDigit(*p)) return false;
    std::string_view intDigits = *p == '0' ? std::string_view(p++, 1) : digitRun(p);
    std::string_view fracDigits;
    if (p != end_ && *p == '.') {
      ++p;
      fracDigits = digitRun(p);
      if (fracDigits.empty()) return false;
    }
    int64_t exp = 0;
    if (p != end_ && (*p | 0x20) == 'e') {
      ++p;
      bool negative = p != end_ && *p == '-';
      if (p != end_ && (*p == '-' || *p == '+')) ++p;
      std::string_view expDigits = digitRun(p);
      if (expDigits.empty()) return false;
      // Saturates far beyond any scale a text in memory can reach.
      constexpr int64_t kCap = int64_t{1} << 50;
      for (char d : expDigits) {
        if (exp < kCap) exp = exp * 10 + (d - '0');
      }
      if (negative) exp = -exp;
    }
    // Below 10^308 whatever the digits: the common case, decided inline.
    if (static_cast<int64_t>(intDigits.size()) + exp < static_cast<int64_t>(kOverflowDigits.size())) {
      return true;
    }
    return !numberOverflows(intDigits, fracDigits, exp);
  }

  const char* text_;
  size_t size_;
  const char* end_;
  RecordNames& names_;
  const bool keepRaw_;
  int depth_ = 0;
  char closers_[kMaxDepth + 1];  // written before read; left uninitialised on purpose
};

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
  for (const RawName& name : raw_) {
    const std::string_view text(name.data, name.size);
    if (name.plain) {
      insert(text);
    } else {
      addEscaped(text);
    }
  }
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
  RecordObjectScanner scanner(text, names, true);
  return scanner.run();
}

bool scanRecordObject(std::string_view text, RecordNames& names) {
  RecordObjectScanner scanner(text, names, false);
  return scanner.run();
}

}  // namespace slotfit
