// A fast 128-bit digest of a byte stream, for telling whether a file still
// holds the bytes an earlier read saw: the rewrite's journal marker records
// it for the backup, and the record pass compares it with the analysis's.
// Not a cryptographic hash: it guards against accidents (a changed or torn
// file), not against someone forging content.
//
// The stream is cut into blocks of kDigestBlockBytes (the last one shorter);
// the digest is XXH3-128 over each block's XXH3-128 (16 bytes, high half
// first, big-endian) in order, then the stream's length (8 bytes,
// big-endian). So the blocks of a large read can be digested on several
// threads at once (DigestFeed), and any cutting into pieces gives the same.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

inline constexpr size_t kDigestBlockBytes = size_t{1} << 20;

class DigestFeed;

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
  // A whole block digested apart: the StreamDigest of its kDigestBlockBytes
  // bytes. The bytes fed so far must be whole blocks; so blocks digested on
  // several threads at once are added here in order.
  void addBlock(Digest128 block);
  Digest128 finish() const;  // may be called more than once

 private:
  friend class DigestFeed;
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of one buffer.
Digest128 digestOf(std::string_view bytes);

// XXH3-128 of a stream as one sequence, without blocks: the digest journal
// markers of format 1 recorded.
class StreamDigest {
 public:
  StreamDigest();
  ~StreamDigest();
  StreamDigest(const StreamDigest&) = delete;
  StreamDigest& operator=(const StreamDigest&) = delete;
  void update(std::string_view bytes);
  Digest128 finish() const;
  // Begins a new sequence.
  void reset();

 private:
  void* state_;
};

// The digest of the next `bytes` of a stream, in parts that run on any
// threads at once: the end of the block begun before, each whole block, the
// start of the next one. Each part is run once, in any order; then absorb()
// adds them all to the digest, which nothing else may change meanwhile.
// Until then the digest is untouched, so a feed may also be dropped. The
// bytes must stay valid until the last part has run.
class DigestFeed {
 public:
  DigestFeed(ContentDigest& digest, std::string_view bytes);
  ~DigestFeed();
  DigestFeed(const DigestFeed&) = delete;
  DigestFeed& operator=(const DigestFeed&) = delete;

  size_t parts() const { return (begun_ != nullptr) + blocks_.size() + (next_ != nullptr); }
  // The bytes part `part` digests, a piece of those the feed was given.
  std::string_view bytesOf(size_t part) const;
  void run(size_t part);
  void absorb();

 private:
  ContentDigest& digest_;
  std::string_view head_;  // ends the block begun before
  std::vector<std::string_view> blocks_;
  std::vector<Digest128> blockDigests_;
  std::string_view tail_;  // begins the next block
  ContentDigest::State* begun_ = nullptr;  // the block begun before, with the head
  ContentDigest::State* next_ = nullptr;   // the next block, with the tail
};

}  // namespace slotfit
