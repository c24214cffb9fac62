// A small strict JSON reader for the tests of --json: one value per text,
// RFC 8259 grammar (no trailing commas, no leading zeros, escapes checked,
// strings well-formed UTF-8 without raw control bytes), numbers kept as
// 64-bit integers since the tool prints only those.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace slotfit::e2e {

struct JsonMember;

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t number = 0;
  std::string string;
  std::vector<JsonValue> array;
  std::vector<JsonMember> members;  // in their order

  bool isNull() const { return kind == Kind::Null; }
  // The member of that name; a missing member fails the calling test.
  const JsonValue& operator[](const std::string& name) const;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// The value of the whole text, or nothing when it is not exactly one JSON
// value (white space around it allowed).
std::optional<JsonValue> parseJson(std::string_view text);

}  // namespace slotfit::e2e
