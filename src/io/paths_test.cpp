/*
 * Checks path cleaning and joining on plain text, and the directory listing against real entries
 * made under a temporary root. The fixture creates the entries, lists them through the system file
 * system and builds the expected paths from the same root. ListingFileSystem takes the place of
 * the system one where opendir or readdir has to fail. The last test lists from a child process
 * without privileges and compares the text it sends back.
 */
#include "paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_run.h"
#include "passthrough_file_system.h"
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
  // In "../../a/.." the two leading ".." raise fixedDotDots to 2, so the last ".." can cancel only
  // "a" and "../.." remains.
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
  // lastElement does not clean its argument, so a trailing slash leaves nothing after it.
  EXPECT_EQ(lastElement("data/"), "");
}

// The real file system, with the directory calls made to fail on demand.
class ListingFileSystem final : public ::test_support::PassThroughFileSystem {
 public:
  int openError = 0;         // errno of a failing opendir, or 0
  size_t failAfter = SIZE_MAX;  // readdir fails with EIO after this many entries
  DIR* opendir(const char* path) override {
    if (openError != 0) {
      errno = openError;
      return nullptr;
    }
    return real().opendir(path);
  }
  dirent* readdir(DIR* dir) override {
    // Tested before counting: with failAfter at 6, six calls go through and the seventh fails.
    // opendir does not reset the count, so each listing needs a fresh object.
    if (entries_ == failAfter) {
      errno = EIO;
      return nullptr;
    }
    ++entries_;
    return real().readdir(dir);
  }

 private:
  size_t entries_ = 0;
};

class ListStoreFiles : public ::testing::Test {
 protected:
  void file(const std::string& rel) {
    // An ofstream creates no directories, so the parents have to exist first.
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << "{}\n";
  }
  // Keeps the order given, so expected names must be written in byte order.
  Paths under(const Paths& rels) const {
    Paths out;
    for (const auto& r : rels) out.push_back(root_ + "/" + r);
    return out;
  }
  Paths list(const std::string& dir) const { return listStoreFiles(systemFileSystem(), dir); }
  test_support::TempDir dir_;
  // Initialised from dir_, which therefore has to stay declared above it.
  std::string root_ = dir_.path();
};

TEST_F(ListStoreFiles, ListsEveryStoreEntryInByteOrder) {
  for (auto name : {"a.jsonl", "B.jsonl", ".hidden.jsonl", ".jsonl", "notes.txt", "c.jsonl.bak", "jsonl",
                    "\xFF.jsonl", "\xC3\xA9.jsonl"}) {
    file(name);
  }
  // A directory, a dangling link and a fifo show that the name alone decides what is listed.
  fs::create_directory(root_ + "/x.jsonl");
  fs::create_symlink(root_ + "/nowhere", root_ + "/link.jsonl");
  ASSERT_EQ(::mkfifo((root_ + "/fifo.jsonl").c_str(), 0600), 0);
  // '.' (0x2E) sorts before 'B' (0x42), 'a' (0x61), 0xC3 and 0xFF; compared as signed bytes, the
  // last two would come first.
  EXPECT_EQ(list(root_), under({".hidden.jsonl", ".jsonl", "B.jsonl", "a.jsonl", "fifo.jsonl", "link.jsonl",
                                "x.jsonl", "\xC3\xA9.jsonl", "\xFF.jsonl"}));
}

TEST_F(ListStoreFiles, JoinsTheDirectoryAsCleaned) {
  file("b.jsonl");
  file("a.jsonl");
  file("sub/c.jsonl");
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before the results are
  // compared.
  fs::current_path(root_);
  Paths dot = list(".");
  Paths dotSlash = list("./");
  Paths sub = list("sub//");
  // Cleaned to "." before opendir, so the names come back without a prefix.
  Paths up = list("sub/..");
  fs::current_path(before);
  EXPECT_EQ(dot, (Paths{"a.jsonl", "b.jsonl"}));
  EXPECT_EQ(dotSlash, (Paths{"a.jsonl", "b.jsonl"}));
  EXPECT_EQ(sub, (Paths{"sub/c.jsonl"}));
  EXPECT_EQ(up, (Paths{"a.jsonl", "b.jsonl"}));
}

TEST_F(ListStoreFiles, PatternCharactersAreOrdinaryCharacters) {
  // Each directory lists its own entries only, whatever its neighbours are
  // called and whatever a shell pattern of its name would match.
  for (auto rel : {"st[ab]/lit.jsonl", "sta/other.jsonl", "stb/more.jsonl", "data[/a.jsonl",
                   "data*/b.jsonl", "data-prod/c.jsonl", "a\\b/d.jsonl", "ab/e.jsonl", "?/f.jsonl",
                   "x/g.jsonl"}) {
    file(rel);
  }
  struct Case {
    std::string dir;
    Paths want;
  };
  // As shell patterns "st?" would match "sta" and "stb", and "*" every directory here; as plain
  // names neither exists, so both list nothing.
  const std::vector<Case> cases = {
      {"st[ab]", {"st[ab]/lit.jsonl"}}, {"data[", {"data[/a.jsonl"}}, {"data*", {"data*/b.jsonl"}},
      {"a\\b", {"a\\b/d.jsonl"}},       {"?", {"?/f.jsonl"}},         {"st?", {}},
      {"*", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(list(root_ + "/" + c.dir), under(c.want)) << c.dir;
}

TEST_F(ListStoreFiles, DirectoryThatCannotBeReadListsWhatWasRead) {
  for (auto name : {"a.jsonl", "b.jsonl", "c.jsonl"}) file(name);
  file("notes.txt");
  EXPECT_EQ(list(root_ + "/missing"), Paths{});
  // A regular file cannot be opened as a directory, so it lists nothing, just like a missing path.
  EXPECT_EQ(list(root_ + "/notes.txt"), Paths{});

  ListingFileSystem denied;
  denied.openError = EACCES;
  EXPECT_EQ(listStoreFiles(denied, root_), Paths{});

  // A readdir that fails after every entry was read (".", "..", the three
  // stores and notes.txt) keeps them all.
  ListingFileSystem late;
  // readdir promises no order, so a smaller limit could lose a store on some file systems.
  late.failAfter = 6;
  EXPECT_EQ(listStoreFiles(late, root_), under({"a.jsonl", "b.jsonl", "c.jsonl"}));
}

// Run as an unprivileged uid, which owns the locked directory but may not
// read it; the open one beside it shows the child reaches the tree at all.
TEST_F(ListStoreFiles, UnreadableDirectoryListsNothing) {
  file("locked/a.jsonl");
  file("open/b.jsonl");
  dir_.openToOthers();
  const std::string locked = root_ + "/locked";
  // Root creates the directory as its own and has to hand it over; any other user already owns it.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(locked.c_str(), test_support::kUnprivilegedId, test_support::kUnprivilegedId), 0);
  }
  // Mode 0300 leaves the owner write and search but not read, so opendir is refused even to the
  // owner.
  ASSERT_EQ(::chmod(locked.c_str(), 0300), 0);
  Result<std::string> seen = test_support::runUnprivileged([&] {
    std::string text;
    for (const std::string& dir : {locked, root_ + "/open"}) {
      text += concat(static_cast<int64_t>(list(dir).size()), " in ", lastElement(dir), "\n");
    }
    return text;
  });
  ASSERT_TRUE(seen.ok()) << seen.error().message();
  EXPECT_EQ(seen.value(), "0 in locked\n1 in open\n");
}

}  // namespace
}  // namespace slotfit
