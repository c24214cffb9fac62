#include "bounded_file_system.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "slot_rewrite_test_files.h"
#include "temp_dir.h"

namespace slotfit {
namespace {

using testing_files::spit;
using test_support::TempDir;

// The bounded file shows no byte past the bound, whatever it grows to; a
// bound past its end changes nothing, and another file is not touched.
TEST(BoundedFileSystem, ShowsTheFileNoLongerThanTheBound) {
  TempDir dir;
  const std::string path = dir.at("f");
  spit(path, "0123456789");
  const int fd = ::open(path.c_str(), O_RDWR);
  const int other = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_GE(other, 0);
  BoundedFileSystem bounded(systemFileSystem(), fd, 4);
  ASSERT_EQ(::pwrite(fd, "abc", 3, 10), 3);  // grown past the bound
  struct stat st;
  ASSERT_EQ(bounded.fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 4);
  ASSERT_EQ(bounded.fstat(other, &st), 0);
  EXPECT_EQ(st.st_size, 13);
  char buf[16] = {};
  EXPECT_EQ(bounded.pread(fd, buf, sizeof buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "23");
  EXPECT_EQ(bounded.pread(fd, buf, sizeof buf, 4), 0);
  EXPECT_EQ(bounded.pread(fd, buf, sizeof buf, 11), 0);
  EXPECT_EQ(bounded.pread(other, buf, sizeof buf, 11), 2);

  BoundedFileSystem past(systemFileSystem(), fd, 100);
  ASSERT_EQ(past.fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 13);
  EXPECT_EQ(past.pread(fd, buf, sizeof buf, 8), 5);
  ::close(other);
  ::close(fd);
}

}  // namespace
}  // namespace slotfit
