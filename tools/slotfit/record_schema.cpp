#include "record_schema.h"

#include <algorithm>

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
      !scanRecordObject(recordText, names_)) {
    ++stats_.JSONParseErrors;
    return;
  }
  const bool first = ++stats_.JSONObjects == 1;
  const auto cnt = static_cast<int64_t>(names_.size());
  if (first || cnt < stats_.MinFieldCount) stats_.MinFieldCount = cnt;
  if (cnt > stats_.MaxFieldCount) stats_.MaxFieldCount = cnt;

  if (!sameNamesAsPrevious()) {
    rememberNames();
    buildSignature();
  }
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
    if (names_[i] != held) return false;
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
