/*
 * Checks cleaning, joining and matching against tables of text, and the expansion against real
 * files in a temporary tree. Glob results are compared as ordered lists, so the tests fix the sort
 * order as well as the set of paths. Two tests need more than the tree: one changes the working
 * directory of the process, and one globs from a child without privileges.
 */
#include "paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_run.h"
#include "temp_dir.h"
#include "text.h"

namespace slotfit {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

TEST(CleanPath, IsLexical) {
  struct Case {
    std::string in, want;
  };
  // "../../a/.." tests the border between the two kinds of element: "a" is cancelled, while both
  // leading ".." stay.
  const std::vector<Case> cases = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"data//", "data"},
      {"//a//b/", "/a/b"},
      {"a/./b", "a/b"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"/../x", "/x"},
      {"/..", "/"},
      {"../data/*.jsonl", "../data/*.jsonl"},
      {"a/../../x", "../x"},
      {"../../a/..", "../.."},
      {"./*.jsonl", "*.jsonl"},
      {"link/../x", "x"},  // no link is resolved
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << quote(c.in);
}

TEST(JoinPath, CleansTheJoinedText) {
  EXPECT_EQ(joinPath(".", "a.jsonl"), "a.jsonl");
  EXPECT_EQ(joinPath("data/", "a.jsonl"), "data/a.jsonl");
  EXPECT_EQ(joinPath("/", "a.jsonl"), "/a.jsonl");
  EXPECT_EQ(lastElement("data/a.jsonl"), "a.jsonl");
  EXPECT_EQ(lastElement("a.jsonl"), "a.jsonl");
  // lastElement does not clean first, so a trailing "/" leaves an empty text.
  EXPECT_EQ(lastElement("data/"), "");
}

TEST(MatchPattern, FollowsTheShellRules) {
  struct Case {
    std::string pattern, name;
    bool want;
  };
  // In "axbxbxc" more than one "b" fits, and in "aaa" more than one "a", so the matcher has to
  // track each place where a "*" can end.
  const std::vector<Case> cases = {
      {"*.jsonl", "a.jsonl", true},
      {"*.jsonl", ".jsonl", true},  // "*" may match nothing
      {"*.jsonl", "a.json", false},
      {"*.jsonl", "a.jsonl.bak", false},
      {"*", "", true},
      {"*", "a/b", false},  // "*" stops at "/"
      {"a*b", "a/b", false},
      {"*/b", "a/b", true},
      {"a*b*c", "axbxbxc", true},
      {"*a*a", "aaa", true},
      {"?", "\xC3\xA9", true},  // one character, two bytes
      {"??", "\xC3\xA9", false},
      {"?", "\xFF", true},  // a stray byte is one character
      {"??", "\xFF\xC3", true},
      {"?", "/", false},
      {"\xC3\xA9", "\xC3\xA9", true},
      {"\xC3\xA9", "e", false},
      {"[a-c]", "b", true},
      {"[a-c]", "d", false},
      {"[a-cx]", "x", true},
      {"[^a-c]", "d", true},
      {"[^a-c]", "b", false},
      {"[^a]", "\xC3\xA9", true},
      {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},  // U+00E0..U+00FF holds U+00E9
      {"[\xC3\xA0-\xC3\xBF]", "z", false},
      {"[z-a]", "m", false},
      {"[!]", "!", true},  // only "^" negates
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[a]]", "a]", true},  // the class "a", then a literal "]"
      {"[a]]", "a", false},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\a", "a", true},
  };
  for (const auto& c : cases) {
    Result<bool> got = matchPattern(c.pattern, c.name);
    ASSERT_TRUE(got.ok()) << quote(c.pattern) << ": " << got.error().message();
    EXPECT_EQ(got.value(), c.want) << quote(c.pattern) << " on " << quote(c.name);
  }
}

// The list covers a class without its end, a class with no members, a range lacking one side, and
// a backslash with nothing after it.
TEST(MatchPattern, RejectsMalformedPatternsWhateverTheName) {
  // "x[" and "b*[" would fail to match "a" before reaching the bad class.
  for (std::string pattern : {"[", "a[", "[a", "data[", "[]", "[^]", "[-a]", "[a-]", "[a-b",
                              "[\\", "a\\", "\\", "x[", "b*["}) {
    Result<bool> got = matchPattern(pattern, "a");
    ASSERT_FALSE(got.ok()) << quote(pattern);
    EXPECT_EQ(got.error().message(), "syntax error in pattern") << quote(pattern);
  }
}

// GoogleTest builds a new fixture object for each test, so each has its own dir_. root_ is put
// into patterns unescaped, so it must hold none of the pattern characters.
class GlobPaths : public ::testing::Test {
 protected:
  // The glob looks at names and not at content, so the text written does not matter. The unnamed
  // stream closes the file at the end of the statement.
  void file(const std::string& rel) {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << "{}\n";
  }
  Paths under(const Paths& rels) const {
    Paths out;
    for (const auto& r : rels) out.push_back(root_ + "/" + r);
    return out;
  }
  Paths glob(const std::string& pattern) const {
    Result<Paths> got = globPaths(pattern);
    EXPECT_TRUE(got.ok()) << pattern << ": " << got.error().message();
    return got.ok() ? got.value() : Paths{};
  }
  test_support::TempDir dir_;
  std::string root_ = dir_.path();
};

TEST_F(GlobPaths, ListsEveryMatchingEntryInByteOrder) {
  for (auto name : {"a.jsonl", "B.jsonl", ".hidden.jsonl", ".jsonl", "notes.txt", "c.jsonl.bak"}) {
    file(name);
  }
  fs::create_directory(root_ + "/x.jsonl");
  fs::create_symlink(root_ + "/nowhere", root_ + "/link.jsonl");
  // By bytes, "." (0x2E) comes before "B" (0x42) and "B" before "a" (0x61). The directory and the
  // dangling link count, as entries are matched by name alone.
  EXPECT_EQ(glob(root_ + "/*.jsonl"),
            under({".hidden.jsonl", ".jsonl", "B.jsonl", "a.jsonl", "link.jsonl", "x.jsonl"}));
}

TEST_F(GlobPaths, CurrentDirectoryGivesBareNames) {
  file("b.jsonl");
  file("a.jsonl");
  file("sub/c.jsonl");
  const fs::path before = fs::current_path();
  fs::current_path(root_);
  Paths bare = glob("*.jsonl");
  Paths sub = glob("sub/*.jsonl");
  // The working directory belongs to the whole process, so it is put back before the results are
  // checked.
  fs::current_path(before);
  EXPECT_EQ(bare, (Paths{"a.jsonl", "b.jsonl"}));
  EXPECT_EQ(sub, (Paths{"sub/c.jsonl"}));
}

TEST_F(GlobPaths, ExpandsPatternDirectoriesInTurn) {
  // Grouped by directory: "d" before "d-x", although "d-x/..." sorts before
  // "d/..." as a whole path; the file "dfile" matches "d*" but is no directory.
  for (auto rel : {"d/b.jsonl", "d/a.jsonl", "d-x/a.jsonl", "e/z.jsonl", "d[/q.jsonl"}) file(rel);
  file("dfile");
  // "[" (0x5B) sorts after "-" (0x2D), which puts "d[" last. Names found on disk are not parsed as
  // patterns, so its bracket stays an ordinary character.
  EXPECT_EQ(glob(root_ + "/d*/*.jsonl"),
            under({"d/a.jsonl", "d/b.jsonl", "d-x/a.jsonl", "d[/q.jsonl"}));
  EXPECT_EQ(glob(root_ + "/[d-e]/*.jsonl"), under({"d/a.jsonl", "d/b.jsonl", "e/z.jsonl"}));
  EXPECT_EQ(glob(root_ + "/?/?.jsonl"), under({"d/a.jsonl", "d/b.jsonl", "e/z.jsonl"}));
  // The backslash sends the directory part through matching, where "\[" finds the entry "d[".
  EXPECT_EQ(glob(root_ + "/d\\[/*.jsonl"), under({"d[/q.jsonl"}));
}

TEST_F(GlobPaths, LiteralPatternIsItselfWhenItExists) {
  file("a.jsonl");
  fs::create_symlink(root_ + "/nowhere", root_ + "/link.jsonl");
  EXPECT_EQ(glob(root_ + "/a.jsonl"), under({"a.jsonl"}));
  // lstat looks at the link itself, so its missing target does not matter.
  EXPECT_EQ(glob(root_ + "/link.jsonl"), under({"link.jsonl"}));
  EXPECT_EQ(glob(root_ + "/b.jsonl"), Paths{});
}

TEST_F(GlobPaths, MissingOrNonDirectoryGivesNoMatches) {
  file("notes.txt");
  // The three end at different points: stat fails, the path is not a directory, and the directory
  // pattern expands to nothing.
  EXPECT_EQ(glob(root_ + "/missing/*.jsonl"), Paths{});
  EXPECT_EQ(glob(root_ + "/notes.txt/*.jsonl"), Paths{});
  EXPECT_EQ(glob(root_ + "/missing*/*.jsonl"), Paths{});
}

// Run as an unprivileged uid, which owns the locked directory but may not
// read it; the open one beside it shows the child reaches the tree at all.
TEST_F(GlobPaths, UnreadableDirectoryGivesNoMatches) {
  file("locked/a.jsonl");
  file("open/b.jsonl");
  dir_.openToOthers();
  const std::string locked = root_ + "/locked";
  // Root passes over permission bits, so the directory is handed to the unprivileged uid, and the
  // mode then binds the child as its owner.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(locked.c_str(), test_support::kUnprivilegedId, test_support::kUnprivilegedId), 0);
  }
  // Write and search without read: opendir fails, while stat on the directory still works.
  ASSERT_EQ(::chmod(locked.c_str(), 0300), 0);
  Result<std::string> seen = test_support::runUnprivileged([&] {
    std::string text;
    for (const std::string& dir : {locked, root_ + "/open"}) {
      Result<Paths> got = globPaths(dir + "/*.jsonl");
      text += got.ok() ? concat(static_cast<int64_t>(got.value().size()), " in ", lastElement(dir), "\n") : got.error().message();
    }
    return text;
  });
  ASSERT_TRUE(seen.ok()) << seen.error().message();
  EXPECT_EQ(seen.value(), "0 in locked\n1 in open\n");
}

TEST_F(GlobPaths, MalformedPatternFailsWhateverIsOnDisk) {
  fs::create_directory(root_ + "/data[");
  file("data[/a.jsonl");
  for (std::string rel : {"data[/*.jsonl", "missing/data[/*.jsonl", "missing*/[/*.jsonl",
                          "missing/[]", "d\\/*.jsonl"}) {
    Result<Paths> got = globPaths(root_ + "/" + rel);
    ASSERT_FALSE(got.ok()) << rel;
    EXPECT_EQ(got.error().message(), "syntax error in pattern") << rel;
  }
}

}  // namespace
}  // namespace slotfit
