// Messages that name the real obstacle, end to end: the store's own error
// comes before any about its marker, an entry at a temporary's name is
// named as itself, and a file in /proc, whose stated size is 0, is read to
// its end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "e2e.h"
#include "json_value.h"

namespace slotfit::e2e {
namespace {

TEST(ObstacleMessages, TheStoresOwnErrorComesBeforeItsMarkers) {
  TempDir dir;
  dir.mkdir("dir");
  dir.write("dir/orders.jsonl", "{\"a\":1}\n");
  // Listed but not searched: stat of anything inside fails.
  dir.mkdir("data");
  dir.write("data/a.jsonl", "{\"a\":1}\n");
  ASSERT_EQ(::chmod(dir.at("data").c_str(), 0644), 0);
  dir.openToOthers();
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string out;
    std::string err;
    int status;
  };
  const std::string notDirectory = "read file: open dir/orders.jsonl/: not a directory";
  const std::string notSearchable = "read file: open data/a.jsonl: permission denied";
  const std::vector<Case> cases = {
      {{"--check", "dir/orders.jsonl/"}, "", "", "Error: " + notDirectory + "\n", 2},
      {{"--report", "dir/orders.jsonl/"}, "", "", "Error: " + notDirectory + "\n", 1},
      {{"--check", "data/a.jsonl"}, "", "", "Error: " + notSearchable + "\n", 2},
      {{"data"}, "1\n", fileListText({"a.jsonl"}), errorLineText(notSearchable), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = runSlotfit(c.args, c.input, dir.path(), test_support::dropPrivileges);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
  ::chmod(dir.at("data").c_str(), 0755);
}

TEST(ObstacleMessages, AnEntryAtATemporarysNameIsNamedAsItself) {
  const std::string store = paddedStore({"{\"a\":1}", "{\"b\":2}"}, 20);
  for (const std::string temporary : {"data/s.jsonl.bak.tmp", "data/s.jsonl.journal.tmp"}) {
    SCOPED_TRACE(temporary);
    TempDir dir;
    dir.mkdir("data");
    dir.write("data/s.jsonl", store);
    dir.mkdir(temporary);
    dir.write(temporary + "/inside", "kept\n");
    RunResult r = runSlotfit({"data"}, "1\n0\n", dir.path());
    EXPECT_EQ(r.err, errorLineText("write backup: remove " + temporary + ": is a directory"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(dir.read("data/s.jsonl"), store);
    EXPECT_EQ(dir.read(temporary + "/inside"), "kept\n");
    EXPECT_FALSE(dir.exists("data/s.jsonl.journal"));
  }
}

TEST(ObstacleMessages, AFileThatStatesNoSizeIsReadToItsEnd) {
  // /proc/version states a size of 0 and holds one line.
  std::ifstream in("/proc/version", std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(content.empty());
  TempDir dir;
  RunResult r = runSlotfit({"--report", "--json", "/proc/version"}, "", dir.path());
  std::optional<JsonValue> report = parseJson(r.out);
  ASSERT_TRUE(report && r.out.find('\n') == r.out.size() - 1) << r.out << r.err;
  EXPECT_EQ((*report)["size_bytes"].number, static_cast<int64_t>(content.size()));
  EXPECT_EQ((*report)["non_empty_lines"].number, 1);
  EXPECT_EQ((*report)["max_line_length"].number, static_cast<int64_t>(content.size() - 1));
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace slotfit::e2e
