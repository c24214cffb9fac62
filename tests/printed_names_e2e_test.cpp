// Names and paths that hold terminal controls, end to end: every place the
// dialogue prints a file name, a path or a member name shows such a name in
// double quotes with its controls escaped, and every other name as it is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e.h"

namespace slotfit::e2e {
namespace {

// A name, and the text between the quotes when it is printed quoted (empty:
// printed as it is).
struct Name {
  std::string raw, escaped;
};

// The printed form of `prefix` + `name` + `suffix`, all plain but the name.
std::string printed(const Name& name, const std::string& prefix, const std::string& suffix) {
  if (name.escaped.empty()) return prefix + name.raw + suffix;
  return "\"" + prefix + name.escaped + suffix + "\"";
}

const std::vector<Name> kNames = {
    {"\x1b]0;TITLE\a\x1b[2J", "\\x1b]0;TITLE\\a\\x1b[2J"},
    {"cr\r", "cr\\r"},
    {"lf\nx", "lf\\nx"},
    {"del\x7f", "del\\x7f"},
    {"csi\xC2\x9B" "2J", "csi\\u009b2J"},
    {"bad\xFF\xFE", "bad\\xff\\xfe"},
    {"orders", ""},
    {"caf\xC3\xA9-\xC3\xA0", ""},
    {"two  spaces ", ""},
};

TEST(PrintedNames, StoreFileNamesInTheListTheReportTheRewriteAndErrors) {
  for (const Name& name : kNames) {
    SCOPED_TRACE(printed(name, "", ""));
    TempDir dir;
    dir.mkdir("d");
    const std::string file = name.raw + ".jsonl";
    dir.write("d/" + file, "{\"id\":1}\n");
    const std::string listed = printed(name, "", ".jsonl");
    const std::string path = printed(name, "d/", ".jsonl");

    // Chosen by number, and by its name typed as it is on disk (a line feed
    // cannot be typed inside an answer).
    for (const std::string& answer : {std::string("1"), file}) {
      if (answer.find('\n') != std::string::npos) continue;
      RunResult r = runSlotfit({"d"}, answer + "\n0\n", dir.path());
      EXPECT_EQ(r.out.substr(0, fileListText({listed}).size()), fileListText({listed})) << r.out;
      EXPECT_NE(r.out.find(headingText(path)), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(completionText(printed(name, "d/", ".jsonl.bak"), path)), std::string::npos) << r.out;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(dir.read("d/" + file), "{\"id\":1}\n");
    }

    // The same name as a directory: the cause names it.
    TempDir other;
    other.mkdir("d/" + file);
    RunResult r = runSlotfit({"d"}, "1\n", other.path());
    EXPECT_EQ(r.out, fileListText({listed}));
    EXPECT_EQ(r.err, errorLineText("read file: read " + path + ": is a directory"));
    EXPECT_EQ(r.status, 1);
  }
}

TEST(PrintedNames, DirectoryNamesInEveryMessage) {
  for (const Name& name : kNames) {
    SCOPED_TRACE(printed(name, "", ""));
    TempDir dir;
    dir.mkdir(name.raw);
    RunResult none = runSlotfit({name.raw}, "", dir.path());
    EXPECT_EQ(none.out,
              std::string(kYellow) + "No *.jsonl files found in" + kReset + " " + printed(name, "", "") + "\n");
    EXPECT_EQ(none.status, 0);

    dir.write(name.raw + "/a.jsonl", "{}\n");
    RunResult missing = runSlotfit({name.raw}, "b.jsonl\n", dir.path());
    EXPECT_EQ(missing.err, errorLineText("file \"b.jsonl\" not found in " + printed(name, "", "")));
    EXPECT_EQ(missing.status, 1);

    RunResult notDir = runSlotfit({name.raw + "/a.jsonl"}, "", dir.path());
    EXPECT_EQ(notDir.err, errorLineText(printed(name, "", "/a.jsonl") + " is not a directory"));
    RunResult absent = runSlotfit({name.raw + "/x"}, "", dir.path());
    EXPECT_EQ(absent.err, errorLineText("stat dir: stat " + printed(name, "", "/x") + ": no such file or directory"));
  }
}

TEST(PrintedNames, MemberNamesInTheSchemaKeyLists) {
  // Sorted by bytes: ESC, "ok", DEL, U+009B.
  const std::string record = "{\"\\u001b]0;T\\u0007\\u001b[2J\":1,\"ok\":2,\"\\u007f\":3,\"\\u009b\":4}";
  TempDir dir;
  dir.mkdir("d");
  dir.write("d/s.jsonl", paddedStore({record}, 80));
  RunResult r = runSlotfit({"d"}, "1\n\n", dir.path());
  const std::string keys = "[\"\\x1b]0;T\\a\\x1b[2J\" ok \"\\x7f\" \"\\u009b\"]";
  const std::string expected = fileListText({"s.jsonl"}) +
                               layoutSummaryText(paddedLayout("d/s.jsonl", {record}, 80)) + plainVerdictText() +
                               recordLinesChoices({1, 0, 4, 4, true, true, {{1, keys}}, false}).at(0) +
                               rewritePromptText(80) + skippedText();
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace slotfit::e2e
