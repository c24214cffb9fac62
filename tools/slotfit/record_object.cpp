#include "record_object.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>

#include "byte_equal.h"
#include "record_object_blocks.h"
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

inline uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// The high bit of the lowest flagged byte is exact; flags above it may be
// borrow artefacts, which is fine since only the first one is used.
inline uint64_t bytesBelow(uint64_t w, unsigned char n) { return (w - kOnes * n) & ~w & kHighs; }
inline uint64_t bytesEqual(uint64_t w, unsigned char c) { return bytesBelow(w ^ (kOnes * c), 1); }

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

// The token stream of a record text: the first stage classifies 64 bytes at
// a time and marks where tokens begin; the walker below pulls them in order.
//
// Per block: escaped bytes follow an unescaped backslash; real quotes are the
// unescaped ones; a byte is inside a string from its opening quote up to, not
// including, its closing quote (prefix parity of the real quotes). Tokens are
// the operators outside strings, every real quote (so an opening quote's next
// token is its closing one), and the first byte of each run of other bytes
// outside strings (a scalar: number, literal, or garbage the walker rejects).
// White space outside strings is all that lies between tokens. Errors found
// here end the stream: a control byte inside a string or outside one (other
// than tab, LF, CR), a backslash outside a string, a bad escape.
class TokenStream {
 public:
  static constexpr size_t kEnd = SIZE_MAX;

  explicit TokenStream(std::string_view text)
      : text_(text.data()), size_(text.size()), classify_(blockClassifier()) {}

  // The tokens of the next block, as bits from `blockStart`; false at the
  // end of the text or after an error. The caller keeps the bits in
  // registers and pulls tokens from them in order.
  bool refill(uint64_t& tokens, size_t& blockStart) {
    while (base_ < size_ && !failed_) {
      blockStart = base_;
      classifyNext();
      if (tokens_ != 0) {
        tokens = tokens_;
        return true;
      }
    }
    return false;
  }

 private:
  void classifyNext() {
    ByteClasses c;
    const size_t avail = size_ - base_;
    classify_(text_ + base_, avail, c);
    // Bytes past the text are classified as spaces, which neither start
    // nor end a token; they are masked off all the same.
    const uint64_t valid = avail >= 64 ? ~uint64_t{0} : (uint64_t{1} << avail) - 1;
    const uint64_t escaped = escapedBytes(c.backslash);
    const uint64_t quotes = c.quote & ~escaped;
    const uint64_t inString = prefixParity(quotes) ^ inStringCarry_;
    inStringCarry_ = 0 - (inString >> 63);
    const uint64_t realBackslashes = c.backslash & ~escaped;
    if ((c.control & (inString | ~c.white)) != 0 || (realBackslashes & ~inString) != 0 ||
        (realBackslashes != 0 && !escapesValid(realBackslashes))) {
      failed_ = true;
      tokens_ = 0;
      base_ += 64;
      return;
    }
    const uint64_t scalar = ~(c.white | c.op | c.quote | inString) & valid;
    const uint64_t scalarStarts = scalar & ~((scalar << 1) | scalarCarry_);
    scalarCarry_ = scalar >> 63;
    tokens_ = ((c.op & ~inString) | quotes | scalarStarts) & valid;
    base_ += 64;
  }

  // Bytes escaped by a backslash, the carry from the block before included.
  // Backslashes are rare, so they are walked one by one.
  uint64_t escapedBytes(uint64_t backslashes) {
    uint64_t escaped = escapeCarry_;
    escapeCarry_ = 0;
    for (; backslashes != 0; backslashes &= backslashes - 1) {
      const auto i = static_cast<unsigned>(std::countr_zero(backslashes));
      if ((escaped >> i) & 1) continue;
      if (i == 63) {
        escapeCarry_ = 1;
      } else {
        escaped |= uint64_t{2} << i;
      }
    }
    return escaped;
  }

  // Each escape is one of \" \\ \/ \b \f \n \r \t \uXXXX.
  bool escapesValid(uint64_t backslashes) const {
    for (; backslashes != 0; backslashes &= backslashes - 1) {
      const size_t at = base_ + static_cast<size_t>(std::countr_zero(backslashes));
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
  size_t base_ = 0;  // offset of the block after the one in tokens_
  uint64_t tokens_ = 0;
  uint64_t escapeCarry_ = 0;
  uint64_t inStringCarry_ = 0;
  uint64_t scalarCarry_ = 0;
  bool failed_ = false;
};

// Bytes that may not follow a scalar: anything but white space, an operator
// or a quote continues it, and a scalar parsed short of its end fails.
constexpr std::array<bool, 256> makeScalarEnds() {
  std::array<bool, 256> ends{};
  for (char c : std::string_view(" \t\n\r,:[]{}\"")) ends[static_cast<unsigned char>(c)] = true;
  return ends;
}
constexpr std::array<bool, 256> kScalarEnds = makeScalarEnds();

// The second stage: the grammar over the token stream, with an explicit
// container stack: `closers_[d]` is the byte that closes the container at
// level d.
class RecordObjectScanner {
 public:
  RecordObjectScanner(std::string_view text, RecordNames& names)
      : text_(text.data()), end_(text.data() + text.size()), tokens_(text), names_(names) {
    names_.reset();
  }

  bool run() {
    if (text_ == end_ || *text_ != '{') return false;
    uint64_t tokens = 0;
    size_t blockStart = 0;
    auto next = [&]() -> size_t {
      while (tokens == 0) {
        if (!tokens_.refill(tokens, blockStart)) return TokenStream::kEnd;
      }
      const size_t at = blockStart + static_cast<size_t>(std::countr_zero(tokens));
      tokens &= tokens - 1;
      return at;
    };
    next();  // the opening brace
    closers_[depth_ = 1] = '}';
    size_t at = next();
    if (at == TokenStream::kEnd) return false;
    if (text_[at] == '}') return closesRecord(at);
    for (;;) {
      // at: the first token of a member (in an object) or of a value.
      if (closers_[depth_] == '}') {
        // The name from its quotes, then the colon.
        if (text_[at] != '"') return false;
        const size_t close = next();
        if (close == TokenStream::kEnd) return false;
        if (depth_ == 1) name(std::string_view(text_ + at + 1, close - at - 1));
        const size_t colon = next();
        if (colon == TokenStream::kEnd || text_[colon] != ':') return false;
        at = next();
        if (at == TokenStream::kEnd) return false;
      }
      const char c = text_[at];
      if (c == '"') {
        if (next() == TokenStream::kEnd) return false;  // its closing quote
      } else if (c == '{' || c == '[') {
        if (depth_ == kMaxDepth) return false;
        closers_[++depth_] = c == '{' ? '}' : ']';
        at = next();
        if (at == TokenStream::kEnd) return false;
        if (text_[at] != closers_[depth_]) continue;  // its first item
        --depth_;
      } else if (!scalar(text_ + at)) {
        return false;
      }
      // After a value: close finished containers, then take a comma.
      for (;;) {
        at = next();
        if (at == TokenStream::kEnd) return false;
        if (text_[at] == ',') break;
        if (text_[at] != closers_[depth_]) return false;
        if (--depth_ == 0) return closesRecord(at);
      }
      at = next();
      if (at == TokenStream::kEnd) return false;
    }
  }

 private:
  // The outer object closed at `at`: nothing may follow, not even space.
  bool closesRecord(size_t at) const { return text_ + at + 1 == end_; }

  void name(std::string_view raw) {
    if (needsRepair(raw)) {
      names_.addEscaped(raw);
    } else {
      names_.addPlain(raw);
    }
  }

  // A backslash or a byte >= 0x80: the name is not its own unescaped form.
  // Words are read whole while the text goes on past them (the closing
  // quote at least follows a name), bytes past the name masked off.
  bool needsRepair(std::string_view raw) const {
    const char* p = raw.data();
    size_t n = raw.size();
    auto flagged = [](uint64_t w) { return ((w | bytesEqual(w, '\\')) & kHighs) != 0; };
    for (; n >= 8; p += 8, n -= 8) {
      if (flagged(load8(p))) return true;
    }
    if (n == 0) return false;
    if (end_ - p >= 8) {
      // Masked bytes are zero: neither a backslash nor high.
      return flagged(load8(p) & (~uint64_t{0} >> (64 - 8 * n)));
    }
    for (; n > 0; ++p, --n) {
      if (*p == '\\' || static_cast<unsigned char>(*p) >= 0x80) return true;
    }
    return false;
  }

  // A number or literal from p, up to a byte that ends a scalar.
  bool scalar(const char* p) const {
    switch (*p) {
      case 't': return literal(p, "true");
      case 'f': return literal(p, "false");
      case 'n': return literal(p, "null");
      default: return number(p) && (p == end_ || kScalarEnds[static_cast<unsigned char>(*p)]);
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

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? from p, which is left
  // after it; what follows is checked by the caller, so "01" fails there.
  bool number(const char*& p) const {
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
  const char* end_;
  TokenStream tokens_;
  RecordNames& names_;
  int depth_ = 0;
  char closers_[kMaxDepth + 1];  // written before read; left uninitialised on purpose
};

void RecordNames::reset() {
  names_.clear();
  seen_ = 0;
  storage_.clear();
  stored_.clear();
  index_.clear();
}

void RecordNames::addPlain(std::string_view raw) { insert(raw); }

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
  constexpr size_t kLinearLimit = 32;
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

bool scanRecordObject(std::string_view text, RecordNames& names) {
  RecordObjectScanner scanner(text, names);
  return scanner.run();
}

}  // namespace slotfit
