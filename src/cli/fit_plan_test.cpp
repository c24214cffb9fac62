/*
 * Checks the plan, the sorting of errors and the printed texts, mostly through tables of cases.
 * The plan tests write real bytes to a temporary directory and analyse them, so their results also
 * depend on how the analysis counts lines and widths. The refusal table and the output table build
 * their errors and outcomes by hand and need no store. Lines and JSON objects are compared whole,
 * so a change of wording or key order shows up here.
 */
#include "fit_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "slot_layout.h"
#include "temp_dir.h"

namespace slotfit {
namespace {

using test_support::TempDir;

// The plan for a store of these bytes, from its own analysis.
Result<FitPlan> planFor(const std::string& content, FitWidth width) {
  TempDir dir;
  dir.write("s.jsonl", content);
  FileSystem& fs = systemFileSystem();
  Result<fileStats> stats = analyzeFile(fs, dir.at("s.jsonl"));
  if (!stats.ok()) return stats.error();
  // Takes the size from the analysis, so that both speak of the same last byte.
  Result<bool> lineFeed = endsWithLineFeed(fs, dir.at("s.jsonl"), stats.value().ScannedSize);
  if (!lineFeed.ok()) return lineFeed.error();
  return planFit(stats.value(), lineFeed.value(), width);
}

TEST(PlanFit, WidthAndVerdictFromTheAnalysis) {
  using Kind = FitPlan::Kind;
  struct Case {
    std::string name, content;
    FitWidth width;
    Kind kind;
    int64_t allocSize, records, vacant;
    // For a Rewrite this is records * allocSize, as 2 * 8 = 16 once two vacant lines are dropped;
    // otherwise it is the content's own size, as the 9 bytes of the store with only vacant lines.
    uint64_t newSize;
  };
  const std::string padded = "{\"a\":1}   \n{\"bb\":22} \n";  // two lines of 10, data 7 and 9
  // The padded store suggests 10 + 1 = 11, so {}, {0, false} and {11, false} all leave it alone,
  // while tightest goes by the widest data, 9, and gets 10. In "ab\ncd" the lines are equally
  // long, but the missing last line feed still makes it a rewrite, from 5 bytes to 6.
  const std::vector<Case> cases = {
      {"empty", "", {}, Kind::Empty, 0, 0, 0, 0},
      {"only vacant lines", "    \n\n  \n", {}, Kind::Empty, 0, 0, 0, 9},
      {"in order at the suggestion", padded, {}, Kind::InOrder, 11, 2, 0, 22},
      {"0 is the suggestion", padded, {0, false}, Kind::InOrder, 11, 2, 0, 22},
      {"in order at the width given", padded, {11, false}, Kind::InOrder, 11, 2, 0, 22},
      {"wider", padded, {16, false}, Kind::Rewrite, 16, 2, 0, 32},
      {"tightest", padded, {0, true}, Kind::Rewrite, 10, 2, 0, 20},
      {"tightest of a tight store", "ab\ncd\n", {0, true}, Kind::InOrder, 3, 2, 0, 6},
      {"vacant lines dropped", "{\"a\":1}\n\n   \n{\"b\":2}\n", {}, Kind::Rewrite, 8, 2, 2, 16},
      {"lengths differ", "{\"a\":1}\n{\"a\":12}\n", {}, Kind::Rewrite, 9, 2, 0, 18},
      {"no final line feed", "ab\ncd", {}, Kind::Rewrite, 3, 2, 0, 6},
      {"one record without a line feed", "ab", {}, Kind::Rewrite, 3, 1, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<FitPlan> plan = planFor(c.content, c.width);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    EXPECT_EQ(plan.value().kind, c.kind);
    EXPECT_EQ(plan.value().allocSize, c.allocSize);
    EXPECT_EQ(plan.value().records, c.records);
    EXPECT_EQ(plan.value().vacantLines, c.vacant);
    // Compared with the bytes written, so an unended last line must have been counted in the
    // scanned size.
    EXPECT_EQ(plan.value().oldSize, c.content.size());
    EXPECT_EQ(plan.value().newSize, c.newSize);
  }
}

TEST(PlanFit, RefusesWidthsTheRewriteRefuses) {
  const std::string padded = "{\"a\":1}   \n{\"bb\":22} \n";
  // Width 9 looks enough for 9 bytes of data, but the line feed takes one byte of the slot and
  // leaves 8.
  Result<FitPlan> cut = planFor(padded, {9, false});
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "cannot set allocSize=9: max data length 9 would be truncated");
  EXPECT_TRUE(isRefusal(cut.error()));
  // Two records of INT64_MAX bytes come to 2^64 - 2, which an unsigned 64-bit number can still
  // hold, so the refusal expected here needs a lower bound than that.
  Result<FitPlan> huge = planFor(padded, {INT64_MAX, false});
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message(),
            "cannot set allocSize=9223372036854775807: the rewritten store would be too large");
}

// The messages are written out by hand, so one reworded in the program has to be changed here as
// well. "write backup: " stands before refusals and failures alike and decides nothing. Of the two
// rows about appending, the store whose previous content is back is a refusal, and the one left
// incomplete is a failure.
TEST(FitRefusal, TheStoresStateRefusesErrorsFail) {
  struct Case {
    std::string message;
    bool refusal;
  };
  for (const Case& c : std::vector<Case>{
           {"write backup: d/s.jsonl is being rewritten by another run (process 12)", true},
           {"write backup: an unfinished rewrite of s.jsonl is recorded in s.jsonl.journal: run slotfit --restore -- "
            "s.jsonl",
            true},
           {"write backup: s.jsonl changed during the rewrite", true},
           {"cannot set allocSize=3: max data length 9 would be truncated", true},
           {"write backup: s.jsonl is open for writing by process 7 (app): stop it before a rewrite", true},
           {"write backup: s.jsonl is open by another process: stop it before a rewrite", true},
           {"write backup: s.jsonl is a link owned by another user; rewrite the file it points to directly", true},
           {"write new file: s.jsonl was appended to during the rewrite; its previous content is back, followed by "
            "the 9 bytes appended since",
            true},
           {"write new file: s.jsonl is still being appended to; s.jsonl is incomplete: its previous content is in "
            "s.jsonl.bak and slotfit --restore -- s.jsonl puts it back and keeps what the store holds now in "
            "s.jsonl.unfinished",
            false},
           {"read file: open s.jsonl: no such file or directory", false},
           {"write backup: not enough space for s.jsonl: 10 bytes needed, 2 available", false},
           {"write new file: write s.jsonl: file too large", false},
       }) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(isRefusal(Error::make(c.message)), c.refusal);
  }
}

TEST(FitOutput, LineAndObjectShowTheSameFigures) {
  using Action = FitOutcome::Action;
  // After the kind come allocSize, records, vacant lines, old size and new size, by position; 2 *
  // 16 gives the 32.
  const FitPlan rewrite{FitPlan::Kind::Rewrite, 16, 2, 1, 31, 32};
  const FitPlan inOrder{FitPlan::Kind::InOrder, 11, 2, 0, 22, 22};
  // The size is 5 and not 0, so the case shows a null width beside sizes that are still printed.
  const FitPlan empty{FitPlan::Kind::Empty, 0, 0, 0, 5, 5};
  struct Case {
    FitOutcome outcome;
    std::string line, json;
  };
  // The name with a tab is quoted as a whole in the line but only escaped inside its JSON string.
  // The refused store has no plan, which leaves its line empty and its figures null.
  const std::vector<Case> cases = {
      {{"d/s.jsonl", Action::Rewritten, rewrite, "d/s.jsonl.bak", std::nullopt},
       "d/s.jsonl: rewritten at allocSize 16: 2 records, 1 vacant lines dropped, 31 -> 32 bytes; previous content "
       "in d/s.jsonl.bak\n",
       R"({"path":"d/s.jsonl","action":"rewritten","alloc_size":16,"old_size_bytes":31,"new_size_bytes":32,)"
       R"("records":2,"vacant_lines_dropped":1,"backup":"d/s.jsonl.bak","error":null})"
       "\n"},
      {{"s.jsonl", Action::WouldRewrite, rewrite, std::nullopt, std::nullopt},
       "s.jsonl: would rewrite at allocSize 16: 2 records, 1 vacant lines dropped, 31 -> 32 bytes\n",
       R"({"path":"s.jsonl","action":"would_rewrite","alloc_size":16,"old_size_bytes":31,"new_size_bytes":32,)"
       R"("records":2,"vacant_lines_dropped":1,"backup":null,"error":null})"
       "\n"},
      {{"s.jsonl", Action::Unchanged, inOrder, std::nullopt, std::nullopt},
       "s.jsonl: already in slot order at allocSize 11\n",
       R"({"path":"s.jsonl","action":"unchanged","alloc_size":11,"old_size_bytes":22,"new_size_bytes":22,)"
       R"("records":2,"vacant_lines_dropped":0,"backup":null,"error":null})"
       "\n"},
      {{"a\tb.jsonl", Action::Unchanged, empty, std::nullopt, std::nullopt},
       "\"a\\tb.jsonl\": empty, nothing to fit\n",
       R"({"path":"a\tb.jsonl","action":"unchanged","alloc_size":null,"old_size_bytes":5,"new_size_bytes":5,)"
       R"("records":0,"vacant_lines_dropped":0,"backup":null,"error":null})"
       "\n"},
      {{"s.jsonl", Action::Refused, std::nullopt, std::nullopt, "cannot set \"x\""}, "",
       R"({"path":"s.jsonl","action":"refused","alloc_size":null,"old_size_bytes":null,"new_size_bytes":null,)"
       R"("records":null,"vacant_lines_dropped":null,"backup":null,"error":"cannot set \"x\""})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(fitLine(c.outcome), c.line);
    EXPECT_EQ(fitJson(c.outcome), c.json);
  }
}

}  // namespace
}  // namespace slotfit
