#include "record_schema.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "byte_equal.h"

namespace slotfit {
namespace {

constexpr size_t kSchemaCapacity = 10;
constexpr char kSignatureSeparator = '\x1F';

}  // namespace

bool SchemaMerger::tableFull() const { return stats_.SigCounts.size() >= kSchemaCapacity; }

// Object counts, member counts and the agreement flags: the file's reference
// is the first chunk's that has objects; a chunk agrees when all its objects
// agree with its own first one and that one agrees with the reference.
//
// The schema table in order of first appearance over the file: a signature
// enters while there is room, and once in, every chunk adds its count. The
// table only grows, so a signature refused once is refused everywhere.
void SchemaMerger::absorb(SchemaPartial& part) {
  stats_.JSONParseErrors += part.stats.JSONParseErrors;
  if (part.stats.JSONObjects != 0) {
    if (!haveReference_) {
      haveReference_ = true;
      refSig_ = part.refSig;
      refCount_ = part.refCount;
      stats_.MinFieldCount = part.stats.MinFieldCount;
      stats_.AllKeysSame = true;
      stats_.AllFieldCountsSame = true;
    }
    stats_.JSONObjects += part.stats.JSONObjects;
    stats_.MinFieldCount = std::min(stats_.MinFieldCount, part.stats.MinFieldCount);
    stats_.MaxFieldCount = std::max(stats_.MaxFieldCount, part.stats.MaxFieldCount);
    if (!part.stats.AllKeysSame || part.refSig != refSig_) stats_.AllKeysSame = false;
    if (!part.stats.AllFieldCountsSame || part.refCount != refCount_) stats_.AllFieldCountsSame = false;
  }
  for (const std::string& sig : part.order) {
    if (stats_.SigCounts.contains(sig)) continue;
    if (tableFull()) {
      stats_.SigOverflow = true;
      continue;
    }
    stats_.SigCounts.emplace(sig, 0);
    stats_.SigExampleKeys.emplace(sig, std::move(part.stats.SigExampleKeys.at(sig)));
  }
  // A held partial's table also holds the merged signatures it started from.
  for (const auto& [sig, count] : part.stats.SigCounts) {
    auto it = stats_.SigCounts.find(sig);
    if (it != stats_.SigCounts.end()) it->second += count;
  }
  if (part.held && part.stats.SigOverflow) stats_.SigOverflow = true;
}

void SchemaMerger::finishInto(fileStats& stats) {
  stats.JSONObjects = stats_.JSONObjects;
  stats.JSONParseErrors = stats_.JSONParseErrors;
  stats.MinFieldCount = stats_.MinFieldCount;
  stats.MaxFieldCount = stats_.MaxFieldCount;
  stats.AllKeysSame = stats_.AllKeysSame;
  stats.AllFieldCountsSame = stats_.AllFieldCountsSame;
  stats.SigOverflow = stats_.SigOverflow;
  stats.SigCounts = std::move(stats_.SigCounts);
  stats.SigExampleKeys = std::move(stats_.SigExampleKeys);
  stats_ = fileStats();
  if (stats.JSONObjects == 0) {
    stats.AllKeysSame = false;
    stats.AllFieldCountsSame = false;
  } else if (stats.MinFieldCount != stats.MaxFieldCount) {
    stats.AllFieldCountsSame = false;
  }
}

bool mergeable(const std::vector<SchemaPartial>& partials) {
  return std::none_of(partials.begin(), partials.end(), SchemaMerger::needsRecount);
}

void mergeInto(fileStats& stats, std::vector<SchemaPartial>& partials) {
  SchemaMerger merger;
  for (SchemaPartial& part : partials) merger.absorb(part);
  merger.finishInto(stats);
}

// Byte order (bytes compared as unsigned char, as std::string_view does);
// most names differ in their first byte, which is checked before the call.
bool byteLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

void sortStrings(std::vector<std::string>& list) { std::sort(list.begin(), list.end(), byteLess); }
void sortStrings(std::vector<std::string_view>& list) { std::sort(list.begin(), list.end(), byteLess); }

SchemaAccumulator::SchemaAccumulator(fileStats& stats, Form form)
    : stats_(stats), capacity_(kSchemaCapacity) {
  if (form == Form::RecordPass) {
    stats_.JSONObjects = 0;
    stats_.JSONParseErrors = 0;
    stats_.SigOverflow = false;
    stats_.SigCounts = {};
    stats_.SigExampleKeys = {};
  }
  stats_.MinFieldCount = 0;
  stats_.MaxFieldCount = 0;
  stats_.AllKeysSame = true;
  stats_.AllFieldCountsSame = true;
}

SchemaAccumulator::SchemaAccumulator(SchemaPartial& partial)
    : SchemaAccumulator(partial.stats, Form::RecordPass) {
  partial_ = &partial;
  capacity_ = SchemaPartial::kPartialCapacity;
  partial.refSig.clear();
  partial.refCount = 0;
  partial.order.clear();
  partial.held = false;
}

SchemaAccumulator::SchemaAccumulator(SchemaPartial& partial, const std::map<std::string, int64_t>& merged)
    : SchemaAccumulator(partial) {
  capacity_ = kSchemaCapacity;
  partial.held = true;
  for (const auto& entry : merged) stats_.SigCounts.emplace(entry.first, 0);
}

void SchemaAccumulator::add(std::string_view recordText) {
  if (!recordText.starts_with('{') || !recordText.ends_with('}') ||
      !scanRecordObjectRaw(recordText, names_)) {
    ++stats_.JSONParseErrors;
    return;
  }
  const KnownSet* known = knownSetOfRawNames();
  if (known == nullptr) names_.settle();
  countObject(known);
}

void SchemaAccumulator::addStreamed(bool braced, RecordObjectStream& object, uint64_t length) {
  if (!braced || !object.finish(length, names_)) {
    ++stats_.JSONParseErrors;
    return;
  }
  countObject(nullptr);
}

// The object whose distinct names are names_, or whose raw names are those
// of `known`.
inline void SchemaAccumulator::countObject(const KnownSet* known) {
  const bool first = ++stats_.JSONObjects == 1;
  int64_t cnt;
  if (known != nullptr) {
    cnt = static_cast<int64_t>(known->names.size());
    useKnownSet(*known);
    lastWasBuilt_ = false;
  } else {
    cnt = static_cast<int64_t>(names_.size());
    settleSignature();
  }
  if (first || cnt < stats_.MinFieldCount) stats_.MinFieldCount = cnt;
  if (cnt > stats_.MaxFieldCount) stats_.MaxFieldCount = cnt;

  if (first) {
    refSig_ = sig_;
    refCount_ = cnt;
    sigIsReference_ = true;
    if (partial_ != nullptr) {
      partial_->refSig = sig_;
      partial_->refCount = cnt;
    }
  } else {
    if (!sigIsReference_) stats_.AllKeysSame = false;
    if (cnt != refCount_) stats_.AllFieldCountsSame = false;
  }
  if (tableCount_ != nullptr) {
    ++*tableCount_;
  } else {
    stats_.SigOverflow = true;
  }
}

void SchemaAccumulator::finish() {
  if (stats_.JSONObjects == 0) {
    stats_.AllKeysSame = false;
    stats_.AllFieldCountsSame = false;
  } else if (stats_.MinFieldCount != stats_.MaxFieldCount) {
    stats_.AllFieldCountsSame = false;
  }
}

bool SchemaAccumulator::sameNamesAsPrevious() const {
  if (!havePrevious_ || names_.size() != previousLengths_.size()) return false;
  std::string_view rest = previousBytes_;
  for (size_t i = 0; i < names_.size(); ++i) {
    std::string_view held = rest.substr(0, previousLengths_[i]);
    if (!equalBytes(names_[i], held)) return false;
    rest.remove_prefix(held.size());
  }
  return true;
}

void SchemaAccumulator::rememberNames() {
  havePrevious_ = true;
  previousBytes_.clear();
  previousLengths_.clear();
  for (std::string_view name : names_) {
    previousBytes_.append(name);
    previousLengths_.push_back(name.size());
  }
}

// The signature's agreement and table entry for names_: the last known set
// again when the names come in its order (the common run of one schema);
// else any known set; else the names last built when they repeat in their
// order; else built afresh.
void SchemaAccumulator::settleSignature() {
  if (lastSet_ < known_.size() && known_[lastSet_].sameInOrder(names_)) {
    useKnownSet(known_[lastSet_]);
    lastWasBuilt_ = false;
    return;
  }
  if (findKnownSet()) {
    lastWasBuilt_ = false;
    return;
  }
  lastSet_ = SIZE_MAX;
  if (lastWasBuilt_ && sameNamesAsPrevious()) return;
  rememberNames();
  buildSignature();
  rememberSet();
  lastWasBuilt_ = true;
}

// A known set whose names the record writes exactly as the set's first
// object did, in the same order: then they are the same distinct names, and
// the set's signature is the record's. Most records of a store are found
// here, with neither unescaping nor hashing. The set last found for as
// many raw names is tried first: records of schemas with different counts
// of names, in any mix, find theirs without a branch that depends on the
// mix.
inline bool SchemaAccumulator::rawNamesAre(const KnownSet& known) const {
  if (names_.rawSize() == 0 && !known.names.empty()) return false;
  return names_.rawAre(known.rawKeys.data(), known.raw.data(), known.raw.size(), known.longRaw);
}

// The hinted set is tried inline; the search of the others is out of line.
inline const SchemaAccumulator::KnownSet* SchemaAccumulator::knownSetOfRawNames() {
  const size_t n = names_.rawSize();
  const size_t hint = n < setOfRawCount_.size() ? setOfRawCount_[n] : 0;
  if (hint != 0 && rawNamesAre(known_[hint - 1])) {
    lastSet_ = hint - 1;
    return &known_[lastSet_];
  }
  return otherKnownSetOfRawNames(hint);
}

const SchemaAccumulator::KnownSet* SchemaAccumulator::otherKnownSetOfRawNames(size_t hint) {
  const size_t n = names_.rawSize();
  for (size_t i = 0; i < known_.size(); ++i) {
    if (i + 1 != hint && rawNamesAre(known_[i])) {
      lastSet_ = i;
      if (n < setOfRawCount_.size()) setOfRawCount_[n] = static_cast<uint8_t>(i + 1);
      return &known_[i];
    }
  }
  return nullptr;
}

void SchemaAccumulator::useKnownSet(const KnownSet& known) {
  sigIsReference_ = known.isReference;
  tableCount_ = known.tableCount;
}

bool SchemaAccumulator::KnownSet::sameInOrder(const RecordNames& current) const {
  if (current.size() != names.size() || current.setHash() != setHash) return false;
  for (size_t i = 0; i < names.size(); ++i) {
    if (current.hash(i) != hashes[i] || !equalBytes(current[i], names[i])) return false;
  }
  return true;
}

bool SchemaAccumulator::KnownSet::holds(std::string_view name, uint64_t hash) const {
  for (size_t slot = hash & 63;; slot = (slot + 1) & 63) {
    if (slots[slot] == 0) return false;
    const size_t i = slots[slot] - 1u;
    if (hashes[i] == hash && equalBytes(names[i], name)) return true;
  }
}

// Names are distinct, so the two sets are equal when they have as many
// names and the known one holds each current name (most often in the same
// place).
bool SchemaAccumulator::findKnownSet() {
  if (names_.size() > KnownSet::kMaxNames) return false;
  for (const KnownSet& known : known_) {
    if (known.setHash != names_.setHash() || known.names.size() != names_.size()) continue;
    bool same = true;
    for (size_t i = 0; same && i < names_.size(); ++i) {
      const uint64_t hash = names_.hash(i);
      same = (known.hashes[i] == hash && equalBytes(known.names[i], names_[i])) || known.holds(names_[i], hash);
    }
    if (!same) continue;
    useKnownSet(known);
    lastSet_ = static_cast<size_t>(&known - known_.data());
    return true;
  }
  return false;
}

// Right after buildSignature; the first object's set is the reference.
void SchemaAccumulator::rememberSet() {
  constexpr size_t kKnownSets = 16;
  if (names_.size() > KnownSet::kMaxNames || known_.size() >= kKnownSets) return;
  // Each chunk learns its sets afresh: sized once, not grown name by name.
  if (known_.empty()) known_.reserve(kKnownSets);
  KnownSet& known = known_.emplace_back();
  known.setHash = names_.setHash();
  known.names.reserve(names_.size());
  known.hashes.reserve(names_.size());
  for (size_t i = 0; i < names_.size(); ++i) {
    known.names.emplace_back(names_[i]);
    known.hashes.push_back(names_.hash(i));
    size_t slot = names_.hash(i) & 63;
    while (known.slots[slot] != 0) slot = (slot + 1) & 63;
    known.slots[slot] = static_cast<uint8_t>(i + 1);
  }
  if (names_.rawSize() == names_.size()) {
    known.raw.reserve(names_.size());
    known.rawKeys.reserve(names_.size());
    for (size_t i = 0; i < names_.rawSize(); ++i) {
      known.raw.emplace_back(names_.raw(i));
      known.rawKeys.push_back(NameKey::of(names_.raw(i)));
      known.longRaw = known.longRaw || known.raw.back().size() > NameKey::kWordBytes;
    }
  }
  known.isReference = sigIsReference_ || stats_.JSONObjects == 1;
  known.tableCount = tableCount_;
  lastSet_ = known_.size() - 1;
  if (known.raw.size() == names_.rawSize()) setOfRawCount_[known.raw.size()] = static_cast<uint8_t>(known_.size());
}

// Sorted names, the signature, its agreement with the reference and its
// table entry, made once per change of names.
void SchemaAccumulator::buildSignature() {
  sorted_.assign(names_.begin(), names_.end());
  sortStrings(sorted_);
  sig_.clear();
  for (size_t i = 0; i < sorted_.size(); ++i) {
    if (i > 0) sig_.push_back(kSignatureSeparator);
    sig_.append(sorted_[i]);
  }
  sigIsReference_ = sig_ == refSig_;

  auto it = stats_.SigCounts.find(sig_);
  if (it == stats_.SigCounts.end()) {
    if (stats_.SigCounts.size() >= capacity_) {
      tableCount_ = nullptr;
      return;
    }
    // The two tables gain signatures together, so only a new signature
    // needs its example keys.
    it = stats_.SigCounts.emplace(sig_, 0).first;
    stats_.SigExampleKeys.try_emplace(sig_, sorted_.begin(), sorted_.end());
    if (partial_ != nullptr) partial_->order.push_back(sig_);
  }
  tableCount_ = &it->second;
}

}  // namespace slotfit
