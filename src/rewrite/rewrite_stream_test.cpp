/*
 * Checks the sequential scan and content source against hand-written results, then the threaded
 * producer against the single stream, and last its behaviour when a read, the sink or an
 * allocation fails. Each case writes a small file to a temporary directory and opens it once for
 * every reader of that case. In the threaded tests, the size and longest line passed to the
 * constructor must match the file: they come from a scan or are worked out by hand. The fakes sit
 * at the two ends of the pipeline: file systems that fail or throw at one chosen offset, and a
 * sink that collects or refuses pieces.
 */
#include "rewrite_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "content_digest.h"
#include "passthrough_file_system.h"
#include "slot_rewrite_test_files.h"

namespace slotfit {
namespace {

using namespace testing_files;

// Every window size must give what one pass over the whole content gives:
// the size, digest and record count, and the new content of each record
// (its data padded to targetLen, a line feed) with vacant lines dropped.
TEST(RewriteStream, EveryWindowSizeGivesTheWholeFileResult) {
  struct Case {
    std::string name;
    std::string content;
    int64_t targetLen;
    std::string want;  // the new content
    // longestLine counts padding and the line feed, and vacant lines too: "a  \n\n   \nb\n" gives
    // 4, from the line of three spaces. tooWide counts leading spaces but not trailing ones: "
    // wide  " gives 7.
    uint64_t records, longestLine, tooWide;
  };
  const std::string wide(300, 'w');
  const std::vector<Case> cases = {
      {"empty file", "", 4, "", 0, 0, 0},
      {"no final line feed", "ab\ncd", 3, "ab \ncd \n", 2, 3, 0},
      {"vacant lines dropped", "a  \n\n   \nb\n", 2, "a \nb \n", 2, 4, 0},
      {"a line far wider than the window", "x\n" + wide + "\ny\n", 300,
       "x" + std::string(299, ' ') + "\n" + wide + "\ny" + std::string(299, ' ') + "\n", 3, 301, 0},
      {"data exactly targetLen", "abc   \n", 3, "abc\n", 1, 7, 0},
      {"records counted before the first line too wide", "ok\ntoolong\nlonger still\n", 3, "", 1, 0, 7},
      {"padding longer than a word", "x" + std::string(20, ' ') + "\ny z" + std::string(9, ' ') + "\n" +
       std::string(16, ' ') + "\n", 3, "x  \ny z\n", 2, 22, 0},
      {"a trailing carriage return is data", "a\r  \n", 3, "a\r \n", 1, 5, 0},
      {"records that begin with a space", " a  \n  \n \tb\n", 3, " a \n \tb\n", 2, 5, 0},
      {"a line that begins with a space and is too wide", "ok\n   wide  \n", 4, "", 1, 0, 7},
      {"lines of exactly the slot's data, none to trim", "abc\nab\n", 3, "abc\nab \n", 2, 4, 0},
      {"padding and vacant lines longer than the window",
       "x" + std::string(40, ' ') + "\n" + std::string(50, ' ') + "\nyy" + std::string(20, ' ') + "z\n", 23,
       "x" + std::string(22, ' ') + "\nyy" + std::string(20, ' ') + "z\n", 2, 51, 0},
  };
  for (const Case& c : cases) {
    // With a window of 1 even "b\n" takes the path for lines longer than the window; with
    // kRewriteWindow every case fits in one window.
    for (size_t window : {size_t{1}, size_t{7}, size_t{4}, kRewriteWindow}) {
      for (size_t chunks : {size_t{1}, size_t{3}}) {
        SCOPED_TRACE(c.name + ", window " + std::to_string(window) + ", chunks " + std::to_string(chunks));
        TempDir dir;
        const std::string path = dir.at("s.jsonl");
        spit(path, c.content);
        Result<int> fd = openStoreFile(systemFileSystem(), path);
        ASSERT_TRUE(fd.ok());

        Result<LineScan> scan =
            scanLines(systemFileSystem(), fd.value(), path, c.targetLen, ScanOptions{window, chunks});
        ASSERT_TRUE(scan.ok()) << scan.error().message();
        EXPECT_EQ(scan.value().tooWide, c.tooWide);
        EXPECT_EQ(scan.value().records, c.records);
        EXPECT_EQ(scan.value().size, c.content.size());
        // Holds for the too-wide cases as well: "ok\ntoolong\nlonger still\n" stops counting
        // records after "ok" and reports 7, not 12, yet size and digest cover all 24 bytes.
        EXPECT_EQ(scan.value().digest, digestOf(c.content));
        // With a line too wide there is no complete new content to compare, and the case leaves
        // longestLine at 0 as unchecked.
        if (c.tooWide == 0) {
          EXPECT_EQ(scan.value().longestLine, c.longestLine);

          SlotContentSource source(systemFileSystem(), fd.value(), path, c.targetLen, window);
          std::string made;
          // Uneven pieces make fill stop and resume inside data, inside padding and just before a
          // line feed. After the single byte of the first call, the second must carry on at byte 1
          // of the same slot. No piece may exceed buf's 64 bytes.
          for (size_t piece : {size_t{1}, size_t{5}, size_t{64}}) {
            char buf[64];
            Result<size_t> n = source.fill(buf, piece);
            ASSERT_TRUE(n.ok());
            made.append(buf, n.value());
          }
          for (;;) {
            char buf[3];
            Result<size_t> n = source.fill(buf, sizeof buf);
            ASSERT_TRUE(n.ok());
            // Only a count of 0 ends the loop; a short count is still appended, since the last
            // bytes may fill just part of buf.
            if (n.value() == 0) break;
            made.append(buf, n.value());
          }
          EXPECT_EQ(made, c.want);
        }
        ::close(fd.value());
      }
    }
  }
}

// Also when the line is longer than the window: it is measured before any
// byte of it is produced.
TEST(RewriteStream, ContentSourceRefusesALineWiderThanTheSlot) {
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  spit(path, "ab\nabcdef  \n");
  Result<int> fd = openStoreFile(systemFileSystem(), path);
  ASSERT_TRUE(fd.ok());
  // The second line is 9 bytes with its line feed, so windows 2 and 5 cannot hold it; window 2
  // cannot hold the first line either.
  for (size_t window : {size_t{2}, size_t{5}, kRewriteWindow}) {
    SlotContentSource source(systemFileSystem(), fd.value(), path, 4, window);
    // Exactly one slot, 4 bytes of data and a line feed, so the first call ends before the wide
    // line and the error falls to the second call.
    char buf[5];
    Result<size_t> first = source.fill(buf, sizeof buf);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(std::string(buf, first.value()), "ab  \n");
    Result<size_t> n = source.fill(buf, sizeof buf);
    ASSERT_FALSE(n.ok()) << "window " << window;
    EXPECT_EQ(n.error().message(), "line data length 6 exceeds targetLen 4");
  }
  ::close(fd.value());
}

// Collects what it is given; fails once `failAt` pieces have been taken.
class CollectingSink final : public SlotSink {
 public:
  explicit CollectingSink(size_t failAt = SIZE_MAX) : failAt_(failAt) {}
  Error take(std::string_view bytes) override {
    // The count rises on the refused call too, so just one call fails: with failAt 5, pieces 0 to
    // 4 are kept and the sixth is refused. The default SIZE_MAX is never reached.
    if (pieces_++ == failAt_) return Error::make("sink failed");
    got.append(bytes);
    return {};
  }
  std::string got;

 private:
  size_t failAt_;
  size_t pieces_ = 0;
};

// The real file system, except that the pread at `offset` of the file fails.
class FailingReadAt final : public ::test_support::PassThroughFileSystem {
 public:
  explicit FailingReadAt(off_t offset) : offset_(offset) {}
  ssize_t pread(int fd, void* buf, size_t count, off_t offset) override {
    // Matches only a read that starts exactly here; one that merely covers this byte goes through.
    if (offset == offset_) {
      errno = EIO;
      return -1;
    }
    return real().pread(fd, buf, count, offset);
  }

 private:
  // Not changed after construction, so helper threads may call pread at once without a lock.
  off_t offset_;
};

// Blocks of every size, with and without helpers, and output buffers that a
// block's content overflows (the calling thread finishes it) must give what
// the single stream gives.
TEST(RewriteStream, ContentMadeOnSeveralThreadsEqualsTheSingleStream) {
  struct Case {
    std::string name;
    std::string content;
    int64_t targetLen;
  };
  std::string mixed;
  for (int i = 0; i < 300; ++i) {
    mixed += std::string(static_cast<size_t>(i % 23), static_cast<char>('a' + i % 26)) + std::string(i % 5, ' ');
    // Data lengths run from 0 to 22, within the targetLen of 30 used below, so no line is too
    // wide. Vacant lines come both from the doubled line feed and from empty data: i = 23 gives
    // three spaces and nothing else.
    mixed += i % 7 == 0 ? "\n\n" : "\n";
  }
  const std::vector<Case> cases = {
      {"one line", "abc\n", 5},
      {"no final line feed", "ab\ncd", 3},
      {"vacant lines only", "  \n\n   \n", 3},
      {"line feeds only", "\n\n\n", 1},
      {"a line far longer than a block", "x\n" + std::string(100, 'w') + "   \ny\n", 100},
      {"records of every length, vacant lines between", mixed, 30},
      {"data exactly targetLen, padding dropped", "abc   \nde\n", 3},
      {"records that begin with a space, padded lines longer than the slot", " a\n  \n \tb   \nabcd   \n", 4},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.at("s.jsonl");
    spit(path, c.content);
    Result<int> fd = openStoreFile(systemFileSystem(), path);
    ASSERT_TRUE(fd.ok());
    Result<LineScan> scan = scanLines(systemFileSystem(), fd.value(), path, c.targetLen);
    ASSERT_TRUE(scan.ok());
    SlotContentSource source(systemFileSystem(), fd.value(), path, c.targetLen);
    // An upper bound on the new content: a file of n bytes has at most n lines, each giving one
    // slot of targetLen + 1 bytes. The extra byte keeps the buffer larger than the content, so one
    // fill reaches the end: "abc\n" at 5 gets 25 bytes and uses 6.
    std::string want(c.content.size() * static_cast<size_t>(c.targetLen + 1) + 1, '\0');
    Result<size_t> made = source.fill(want.data(), want.size());
    ASSERT_TRUE(made.ok());
    want.resize(made.value());
    const size_t slot = static_cast<size_t>(c.targetLen) + 1;
    // Blocks of 1 or 2 bytes leave many blocks in which no line starts, which must add nothing; 0
    // lets the constructor choose the size.
    for (size_t block : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, size_t{0}}) {
      // One slot is the smallest output buffer that fits() accepts; a 64-byte block with several
      // records overflows it.
      for (size_t output : {slot, 3 * slot, size_t{2} << 20}) {
        for (size_t threads : {size_t{1}, size_t{3}}) {
          SCOPED_TRACE(c.name + ", block " + std::to_string(block) + ", output " + std::to_string(output) +
                       ", threads " + std::to_string(threads));
          SlotBlockSizes sizes{output, block, threads};
          ASSERT_TRUE(ParallelSlotContent::fits(c.targetLen, scan.value().longestLine, sizes));
          ParallelSlotContent content(systemFileSystem(), fd.value(), path, c.targetLen, scan.value().size,
                                      scan.value().longestLine, sizes);
          CollectingSink sink;
          Error e = content.run(sink);
          EXPECT_TRUE(e.ok()) << e.message();
          EXPECT_EQ(sink.got, want);
        }
      }
    }
    ::close(fd.value());
  }
}

// A failed read of any block, a sink that fails, or a line too wide ends the
// run with that error, whichever thread met it, and nothing after it is
// handed on.
TEST(RewriteStream, ContentMadeOnSeveralThreadsStopsAtTheFirstError) {
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  std::string content;
  for (int i = 0; i < 100; ++i) content += "{\"n\":" + std::to_string(i) + "}\n";
  spit(path, content + "{\"toolong\":true}\n" + content);
  Result<int> fd = openStoreFile(systemFileSystem(), path);
  ASSERT_TRUE(fd.ok());
  // The wide line is 16 bytes of data and a line feed, which is also the longest line passed
  // below. The total is 1797 bytes.
  const uint64_t size = content.size() * 2 + 17;
  const int64_t narrow = 10, wide = 20;
  const SlotBlockSizes sizes{256, 50, 3};
  {
    SCOPED_TRACE("a line too wide");
    ParallelSlotContent made(systemFileSystem(), fd.value(), path, narrow, size, 17, sizes);
    CollectingSink sink;
    EXPECT_EQ(made.run(sink).message(), "line data length 16 exceeds targetLen 10");
    // All 100 records before the wide line would make 1100 bytes. The wide line starts in the
    // block of bytes 850 to 899, after four lines that fit, and the strict bound requires that not
    // all of those records were handed on.
    EXPECT_LT(sink.got.size(), 100u * 11);
  }
  // Tied to the block size of 50: 549 and 1349 lie one byte before the blocks at 550 and 1350,
  // where the reads for those blocks start. Another block size needs other offsets, or the failure
  // is never met.
  for (off_t failed : {off_t{0}, off_t{549}, off_t{1349}}) {
    SCOPED_TRACE("read at " + std::to_string(failed) + " fails");
    FailingReadAt fs(failed);
    ParallelSlotContent made(fs, fd.value(), path, wide, size, 17, sizes);
    CollectingSink sink;
    EXPECT_EQ(made.run(sink).message(), "read " + path + ": input/output error");
    // The shortest line is 8 bytes and each record becomes 21, so this bounds what can precede the
    // failed block: nothing for offset 0, and 68 records or 1428 bytes for 549.
    EXPECT_LE(sink.got.size(), static_cast<size_t>(failed + 1) / 8 * 21);
  }
  {
    SCOPED_TRACE("the sink fails");
    ParallelSlotContent made(systemFileSystem(), fd.value(), path, wide, size, 17, sizes);
    // The file makes 36 blocks, so the refusal comes with much of the content still to be made.
    CollectingSink sink(5);
    EXPECT_EQ(made.run(sink).message(), "sink failed");
  }
  ::close(fd.value());
}

// Reads at one offset throw, as an allocation that fails does, the first
// `times` times (on whichever thread reads there).
class ThrowingReadAt final : public ::test_support::PassThroughFileSystem {
 public:
  ThrowingReadAt(off_t offset, int times) : offset_(offset), left_(times) {}
  ssize_t pread(int fd, void* buf, size_t count, off_t offset) override {
    // The offset is tested first, so other reads do not use up the count. fetch_sub returns the
    // value before the subtraction: with times 1 the first read here sees 1 and throws, the next
    // sees 0 and goes through.
    if (offset == offset_ && left_.fetch_sub(1) > 0) throw std::bad_alloc();
    return real().pread(fd, buf, count, offset);
  }

 private:
  off_t offset_;
  // Atomic because the failed attempt may run on a helper and the repeat on the calling thread.
  std::atomic<int> left_;
};

// A block whose making threw is made once more on the calling thread: the
// content is whole; only a second failure ends the run, as "out of memory".
TEST(RewriteStream, ABlockWhoseMakingThrewIsMadeOnceMore) {
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  std::string content, want;
  for (int i = 0; i < 100; ++i) {
    const std::string data = "{\"n\":" + std::to_string(i) + "}";
    content += data + "\n";
    // Built by hand rather than with SlotContentSource: 7 or 8 bytes of data get 13 or 12 spaces.
    want += data + std::string(20 - data.size(), ' ') + "\n";
  }
  spit(path, content);
  Result<int> fd = openStoreFile(systemFileSystem(), path);
  ASSERT_TRUE(fd.ok());
  for (off_t at : {off_t{0}, off_t{549}}) {
    for (size_t threads : {size_t{1}, size_t{3}}) {
      SCOPED_TRACE("a read at " + std::to_string(at) + " throws, " + std::to_string(threads) + " helpers");
      {
        ThrowingReadAt once(at, 1);
        ParallelSlotContent made(once, fd.value(), path, 20, content.size(), 9, SlotBlockSizes{256, 50, threads});
        CollectingSink sink;
        const Error e = made.run(sink);
        EXPECT_TRUE(e.ok()) << e.message();
        EXPECT_EQ(sink.got, want);
      }
      // Far more throws than the two attempts a block gets, so the repeat on the calling thread
      // throws as well, and run() must return an error instead of letting the exception out.
      ThrowingReadAt always(at, 1000);
      ParallelSlotContent made(always, fd.value(), path, 20, content.size(), 9, SlotBlockSizes{256, 50, threads});
      CollectingSink sink;
      EXPECT_EQ(made.run(sink).message(), "out of memory");
    }
  }
  ::close(fd.value());
}

}  // namespace
}  // namespace slotfit
