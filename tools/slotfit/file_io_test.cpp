#include "file_io.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace slotfit {
namespace {

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

TEST(ReadCurrentContent, ReusesThePreviousBytesOnlyWhenTheFileStillHoldsThem) {
  const std::string path = ::testing::TempDir() + "current-content.jsonl";
  const std::string before = std::string(3 << 20, 'x') + "tail";  // spans several read chunks
  writeFile(path, before);
  Result<FileContent> previous = readWholeFile(path);
  ASSERT_TRUE(previous.ok());

  struct Case {
    std::string now;
    bool reused;
  };
  std::string changedLate = before;
  changedLate[before.size() - 1] = 'X';
  const std::vector<Case> cases = {
      {before, true},
      {changedLate, false},
      {before + "more", false},
      {before.substr(0, before.size() - 1), false},
      {"", false},
  };
  for (const auto& c : cases) {
    writeFile(path, c.now);
    Result<CurrentContent> current = readCurrentContent(path, &previous.value());
    ASSERT_TRUE(current.ok());
    EXPECT_EQ(current.value().bytes, c.now);
    EXPECT_EQ(current.value().bytes.data() == previous.value().view().data(), c.reused) << c.now.size();
  }
  std::remove(path.c_str());
  Result<CurrentContent> gone = readCurrentContent(path, &previous.value());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "open " + path + ": no such file or directory");
}

}  // namespace
}  // namespace slotfit
