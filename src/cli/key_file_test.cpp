/*
 * Runs readKeyFile on an in-memory file whose read sizes, interruptions and errors are scripted,
 * and compares the key or the exact error message. ScriptedFile also measures the reader:
 * `delivered` shows how far it read and `closes` whether it gave the descriptor back exactly once.
 * The read position never rewinds, so a fresh ScriptedFile is made for each call.
 */
#include "key_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "passthrough_file_system.h"
#include "text.h"

namespace slotfit {
namespace {

// One file held in memory, handed out `step` bytes per read, as a fifo does
// when its writer writes in pieces; reads can be made to fail.
class ScriptedFile final : public ::test_support::PassThroughFileSystem {
 public:
  // `step` must be at least 1, since a read of 0 bytes means end of file. A step above the
  // reader's 512-byte chunk has no further effect, because read also honours `count`.
  ScriptedFile(std::string content, size_t step) : content_(std::move(content)), step_(step) {}
  int openErrno = 0;
  int readErrno = 0;  // returned once the first read has delivered
  bool interruptFirstRead = false;
  // Serves both as the read position and as the count the tests check.
  size_t delivered = 0;
  int closes = 0;

  int open(const char*, int, mode_t) override {
    if (openErrno != 0) {
      errno = openErrno;
      return -1;
    }
    // An arbitrary non-negative number, enough to count as success; read and close ignore it.
    return 7;
  }
  ssize_t read(int, void* buf, size_t count) override {
    if (interruptFirstRead) {
      // Cleared before failing, because readFirstLine retries on EINTR and would otherwise loop
      // forever.
      interruptFirstRead = false;
      errno = EINTR;
      return -1;
    }
    if (readErrno != 0 && delivered > 0) {
      errno = readErrno;
      return -1;
    }
    // Gives 0 once the content is used up, which the reader takes as end of file.
    size_t n = std::min({count, step_, content_.size() - delivered});
    std::memcpy(buf, content_.data() + delivered, n);
    delivered += n;
    return static_cast<ssize_t>(n);
  }
  // The key is read front to back with read alone, as a fifo requires, so these calls just fail.
  ssize_t pread(int, void*, size_t, off_t) override { return -1; }
  ssize_t write(int, const void*, size_t) override { return -1; }
  int ftruncate(int, off_t) override { return -1; }
  int fsync(int) override { return -1; }
  int close(int) override {
    ++closes;
    return 0;
  }

 private:
  std::string content_;
  size_t step_;
};

TEST(ReadKeyFile, FirstLineTrimmedAsAKeyAnswer) {
  const std::string longKey(3000, 'k');
  struct Case {
    std::string content;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"secret\n", "secret"},
      {"secret", "secret"},
      {"  two words \r\nsecond line\n", "two words"},
      {"\xc2\xa0key\xe3\x80\x80\n", "key"},  // white space beyond ASCII, as the answer reader trims
      {longKey + "\n" + longKey, longKey},
  };
  for (const Case& c : cases) {
    // One-byte reads split the multi-byte white space across chunks, so trimming must wait for the
    // joined line. Reads of 5 split "secret\n" into "secre" and "t\n". At 4096 the 3000-byte key
    // still takes six chunks of up to 512.
    for (size_t step : {size_t{1}, size_t{5}, size_t{4096}}) {
      SCOPED_TRACE(c.content.substr(0, 30) + " in reads of " + std::to_string(step));
      ScriptedFile fs(c.content, step);
      fs.interruptFirstRead = true;
      Result<WipedBuffer> key = readKeyFile(fs, "key");
      ASSERT_TRUE(key.ok()) << key.error().message();
      EXPECT_EQ(key.value().view(), c.key);
      EXPECT_EQ(fs.closes, 1);
    }
  }
}

// A key file with nothing left after trimming is refused: an empty key would
// leave the records unchecked.
TEST(ReadKeyFile, EmptyAfterTrimmingIsAnError) {
  // In the last case the first line is empty, and the second line must not be used in its place.
  for (const char* content : {"", "\n", " \t\r\n", "\nsecond line\n"}) {
    SCOPED_TRACE(quote(content));
    ScriptedFile fs(content, 4096);
    Result<WipedBuffer> key = readKeyFile(fs, "key");
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message(), "read key file: key is empty");
    EXPECT_EQ(fs.closes, 1);
  }
}

TEST(ReadKeyFile, StopsAtTheFirstLineFeed) {
  // With one byte per read the count is exact: "key" and its line feed make 4. A larger step would
  // deliver bytes after the line feed in the same chunk.
  ScriptedFile fs("key\n" + std::string(100000, 'x'), 1);
  Result<WipedBuffer> key = readKeyFile(fs, "fifo");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key.value().view(), "key");
  EXPECT_EQ(fs.delivered, 4u);
}

// 65536 bytes fill 128 chunks and are still accepted; the 129th brings the line feed, the end of
// file or the byte too many. The length is tested before the line feed, so 65537 bytes are refused
// even when their line feed is in that chunk.
TEST(ReadKeyFile, FirstLineOfAtMost65536Bytes) {
  const std::string longest(kLongestAnswer, 'k');
  const std::string refused = "read key file: key: first line longer than 65536 bytes";
  struct Case {
    std::string content;
    std::string outcome;  // the key, or the error
  };
  const std::vector<Case> cases = {
      {longest + "\n" + std::string(100000, 'x'), longest},
      {longest, longest},
      {longest + "k\n", refused},
      {longest + "\r\n", refused},  // counted before trimming
      {std::string(size_t{1} << 20, '\0'), refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.size());
    ScriptedFile fs(c.content, 4096);
    Result<WipedBuffer> key = readKeyFile(fs, "key");
    EXPECT_EQ(key.ok() ? std::string(key.value().view()) : key.error().message(), c.outcome);
    // The limit plus one chunk, 66048 bytes, is as far as the reader may get, even in the 1 MiB
    // case without a line feed.
    EXPECT_LE(fs.delivered, kLongestAnswer + 512) << "read on past the bound";
    EXPECT_EQ(fs.closes, 1);
  }
}

TEST(ReadKeyFile, FailuresNameTheStep) {
  ScriptedFile missing("", 1);
  missing.openErrno = ENOENT;
  Result<WipedBuffer> key = readKeyFile(missing, "k.txt");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(), "read key file: open k.txt: no such file or directory");

  // The first read delivers "part" and the second fails, so a partly read key must end as an error
  // and not be returned.
  ScriptedFile broken("part of a key", 4);
  broken.readErrno = EIO;
  key = readKeyFile(broken, "k.txt");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(), "read key file: read k.txt: input/output error");
  EXPECT_EQ(broken.closes, 1);
}

}  // namespace
}  // namespace slotfit
