// A writer that appends to the store while it is rewritten, at every moment
// the rewrite gives it: before each write to the store, each look at its
// size and each change of its size. Whatever the moment, every appended
// record is in the store afterwards, after the new content when the rewrite
// finished, else after the old content it put back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "forwarding_file_system.h"
#include "rewrite_journal.h"
#include "shared_blocks_file_system.h"
#include "slot_layout.h"
#include "slot_rewrite.h"
#include "slot_rewrite_test_files.h"

namespace slotfit {
namespace {

using namespace testing_files;

// The moments a writer may append at: the rewrite's calls on the store.
enum class Moment { Write, SizeCheck, SizeChange };

// A file system (the real one, or one that shares blocks) under a kernel
// that grants no lease, with a writer of this process (which the /proc
// check passes over) that appends a record (record(0), record(1), ...)
// before each of the `count` store calls from the one numbered `from`
// (counted from 0). Sharing blocks into the store is a write of it.
class LiveWriter final : public ForwardingFileSystem {
 public:
  LiveWriter(FileSystem& base, const std::string& store, std::function<std::string(size_t)> record, size_t from,
             size_t count)
      : ForwardingFileSystem(base), store_(store), record_(std::move(record)), from_(from), count_(count) {
    writer_ = ::open(store.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  ~LiveWriter() override { ::close(writer_); }
  const std::string& appended() const { return appended_; }
  const std::vector<Moment>& moments() const { return moments_; }

  int open(const char* path, int flags, mode_t mode) override {
    int fd = target().open(path, flags, mode);
    if (fd >= 0 && store_ == path) storeFds_.insert(fd);
    return fd;
  }
  int close(int fd) override {
    storeFds_.erase(fd);
    return target().close(fd);
  }
  int setLease(int, int) override {
    errno = EINVAL;
    return -1;
  }
  ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) override {
    at(fd, Moment::Write, offset > sizeOf(fd));
    return target().pwrite(fd, buf, count, offset);
  }
  int fstat(int fd, struct stat* st) override {
    at(fd, Moment::SizeCheck);
    return target().fstat(fd, st);
  }
  int fallocate(int fd, int mode, off_t offset, off_t length) override {
    at(fd, Moment::SizeChange);
    return target().fallocate(fd, mode, offset, length);
  }
  int ftruncate(int fd, off_t length) override {
    at(fd, Moment::SizeChange, length < sizeOf(fd));
    return target().ftruncate(fd, length);
  }
  int cloneRange(int to, off_t toOffset, int from, off_t fromOffset, off_t length) override {
    at(to, Moment::Write, toOffset > sizeOf(to));
    return target().cloneRange(to, toOffset, from, fromOffset, length);
  }

 private:
  off_t sizeOf(int fd) {
    struct stat st {};
    target().fstat(fd, &st);
    return st.st_size;
  }
  // No call changes a file's size only if it is still what its caller last
  // saw: a record appended between the rewrite's last look at the size and
  // a cut that shortens the store, or a write that starts past its end, is
  // lost or overwritten. The writer appends at every other moment.
  void at(int fd, Moment m, bool blind = false) {
    if (storeFds_.count(fd) == 0) return;
    const size_t i = moments_.size();
    moments_.push_back(m);
    if (!blind && i >= from_ && i - from_ < count_) {
      const std::string record = record_(records_);
      if (::write(writer_, record.data(), record.size()) == static_cast<ssize_t>(record.size())) {
        appended_ += record;
        ++records_;
      }
    }
  }

  std::string store_;
  std::function<std::string(size_t)> record_;
  size_t from_, count_, records_ = 0;
  int writer_ = -1;
  std::set<int> storeFds_;
  std::vector<Moment> moments_;
  std::string appended_;
};

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Records of `width` bytes with their line feed.
std::string slotted(size_t count, size_t width, size_t first = 0) {
  std::string s;
  for (size_t i = first; i < first + count; ++i) {
    std::string data = "{\"n\":" + std::to_string(i) + "}";
    s += data + std::string(width - 1 - data.size(), ' ') + "\n";
  }
  return s;
}

// The real file system, or one whose backup shares the store's blocks and
// whose store then shares the new content's (over 8 MiB of it, in several
// steps, the last piece written).
class SlotRewriteWithALiveWriter : public ::testing::TestWithParam<bool> {
 protected:
  FileSystem& base() { return GetParam() ? static_cast<FileSystem&>(shared_) : systemFileSystem(); }
  // Shared: a tail short of a block, written after the shared steps.
  size_t records() const { return GetParam() ? 110001 : 40000; }
  // The moments of a rewrite of `old` to newAlloc that no writer disturbs.
  std::vector<Moment> undisturbedMoments(const std::string& old, size_t newAlloc) {
    TempDir dir;
    const std::string path = dir.at("s.jsonl");
    spit(path, old);
    Result<fileStats> stats = analyzeFile(systemFileSystem(), path);
    EXPECT_TRUE(stats.ok());
    if (!stats.ok()) return {};
    LiveWriter fs(base(), path, [](size_t) { return std::string(); }, SIZE_MAX, 0);
    EXPECT_EQ(rewrite(path, stats.value(), static_cast<int64_t>(newAlloc), fs).error, "");
    return fs.moments();
  }

 private:
  test_support::SharedBlocksFileSystem shared_;
};

TEST_P(SlotRewriteWithALiveWriter, EveryAppendedRecordIsKeptAtEveryMoment) {
  // Over 2 MiB of new content, so the store is written in several pieces.
  const size_t kRecords = records();
  constexpr size_t kOldAlloc = 80;
  const std::string old = slotted(kRecords, kOldAlloc);
  auto record = [&](size_t i) { return slotted(1, kOldAlloc, kRecords + i); };
  for (size_t newAlloc : {96, 64}) {
    const std::string fresh = slotted(kRecords, newAlloc);
    const std::vector<Moment> moments = undisturbedMoments(old, newAlloc);
    EXPECT_EQ(std::set<Moment>(moments.begin(), moments.end()),
              (std::set<Moment>{Moment::Write, Moment::SizeCheck, Moment::SizeChange}));
    EXPECT_GT(std::count(moments.begin(), moments.end(), Moment::Write), GetParam() ? 1 : 2);
    // One record at each moment, and a burst of records at the moments
    // from each one on, into the put-back of the first ones.
    for (size_t count : {1, 4}) {
      for (size_t from = 0; from < moments.size(); ++from) {
        SCOPED_TRACE("allocSize " + std::to_string(newAlloc) + ", " + std::to_string(count) +
                     " records from moment " + std::to_string(from));
        TempDir dir;
        const std::string path = dir.at("s.jsonl");
        spit(path, old);
        Result<fileStats> stats = analyzeFile(systemFileSystem(), path);
        ASSERT_TRUE(stats.ok());
        LiveWriter fs(base(), path, record, from, count);
        RunResult r = rewrite(path, stats.value(), static_cast<int64_t>(newAlloc), fs);
        const std::string& added = fs.appended();
        const std::string appendedError = "write new file: " + path +
                                          " was appended to during the rewrite; its previous content is back, "
                                          "followed by the " +
                                          std::to_string(added.size()) + " bytes appended since";
        const std::string changed = "write backup: " + path + " changed during the rewrite";
        // Compared whole, told by size: the stores are megabytes long.
        const std::string store = slurp(path).value_or("");
        if (r.error.empty()) {
          EXPECT_TRUE(store == fresh + added) << store.size() << " bytes, not " << fresh.size() << " + " << added.size();
        } else {
          EXPECT_TRUE(r.error == appendedError || r.error == changed) << r.error;
          EXPECT_TRUE(store == old + added) << store.size() << " bytes, not " << old.size() << " + " << added.size();
        }
        if (r.error != changed) {
          EXPECT_TRUE(slurp(path + ".bak") == old);
        }
        EXPECT_FALSE(exists(path + ".journal"));
      }
    }
  }
}

// A writer that never stops appending is not chased for ever: the store
// is left uncut, holding every record appended, with the marker, and
// --restore puts the old content back and keeps all of it.
TEST_P(SlotRewriteWithALiveWriter, AWriterThatNeverStopsLeavesEveryRecordForTheRestore) {
  const size_t kRecords = records();
  constexpr size_t kOldAlloc = 80;
  const std::string old = slotted(kRecords, kOldAlloc);
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  spit(path, old);
  Result<fileStats> stats = analyzeFile(systemFileSystem(), path);
  ASSERT_TRUE(stats.ok());
  std::vector<std::string> appended;
  auto record = [&](size_t i) {
    appended.push_back(slotted(1, kOldAlloc, kRecords + i));
    return appended.back();
  };
  const std::vector<Moment> moments = undisturbedMoments(old, 96);
  const size_t firstWrite = static_cast<size_t>(std::find(moments.begin(), moments.end(), Moment::Write) - moments.begin());
  ASSERT_LT(firstWrite, moments.size());
  RunResult r;
  {
    // From the first write of the store on; closed before the restore,
    // whose lease it would refuse.
    LiveWriter fs(base(), path, record, firstWrite, SIZE_MAX);
    r = rewrite(path, stats.value(), 96, fs);
  }
  EXPECT_EQ(r.error, "write new file: " + path + " is still being appended to; " + path +
                         " is incomplete: its previous content is in " + path +
                         ".bak and slotfit --restore -- " + path + " puts it back and keeps what the store holds now in " +
                         path + ".unfinished");
  EXPECT_TRUE(exists(path + ".journal"));
  const std::string store = slurp(path).value_or("");
  EXPECT_EQ(store.compare(0, old.size(), old), 0);
  for (const std::string& line : appended) {
    EXPECT_NE(store.find(line), std::string::npos) << line;
  }
  Result<RestoreOutcome> put = restoreFromBackup(path);
  releaseTerminationSignals();
  ASSERT_TRUE(put.ok()) << put.error().message();
  EXPECT_TRUE(slurp(path) == old);
  EXPECT_TRUE(slurp(path + ".unfinished") == store);
}

INSTANTIATE_TEST_SUITE_P(Rewrite, SlotRewriteWithALiveWriter, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "OnSharedBlocks" : "OnTheRealFileSystem");
                         });

}  // namespace
}  // namespace slotfit
