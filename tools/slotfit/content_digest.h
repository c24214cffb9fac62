// A fast 128-bit digest of a byte stream (XXH3-128), for telling whether a
// file still holds the bytes an earlier read saw: the rewrite's journal
// marker records it for the backup, and the record pass compares it with the
// analysis's. Not a cryptographic hash: it guards against accidents
// (a changed or torn file), not against someone forging content.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace slotfit {

struct Digest128 {
  uint64_t high = 0;
  uint64_t low = 0;
  bool operator==(const Digest128&) const = default;
  // 32 lowercase hex digits, high half first.
  std::string hex() const;
  // The inverse of hex(); false for anything but 32 hex digits.
  static bool parseHex(std::string_view text, Digest128& out);
};

// Feed the bytes in order, in pieces of any size; the digest is the same
// however they are cut.
class ContentDigest {
 public:
  ContentDigest();
  ~ContentDigest();
  // A copy goes on from the bytes fed so far, independently.
  ContentDigest(const ContentDigest& other);
  ContentDigest& operator=(const ContentDigest& other);

  void update(std::string_view bytes);
  Digest128 finish() const;  // may be called more than once

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of one buffer.
Digest128 digestOf(std::string_view bytes);

}  // namespace slotfit
