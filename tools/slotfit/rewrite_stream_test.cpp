/*
 * Runs the width scan and then the content source over small stores in temporary directories and
 * compares both with results written out by hand. Scan and source share one descriptor, yet the
 * source keeps its own offset from zero, so the scan before it does not disturb it. Window size,
 * chunk count and output buffer size vary while the expected values stay fixed, so no result may
 * depend on where a read, chunk or buffer ends.
 */
#include "rewrite_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content_digest.h"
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
    // longestLine is the longest piece plus one for a line feed, even where the last piece has
    // none: "ab\ncd" gives 3. tooWide is the data length of the first line that does not fit, so
    // "toolong" gives 7 and the 12 bytes after it are not reported.
    uint64_t records, longestLine, tooWide;
  };
  // Exactly as wide as its targetLen, so it fits without padding. With window 4 the reader's
  // buffer must double up to 512 bytes before it holds this line and its line feed.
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
  };
  for (const Case& c : cases) {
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
        EXPECT_EQ(scan.value().digest, digestOf(c.content));
        // The source would fail on a line too wide, so content is made only for stores that fit.
        if (c.tooWide == 0) {
          EXPECT_EQ(scan.value().longestLine, c.longestLine);

          SlotContentSource source(systemFileSystem(), fd.value(), path, c.targetLen, window);
          std::string made;
          // Uneven sizes make fill stop and resume inside a slot: for "ab \ncd \n" the calls give
          // "a", then "b \ncd", then the rest.
          for (size_t piece : {size_t{1}, size_t{5}, size_t{64}}) {
            char buf[64];
            Result<size_t> n = source.fill(buf, piece);
            ASSERT_TRUE(n.ok());
            made.append(buf, n.value());
          }
          // A count of 0 marks the end; where the calls above already reached it, this checks that
          // a further call still gives 0.
          for (;;) {
            char buf[3];
            Result<size_t> n = source.fill(buf, sizeof buf);
            ASSERT_TRUE(n.ok());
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

TEST(RewriteStream, ContentSourceRefusesALineWiderThanTheSlot) {
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  spit(path, "ab\nabcdef\n");
  Result<int> fd = openStoreFile(systemFileSystem(), path);
  ASSERT_TRUE(fd.ok());
  SlotContentSource source(systemFileSystem(), fd.value(), path, 4);
  // Room for both slots, so the error must replace the count although the first record was already
  // copied.
  char buf[64];
  Result<size_t> n = source.fill(buf, sizeof buf);
  ::close(fd.value());
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "line data length 6 exceeds targetLen 4");
}

}  // namespace
}  // namespace slotfit
