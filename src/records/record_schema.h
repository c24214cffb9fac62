// Schema accumulation: turns a sequence of record texts into the record
// fields of fileStats (objects and failures, least and greatest member count,
// agreement with the first object of the pass, and the schema table).
//
// A schema signature is the object's distinct member names, sorted in byte
// order and joined with the byte 0x1F. The table keeps at most 10 signatures;
// a new one beyond that sets SigOverflow and is not counted in the table. A
// text counts as a failure when it is not enclosed in braces or is not
// exactly one JSON object (see record_object.h). Nothing here fails as a whole.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "file_stats.h"
#include "record_object.h"

namespace slotfit {

// The accumulation over one chunk of a pass split into chunks (see
// store_scan.h): the chunk's record fields with the agreement flags not yet
// finished, the chunk's own reference, and the signatures it added to its
// table in order of first appearance.
//
// A fresh partial's table keeps up to kPartialCapacity signatures, so that
// every signature the whole file's table could hold is counted; beyond that
// SigOverflow is set and the chunk must be counted again against the merged
// table (see SchemaMerger) before it is merged. A held partial starts from
// the merged table's signatures and admits new ones only while the file's
// table would: its SigOverflow is the file's own.
struct SchemaPartial {
  static constexpr size_t kPartialCapacity = 4096;
  fileStats stats;
  std::string refSig;
  int64_t refCount = 0;
  std::vector<std::string> order;
  bool held = false;
};

// Merges chunk partials one after another in file order, keeping only the
// running record fields and the file's reference, so that a pass over any
// number of windows needs no more than one window's partials at a time.
class SchemaMerger {
 public:
  // True when `partial` outgrew its table and must be counted again with
  // SchemaAccumulator(partial, merger.table()) before absorb().
  static bool needsRecount(const SchemaPartial& partial) {
    return !partial.held && partial.stats.SigOverflow;
  }
  // The signatures merged so far (counts included).
  const std::map<std::string, int64_t>& table() const { return stats_.SigCounts; }
  // True once no new signature can enter the file's table.
  bool tableFull() const;
  // Adds the next chunk's partial; its tables are consumed.
  void absorb(SchemaPartial& partial);
  // Sets every record field of `stats` to what one accumulation over all
  // absorbed chunks' texts in order would give, finish() included.
  void finishInto(fileStats& stats);

 private:
  fileStats stats_;
  bool haveReference_ = false;
  std::string refSig_;
  int64_t refCount_ = 0;
};

// True when every partial can be merged as it is (none needs a recount).
bool mergeable(const std::vector<SchemaPartial>& partials);
// Sets every record field of `stats` to what one accumulation over the
// chunks' texts in order would give, Finish included. The partials must be
// mergeable; their tables are consumed.
void mergeInto(fileStats& stats, std::vector<SchemaPartial>& partials);

class SchemaAccumulator {
 public:
  // LayoutAnalysis: right after the layout analysis created `stats`; resets
  // only the least and greatest member counts and the two agreement flags. RecordPass: resets
  // every record field and replaces the schema table by an empty one.
  enum class Form { LayoutAnalysis, RecordPass };
  SchemaAccumulator(fileStats& stats, Form form);
  // Into a fresh partial, for one chunk; finish() is not called on it.
  explicit SchemaAccumulator(SchemaPartial& partial);
  // Into a held partial (reset first): its table starts with the signatures
  // of `merged` at count 0 and, like the file's table, holds 10 at most.
  SchemaAccumulator(SchemaPartial& partial, const std::map<std::string, int64_t>& merged);

  // One record text: non-empty, without surrounding white space.
  void add(std::string_view recordText);
  // The same for a record text streamed into `object` (record_object.h):
  // `length` bytes, `braced` when it begins with '{' and ends with '}'.
  void addStreamed(bool braced, RecordObjectStream& object, uint64_t length);
  // Settles the agreement flags once all texts are added.
  void finish();

 private:
  struct KnownSet;
  void countObject(const KnownSet* known);
  bool sameNamesAsPrevious() const;
  void rememberNames();
  const KnownSet* knownSetOfRawNames();
  [[gnu::noinline]] const KnownSet* otherKnownSetOfRawNames(size_t hint);
  bool rawNamesAre(const KnownSet& known) const;
  void settleSignature();
  void useKnownSet(const KnownSet& known);
  bool findKnownSet();
  void buildSignature();
  void rememberSet();

  // A set of names met before and what it maps to, so that a record whose
  // names form a known set in another order finds its signature's agreement
  // and table entry without sorting names or joining a signature. Small
  // sets only: their names sit in a 64-slot table by hash.
  struct KnownSet {
    static constexpr size_t kMaxNames = 32;
    uint64_t setHash = 0;
    std::vector<std::string> names;  // in the order the first object gave them
    // The names as that object wrote them, when it wrote each once (else
    // empty): a record writing the same bytes in the same order has the
    // same names.
    std::vector<std::string> raw;
    std::vector<NameKey> rawKeys;
    bool longRaw = false;  // a raw name longer than 16 bytes among them
    std::vector<uint64_t> hashes;
    uint8_t slots[64] = {};  // index + 1 into names, by hash, linear probing
    bool isReference = false;
    int64_t* tableCount = nullptr;
    bool holds(std::string_view name, uint64_t hash) const;
    bool sameInOrder(const RecordNames& current) const;
  };

  fileStats& stats_;
  SchemaPartial* partial_ = nullptr;
  size_t capacity_;
  RecordNames names_;
  // The names of the last signature built, in scan order, so that a run of
  // records with those names in that order reuses its signature and table
  // entry (sets too large, or too many, to be known sets).
  bool havePrevious_ = false;
  bool lastWasBuilt_ = false;
  size_t lastSet_ = SIZE_MAX;  // the known set of the last object, if any
  std::string previousBytes_;
  std::vector<size_t> previousLengths_;
  std::vector<std::string_view> sorted_;  // names_ in byte order
  std::vector<KnownSet> known_;
  // By a record's count of raw names, the known set of that many raw names
  // last found (its index + 1; 0 for none): the one most likely to be the
  // record's, tried before any other.
  std::array<uint8_t, KnownSet::kMaxNames + 1> setOfRawCount_{};
  std::string sig_;  // the last signature built (not updated by known sets)
  bool sigIsReference_ = false;
  int64_t* tableCount_ = nullptr;  // sig_'s count in SigCounts; null when refused
  std::string refSig_;
  int64_t refCount_ = 0;
};

// The schema side of a scan visitor (store_scan.h) that accumulates one
// partial per chunk: while the file's table can take new signatures each
// chunk counts into a fresh partial, and once it is full into one held to
// the merged table; at the window's end a chunk that outgrew its fresh table
// is counted again against the table merged before it, then merged. The
// visitor says how a chunk is counted; this class, the layout analysis's and
// the record pass's alike, decides against which table.
class ChunkSchemas {
 public:
  // At a window's start, on the scanning thread: `chunks` made ready for
  // `count` fresh chunk results.
  template <class Chunk>
  void beginWindow(std::vector<Chunk>& chunks, size_t count) {
    chunks.clear();
    chunks.resize(count);
    held_ = merger_.tableFull();
  }
  // Counts a chunk (or a long line) into `partial`: `count(schema)` adds its
  // record texts to the SchemaAccumulator it is given. On any thread.
  template <class Count>
  void count(SchemaPartial& partial, Count&& count) const {
    if (held_) {
      SchemaAccumulator schema(partial, merger_.table());
      count(schema);
    } else {
      SchemaAccumulator schema(partial);
      count(schema);
    }
  }
  // At the window's end, before `partial` is absorbed: when it outgrew its
  // table, counts its chunk again with `count` against the table merged so
  // far (the chunk text must still be at hand).
  template <class Count>
  void recountIfOutgrown(SchemaPartial& partial, Count&& count) {
    if (SchemaMerger::needsRecount(partial)) {
      SchemaAccumulator schema(partial, merger_.table());
      count(schema);
    }
  }
  // Merges the next partial in file order.
  void absorb(SchemaPartial& partial) { merger_.absorb(partial); }
  void finishInto(fileStats& stats) { merger_.finishInto(stats); }

 private:
  SchemaMerger merger_;
  bool held_ = false;
};

// Sort in place in ascending byte order.
void sortStrings(std::vector<std::string>& list);
void sortStrings(std::vector<std::string_view>& list);

}  // namespace slotfit
