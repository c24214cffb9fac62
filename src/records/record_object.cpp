#include "record_object.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>

#include "byte_equal.h"
#include "cpu_features.h"
#include "record_object_blocks.h"
#include "record_object_internal.h"
#include "simd_target.h"
#include "text.h"

namespace slotfit {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// nameHash of a name of n <= 16 bytes from its first bytes (up to eight, in
// text order from the lowest, zero above) and, when n > 8, its last eight.
inline uint64_t shortNameHash(uint64_t low, uint64_t high, size_t n) {
  uint64_t h = (low ^ 0x9E3779B97F4A7C15ULL) * 0xBF58476D1CE4E5B9ULL;
  h ^= (high + n) * 0x94D049BB133111EBULL;
  return h ^ (h >> 31);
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

}  // namespace

#define SLOTFIT_PATH_BODY "record_object_scan.inc"
#include "record_object_paths.inc"
#undef SLOTFIT_PATH_BODY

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

}  // namespace

RecordNames& RecordNames::operator=(const RecordNames& other) {
  if (this == &other) return *this;
  rawKeys_ = other.rawKeys_;
  rawText_ = other.rawText_;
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
  if (name.size() > kWordBytes) {
    key.high = name.size();
    return key;
  }
  char words[kWordBytes] = {};
  std::memcpy(words, name.data(), name.size());
  key.low = loadNative(words);
  key.high = loadNative(words + 8);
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
    const std::string_view text = raw(i);
    if (rawText_[i].plain()) {
      insert(text);
    } else {
      addEscaped(text);
    }
  }
}

void RecordNames::growRaw() {
  rawSlots_ = std::max<size_t>(16, 2 * rawSlots_);
  rawKeys_.resize(rawSlots_);
  rawText_.resize(rawSlots_);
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
