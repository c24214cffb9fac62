/*
 * Hashes bytes with XXH3-128, either fed in pieces through a state owned by each object or in one
 * call by digestOf. Both ways give the same value for the same bytes, so their results can be
 * compared. hex and parseHex carry a digest through text and back.
 */
#include "content_digest.h"

#include <xxhash.h>

#include <cstdio>
#include <new>

namespace slotfit {

struct ContentDigest::State {
  XXH3_state_t* xxh = nullptr;
};

ContentDigest::ContentDigest() : state_(std::make_unique<State>()) {
  state_->xxh = XXH3_createState();
  if (state_->xxh == nullptr) throw std::bad_alloc();
  XXH3_128bits_reset(state_->xxh);
}

ContentDigest::ContentDigest(const ContentDigest& other) : ContentDigest() {
  // The delegated constructor has already allocated this object's own state, so the copy only
  // overwrites its contents and the two objects never share one.
  XXH3_copyState(state_->xxh, other.state_->xxh);
}

ContentDigest& ContentDigest::operator=(const ContentDigest& other) {
  if (this != &other) XXH3_copyState(state_->xxh, other.state_->xxh);
  return *this;
}

ContentDigest::~ContentDigest() { XXH3_freeState(state_->xxh); }

void ContentDigest::update(std::string_view bytes) {
  XXH3_128bits_update(state_->xxh, bytes.data(), bytes.size());
}

Digest128 ContentDigest::finish() const {
  XXH128_hash_t h = XXH3_128bits_digest(state_->xxh);
  return Digest128{h.high64, h.low64};
}

Digest128 digestOf(std::string_view bytes) {
  XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return Digest128{h.high64, h.low64};
}

std::string Digest128::hex() const {
  // 32 digits and the terminating NUL that snprintf writes; the NUL is left out of the result.
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(high),
                static_cast<unsigned long long>(low));
  return std::string(buf, 32);
}

bool Digest128::parseHex(std::string_view text, Digest128& out) {
  if (text.size() != 32) return false;
  uint64_t halves[2] = {0, 0};
  for (size_t i = 0; i < 32; ++i) {
    char c = text[i];
    uint64_t v;
    if (c >= '0' && c <= '9') {
      v = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = static_cast<uint64_t>(c - 'a' + 10);
    } else {
      return false;
    }
    // Digits 0 to 15 build the high half and 16 to 31 the low one: a final "ab" gives 0xa, then
    // 0xa0 | 0xb = 0xab.
    halves[i / 16] = (halves[i / 16] << 4) | v;
  }
  // Reached only after 32 good digits, so a rejected text leaves out as it was.
  out = Digest128{halves[0], halves[1]};
  return true;
}

}  // namespace slotfit
