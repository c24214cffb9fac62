/*
 * Parses JSON by recursive descent. parseJson runs a Reader over the text; value() picks a method
 * by the next byte, and array() and object() call value() again for what they hold. The methods
 * share one cursor, i_, and on success leave it just past what they read. A failure passes
 * straight up as nullopt or false and ends the parse, so the cursor is not put back.
 */
#include "json_value.h"

#include <gtest/gtest.h>

#include "../fuzz/utf8_oracle.h"

namespace slotfit::e2e {
namespace {

// Holds a view, so the text must outlive the Reader; the values it returns own their strings.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::optional<JsonValue> whole() {
    std::optional<JsonValue> v = value();
    skipSpace();
    // Anything left after the value refuses the text: "1 2" stops with i_ at 2 of 3.
    if (!v || i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Skips white space even when it returns false, which is harmless between tokens but wrong
  // inside a string.
  bool take(char c) {
    skipSpace();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Near the end substr gives a shorter piece, which compares unequal. What follows the word is
  // left to the caller.
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  std::optional<JsonValue> value() {
    skipSpace();
    if (i_ >= s_.size()) return std::nullopt;
    JsonValue v;
    char c = s_[i_];
    if (c == 'n' && word("null")) return v;
    if (c == 't' && word("true")) {
      v.kind = JsonValue::Kind::Bool;
      v.boolean = true;
      return v;
    }
    if (c == 'f' && word("false")) {
      v.kind = JsonValue::Kind::Bool;
      return v;
    }
    if (c == '"') {
      v.kind = JsonValue::Kind::String;
      if (!string(v.string)) return std::nullopt;
      return v;
    }
    if (c == '[') return array();
    if (c == '{') return object();
    // Any other byte lands here, a misspelt "nul" too, and fails for having no digits.
    return number();
  }

  std::optional<JsonValue> number() {
    JsonValue v;
    v.kind = JsonValue::Kind::Number;
    bool negative = i_ < s_.size() && s_[i_] == '-';
    if (negative) ++i_;
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      v.number = v.number * 10 + (s_[i_] - '0');
      ++i_;
    }
    size_t digits = i_ - start;
    // Refuses a bare minus, a leading zero as in 01, and more than 18 digits; a single 0 passes.
    if (digits == 0 || (digits > 1 && s_[start] == '0') || digits > 18) return std::nullopt;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return std::nullopt;  // not printed
    if (negative) v.number = -v.number;
    return v;
  }

  bool hex4(char32_t& cp) {
    if (i_ + 4 > s_.size()) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      char h = s_[i_++];
      int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      if (d < 0) return false;
      cp = cp * 16 + static_cast<char32_t>(d);
    }
    return true;
  }

  bool escape(std::string& out) {
    if (i_ >= s_.size()) return false;
    char c = s_[i_++];
    switch (c) {
      case '"': case '\\': case '/': out.push_back(c); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    char32_t cp;
    if (!hex4(cp)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      char32_t low;
      if (!word("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      // A low surrogate without a high one before it is no character.
      return false;
    }
    fuzz::appendUtf8(cp, out);
    return true;
  }

  // The caller must have checked that i_ is on the opening quote, as that byte is skipped unseen.
  bool string(std::string& out) {
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++i_;
        if (!escape(out)) return false;
        continue;
      }
      char32_t cp;
      size_t len = fuzz::wellFormedLength(s_.substr(i_), cp);
      if (len == 0) return false;
      out.append(s_.substr(i_, len));
      i_ += len;
    }
    return false;
  }

  std::optional<JsonValue> array() {
    ++i_;
    JsonValue v;
    v.kind = JsonValue::Kind::Array;
    if (take(']')) return v;
    // After a comma a value must follow, so "[1,]" fails when value() meets the bracket.
    do {
      std::optional<JsonValue> item = value();
      if (!item) return std::nullopt;
      v.array.push_back(std::move(*item));
    } while (take(','));
    if (!take(']')) return std::nullopt;
    return v;
  }

  std::optional<JsonValue> object() {
    ++i_;
    JsonValue v;
    v.kind = JsonValue::Kind::Object;
    if (take('}')) return v;
    do {
      skipSpace();
      std::string name;
      if (i_ >= s_.size() || s_[i_] != '"' || !string(name) || !take(':')) return std::nullopt;
      std::optional<JsonValue> item = value();
      if (!item) return std::nullopt;
      // Repeated names are all kept; operator[] finds the first.
      v.members.push_back({std::move(name), std::move(*item)});
    } while (take(','));
    if (!take('}')) return std::nullopt;
    return v;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

const JsonValue& JsonValue::operator[](const std::string& name) const {
  for (const JsonMember& member : members) {
    if (member.name == name) return member.value;
  }
  ADD_FAILURE() << "no member " << name;
  // Static because a reference is returned. It is a Null without members, so a chained lookup adds
  // another failure instead of crashing.
  static const JsonValue kMissing;
  return kMissing;
}

std::optional<JsonValue> parseJson(std::string_view text) { return Reader(text).whole(); }

}  // namespace slotfit::e2e
