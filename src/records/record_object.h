// The record-object scanner: decides whether one record text is exactly one
// JSON object (RFC 8259) and collects its distinct top-level member names.
// Values are validated and skipped, never stored.
//
// The store's rules beyond the RFC grammar:
// - nothing may stand before the opening brace or after the closing one;
// - a number fails when it would round to infinity as a 64-bit float, that is
//   when |x| >= 2^1024 - 2^970 (decided exactly); underflow is fine;
// - containers nest at most 10000 levels, the outer object being level 1
//   (counted without recursion, so any depth of input is safe);
// - raw bytes 0x00..0x1F fail inside strings; bytes that are not valid UTF-8
//   are accepted there;
// - names are compared after unescaping, and in a name every byte that is not
//   part of a well-formed UTF-8 sequence, and every surrogate escape that is
//   not a high-low pair, reads as U+FFFD. No Unicode normalisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace slotfit {

// A name as two words, for quick comparison with raw names
// (RecordNames::rawAre). A name of at most 16 bytes (kWordBytes) has its
// first eight bytes in `low` and the rest in `high` (in text order from the
// lowest, zero above): raw names hold no byte 0x00, so the words give the
// size too. A longer name has a zero `low` and its size in `high` (no short
// name but the empty one has a zero `low`, and its `high` is zero), and is
// compared byte by byte. Keys have no padding, so that runs of them compare
// as bytes.
struct NameKey {
  static constexpr size_t kWordBytes = 16;
  uint64_t low = 0, high = 0;
  static NameKey of(std::string_view name);
};
static_assert(sizeof(NameKey) == 2 * sizeof(uint64_t));

// The distinct top-level member names of the last object scanned, in order of
// first appearance. A name is a view into the scanned text when it needed no
// unescaping or repair, else into storage owned here; views stay valid until
// the next scan into the same RecordNames (and while the text lives). Reusing
// one RecordNames across scans avoids allocating per record.
//
// After scanRecordObjectRaw only the raw names are set: the outer object's
// names as written between their quotes, in order, repeats included; settle()
// then makes the distinct names from them. After scanRecordObject there are
// no raw names.
class RecordNames {
 public:
  RecordNames() = default;
  // A copy holds its own unescaped names; views into a scanned text stay
  // views into it.
  RecordNames(const RecordNames& other) { *this = other; }
  RecordNames& operator=(const RecordNames& other);

  size_t size() const { return names_.size(); }
  bool empty() const { return names_.empty(); }
  std::string_view operator[](size_t i) const { return names_[i]; }
  auto begin() const { return names_.begin(); }
  auto end() const { return names_.end(); }

  size_t rawSize() const { return rawCount_; }
  std::string_view raw(size_t i) const { return {rawText_[i].data, rawText_[i].size()}; }
  // True when the raw names are, in order, the n names `raws`, whose keys
  // are `keys`; `longNames` tells whether any of them is longer than 16
  // bytes. A key of at most 16 bytes holds all of its name's bytes and a
  // long name's key only its size, so only longer names are compared byte
  // by byte; the keys are compared as one run of bytes.
  bool rawAre(const NameKey* keys, const std::string* raws, size_t n, bool longNames) const {
    if (n != rawCount_) return false;
    if (n != 0 && std::memcmp(rawKeys_.data(), keys, n * sizeof(NameKey)) != 0) return false;
    for (size_t i = 0; longNames && i < n; ++i) {
      if (raws[i].size() > NameKey::kWordBytes && raw(i) != raws[i]) return false;
    }
    return true;
  }
  // Sets the distinct names from the raw ones.
  void settle();

  // nameHash of name i, and the sum of them all (the same for the same
  // names in any order); worked out on first use after settle().
  uint64_t hash(size_t i) const {
    if (hashes_.size() != names_.size()) hashNames();
    return hashes_[i];
  }
  uint64_t setHash() const {
    if (hashes_.size() != names_.size()) hashNames();
    return setHash_;
  }

 private:
  friend struct RecordNamesAccess;  // the scanners', in record_object_internal.h
  static constexpr size_t kLinearLimit = 32;  // more names go through index_

  // Before a scan: the raw names go, and the distinct ones too unless the
  // scan keeps raw names (settle() then replaces them).
  void reset(bool keepRaw) {
    rawCount_ = 0;
    if (!keepRaw) clearNames();
  }
  void clearNames();
  void hashNames() const;
  // Adds the unescaped, repaired form of a validated raw name.
  void addEscaped(std::string_view raw);
  bool insert(std::string_view name);  // false when the name is already held
  void rebuildIndex();
  // Makes room for `more` bytes in storage_; when the buffer moves, the names
  // held in it are pointed at the new one from their offsets.
  void reserveStorage(size_t more);

  // A name held in storage_: its index in names_ and its offset in storage_.
  struct StoredName {
    size_t index;
    size_t offset;
  };

  // A raw name's text: where it starts, and its size and whether it is
  // plain (no backslash and no byte >= 0x80: its own unescaped form) as one
  // word, so that a name is stored in few stores.
  struct RawText {
    const char* data;
    uint64_t sizeAndPlain;  // size * 2 + plain
    static RawText of(const char* data, size_t size, bool plain) {
      return {data, uint64_t{size} << 1 | uint64_t{plain}};
    }
    size_t size() const { return static_cast<size_t>(sizeAndPlain >> 1); }
    bool plain() const { return (sizeAndPlain & 1) != 0; }
  };
  // The first rawCount_ slots of both are the last scan's; the slots are
  // kept from scan to scan, so that adding a name is a few stores.
  std::vector<NameKey> rawKeys_;
  std::vector<RawText> rawText_;
  size_t rawCount_ = 0;
  size_t rawSlots_ = 0;  // the size of both
  void growRaw();
  std::vector<std::string_view> names_;
  mutable std::vector<uint64_t> hashes_;  // nameHash of names_, in their order
  mutable uint64_t setHash_ = 0;
  std::string storage_;        // unescaped names; sized by them, not by the text
  std::vector<StoredName> stored_;  // the names of names_ that view storage_
  uint64_t seen_ = 0;            // filter bits of the names held, while few
  std::vector<uint32_t> index_;  // open-addressing hash of names_ (index + 1), for many names
};

// A cheap hash of a name, the same for equal byte strings; distinct names
// may share it (a collision only costs time, never exactness).
uint64_t nameHash(std::string_view name);

// True when text is exactly one JSON object under the rules above; `names`
// then holds its distinct top-level names. On false, `names` is unspecified.
bool scanRecordObject(std::string_view text, RecordNames& names);

// The same verdict, with only the raw names of `names` set: for callers that
// can often tell a record's names from the raw ones (see record_schema.h).
bool scanRecordObjectRaw(std::string_view text, RecordNames& names);

struct RecordStreamState;    // record_object_stream.cpp
struct RecordStreamScratch;  // record_object_stream.cpp

// How RecordObjectStream cuts a large part into chunks for several threads.
struct RecordStreamChunking {
  size_t least = size_t{1} << 20;    // smaller parts go on the calling thread
  size_t chunk = size_t{64} << 10;   // bytes per chunk, rounded to blocks
  size_t most = 256;                 // chunks per part at the most
  size_t head = size_t{4} << 10;     // bytes taken on the calling thread first
  size_t tasks = 64;                 // tasks per pass over the chunks at the most
};

// The same scanner over a text that arrives in parts, of any length: the
// verdict and names scanRecordObject gives for the parts joined, with the
// scanner's state carried from part to part, so that memory holds the
// nesting (10000 levels at most), the distinct top-level names and a few
// blocks of the text, never the text itself. The bytes fed may run on past
// the text, whose length is told at the end: a record text is known to end
// only once its line does. Copies carry on independently.
class RecordObjectStream {
 public:
  RecordObjectStream();
  ~RecordObjectStream();
  RecordObjectStream(const RecordObjectStream& other);
  RecordObjectStream& operator=(const RecordObjectStream& other);

  // Starts a new text: the next byte fed is its first.
  void reset();
  // The next bytes.
  void feed(std::string_view bytes);
  // The same for a large part, passed over in chunks on several threads:
  // `run` runs the tasks it is given, in any order and at once, and returns
  // once all are done, false when one failed (the part is then passed over
  // on the calling thread). The verdict and names are those of feed().
  using Tasks = std::vector<std::function<void()>>;
  using Chunking = RecordStreamChunking;
  void feed(std::string_view bytes, const std::function<bool(const Tasks&)>& run,
            const Chunking& chunking = Chunking());
  // True once no byte fed later can change the verdict (the text failed,
  // or its object closed), so the caller may stop feeding.
  bool settled() const;
  // True when the first `length` bytes fed are exactly one JSON object under
  // the rules above; `names` then holds its distinct top-level names (on
  // false it is unspecified). Called once per text.
  bool finish(uint64_t length, RecordNames& names);

 private:
  std::unique_ptr<RecordStreamState> state_;
  // Room a large part is passed over in, kept for the next one; a copy
  // has its own.
  std::unique_ptr<RecordStreamScratch> scratch_;
};

}  // namespace slotfit
