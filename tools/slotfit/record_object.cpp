#include "record_object.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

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

// Bytes that end a run of ordinary string bytes: quote, backslash, control
// bytes, and for names also bytes >= 0x80 (they need repair checks).
template <bool kStopHigh>
inline uint64_t stringStops(uint64_t w) {
  uint64_t m = bytesBelow(w, 0x20) | bytesEqual(w, '"') | bytesEqual(w, '\\');
  if constexpr (kStopHigh) m |= w & kHighs;
  return m;
}

template <bool kStopHigh>
inline bool isStringStop(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20 || (kStopHigh && c >= 0x80);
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

// One pass over the text with an explicit container stack: `closers_[d]` is
// the byte that closes the container at level d.
class RecordObjectScanner {
 public:
  RecordObjectScanner(std::string_view text, RecordNames& names)
      : p_(text.data()), end_(text.data() + text.size()), names_(names) {
    names_.reset();
  }

  bool run() {
    if (p_ == end_ || *p_ != '{') return false;
    ++p_;
    if (!open('}')) return p_ == end_;  // "{}"
    for (;;) {
      if (closers_[depth_] == '}' && !member()) return false;
      if (p_ == end_) return false;
      char c = *p_;
      if (c == '{' || c == '[') {
        if (depth_ == kMaxDepth) return false;
        ++p_;
        if (open(c == '{' ? '}' : ']')) continue;  // non-empty: its first item
      } else if (!scalar()) {
        return false;
      }
      if (!afterValue()) return false;
      if (depth_ == 0) return p_ == end_;
    }
  }

 private:
  // Enters a container whose opening byte was just consumed. False when it
  // is empty, in which case it is already closed again.
  bool open(char closer) {
    closers_[++depth_] = closer;
    skipSpace();
    if (p_ != end_ && *p_ == closer) {
      ++p_;
      --depth_;
      return false;
    }
    return true;
  }

  // After a value: closes finished containers, then takes a comma and the
  // space after it. Stops with depth_ 0 when the outer object closed.
  bool afterValue() {
    for (;;) {
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        skipSpace();
        return true;
      }
      if (*p_ != closers_[depth_]) return false;
      ++p_;
      if (--depth_ == 0) return true;
    }
  }

  // A member's name, the colon and the space around it.
  bool member() {
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    if (depth_ == 1 ? !name() : !skipValueString()) return false;
    skipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skipSpace();
    return true;
  }

  bool name() {
    const char* begin = p_;
    bool special = false;
    if (!skipString<true>(special)) return false;
    std::string_view raw(begin, static_cast<size_t>(p_ - 1 - begin));
    if (special) {
      names_.addEscaped(raw);
    } else {
      names_.addPlain(raw);
    }
    return true;
  }

  // Moves p_ past the string whose opening quote was just consumed. With
  // kStopHigh (names), the first backslash or byte >= 0x80 sets `special`
  // and the rest is scanned as a value string: the name then needs
  // unescaping and repair, which happens after validation.
  template <bool kStopHigh>
  bool skipString(bool& special) {
    const char* p = p_;
    for (;;) {
      p = findStringStop<kStopHigh>(p);
      if (p == end_) return false;
      if (*p == '"') {
        p_ = p + 1;
        return true;
      }
      if constexpr (kStopHigh) {
        if (*p == '\\' || static_cast<unsigned char>(*p) >= 0x80) {
          special = true;
          p_ = p;
          return skipString<false>(special);
        }
      }
      if (*p != '\\' || !skipEscape(p)) return false;  // control byte or bad escape
    }
  }

  bool skipValueString() {
    bool special = false;
    return skipString<false>(special);
  }

  template <bool kStopHigh>
  const char* findStringStop(const char* p) const {
    for (; end_ - p >= 8; p += 8) {
      if (uint64_t m = stringStops<kStopHigh>(load8(p))) return p + std::countr_zero(m) / 8;
    }
    while (p != end_ && !isStringStop<kStopHigh>(static_cast<unsigned char>(*p))) ++p;
    return p;
  }

  // p at a backslash: moves it past a valid escape.
  bool skipEscape(const char*& p) {
    if (end_ - p < 2) return false;
    switch (p[1]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        p += 2;
        return true;
      case 'u':
        if (end_ - p < 6 || hex4(p + 2) < 0) return false;
        p += 6;
        return true;
      default:
        return false;
    }
  }

  bool scalar() {
    switch (*p_) {
      case '"':
        ++p_;
        return skipValueString();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  std::string_view digitRun() {
    const char* begin = p_;
    while (p_ != end_ && isDigit(*p_)) ++p_;
    return {begin, static_cast<size_t>(p_ - begin)};
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? ; what follows is checked
  // by the caller's grammar, so "01" fails there.
  bool number() {
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !isDigit(*p_)) return false;
    std::string_view intDigits = *p_ == '0' ? std::string_view(p_++, 1) : digitRun();
    std::string_view fracDigits;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      fracDigits = digitRun();
      if (fracDigits.empty()) return false;
    }
    int64_t exp = 0;
    if (p_ != end_ && (*p_ | 0x20) == 'e') {
      ++p_;
      bool negative = p_ != end_ && *p_ == '-';
      if (p_ != end_ && (*p_ == '-' || *p_ == '+')) ++p_;
      std::string_view expDigits = digitRun();
      if (expDigits.empty()) return false;
      // Saturates far beyond any scale a text in memory can reach.
      constexpr int64_t kCap = int64_t{1} << 50;
      for (char d : expDigits) {
        if (exp < kCap) exp = exp * 10 + (d - '0');
      }
      if (negative) exp = -exp;
    }
    return !numberOverflows(intDigits, fracDigits, exp);
  }

  // Between tokens only space, tab, LF and CR. Runs are usually short;
  // indentation is skipped eight spaces at a time.
  void skipSpace() {
    while (p_ != end_) {
      char c = *p_;
      if (c == ' ') {
        if (end_ - p_ >= 8 && load8(p_) == kOnes * ' ') {
          p_ += 8;
          continue;
        }
      } else if (c != '\n' && c != '\t' && c != '\r') {
        return;
      }
      ++p_;
    }
  }

  const char* p_;
  const char* end_;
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
        if (held.size() == name.size() && held == name) return false;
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
    if (names_[index_[i] - 1] == name) return false;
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
