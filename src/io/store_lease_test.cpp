#include "store_lease.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "child_run.h"
#include "file_io.h"
#include "passthrough_file_system.h"
#include "record_analysis.h"
#include "slot_layout.h"
#include "slot_rewrite_test_files.h"
#include "temp_dir.h"

namespace slotfit {
namespace {

using test_support::runInChild;
using test_support::TempDir;
using testing_files::spit;

// Counts the reads of the store and refuses every lease when asked to, as
// a kernel that grants none would.
class LeaseFileSystem final : public ::test_support::PassThroughFileSystem {
 public:
  explicit LeaseFileSystem(bool refuse = false) : refuse_(refuse) {}
  int setLease(int fd, int type) override {
    if (refuse_ && type != F_UNLCK) {
      errno = EAGAIN;
      return -1;
    }
    return real().setLease(fd, type);
  }
  void* mapForReading(int fd, off_t offset, size_t length) override {
    ++reads;
    return real().mapForReading(fd, offset, length);
  }
  ssize_t pread(int fd, void* buf, size_t count, off_t offset) override {
    ++reads;
    return real().pread(fd, buf, count, offset);
  }

  std::atomic<int> reads{0};

 private:
  bool refuse_;
};

std::string slots(const std::string& record, int times) {
  std::string line = record;
  line.resize(40, ' ');
  std::string out;
  for (int i = 0; i < times; ++i) out += line + "\n";
  return out;
}

struct stat statOfPath(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st;
}

// Another process opens the store for writing: its open that does not wait
// is refused while the lease stands, and starts the break; the open that
// waits then goes on at once, long before the kernel's lease-break time
// (45 s by default, beyond the child's deadline).
Result<std::string> writeFromAnotherProcess(const std::string& path, const std::string& content) {
  return runInChild(
      [&] {
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        const bool refused = fd < 0 && errno == EWOULDBLOCK;
        if (fd >= 0) ::close(fd);
        fd = ::open(path.c_str(), O_WRONLY);
        if (fd < 0) return std::string("open failed");
        const bool written = ::pwrite(fd, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size());
        ::close(fd);
        return std::string(refused ? "refused, then " : "not refused, then ") + (written ? "written" : "not written");
      },
      std::chrono::seconds(20));
}

TEST(ReadLease, HeldUntilAnotherProcessOpensTheStoreForWritingThenGivenUpAtOnce) {
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  spit(path, slots("{\"a\":1}", 10));
  ReadLease lease(systemFileSystem(), path);
  ASSERT_TRUE(lease.heldOn(statOfPath(path)));
  const int noticed = leaseBreaksNoticed();

  Result<std::string> writer = writeFromAnotherProcess(path, slots("{\"b\":1}", 10));
  ASSERT_TRUE(writer.ok()) << writer.error().message();
  EXPECT_EQ(writer.value(), "refused, then written");
  EXPECT_GT(leaseBreaksNoticed(), noticed);
  EXPECT_FALSE(lease.heldOn(statOfPath(path)));
}

TEST(ReadLease, NoneWhileAWriterHasTheStoreOpenOrTheKernelRefusesIt) {
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  spit(path, slots("{\"a\":1}", 10));
  {
    const int writer = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ReadLease lease(systemFileSystem(), path);
    EXPECT_FALSE(lease.heldOn(statOfPath(path)));
    ::close(writer);
  }
  LeaseFileSystem refusing(true);
  ReadLease refused(refusing, path);
  EXPECT_FALSE(refused.heldOn(statOfPath(path)));
  // Given up, a lease leaves room for the next one.
  refused.release();
  ReadLease next(systemFileSystem(), path);
  EXPECT_TRUE(next.heldOn(statOfPath(path)));
  // A lease on another file says nothing of this one.
  spit(dir.at("other.jsonl"), "x\n");
  EXPECT_FALSE(next.heldOn(statOfPath(dir.at("other.jsonl"))));
}

// The plain record pass with the lease taken before the analysis: an
// unbroken lease keeps the analysis's record fields without reading; a
// lease refused keeps them after a confirming read; a store written by
// another process after the analysis, or replaced, is counted afresh from
// its new bytes either way.
TEST(RecordPassUnderLease, SkipsTheConfirmingReadOnlyWhileTheLeaseHolds) {
  enum class Change { None, WrittenByAnotherProcess, Replaced };
  struct Case {
    const char* name;
    bool refused;
    Change change;
    bool read;    // the pass read the store
    bool kept;    // the analysis's record fields kept
  };
  const Case cases[] = {
      {"lease held, store unchanged", false, Change::None, false, true},
      {"lease refused, store unchanged", true, Change::None, true, true},
      {"lease broken by a writer", false, Change::WrittenByAnotherProcess, true, false},
      {"lease refused, store written", true, Change::WrittenByAnotherProcess, true, false},
      {"store replaced under an unbroken lease", false, Change::Replaced, true, false},
  };
  const std::string before = slots("{\"a\":1}", 30);
  const std::string after = slots("{\"b\":1}", 29) + slots("{\"b\":1,\"c\":2}", 1);
  ASSERT_EQ(before.size(), after.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.at("s.jsonl");
    spit(path, before);
    LeaseFileSystem leaseFs(c.refused);
    ReadLease lease(leaseFs, path);
    Result<fileStats> analysed = analyzeFile(systemFileSystem(), path);
    ASSERT_TRUE(analysed.ok()) << analysed.error().message();
    if (c.change == Change::WrittenByAnotherProcess) {
      Result<std::string> writer = writeFromAnotherProcess(path, after);
      ASSERT_TRUE(writer.ok()) << writer.error().message();
      EXPECT_EQ(writer.value(), c.refused ? "not refused, then written" : "refused, then written");
    } else if (c.change == Change::Replaced) {
      spit(dir.at("new"), after);
      ASSERT_EQ(std::rename(dir.at("new").c_str(), path.c_str()), 0);
    }

    // A marker value no pass computes shows whether the fields were kept.
    fileStats stats = analysed.value();
    stats.JSONObjects = 12345;
    LeaseFileSystem passFs;
    ASSERT_FALSE(fillDecryptedJSONStats(passFs, path, nullptr, stats, {}, &lease).failed());
    EXPECT_EQ(passFs.reads > 0, c.read);
    if (c.kept) {
      EXPECT_EQ(stats.JSONObjects, 12345);
    } else {
      EXPECT_EQ(stats.JSONObjects, 30);
      EXPECT_EQ(stats.SigCounts, (std::map<std::string, int64_t>{{"b", 29}, {"b\x1F" "c", 1}}));
    }
  }
}

}  // namespace
}  // namespace slotfit
