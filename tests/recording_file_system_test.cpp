// The crash states the recording file system hands out for small histories,
// each set written out from what a power cut can leave.
#include "recording_file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <functional>
#include <set>
#include <string>

#include "temp_dir.h"

namespace slotfit::test_support {
namespace {

using States = std::set<DirectoryImage>;

// Makes `history` over a directory that starts as `start` and gathers
// the crash states at pages of `page` bytes: at every point, or only those
// of a crash after the last change.
States crashStates(const DirectoryImage& start, size_t page,
                   const std::function<void(RecordingFileSystem&, const std::string&)>& history,
                   bool onlyAtTheEnd = false, Clones clones = Clones::Refused) {
  TempDir dir;
  writeDirectory(dir.path(), start);
  RecordingFileSystem fs(dir.path(), clones);
  history(fs, dir.path());
  EXPECT_EQ(fs.current(), readDirectory(dir.path()));
  EXPECT_FALSE(fs.unfollowedChange());
  States states;
  CrashStateOptions options;
  options.pageBytes = page;
  const size_t end = fs.history().changes.size();
  EXPECT_TRUE(forEachCrashState(fs.history(), options, [&](const DirectoryImage& s, const CrashPoint& at) {
    if (!onlyAtTheEnd || at.changes == end) states.insert(s);
  }));
  return states;
}

int openIn(RecordingFileSystem& fs, const std::string& dir, const std::string& name, int flags) {
  const int fd = fs.open((dir + "/" + name).c_str(), flags | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << name;
  return fd;
}

void syncDirectory(RecordingFileSystem& fs, const std::string& dir) {
  const int fd = fs.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  EXPECT_EQ(fs.fsync(fd), 0);
  fs.close(fd);
}

const std::string kA(600, 'a'), kB(600, 'b');

TEST(RecordingFileSystem, UnsyncedPagesInAnySubsetAndTheSizeChangeWithOrWithoutThem) {
  // 600 bytes overwritten from 300 and extended to 900: pages [0, 512) and
  // [512, 1024) written, and the size change.
  const States states = crashStates({{"f", kA}}, 512, [](RecordingFileSystem& fs, const std::string& dir) {
    const int fd = openIn(fs, dir, "f", O_WRONLY);
    EXPECT_EQ(fs.pwrite(fd, kB.data(), kB.size(), 300), 600);
    fs.close(fd);
  });
  const std::string first = kA.substr(0, 300) + kB.substr(0, 212) + kA.substr(512);  // the first page only
  const std::string second = kA.substr(0, 512) + kB.substr(212, 88);                 // the second page, not grown
  const std::string both = kA.substr(0, 300) + kB;
  const States want = {
      {{"f", kA}},
      {{"f", first}},
      {{"f", second}},
      {{"f", both.substr(0, 600)}},
      {{"f", kA + std::string(300, '\0')}},
      {{"f", first + std::string(300, '\0')}},
      {{"f", second + kB.substr(300)}},
      {{"f", both}},
  };
  EXPECT_EQ(states, want);
}

TEST(RecordingFileSystem, ACutZeroesItsBlockTailAndChangesTheSizeIndependently) {
  for (size_t page : {size_t{4096}, size_t{512}}) {
    SCOPED_TRACE(page);
    const States states = crashStates({{"f", kA}}, page, [](RecordingFileSystem& fs, const std::string& dir) {
      const int fd = openIn(fs, dir, "f", O_WRONLY);
      EXPECT_EQ(fs.ftruncate(fd, 100), 0);
      fs.close(fd);
    });
    // The block of the new end ends at 512 or at 4096, past the old end.
    const std::string zeroed = kA.substr(0, 100) + std::string(page == 512 ? 412 : 500, '\0') +
                               kA.substr(page == 512 ? 512 : 600);
    const States want = {{{"f", kA}}, {{"f", zeroed}}, {{"f", kA.substr(0, 100)}}};
    EXPECT_EQ(states, want);
  }
}

TEST(RecordingFileSystem, AFileSyncMakesItsContentDurableButNotItsName) {
  // A new file written, renamed over another, synced after the rename.
  auto replace = [](bool dirSync) {
    return [dirSync](RecordingFileSystem& fs, const std::string& dir) {
      const int fd = openIn(fs, dir, "t", O_WRONLY | O_CREAT | O_EXCL);
      EXPECT_EQ(fs.write(fd, "22", 2), 2);
      EXPECT_EQ(fs.rename((dir + "/t").c_str(), (dir + "/a").c_str()), 0);
      EXPECT_EQ(fs.fsync(fd), 0);
      fs.close(fd);
      if (dirSync) syncDirectory(fs, dir);
    };
  };
  // Before the file's sync it may be missing, empty, hold its bytes or only
  // their size, under either name.
  const States beforeTheSync = {
      {{"a", "1"}},
      {{"a", "1"}, {"t", ""}},
      {{"a", "1"}, {"t", "22"}},
      {{"a", "1"}, {"t", std::string(2, '\0')}},
      {{"a", ""}},
      {{"a", "22"}},
      {{"a", std::string(2, '\0')}},
  };
  EXPECT_EQ(crashStates({{"a", "1"}}, 4096, replace(false)), beforeTheSync);
  // After it the entries are still undone, newest first, until the
  // directory is synced.
  const States afterTheSync = {{{"a", "1"}}, {{"a", "1"}, {"t", "22"}}, {{"a", "22"}}};
  EXPECT_EQ(crashStates({{"a", "1"}}, 4096, replace(false), true), afterTheSync);
  const States synced = {{{"a", "22"}}};
  EXPECT_EQ(crashStates({{"a", "1"}}, 4096, replace(true), true), synced);
}

TEST(RecordingFileSystem, ARemovalCanBeUndoneUntilTheDirectoryIsSynced) {
  for (bool dirSync : {false, true}) {
    SCOPED_TRACE(dirSync ? "directory synced" : "directory not synced");
    const States states = crashStates({{"a", "1"}, {"b", "2"}}, 4096, [&](RecordingFileSystem& fs, const std::string& dir) {
      EXPECT_EQ(fs.unlink((dir + "/a").c_str()), 0);
      if (dirSync) syncDirectory(fs, dir);
      EXPECT_EQ(fs.unlink((dir + "/b").c_str()), 0);
    }, true);
    States want = {DirectoryImage{{"b", "2"}}, DirectoryImage{}};
    if (!dirSync) want.insert(DirectoryImage{{"a", "1"}, {"b", "2"}});
    EXPECT_EQ(states, want);
  }
}

// Three extents switched in order: a crash keeps those up to some point
// and none after it, never a later one without an earlier.
TEST(RecordingFileSystem, AClonedRangeSwitchesItsExtentsInOrder) {
  const std::string a(3 * kCloneExtent, 'a'), b(3 * kCloneExtent, 'b');
  const States states = crashStates({{"f", a}, {"s", b}}, 512, [&](RecordingFileSystem& fs, const std::string& dir) {
    const int f = openIn(fs, dir, "f", O_RDWR), from = openIn(fs, dir, "s", O_RDONLY);
    EXPECT_EQ(fs.cloneRange(f, 0, from, 0, static_cast<off_t>(b.size())), 0);
    fs.close(from);
    fs.close(f);
  }, true, Clones::Shared);
  States want;
  for (size_t switched = 0; switched <= 3; ++switched) {
    want.insert({{"f", b.substr(0, switched * kCloneExtent) + a.substr(switched * kCloneExtent)}, {"s", b}});
  }
  EXPECT_EQ(states, want);
}

// What a clone shares from a file not yet synced may not be on the disk.
TEST(RecordingFileSystem, ACloneFromUnsyncedChangesIsNotFollowed) {
  TempDir dir;
  writeDirectory(dir.path(), {{"f", std::string(512, 'a')}, {"s", std::string(512, 'b')}});
  RecordingFileSystem fs(dir.path(), Clones::Shared);
  const int f = openIn(fs, dir.path(), "f", O_RDWR), from = openIn(fs, dir.path(), "s", O_RDWR);
  EXPECT_EQ(fs.pwrite(from, "c", 1, 0), 1);
  EXPECT_EQ(fs.cloneRange(f, 0, from, 0, 512), 0);
  EXPECT_TRUE(fs.unfollowedChange());
  fs.close(from);
  fs.close(f);
}

TEST(RecordingFileSystem, TheCopyingCallsAreUnsupportedSoTheCallerWritesItself) {
  TempDir dir;
  RecordingFileSystem fs(dir.path());
  off_t in = 0, out = 0;
  errno = 0;
  EXPECT_EQ(fs.cloneFile(0, 0), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  errno = 0;
  EXPECT_EQ(fs.copyFileRange(0, &in, 0, &out, 1), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(fs.mapForReading(0, 0, 4096), MAP_FAILED);
}

}  // namespace
}  // namespace slotfit::test_support
