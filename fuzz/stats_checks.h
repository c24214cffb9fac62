// Invariants of the statistics record, shared by the fuzz targets that fill
// it. Each check aborts through FUZZ_CHECK on the first broken invariant.
#pragma once

#include <numeric>

#include "file_stats.h"
#include "fuzz_check.h"

namespace slotfit::fuzz {

// Lengths maps a line length to its number of lines, so its counts must add up to NonEmptyCount.
// For "ab\n\nabc" it holds 2 and 3 once each, with NonEmptyCount 2 and LineCount 3.
inline void checkLayoutInvariants(const fileStats& s) {
  int64_t counted = 0;
  for (const auto& [len, count] : s.Lengths) {
    FUZZ_CHECK(len >= 1 && count >= 1);
    FUZZ_CHECK(len >= s.MinLen && len <= s.MaxLen);
    counted += count;
  }
  FUZZ_CHECK(counted == s.NonEmptyCount);
  FUZZ_CHECK(s.NonEmptyCount <= s.LineCount);
  FUZZ_CHECK(s.MinLen <= s.MaxLen);
  // Data length leaves out trailing spaces, so "a  " has length 3 but data length 1.
  FUZZ_CHECK(s.MaxDataLen <= s.MaxLen);
  FUZZ_CHECK((s.NonEmptyCount == 0) == (s.MaxLen == 0));
  FUZZ_CHECK(s.NonEmptyCount == 0 || s.MinLen >= 1);
}

inline void checkRecordInvariants(const fileStats& s) {
  FUZZ_CHECK(s.SigCounts.size() <= 10);
  FUZZ_CHECK(s.SigCounts.size() == s.SigExampleKeys.size());
  int64_t counted = 0;
  // Both containers are walked in step, so they must iterate in the same order; the size check
  // above keeps this iterator from passing the end.
  auto keys = s.SigExampleKeys.begin();
  for (const auto& [sig, count] : s.SigCounts) {
    FUZZ_CHECK(count >= 1);
    FUZZ_CHECK(keys->first == sig);
    // The example keys are distinct, sorted, and make up the signature.
    const std::vector<std::string>& names = keys->second;
    // Rebuilds the signature from its names: "a" and "b" give "a\x1Fb", and no names give an empty
    // one.
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) {
        FUZZ_CHECK(names[i - 1] < names[i]);
        joined.push_back('\x1F');
      }
      joined.append(names[i]);
    }
    FUZZ_CHECK(joined == sig);
    auto n = static_cast<int64_t>(names.size());
    FUZZ_CHECK(n >= s.MinFieldCount && n <= s.MaxFieldCount);
    counted += count;
    ++keys;
  }
  FUZZ_CHECK(counted <= s.JSONObjects);
  // Objects left out of SigCounts show up as a shortfall: 3 objects with counts adding up to 2
  // require SigOverflow.
  FUZZ_CHECK(s.SigOverflow == (counted < s.JSONObjects));
  FUZZ_CHECK(s.MinFieldCount <= s.MaxFieldCount);
  FUZZ_CHECK(s.JSONObjects >= 0 && s.JSONParseErrors >= 0);
  if (s.JSONObjects == 0) {
    // Without objects both flags must be false, not true for want of a counterexample.
    FUZZ_CHECK(!s.AllKeysSame && !s.AllFieldCountsSame);
    FUZZ_CHECK(s.MaxFieldCount == 0 && s.SigCounts.empty() && !s.SigOverflow);
  }
  if (s.AllKeysSame) FUZZ_CHECK(s.SigCounts.size() == 1 && !s.SigOverflow);
  if (s.AllFieldCountsSame) FUZZ_CHECK(s.MinFieldCount == s.MaxFieldCount);
}

// Also compared with a default fileStats, to show that no record field was filled.
inline bool sameRecordFields(const fileStats& a, const fileStats& b) {
  return a.JSONObjects == b.JSONObjects && a.JSONParseErrors == b.JSONParseErrors &&
         a.MinFieldCount == b.MinFieldCount && a.MaxFieldCount == b.MaxFieldCount &&
         a.AllKeysSame == b.AllKeysSame && a.AllFieldCountsSame == b.AllFieldCountsSame &&
         a.SigOverflow == b.SigOverflow && a.SigCounts == b.SigCounts &&
         a.SigExampleKeys == b.SigExampleKeys;
}

// Shows that a record pass started on a copy of the layout left these fields alone.
inline bool sameLayoutFields(const fileStats& a, const fileStats& b) {
  return a.Path == b.Path && a.LineCount == b.LineCount && a.NonEmptyCount == b.NonEmptyCount &&
         a.Lengths == b.Lengths && a.MinLen == b.MinLen && a.MaxLen == b.MaxLen &&
         a.MaxDataLen == b.MaxDataLen && a.ProbablyBase64 == b.ProbablyBase64;
}

}  // namespace slotfit::fuzz
