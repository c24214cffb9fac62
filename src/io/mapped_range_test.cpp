#include "mapped_range.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "slot_rewrite_test_files.h"
#include "temp_dir.h"

namespace slotfit {
namespace {

using testing_files::spit;
using test_support::TempDir;

size_t pageSize() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

// A file cut under its mapping: the pages past the new end read as zeros
// instead of ending the process, and the range says it faulted.
TEST(MappedRange, PagesCutFromUnderTheMappingReadAsZerosAndMarkItFaulted) {
  TempDir dir;
  const std::string path = dir.at("f");
  const size_t page = pageSize();
  spit(path, std::string(3 * page, 'x'));
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  MappedRange range;
  ASSERT_TRUE(range.map(systemFileSystem(), fd, 10, 3 * page - 10));
  EXPECT_EQ(range.bytes().size(), 3 * page - 10);
  EXPECT_EQ(range.bytes()[0], 'x');
  EXPECT_FALSE(range.faulted());
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(page)), 0);
  const volatile char* bytes = range.bytes().data();
  EXPECT_EQ(bytes[2 * page], 0);
  EXPECT_TRUE(range.faulted());
  EXPECT_EQ(bytes[0], 'x');
  range.unmap();
  EXPECT_FALSE(range.faulted());
  ::close(fd);
}

// A fault outside every range still ends the process.
TEST(MappedRange, AFaultOutsideTheRangesStillEndsTheProcess) {
  TempDir dir;
  const std::string path = dir.at("f");
  const size_t page = pageSize();
  spit(path, std::string(2 * page, 'x'));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR);
    MappedRange guarded;
    if (fd < 0 || !guarded.map(systemFileSystem(), fd, 0, page)) ::_exit(2);
    void* raw = ::mmap(nullptr, 2 * page, PROT_READ, MAP_SHARED, fd, 0);
    if (raw == MAP_FAILED || ::ftruncate(fd, 0) != 0) ::_exit(3);
    const volatile char* bytes = static_cast<const char*>(raw);
    (void)bytes[page];
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Killed by the signal, or ended by the handler that was there before (a
  // sanitizer's reports, then exits or aborts); never going on as if nothing
  // happened.
  if (WIFSIGNALED(status)) {
    EXPECT_TRUE(WTERMSIG(status) == SIGBUS || WTERMSIG(status) == SIGABRT) << "signal " << WTERMSIG(status);
  } else {
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0) << "the fault was swallowed";
    EXPECT_NE(WEXITSTATUS(status), 2) << "no mapping";
    EXPECT_NE(WEXITSTATUS(status), 3) << "no raw mapping or no cut";
  }
}

TEST(MappedRange, AFailedMappingSaysWhy) {
  TempDir dir;
  const std::string path = dir.at("f");
  spit(path, "abc\n");
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  MappedRange range;
  errno = 0;
  EXPECT_FALSE(range.map(systemFileSystem(), fd, 0, 4));
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(range.bytes().empty());
  EXPECT_TRUE(range.map(systemFileSystem(), fd, 0, 0)) << "nothing to map";
  ::close(fd);
}

}  // namespace
}  // namespace slotfit
