/*
 * Hashes a stream on two levels: an inner state takes the bytes of the current block, and the
 * digest of each closed block goes into an outer state. Serial updates, blocks digested elsewhere
 * and DigestFeed meet in closeBlock, so they must reach it in stream order. DigestFeed hashes into
 * states of its own and changes the shared one only in absorb.
 */
#include "content_digest.h"

#include <xxhash.h>
// The library's own run-time dispatch picks its widest vector code for the
// block digests (the same values on every path); elsewhere the plain calls.
#if defined(__x86_64__) && __has_include(<xxh_x86dispatch.h>)
#include <xxh_x86dispatch.h>
#endif

#include <algorithm>
#include <cstdio>
#include <new>

namespace slotfit {

namespace {

XXH3_state_t* newState() {
  XXH3_state_t* state = XXH3_createState();
  if (state == nullptr) throw std::bad_alloc();
  XXH3_128bits_reset(state);
  return state;
}

void putBigEndian(uint64_t value, unsigned char* out) {
  // Filled from the last byte back: 0x0102 puts 02 in out[7], 01 in out[6] and zeros before them,
  // whatever the machine's byte order.
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(value);
    value >>= 8;
  }
}

void updateWithDigest(XXH3_state_t* outer, Digest128 d) {
  unsigned char bytes[16];
  putBigEndian(d.high, bytes);
  putBigEndian(d.low, bytes + 8);
  XXH3_128bits_update(outer, bytes, sizeof bytes);
}

Digest128 digestOfState(const XXH3_state_t* state) {
  XXH128_hash_t h = XXH3_128bits_digest(state);
  return Digest128{h.high64, h.low64};
}

// The one-shot call gives the same value as a streaming state fed the same bytes, so a block may
// be hashed either way.
Digest128 digestOfBlock(std::string_view block) {
  XXH128_hash_t h = XXH3_128bits(block.data(), block.size());
  return Digest128{h.high64, h.low64};
}

}  // namespace

// The digests of the whole blocks so far, and the block begun.
struct ContentDigest::State {
  State() : outer(newState()), block(newState()) {}
  // Allocates its own two states before copying their contents, so no pointer is shared and each
  // destructor frees its own.
  State(const State& other) : State() { *this = other; }
  State& operator=(const State& other) {
    XXH3_copyState(outer, other.outer);
    XXH3_copyState(block, other.block);
    inBlock = other.inBlock;
    total = other.total;
    return *this;
  }
  ~State() {
    XXH3_freeState(outer);
    XXH3_freeState(block);
  }

  // Leaves total alone; callers count the bytes themselves.
  void closeBlock(Digest128 d) {
    updateWithDigest(outer, d);
    XXH3_128bits_reset(block);
    inBlock = 0;
  }

  XXH3_state_t* outer;
  XXH3_state_t* block;
  size_t inBlock = 0;  // bytes of the block begun
  uint64_t total = 0;
};

ContentDigest::ContentDigest() : state_(std::make_unique<State>()) {}

ContentDigest::ContentDigest(const ContentDigest& other) : state_(std::make_unique<State>(*other.state_)) {}

ContentDigest& ContentDigest::operator=(const ContentDigest& other) {
  if (this != &other) *state_ = *other.state_;
  return *this;
}

ContentDigest::~ContentDigest() = default;

void ContentDigest::update(std::string_view bytes) {
  State& s = *state_;
  s.total += bytes.size();
  while (!bytes.empty()) {
    // A piece never crosses a block's end. With 1048570 bytes in the block and 10 arriving, the
    // first round takes 6 and closes it, and the second puts 4 in the next.
    const size_t n = std::min(bytes.size(), kDigestBlockBytes - s.inBlock);
    // True only when no block is begun, so the bytes are hashed straight from the caller's buffer
    // and the inner state stays empty.
    if (n == kDigestBlockBytes) {
      s.closeBlock(digestOfBlock(bytes.substr(0, n)));
    } else {
      XXH3_128bits_update(s.block, bytes.data(), n);
      s.inBlock += n;
      if (s.inBlock == kDigestBlockBytes) s.closeBlock(digestOfState(s.block));
    }
    bytes.remove_prefix(n);
  }
}

// Closing resets the inner state: bytes of a begun block would drop out of the digest while total
// still counted them.
void ContentDigest::addBlock(Digest128 block) {
  state_->closeBlock(block);
  state_->total += kDigestBlockBytes;
}

Digest128 ContentDigest::finish() const {
  // The last block and the length go into a copy, so the stream can be fed further afterwards.
  State s(*state_);
  // A stream ending on a block boundary adds no digest of an empty block.
  if (s.inBlock > 0) s.closeBlock(digestOfState(s.block));
  unsigned char length[8];
  putBigEndian(s.total, length);
  XXH3_128bits_update(s.outer, length, sizeof length);
  return digestOfState(s.outer);
}

Digest128 digestOf(std::string_view bytes) {
  ContentDigest d;
  d.update(bytes);
  return d.finish();
}

StreamDigest::StreamDigest() : state_(newState()) {}

StreamDigest::~StreamDigest() { XXH3_freeState(static_cast<XXH3_state_t*>(state_)); }

void StreamDigest::update(std::string_view bytes) {
  XXH3_128bits_update(static_cast<XXH3_state_t*>(state_), bytes.data(), bytes.size());
}

Digest128 StreamDigest::finish() const { return digestOfState(static_cast<const XXH3_state_t*>(state_)); }

void StreamDigest::reset() { XXH3_128bits_reset(static_cast<XXH3_state_t*>(state_)); }

// Cuts the bytes at the stream's block boundaries. With 1048570 bytes in the begun block, 2097162
// new ones make a head of 6, two whole blocks and a tail of 4: four parts.
DigestFeed::DigestFeed(ContentDigest& digest, std::string_view bytes) : digest_(digest) {
  const size_t inBlock = digest.state_->inBlock;
  if (inBlock > 0) {
    head_ = bytes.substr(0, std::min(bytes.size(), kDigestBlockBytes - inBlock));
    bytes.remove_prefix(head_.size());
    // A copy that already holds the block's earlier bytes, so the head can be hashed without
    // touching the digest. It is made even for empty input, which then has one empty part.
    begun_ = new ContentDigest::State(*digest.state_);
  }
  while (bytes.size() >= kDigestBlockBytes) {
    blocks_.push_back(bytes.substr(0, kDigestBlockBytes));
    bytes.remove_prefix(kDigestBlockBytes);
  }
  // Sized before any part runs, so that threads write to separate elements and nothing reallocates
  // under them.
  blockDigests_.resize(blocks_.size());
  tail_ = bytes;
  if (!tail_.empty()) next_ = new ContentDigest::State();
}

DigestFeed::~DigestFeed() {
  delete begun_;
  delete next_;
}

// Parts in order: the head (when a block was begun), the whole blocks, the
// tail (when there is one).
void DigestFeed::run(size_t part) {
  if (begun_ != nullptr) {
    if (part == 0) {
      XXH3_128bits_update(begun_->block, head_.data(), head_.size());
      return;
    }
    --part;
  }
  if (part < blocks_.size()) {
    blockDigests_[part] = digestOfBlock(blocks_[part]);
  } else {
    // Any index past the blocks lands here, and next_ is null without a tail, so part must be
    // below parts().
    XXH3_128bits_update(next_->block, tail_.data(), tail_.size());
  }
}

std::string_view DigestFeed::bytesOf(size_t part) const {
  if (begun_ != nullptr) {
    if (part == 0) return head_;
    --part;
  }
  return part < blocks_.size() ? blocks_[part] : tail_;
}

// Joins the parts in stream order, whatever order they ran in. Call it once: a second call would
// add the blocks and the length again.
void DigestFeed::absorb() {
  ContentDigest::State& s = *digest_.state_;
  if (begun_ != nullptr) {
    // Replaces the state rather than adding to it, as the copy includes the earlier bytes. A head
    // too short to fill the block leaves it open, with no blocks or tail after it.
    XXH3_copyState(s.block, begun_->block);
    s.inBlock += head_.size();
    if (s.inBlock == kDigestBlockBytes) s.closeBlock(digestOfState(s.block));
  }
  for (const Digest128& d : blockDigests_) s.closeBlock(d);
  if (next_ != nullptr) {
    XXH3_copyState(s.block, next_->block);
    s.inBlock = tail_.size();
  }
  s.total += head_.size() + kDigestBlockBytes * blocks_.size() + tail_.size();
}

std::string Digest128::hex() const {
  // 32 digits and the terminating null; the zero padding keeps each half at 16 digits, so parseHex
  // can split them by position.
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
    // Digits 0 to 15 build the high half and 16 to 31 the low one, four bits each, which fills 64
    // bits exactly. Uppercase is refused, and out is written only once every digit has passed.
    halves[i / 16] = (halves[i / 16] << 4) | v;
  }
  out = Digest128{halves[0], halves[1]};
  return true;
}

}  // namespace slotfit
