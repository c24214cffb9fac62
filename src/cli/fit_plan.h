// What --fit does to one store, decided from its analysis alone: the width
// it is fitted to, whether it is left alone or rewritten, and the figures
// of that rewrite. Also the texts and JSON objects --fit prints for a store,
// both made from one FitOutcome so their figures agree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error.h"
#include "file_io.h"
#include "file_stats.h"

namespace slotfit {

// The width asked for: allocSize 0 is the suggested one (longest line + 1),
// `tightest` the widest data + 1.
struct FitWidth {
  int64_t allocSize = 0;
  bool tightest = false;
};

struct FitPlan {
  enum class Kind {
    Empty,    // no record (no line, or only vacant ones): nothing to fit
    InOrder,  // every record line already has the width: left alone
    Rewrite,
  };
  Kind kind = Kind::Empty;
  int64_t allocSize = 0;  // 0 for Empty
  int64_t records = 0;
  int64_t vacantLines = 0;  // dropped by the rewrite
  uint64_t oldSize = 0;
  uint64_t newSize = 0;
};

// The plan for a store from its analysis; `finalLineFeed` tells whether its
// last byte is a line feed (true for an empty store), which the count of
// records depends on. In slot order is what --report --json calls
// in_slot_order, with line length allocSize - 1. Errors, the rewrite's
// refusals of the width: "cannot set allocSize=N: max data length M would
// be truncated", "cannot set allocSize=N: the rewritten store would be too
// large".
Result<FitPlan> planFit(const fileStats& stats, bool finalLineFeed, FitWidth width);

// Whether the store's last byte is a line feed (true when it is empty).
// Errors: "read file: <cause>".
Result<bool> endsWithLineFeed(FileSystem& fs, const std::string& path, uint64_t size);

// Whether an error of --fit is a refusal (nothing written because of the
// store's state: a marker, the lock, the width, a writer, a link, a change
// since the analysis) rather than a failure to read or write.
bool isRefusal(const Error& e);

// What --fit did with a store, for its line and its JSON object.
struct FitOutcome {
  enum class Action { Rewritten, Unchanged, RestoredAndRewritten, WouldRewrite, Refused, Failed };
  std::string path;
  Action action = Action::Failed;
  std::optional<FitPlan> plan;  // empty when the store was not analysed
  std::optional<std::string> backup;
  std::optional<std::string> error;
};

// The line of a store that was fitted, left alone or would be rewritten:
// "PATH: empty, nothing to fit", "PATH: already in slot order at allocSize
// N", "PATH: rewritten at allocSize N: R records, V vacant lines dropped,
// OLD -> NEW bytes; previous content in PATH.bak", "PATH: would rewrite at
// allocSize N: R records, V vacant lines dropped, OLD -> NEW bytes"; empty
// for a refused or failed store (its error line says it).
std::string fitLine(const FitOutcome& outcome);

// One JSON object on one line: path, action, alloc_size, old_size_bytes,
// new_size_bytes, records, vacant_lines_dropped, backup, error; the figures
// not reached null.
std::string fitJson(const FitOutcome& outcome);

}  // namespace slotfit
