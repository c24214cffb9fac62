/*
 * Runs the whole-file read and the reread against real files in a temporary directory. One reread
 * case takes a size on each side of the 64 MiB threshold, so both the sequential and the threaded
 * comparison must give the same answers.
 */
#include "file_io.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace slotfit {
namespace {

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Sizes on both sides of the threshold above which files are read and
// compared on several threads.
class ReadCurrentContent : public ::testing::TestWithParam<size_t> {};

TEST_P(ReadCurrentContent, ReusesThePreviousBytesOnlyWhenTheFileStillHoldsThem) {
  test_support::TempDir dir;
  const std::string path = dir.at("current-content.jsonl");
  std::string before(GetParam(), 'x');
  // Scattered letters break up the run of 'x', so that bytes taken from a wrong offset are likely
  // to show: index 0 holds 'a', index 4093 holds 'l' (4093 % 26 = 11).
  for (size_t i = 0; i < before.size(); i += 4093) before[i] = static_cast<char>('a' + i % 26);
  before += "tail";
  writeFile(path, before);
  Result<FileContent> previous = readWholeFile(path);
  ASSERT_TRUE(previous.ok());

  struct Case {
    std::string now;
    bool reused;
  };
  std::string changedLate = before;
  changedLate[before.size() - 1] = 'X';
  std::string changedEarly = before;
  changedEarly[1] = 'X';
  // The longer and shorter files share every byte they have in common with the old content, so
  // only the check of the length can tell them apart.
  const std::vector<Case> cases = {
      {before, true},
      {changedLate, false},
      {changedEarly, false},
      {before + "more", false},
      {before.substr(0, before.size() - 1), false},
      {"", false},
  };
  for (const auto& c : cases) {
    writeFile(path, c.now);
    Result<CurrentContent> current = readCurrentContent(path, &previous.value());
    ASSERT_TRUE(current.ok());
    EXPECT_EQ(current.value().bytes, c.now);
    // Equal bytes alone would not show reuse; the same data pointer does, since a fresh read has a
    // buffer of its own.
    EXPECT_EQ(current.value().bytes.data() == previous.value().view().data(), c.reused) << c.now.size();
  }
  std::remove(path.c_str());
  Result<CurrentContent> gone = readCurrentContent(path, &previous.value());
  ASSERT_FALSE(gone.ok());
  // The failure comes from the stat before the open, which reports itself as "open" too.
  EXPECT_EQ(gone.error().message(), "open " + path + ": no such file or directory");
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReadCurrentContent, ::testing::Values(size_t{3} << 20, size_t{97} << 20));

TEST(ReadWholeFile, LargeFileReadInPartsEqualsTheFile) {
  test_support::TempDir dir;
  const std::string path = dir.at("whole-file.jsonl");
  std::string content(size_t{70} << 20, ' ');
  // A power of two is never a multiple of 255, so a block misplaced by such a distance would not
  // match.
  for (size_t i = 0; i < content.size(); i += 255) content[i] = '\n';
  content += "end";
  writeFile(path, content);
  Result<FileContent> read = readWholeFile(path);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read.value().view() == content);
}

}  // namespace
}  // namespace slotfit
