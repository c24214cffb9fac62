// The command line and file selection, run end to end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e.h"

namespace slotfit::e2e {
namespace {

// Runs slotfit as a command with given arguments, standard input and working directory, then
// compares its output, error text and exit status with exact expectations. The fixture builds a
// fresh temporary tree for a test, and its list of names is the expected listing, so a test that
// adds files to data must supply its own list. Cases run from argument errors through the file
// prompt to the heading of the chosen file, and the later ones also check what is rewritten on
// disk.
class Selection : public ::testing::Test {
 protected:
  // The upper-case B makes the order visible: byte order puts B.jsonl before a.jsonl, so number 2
  // means a.jsonl. The .txt file must stay out of the listing.
  void SetUp() override {
    dir.mkdir("data");
    dir.write("data/a.jsonl", "{\"id\":1}\n");
    dir.write("data/B.jsonl", "{\"id\":2}\n");
    dir.write("data/c.jsonl", "{\"id\":3}\n");
    dir.write("data/notes.txt", "x\n");
  }
  RunResult run(const std::string& arg, const std::string& input) {
    return runSlotfit({arg}, input, dir.path());
  }
  TempDir dir;
  const std::vector<std::string> names = {"B.jsonl", "a.jsonl", "c.jsonl"};
};

TEST(CommandLine, NoArgumentPrintsUsageOnStandardOutput) {
  TempDir dir;
  RunResult r = runSlotfit({}, "1\n", dir.path());
  EXPECT_EQ(r.out, "Usage: slotfit <directory-with-jsonl-files>\n");  // not a terminal: no colour
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
}

TEST(CommandLine, ArgumentThatIsNotADirectory) {
  TempDir dir;
  dir.write("plain.jsonl", "{}\n");
  struct Case {
    std::string arg, error;
  };
  const std::vector<Case> cases = {
      {"plain.jsonl", "plain.jsonl is not a directory"},
      {"missing", "stat dir: stat missing: no such file or directory"},
      {"plain.jsonl/x", "stat dir: stat plain.jsonl/x: not a directory"},
  };
  for (const auto& c : cases) {
    // The second argument has to leave the outcome unchanged.
    RunResult r = runSlotfit({c.arg, "ignored"}, "", dir.path());
    EXPECT_EQ(r.out, "") << c.arg;
    EXPECT_EQ(r.err, errorLineText(c.error)) << c.arg;
    EXPECT_EQ(r.status, 1) << c.arg;
  }
}

TEST_F(Selection, NoMatchingFilesNamesTheDirectoryAsTyped) {
  dir.mkdir("empty");
  dir.write("empty/a.json", "{}\n");
  // The message repeats the argument untouched, trailing slashes included, unlike the cleaned path
  // expected in the heading after a choice.
  for (std::string arg : {"empty", "empty/", "./empty//"}) {
    RunResult r = run(arg, "1\n");
    EXPECT_EQ(r.out, std::string(kYellow) + "No *.jsonl files found in" + kReset + " " + arg + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(Selection, ChoosesByNumberOrByName) {
  // All of these pick a.jsonl: a sign, a leading zero and surrounding blanks or a carriage return
  // are tolerated, and the last answer ends without a newline.
  for (std::string answer : {"2\n", "+2\n", "02\n", " 2 \n", "\t2\r\n", "a.jsonl\n", "2"}) {
    RunResult r = run("data", answer);
    // Only the start is compared, because more output follows the listing once a file is chosen.
    EXPECT_EQ(r.out.substr(0, fileListText(names).size()), fileListText(names)) << answer;
    EXPECT_NE(r.out.find(headingText("data/a.jsonl")), std::string::npos) << answer;
    EXPECT_EQ(r.err, "") << answer;
    EXPECT_EQ(r.status, 0) << answer;
  }
}

TEST_F(Selection, AnswersThatNameNoFile) {
  struct Case {
    std::string answer, quoted;
  };
  // With three files, 0, -1 and 4 fall outside 1 to 3. Names match by exact case and without a
  // directory part, and the error shows control characters and quotes escaped.
  const std::vector<Case> cases = {
      {"0", "\"0\""}, {"-1", "\"-1\""}, {"4", "\"4\""}, {"b.jsonl", "\"b.jsonl\""},
      {"data/a.jsonl", "\"data/a.jsonl\""}, {"a\x01\"b", "\"a\\x01\\\"b\""},
  };
  for (const auto& c : cases) {
    RunResult r = run("data", c.answer + "\n");
    EXPECT_EQ(r.out, fileListText(names)) << c.answer;
    EXPECT_EQ(r.err, errorLineText("file " + c.quoted + " not found in data")) << c.answer;
    EXPECT_EQ(r.status, 1) << c.answer;
  }
}

TEST_F(Selection, EmptyAnswerOrEndOfInputCancels) {
  // In the last input the blank first line already cancels, so the 2 after it is not taken as an
  // answer.
  for (std::string input : {"\n", "", "   \n2\n"}) {
    RunResult r = run("data", input);
    EXPECT_EQ(r.out, fileListText(names) + kYellow + "Cancelled." + kReset + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(Selection, ChosenPathKeepsTheDirectoryPartAsCleaned) {
  struct Case {
    std::string arg, cwd, path;
  };
  // A leading ./ or a trailing slash disappears and the current directory adds no prefix, but a
  // leading .. is kept.
  const std::vector<Case> cases = {
      {"data/", "", "data/a.jsonl"},
      {"./data", "", "data/a.jsonl"},
      {".", "data", "a.jsonl"},
      {"./", "data", "a.jsonl"},
      {"../data", "data", "../data/a.jsonl"},
  };
  for (const auto& c : cases) {
    RunResult r = runSlotfit({c.arg}, "a.jsonl\n", dir.at(c.cwd));
    EXPECT_EQ(r.out.substr(0, fileListText(names).size()), fileListText(names)) << c.arg;
    EXPECT_NE(r.out.find(headingText(c.path)), std::string::npos) << c.arg << "\n" << r.out;
  }
}

TEST_F(Selection, DotFilesAndDirectoriesAreListed) {
  dir.write("data/.hidden.jsonl", "{}\n");
  dir.write("data/.jsonl", "{}\n");
  dir.mkdir("data/x.jsonl");
  // Byte order again: the dot sorts before letters, and .hidden precedes .jsonl because h comes
  // before j. The directory x.jsonl is listed by its name and fails only when it is read.
  const std::vector<std::string> all = {".hidden.jsonl", ".jsonl", "B.jsonl", "a.jsonl", "c.jsonl",
                                        "x.jsonl"};
  RunResult r = run("data", "x.jsonl\n");
  EXPECT_EQ(r.out, fileListText(all));
  EXPECT_EQ(r.err, errorLineText("read file: read data/x.jsonl: is a directory"));
  EXPECT_EQ(r.status, 1);
}

TEST(DirectoryArgument, PatternCharactersAreOrdinaryCharacters) {
  // Each directory has neighbours that its name, read as a shell pattern,
  // would match; only its own entries are listed, reported and rewritten.
  TempDir dir;
  // As patterns, st[ab] would match sta and stb, data* would match data-prod, and a\b would match
  // ab, while data[ has an unclosed bracket.
  for (auto rel : {"st[ab]/lit.jsonl", "sta/other.jsonl", "stb/more.jsonl", "data[/open.jsonl",
                   "data*/star.jsonl", "data-prod/prod.jsonl", "a\\b/back.jsonl", "ab/plain.jsonl"}) {
    dir.mkdir(std::string(rel).substr(0, std::string(rel).rfind('/')));
    dir.write(rel, "{\"id\":1}\n");
  }
  struct Case {
    std::string arg, name;
  };
  const std::vector<Case> cases = {
      {"st[ab]", "lit.jsonl"}, {"data[", "open.jsonl"}, {"data*", "star.jsonl"}, {"a\\b", "back.jsonl"}};
  for (const auto& c : cases) {
    const std::string path = c.arg + "/" + c.name;
    // The 1 picks the only listed file and the 10 answers what is asked next. One record is
    // present, hence the 9 given to paddedStore below.
    RunResult r = runSlotfit({c.arg}, "1\n10\n", dir.path());
    EXPECT_EQ(r.out.substr(0, fileListText({c.name}).size()), fileListText({c.name})) << c.arg;
    EXPECT_NE(r.out.find(headingText(path)), std::string::npos) << c.arg << "\n" << r.out;
    EXPECT_EQ(r.err, "") << c.arg;
    EXPECT_EQ(r.status, 0) << c.arg;
    EXPECT_EQ(dir.read(path), paddedStore({"{\"id\":1}"}, 9)) << c.arg;
    EXPECT_TRUE(dir.exists(path + ".bak")) << c.arg;
  }
  for (auto rel : {"sta/other.jsonl", "stb/more.jsonl", "data-prod/prod.jsonl", "ab/plain.jsonl"}) {
    EXPECT_EQ(dir.read(rel), "{\"id\":1}\n") << rel;
    EXPECT_FALSE(dir.exists(std::string(rel) + ".bak")) << rel;
  }
}

// Run as an unprivileged uid that owns the directory but may not read it.
TEST_F(Selection, UnreadableDirectoryListsNoFiles) {
  dir.openToOthers();
  const std::string data = dir.at("data");
  // Without root the current user already owns the directory, having just created it, so only root
  // has to hand it over.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(data.c_str(), test_support::kUnprivilegedId, test_support::kUnprivilegedId), 0);
  }
  // Mode 0300 leaves the owner write and search permission but no read, so the directory can be
  // entered but not listed. The expected result is the same as for a directory without matches,
  // with status 0.
  ASSERT_EQ(::chmod(data.c_str(), 0300), 0);
  // Root would bypass the mode bits, so the child has to give up its privileges for the mode to
  // matter.
  RunResult r = runSlotfit({"data"}, "1\n", dir.path(), test_support::dropPrivileges);
  EXPECT_EQ(r.out, std::string(kYellow) + "No *.jsonl files found in" + kReset + " data\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace slotfit::e2e
