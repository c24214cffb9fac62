/*
 * Takes a marker through its life on real files in a temporary directory, from writing and reading
 * back to removal, then tries the parser on text alone. Both parts rest on kMarker, a valid marker
 * spelled out by hand, so a change in the written format shows up even if formatting and parsing
 * change together.
 */
#include "rewrite_journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "slot_rewrite_test_files.h"

namespace slotfit {
namespace {

using namespace testing_files;

const std::string kDigest = "0123456789abcdef0123456789abcdef";
const std::string kMarker = "slotfit-rewrite-journal 2\nbackup-size 300\nbackup-digest " + kDigest +
                            "\nold-size 300\nnew-size 512\nnew-alloc 256\n";

TEST(RewriteJournal, WrittenMarkerReadsBackAndLeavesNoTemporary) {
  TempDir dir;
  const std::string store = dir.at("s.jsonl");
  // The digest is filled in below, and version keeps its default of 2, which the first line of
  // kMarker needs.
  JournalMarker m{300, {}, 300, 512, 256};
  ASSERT_TRUE(Digest128::parseHex(kDigest, m.backupDigest));

  ASSERT_TRUE(writeJournalMarker(systemFileSystem(), store, m).ok());
  EXPECT_EQ(slurp(store + ".journal"), kMarker);
  EXPECT_EQ(slurp(store + ".journal.tmp"), std::nullopt);
  // An empty optional equals no marker, so this also fails when nothing could be read.
  EXPECT_EQ(readJournalMarker(systemFileSystem(), store), m);
  Result<bool> exists = journalMarkerExists(systemFileSystem(), store);
  ASSERT_TRUE(exists.ok());
  EXPECT_TRUE(exists.value());

  ASSERT_TRUE(removeJournalMarker(systemFileSystem(), store).ok());
  exists = journalMarkerExists(systemFileSystem(), store);
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(exists.value());
}

TEST(RewriteJournal, OnlyTheExactFormIsUnderstood) {
  // Changes the first occurrence of `from`, which must be in kMarker: otherwise find gives npos
  // and replace throws.
  auto replaced = [](const std::string& from, const std::string& to) {
    std::string s = kMarker;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Apart from the empty text, each entry is kMarker with a single change, so each tests one rule
  // of the parser.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"empty", ""},
      {"another version", replaced("journal 2", "journal 3")},
      {"a line missing", replaced("old-size 300\n", "")},
      {"lines out of order", replaced("old-size 300\nnew-size 512", "new-size 512\nold-size 300")},
      {"a negative size", replaced("new-size 512", "new-size -512")},
      {"a short digest", replaced(kDigest, kDigest.substr(1))},
      {"an allocSize below 2", replaced("new-alloc 256", "new-alloc 1")},
      {"a line more", kMarker + "extra 1\n"},
      {"a space too many", replaced("old-size 300", "old-size  300")},
  };
  // The unchanged text must be accepted first, or the refusals below would prove nothing about the
  // changes.
  ASSERT_TRUE(parseJournalMarker(kMarker).has_value());
  EXPECT_EQ(parseJournalMarker(kMarker)->version, 2);
  // Version 1 markers, from before the digest was taken in blocks, are read.
  std::optional<JournalMarker> first = parseJournalMarker(replaced("journal 2", "journal 1"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->version, 1);
  // Formatting must give back the version 1 first line, not raise the marker to version 2.
  EXPECT_EQ(formatJournalMarker(*first), replaced("journal 2", "journal 1"));
  for (const auto& [name, text] : broken) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parseJournalMarker(text).has_value());
  }
}

}  // namespace
}  // namespace slotfit
