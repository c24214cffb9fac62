#include "followed_copy.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "content_digest.h"
#include "rewrite_stream.h"
#include "slot_rewrite_test_files.h"

namespace slotfit {
namespace {

using namespace testing_files;

// A whole-file scan that starts before the file is written reads it all,
// however slowly the writer fills it; one that is let go early reads what
// is there.
TEST(FollowedCopy, AScanBehindTheWriterReadsTheWholeFile) {
  TempDir dir;
  const std::string path = dir.at("copy");
  std::string content;
  for (int i = 0; i < 20000; ++i) content += "{\"n\":" + std::to_string(i) + "}   \n";
  spit(path, "");
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  FollowedCopy follower(systemFileSystem(), fd, content.size());
  struct stat st;
  ASSERT_EQ(follower.fstat(fd, &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), content.size());
  // The empty file is one hole, but its holes are not told: a scan would
  // take them for zeros instead of waiting for the writer.
  errno = 0;
  EXPECT_EQ(follower.seekData(fd, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  Result<LineScan> scan = LineScan{};
  std::thread reader([&] { scan = scanLines(follower, fd, path, 20, ScanOptions{4096, 3}); });
  for (size_t at = 0; at < content.size(); at += 10000) {
    const std::string piece = content.substr(at, 10000);
    ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(at)), static_cast<ssize_t>(piece.size()));
    follower.filledTo(at + piece.size());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  follower.end(true);
  reader.join();
  ASSERT_TRUE(scan.ok()) << scan.error().message();
  EXPECT_EQ(scan.value().size, content.size());
  EXPECT_EQ(scan.value().digest, digestOf(content));
  EXPECT_EQ(scan.value().records, 20000u);

  // Ended before the file is full: the reads no longer wait.
  ASSERT_EQ(::ftruncate(fd, 100), 0);
  FollowedCopy abandoned(systemFileSystem(), fd, content.size());
  abandoned.end(false);
  Result<LineScan> part = scanLines(abandoned, fd, path, 20);
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(part.value().size, 100u);
  ::close(fd);
}

}  // namespace
}  // namespace slotfit
