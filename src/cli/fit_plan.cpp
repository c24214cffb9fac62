/*
 * Decides from a store's analysis whether a fit leaves it alone or rewrites it, and words the
 * outcome for people and for JSON. endsWithLineFeed has to run before planFit, with the size from
 * the same analysis, because the record count depends on its answer. A plan placed in an outcome
 * is only formatted by fitLine and fitJson, never recomputed, while isRefusal sorts errors by
 * their wording alone.
 */
#include "fit_plan.h"

#include <cerrno>
#include <string_view>

#include "report.h"
#include "slot_rewrite.h"
#include "text.h"

namespace slotfit {

Result<FitPlan> planFit(const fileStats& stats, bool finalLineFeed, FitWidth width) {
  FitPlan plan;
  plan.oldSize = stats.ScannedSize;
  // Both sizes start equal, so a plan returned early as Empty or InOrder reports no change of
  // size.
  plan.newSize = stats.ScannedSize;
  const int64_t records = recordLineCount(stats, finalLineFeed);
  // Leaves before the width is looked at: a store without records is Empty with allocSize 0,
  // whatever width was asked for.
  if (records == 0) return plan;
  plan.records = records;
  plan.allocSize = width.tightest         ? tightestAllocSize(stats)
                   : width.allocSize != 0 ? width.allocSize
                                          : suggestedAllocSize(stats);
  if (Error e = widthRefusal(stats, plan.allocSize); e.failed()) return e;
  // Equal line lengths are not enough: two lines of 10 bytes suggest 11, so asking for 16 still
  // gives a rewrite, to 2 * 16 = 32 bytes.
  if (inSlotOrder(stats) && suggestedAllocSize(stats) == plan.allocSize) {
    plan.kind = FitPlan::Kind::InOrder;
    return plan;
  }
  const std::optional<uint64_t> newSize = rewrittenSize(static_cast<uint64_t>(records), plan.allocSize);
  if (!newSize) {
    return Error::make(concat("cannot set allocSize=", plan.allocSize, ": the rewritten store would be too large"));
  }
  plan.kind = FitPlan::Kind::Rewrite;
  plan.vacantLines = stats.VacantLines;
  plan.newSize = *newSize;
  return plan;
}

Result<bool> endsWithLineFeed(FileSystem& fs, const std::string& path, uint64_t size) {
  if (size == 0) return true;
  Result<int> opened = openStoreFile(fs, path);
  if (!opened.ok()) return wrap("read file", opened.error());
  char last = 0;
  const ssize_t n = preadFull(fs, opened.value(), &last, 1, static_cast<off_t>(size - 1));
  // Saved at once, since close may overwrite errno.
  const int readErrno = errno;
  fs.close(opened.value());
  if (n < 0) return wrap("read file", Error::fromErrno("read", path, readErrno));
  // Reading 0 bytes, when the file is now shorter than size, counts as no line feed and not as an
  // error.
  return n == 1 && last == '\n';
}

bool isRefusal(const Error& e) {
  constexpr std::string_view kRefusals[] = {
      " is being rewritten by another run",  // the lock
      "an unfinished rewrite of ",           // a standing marker
      "cannot set allocSize=",               // the width
      "target allocSize too small",
      " exceeds targetLen ",
      " changed during the rewrite",  // a change since the analysis
      " is open by process ",  // a writer
      " is open by another process",
      " is open for writing by process ",
      " was appended to during the rewrite; its previous content is back",
      " is a link owned by another user",  // a link
  };
  // Searched for anywhere in the message, because text such as "write backup: " can stand in
  // front. Rewording a message where it is made can turn its refusal into a failure here.
  for (std::string_view refusal : kRefusals) {
    if (e.message().find(refusal) != std::string::npos) return true;
  }
  return false;
}

namespace {

std::string_view actionName(FitOutcome::Action action) {
  switch (action) {
    case FitOutcome::Action::Rewritten: return "rewritten";
    case FitOutcome::Action::Unchanged: return "unchanged";
    case FitOutcome::Action::RestoredAndRewritten: return "restored_and_rewritten";
    case FitOutcome::Action::WouldRewrite: return "would_rewrite";
    case FitOutcome::Action::Refused: return "refused";
    case FitOutcome::Action::Failed: return "failed";
  }
  return "failed";
}

std::string figures(const FitPlan& plan) {
  return concat("at allocSize ", plan.allocSize, ": ", plan.records, " records, ", plan.vacantLines,
                " vacant lines dropped, ", plan.oldSize, " -> ", plan.newSize, " bytes");
}

}  // namespace

std::string fitLine(const FitOutcome& outcome) {
  // An error silences the line even when a plan is present.
  if (!outcome.plan || outcome.error) return {};
  const FitPlan& plan = *outcome.plan;
  const std::string path = printableName(outcome.path);
  switch (plan.kind) {
    case FitPlan::Kind::Empty:
      return concat(path, ": empty, nothing to fit\n");
    case FitPlan::Kind::InOrder:
      return concat(path, ": already in slot order at allocSize ", plan.allocSize, "\n");
    case FitPlan::Kind::Rewrite:
      break;
  }
  // Only a Rewrite plan gets here, and every action but WouldRewrite is worded as rewritten,
  // RestoredAndRewritten included.
  if (outcome.action == FitOutcome::Action::WouldRewrite) return concat(path, ": would rewrite ", figures(plan), "\n");
  return concat(path, ": rewritten ", figures(plan), "; previous content in ",
                printableName(outcome.backup.value_or(outcome.path + ".bak")), "\n");
}

std::string fitJson(const FitOutcome& outcome) {
  const FitPlan* plan = outcome.plan ? &*outcome.plan : nullptr;
  // The conditionals at the calls are needed too: arguments are evaluated before this runs, so a
  // bare plan-> there would dereference null.
  auto number = [&](auto value) { return plan ? concat(value) : std::string("null"); };
  auto text = [](const std::optional<std::string>& s) { return s ? jsonString(*s) : std::string("null"); };
  // An Empty plan holds allocSize 0, which is no width, so it prints as null while its other
  // figures stay numbers.
  const bool widthChosen = plan && plan->kind != FitPlan::Kind::Empty;
  return concat("{\"path\":", jsonString(outcome.path), ",\"action\":\"", actionName(outcome.action),
                "\",\"alloc_size\":", widthChosen ? concat(plan->allocSize) : std::string("null"),
                ",\"old_size_bytes\":", number(plan ? plan->oldSize : 0),
                ",\"new_size_bytes\":", number(plan ? plan->newSize : 0),
                ",\"records\":", number(plan ? plan->records : 0),
                ",\"vacant_lines_dropped\":", number(plan ? plan->vacantLines : 0), ",\"backup\":", text(outcome.backup),
                ",\"error\":", text(outcome.error), "}\n");
}

}  // namespace slotfit
