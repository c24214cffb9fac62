// slotfit --fit end to end: stores rewritten without prompts, left alone
// when in slot order, refused for their state, and a dry run that writes
// nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "content_digest.h"
#include "e2e.h"
#include "json_value.h"
#include "rewrite_journal.h"

namespace slotfit::e2e {
namespace {

// Runs the command with --fit on small stores and checks its output, its exit status and the bytes
// left on disk, including the backup and the journal marker. A slot is the data width plus one
// line feed, so a store padded to 20 bytes is reported as allocSize 21; the widest text here has
// 17 bytes, which makes 18 the tightest slot. Where nothing may be written, a snapshot of the
// directory is compared before and after. Later tests plant an unfinished rewrite, hold a lock or
// send a signal to reach the states that a plain run does not show.
const std::vector<std::string> kData = {"{\"id\":1}", "{\"id\":22,\"v\":\"x\"}", "{\"id\":3}"};

// Every entry below the directory: its name, its bytes (or "dir") and its
// modification time.
std::map<std::string, std::string> treeOf(const TempDir& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    // lstat describes a link itself and does not follow it. Together with the nanoseconds below,
    // the modification time makes a rewrite with identical bytes show up as a difference, which
    // comparing contents alone would miss.
    struct stat st = {};
    ::lstat(entry.path().c_str(), &st);
    // The extra 1 drops the slash after the directory path, so the keys read like "data/a.jsonl"
    // and are equal for the same tree in another directory.
    const std::string rel = entry.path().string().substr(dir.path().size() + 1);
    tree[rel] = (entry.is_directory() ? std::string("dir") : dir.read(rel)) + " @" +
                std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return tree;
}

// A directory of four stores: one with a vacant line and a line wider than
// the rest, one in slot order, one empty, one of vacant lines only.
void fourStores(const TempDir& dir) {
  dir.mkdir("data");
  // Three slots of 31 bytes, one empty line and one line of 36 make 93 + 1 + 36 = 130 bytes. The
  // widest line sets the new slot, so the four remaining records take 4 * 36 = 144 bytes and the
  // file grows although a line is dropped.
  dir.write("data/a.jsonl", paddedStore(kData, 30) + "\n" + std::string(35, 'y') + "\n");
  dir.write("data/b.jsonl", paddedStore(kData, 20));
  dir.write("data/c.jsonl", "");
  dir.write("data/d.jsonl", "   \n\n");
}

const std::string kFourStoresLines =
    "data/a.jsonl: rewritten at allocSize 36: 4 records, 1 vacant lines dropped, 130 -> 144 bytes; previous "
    "content in data/a.jsonl.bak\n"
    "data/b.jsonl: already in slot order at allocSize 21\n"
    "data/c.jsonl: empty, nothing to fit\n"
    "data/d.jsonl: empty, nothing to fit\n";

TEST(Fit, RewritesWhatIsNotInSlotOrderAndLeavesTheRestAlone) {
  TempDir dir;
  fourStores(dir);
  const std::string a = dir.read("data/a.jsonl");
  // The line of y is no JSON but is kept as a record: fitting goes by line widths and drops only
  // the vacant line.
  std::vector<std::string> widened = kData;
  widened.push_back(std::string(35, 'y'));
  const auto before = treeOf(dir);

  RunResult r = runSlotfit({"--fit", "data"}, "", dir.path());
  EXPECT_EQ(r.out, kFourStoresLines);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.read("data/a.jsonl"), paddedStore(widened, 35));
  EXPECT_EQ(dir.read("data/a.jsonl.bak"), a);
  EXPECT_FALSE(dir.exists("data/a.jsonl.journal"));
  // In order, empty or vacant: nothing written, no backup.
  auto after = treeOf(dir);
  // The compared entry holds the modification time too, so an equal entry means the store was not
  // written again with the same bytes.
  for (const char* name : {"data/b.jsonl", "data/c.jsonl", "data/d.jsonl"}) {
    EXPECT_EQ(after[name], before.at(name)) << name;
    EXPECT_FALSE(dir.exists(std::string(name) + ".bak")) << name;
  }

  // A second run has to find its own result in slot order. The snapshot below also shows that it
  // leaves the first run's backup as it was; a backup made again would now hold the new content
  // and lose the old.
  RunResult again = runSlotfit({"--fit", "data"}, "", dir.path());
  EXPECT_EQ(again.out,
            "data/a.jsonl: already in slot order at allocSize 36\n"
            "data/b.jsonl: already in slot order at allocSize 21\n"
            "data/c.jsonl: empty, nothing to fit\n"
            "data/d.jsonl: empty, nothing to fit\n");
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(treeOf(dir), after);
}

TEST(Fit, WidthsTightestGivenAndOneThatCutsData) {
  // The options go between --fit and the file name. The store member is the content expected after
  // the run, which equals the starting store when nothing is to be rewritten.
  struct Case {
    std::vector<std::string> options;
    std::string out, err, store;
    int status;
  };
  const std::string store = paddedStore(kData, 20);
  // The start is 3 * 21 = 63 bytes. Tightest gives 3 * 18 = 54, and a slot of 25 holds 24 data
  // bytes and makes 75. Zero gives the same result as no width at all. A slot of 17 has room for
  // 16 bytes and would cut the 17-byte record, so the run fails and leaves the store alone.
  const std::vector<Case> cases = {
      {{"--tightest"},
       "s.jsonl: rewritten at allocSize 18: 3 records, 0 vacant lines dropped, 63 -> 54 bytes; previous content in "
       "s.jsonl.bak\n",
       "", paddedStore(kData, 17), 0},
      {{"--alloc-size", "25"},
       "s.jsonl: rewritten at allocSize 25: 3 records, 0 vacant lines dropped, 63 -> 75 bytes; previous content in "
       "s.jsonl.bak\n",
       "", paddedStore(kData, 24), 0},
      {{"--alloc-size=0"}, "s.jsonl: already in slot order at allocSize 21\n", "", store, 0},
      {{"--alloc-size", "17"}, "", "Error: cannot set allocSize=17: max data length 17 would be truncated\n", store, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    TempDir dir;
    dir.write("s.jsonl", store);
    std::vector<std::string> args = {"--fit"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("s.jsonl");
    RunResult r = runSlotfit(args, "", dir.path());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(dir.read("s.jsonl"), c.store);
    // A backup is expected exactly when the store changed; a refused width must not leave one
    // behind.
    EXPECT_EQ(dir.exists("s.jsonl.bak"), c.store != store);
  }
}

TEST(Fit, BadWidthIsAUsageErrorNamingIt) {
  TempDir dir;
  const std::string store = paddedStore(kData, 30);
  dir.write("s.jsonl", store);
  const std::string usage = "Usage: slotfit --fit [--alloc-size N | --tightest] [--dry-run] [--json] [--] PATH...\n";
  // Usage errors exit with 2, unlike the 1 of a run that fails on a store. An unusable width is
  // named before the usage text, while two width options together, or no path, give the usage text
  // alone. A slot of 1 byte would hold just the line feed. The cases can share one directory
  // because none of them may write.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{"--fit", "--alloc-size", "1", "s.jsonl"}, "slotfit: invalid allocSize: \"1\"\n" + usage},
           {{"--fit", "--alloc-size=wide", "s.jsonl"}, "slotfit: invalid allocSize: \"wide\"\n" + usage},
           {{"--fit", "--tightest", "--alloc-size", "40", "s.jsonl"}, usage},
           {{"--fit"}, usage},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = runSlotfit(c.args, "", dir.path());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(dir.read("s.jsonl"), store);
    EXPECT_FALSE(dir.exists("s.jsonl.bak"));
  }
}

TEST(Fit, EncodedStoreNeedsNoKey) {
  EncodedStore encoded("k");
  // The encoded text is what gets measured, so the tightest slot is the longer of the two base64
  // texts plus one. The old size is 2 * 81 = 162 bytes. Standard input is empty and the expected
  // output has no key prompt.
  const size_t widest = std::max(encoded.records[0].size(), encoded.records[1].size());
  const std::string old = encoded.dir.read("data/s.jsonl");
  RunResult r = runSlotfit({"--fit", "--tightest", "data"}, "", encoded.dir.path());
  EXPECT_EQ(r.out, "data/s.jsonl: rewritten at allocSize " + std::to_string(widest + 1) +
                       ": 2 records, 0 vacant lines dropped, 162 -> " + std::to_string(2 * (widest + 1)) +
                       " bytes; previous content in data/s.jsonl.bak\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(encoded.dir.read("data/s.jsonl"), paddedStore(encoded.records, widest));
  EXPECT_EQ(encoded.dir.read("data/s.jsonl.bak"), old);
}

TEST(Fit, DryRunWritesNothingAndSaysWhatItWouldDo) {
  TempDir dir;
  fourStores(dir);
  // The snapshot covers names as well as bytes and times, so a backup or marker left behind by the
  // dry run would fail the comparison.
  const auto before = treeOf(dir);
  RunResult r = runSlotfit({"--fit", "--dry-run", "data"}, "", dir.path());
  EXPECT_EQ(r.out,
            "data/a.jsonl: would rewrite at allocSize 36: 4 records, 1 vacant lines dropped, 130 -> 144 bytes\n"
            "data/b.jsonl: already in slot order at allocSize 21\n"
            "data/c.jsonl: empty, nothing to fit\n"
            "data/d.jsonl: empty, nothing to fit\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(treeOf(dir), before);
}

// The text lines' figures: allocSize, records, vacant lines, old and new
// size, as the line for `path` gives them.
std::vector<int64_t> lineFigures(const std::string& out, const std::string& path) {
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this a prefix test.
    if (line.rfind(path + ": ", 0) != 0) continue;
    std::vector<int64_t> figures;
    std::string number;
    // The path is cut off first so that digits in it are not taken for figures. The added space
    // ends a number that stands last on the line: without it "at allocSize 21" would give no
    // figure. The line for data/a.jsonl gives 36, 4, 1, 130, 144.
    for (char c : line.substr(path.size()) + " ") {
      if (c >= '0' && c <= '9') {
        number += c;
      } else if (!number.empty()) {
        figures.push_back(std::stoll(number));
        number.clear();
      }
    }
    return figures;
  }
  return {};
}

TEST(Fit, JsonFiguresAreTheTextsFigures) {
  for (bool dryRun : {true, false}) {
    SCOPED_TRACE(dryRun ? "dry run" : "rewrite");
    // Each output form gets a directory of its own, because a rewrite by the first run would leave
    // the second with a store already in slot order.
    TempDir textDir, jsonDir;
    fourStores(textDir);
    fourStores(jsonDir);
    std::vector<std::string> args = {"--fit"};
    if (dryRun) args.push_back("--dry-run");
    RunResult text = runSlotfit([&] { auto a = args; a.push_back("data"); return a; }(), "", textDir.path());
    args.push_back("--json");
    args.push_back("data");
    RunResult json = runSlotfit(args, "", jsonDir.path());
    EXPECT_EQ(json.status, text.status);
    EXPECT_EQ(json.err, "");
    std::istringstream lines(json.out);
    std::string line;
    std::vector<std::string> paths;
    while (std::getline(lines, line)) {
      std::optional<JsonValue> v = parseJson(line);
      ASSERT_TRUE(v.has_value()) << line;
      std::vector<std::string> names;
      for (const JsonMember& m : v->members) names.push_back(m.name);
      // Comparing vectors fixes the order of the members as well as their names; a member without
      // a value is still present, as null.
      EXPECT_EQ(names, (std::vector<std::string>{"path", "action", "alloc_size", "old_size_bytes", "new_size_bytes",
                                                 "records", "vacant_lines_dropped", "backup", "error"}));
      const std::string path = (*v)["path"].string;
      paths.push_back(path);
      const std::string action = (*v)["action"].string;
      std::vector<int64_t> figures = lineFigures(text.out, path);
      // "unchanged" covers two cases: a store without records, told by a null alloc_size and a
      // text line without figures, and a store already in slot order, whose text line gives just
      // its slot size.
      if (action == "unchanged" && (*v)["alloc_size"].isNull()) {
        EXPECT_TRUE(figures.empty()) << path;  // empty, nothing to fit
        EXPECT_EQ((*v)["records"].number, 0);
      } else if (action == "unchanged") {
        EXPECT_EQ(figures, (std::vector<int64_t>{(*v)["alloc_size"].number})) << path;
        EXPECT_EQ((*v)["old_size_bytes"].number, (*v)["new_size_bytes"].number);
      } else {
        EXPECT_EQ(action, dryRun ? "would_rewrite" : "rewritten");
        // The order here is the order in which the text line prints the figures, not that of the
        // JSON members.
        EXPECT_EQ(figures, (std::vector<int64_t>{(*v)["alloc_size"].number, (*v)["records"].number,
                                                 (*v)["vacant_lines_dropped"].number, (*v)["old_size_bytes"].number,
                                                 (*v)["new_size_bytes"].number}))
            << path;
      }
      // A dry run makes no backup, so its would_rewrite lines carry null here like the unchanged
      // ones.
      if (action == "rewritten") {
        EXPECT_EQ((*v)["backup"].string, path + ".bak");
      } else {
        EXPECT_TRUE((*v)["backup"].isNull()) << path;
      }
      EXPECT_TRUE((*v)["error"].isNull());
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"data/a.jsonl", "data/b.jsonl", "data/c.jsonl", "data/d.jsonl"}));
  }
}

TEST(Fit, OneFailureAmongSeveralPathsTheOthersAreDone) {
  TempDir dir;
  dir.write("a.jsonl", paddedStore(kData, 30));
  dir.write("b.jsonl", paddedStore(kData, 30));
  const std::string missing = "Error: read file: open missing.jsonl: no such file or directory\n";
  // The missing path stands between two good ones, so a run that stopped at the first failure
  // would lose the line for b.jsonl. One failure is enough for exit status 1.
  RunResult r = runSlotfit({"--fit", "a.jsonl", "missing.jsonl", "b.jsonl"}, "", dir.path());
  EXPECT_EQ(r.out,
            "a.jsonl: already in slot order at allocSize 31\n"
            "b.jsonl: already in slot order at allocSize 31\n");
  EXPECT_EQ(r.err, missing);
  EXPECT_EQ(r.status, 1);

  // The tightest width gives both stores something to rewrite, from slots of 31 to slots of 18,
  // which shows that the work after the failure is really done. The error text goes to standard
  // error under --json too.
  RunResult json = runSlotfit({"--fit", "--tightest", "--json", "a.jsonl", "missing.jsonl", "b.jsonl"}, "", dir.path());
  EXPECT_EQ(json.err, missing);
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(dir.read("a.jsonl"), paddedStore(kData, 17));
  EXPECT_EQ(dir.read("b.jsonl"), paddedStore(kData, 17));
  std::istringstream lines(json.out);
  std::vector<std::string> actions;
  for (std::string line; std::getline(lines, line);) {
    std::optional<JsonValue> v = parseJson(line);
    ASSERT_TRUE(v.has_value()) << line;
    actions.push_back((*v)["action"].string);
    if ((*v)["path"].string == "missing.jsonl") {
      // The JSON error is the bare message, without the "Error: " label and the line feed of
      // standard error.
      EXPECT_EQ((*v)["error"].string, "read file: open missing.jsonl: no such file or directory");
      for (const char* figure : {"alloc_size", "old_size_bytes", "new_size_bytes", "records", "vacant_lines_dropped",
                                 "backup"}) {
        EXPECT_TRUE((*v)[figure].isNull()) << figure;
      }
    }
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"rewritten", "failed", "rewritten"}));
}

// A directory without store files and a dangling link named *.jsonl are
// errors of their own; a store beside them is still fitted.
TEST(Fit, DirectoryWithoutStoresAndDanglingLinkFail) {
  TempDir dir;
  dir.mkdir("empty");
  dir.mkdir("d");
  // The target does not exist beside the link, so the name is listed as a store but opening it
  // fails. It sorts before y.jsonl, which puts the failure ahead of the good store.
  ASSERT_EQ(::symlink("nowhere", dir.at("d/x.jsonl").c_str()), 0);
  dir.write("d/y.jsonl", paddedStore(kData, 30));
  const std::string errors =
      "Error: no store files in empty\n"
      "Error: read file: open d/x.jsonl: no such file or directory\n";
  RunResult text = runSlotfit({"--fit", "empty", "d"}, "", dir.path());
  EXPECT_EQ(text.out, "d/y.jsonl: already in slot order at allocSize 31\n");
  EXPECT_EQ(text.err, errors);
  EXPECT_EQ(text.status, 1);
  RunResult json = runSlotfit({"--fit", "--json", "empty", "d"}, "", dir.path());
  EXPECT_EQ(json.err, errors);
  EXPECT_EQ(json.status, 1);
  std::istringstream lines(json.out);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  // A directory without stores is reported by a short object with no action member. The link below
  // is a store that could not be read and gets an action, "failed".
  EXPECT_EQ(line, R"({"path":"empty","error":"no store files in empty"})");
  ASSERT_TRUE(std::getline(lines, line));
  std::optional<JsonValue> link = parseJson(line);
  ASSERT_TRUE(link.has_value()) << line;
  EXPECT_EQ((*link)["action"].string, "failed");
  ASSERT_TRUE(std::getline(lines, line));
  std::optional<JsonValue> store = parseJson(line);
  ASSERT_TRUE(store.has_value()) << line;
  EXPECT_EQ((*store)["action"].string, "unchanged");
}

std::vector<std::string> records(size_t n) {
  std::vector<std::string> data;
  // The repeated x varies the record length, from 15 bytes for record 0 to 18 for record 3 and 69
  // for the longest six-digit id, so the padding differs between records.
  for (size_t i = 0; i < n; ++i) data.push_back("{\"id\":" + std::to_string(i) + ",\"v\":\"" + std::string(i % 50, 'x') + "\"}");
  return data;
}

// data/s.jsonl as a rewrite from 41 to 21 bytes a slot leaves it after 30
// bytes, with its marker and FILE.bak (the old content unless given).
std::string plantUnfinished(const TempDir& dir, const std::string& backup = "") {
  const std::vector<std::string> data = records(4);
  const std::string old = paddedStore(data, 40), fresh = paddedStore(data, 20);
  dir.mkdir("data");
  // The first 30 bytes are one whole new slot of 21 and 9 bytes of the second; the rest is old
  // content at its old offsets. The file keeps its 164 bytes, but its lines now take 21, 20, 41,
  // 41 and 41 bytes.
  dir.write("data/s.jsonl", fresh.substr(0, 30) + old.substr(30));
  dir.write("data/s.jsonl.bak", backup.empty() ? old : backup);
  // The marker carries the digest of the old content even when the caller plants another backup.
  // That mismatch is what the refusal test relies on.
  dir.write("data/s.jsonl.journal",
            formatJournalMarker({old.size(), digestOf(old), old.size(), fresh.size(), 21}));
  return old;
}

TEST(Fit, UnfinishedRewriteIsRestoredFirst) {
  const std::string restored = "data/s.jsonl: restored from data/s.jsonl.bak: an earlier rewrite did not finish\n";
  {
    TempDir dir;
    const std::string old = plantUnfinished(dir);
    const auto before = treeOf(dir);
    // The second line describes the store as it would be after the restore: the damaged file has
    // lines of unequal length, while the content in the backup is in slots of 41.
    RunResult dry = runSlotfit({"--fit", "--dry-run", "data"}, "", dir.path());
    EXPECT_EQ(dry.out,
              "data/s.jsonl: would restore from data/s.jsonl.bak first\n"
              "data/s.jsonl: already in slot order at allocSize 41\n");
    EXPECT_EQ(dry.status, 0);
    EXPECT_EQ(treeOf(dir), before);

    RunResult r = runSlotfit({"--fit", "data"}, "", dir.path());
    EXPECT_EQ(r.out, restored + "data/s.jsonl: already in slot order at allocSize 41\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir.read("data/s.jsonl"), old);
    EXPECT_FALSE(dir.exists("data/s.jsonl.journal"));
  }
  TempDir dir;
  const std::string old = plantUnfinished(dir);
  // The given width differs from the restored 41, so one run restores and then rewrites, reported
  // as a single JSON line. The old size 164 is 4 * 41, the restored content, and the new size is 4
  // * 30 = 120.
  RunResult json = runSlotfit({"--fit", "--json", "--alloc-size", "30", "data"}, "", dir.path());
  EXPECT_EQ(json.out,
            R"({"path":"data/s.jsonl","action":"restored_and_rewritten","alloc_size":30,"old_size_bytes":164,)"
            R"("new_size_bytes":120,"records":4,"vacant_lines_dropped":0,"backup":"data/s.jsonl.bak","error":null})"
            "\n");
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(dir.read("data/s.jsonl"), paddedStore(records(4), 29));
  // The backup still holds the content from before the interrupted rewrite, not the mixed file
  // that was found.
  EXPECT_EQ(dir.read("data/s.jsonl.bak"), old);
}

TEST(Fit, MarkerThatDoesNotMatchIsRefused) {
  const std::string refusal =
      "Error: write backup: an unfinished rewrite of data/s.jsonl is recorded in data/s.jsonl.journal: compare "
      "data/s.jsonl with data/s.jsonl.bak, then remove data/s.jsonl.journal\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--fit", "data"}, {"--fit", "--dry-run", "data"}, {"--fit", "--json", "data"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    TempDir dir;
    // This backup does not have the digest in the marker, so it must not be copied over the store.
    // The refusal holds for a dry run as well, and store, backup and marker stay for the user to
    // compare.
    plantUnfinished(dir, "a backup of something else\n");
    const auto before = treeOf(dir);
    RunResult r = runSlotfit(args, "", dir.path());
    EXPECT_EQ(r.err, refusal);
    EXPECT_EQ(r.status, 1);
    // Each argument list has at least two entries, so the index is valid. With --json the refusal
    // appears on standard output as well as on standard error.
    if (args[1] == "--json") {
      std::optional<JsonValue> v = parseJson(r.out);
      ASSERT_TRUE(v.has_value()) << r.out;
      EXPECT_EQ((*v)["action"].string, "refused");
      EXPECT_EQ((*v)["error"].string + "\n", refusal.substr(std::string("Error: ").size()));
    } else {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(treeOf(dir), before);
  }
}

TEST(Fit, LockedStoreIsRefusedAndTheNextIsDone) {
  TempDir dir;
  dir.mkdir("data");
  // The extra line feed adds a vacant line. Without it both stores would be in slot order already
  // and b.jsonl would have nothing to rewrite.
  const std::string store = paddedStore(kData, 30) + "\n";
  dir.write("data/a.jsonl", store);
  dir.write("data/b.jsonl", store);
  // An flock lock belongs to the open file description, so the command's own open of the same file
  // conflicts with it. The descriptor has to stay open until the run is over, as closing it
  // releases the lock.
  const int held = ::open(dir.at("data/a.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  RunResult r = runSlotfit({"--fit", "--json", "data"}, "", dir.path());
  ::close(held);
  // The process named is the holder of the lock, here the test itself and not the command.
  EXPECT_EQ(r.err, "Error: write backup: data/a.jsonl is being rewritten by another run (process " +
                       std::to_string(::getpid()) + ")\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(dir.read("data/a.jsonl"), store);
  EXPECT_FALSE(dir.exists("data/a.jsonl.bak"));
  EXPECT_EQ(dir.read("data/b.jsonl"), paddedStore(kData, 30));
  std::istringstream lines(r.out);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  std::optional<JsonValue> a = parseJson(first), b = parseJson(second);
  ASSERT_TRUE(a && b) << r.out;
  EXPECT_EQ((*a)["action"].string, "refused");
  EXPECT_EQ((*b)["action"].string, "rewritten");
}

// An interrupt while the first store is written: it is finished and its
// line printed, the run ends by the signal, the second store is untouched.
TEST(Fit, InterruptEndsTheRunBetweenTwoStores) {
  TempDir dir;
  const std::vector<std::string> data = records(400'000);  // about 100 MiB
  // The big store is in slots of 256 bytes, 102400000 in all, so a width of 300 forces a rewrite
  // long enough for the signal to arrive during it. The small store has a vacant line and would be
  // rewritten too if the run went on.
  const std::string big = paddedStore(data, 255), small = paddedStore(kData, 30) + "\n";
  dir.write("a.jsonl", big);
  dir.write("b.jsonl", small);
  // The captured output lives in a directory of its own, apart from the stores.
  TempDir io;
  pid_t pid = spawnSlotfit(io, {"--fit", "--alloc-size", "300", "a.jsonl", "b.jsonl"}, "", dir.path());
  // The marker's appearance is the sign that the rewrite of a.jsonl has begun; a signal sent
  // earlier could end the run before there was anything to finish.
  std::optional<int> status = interruptOnceExists(pid, dir.at("a.jsonl.journal"));
  ASSERT_TRUE(status.has_value());
  // The command must die by the signal, not exit with a status, so that whoever waits for it can
  // see the interruption.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << test_support::describeWaitStatus(*status);
  EXPECT_EQ(io.read("stdout"), "a.jsonl: rewritten at allocSize 300: 400000 records, 0 vacant lines dropped, " +
                                    std::to_string(big.size()) + " -> 120000000 bytes; previous content in a.jsonl.bak\n");
  // EXPECT_TRUE on a comparison keeps a failure from printing two texts of 100 MB and more, as
  // EXPECT_EQ would.
  EXPECT_TRUE(dir.read("a.jsonl") == paddedStore(data, 299));
  EXPECT_TRUE(dir.read("a.jsonl.bak") == big);
  EXPECT_EQ(dir.read("b.jsonl"), small);
  EXPECT_FALSE(dir.exists("b.jsonl.bak"));
}

}  // namespace
}  // namespace slotfit::e2e
