// Walks an injected fault, and a kill, over every file-system call of one
// rewrite and checks what each file holds afterwards, also after the next
// run has finished the job.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "content_digest.h"
#include "forwarding_file_system.h"
#include "mutex.h"
#include "rewrite_journal.h"
#include "shared_blocks_file_system.h"
#include "slot_layout.h"
#include "slot_rewrite.h"
#include "slot_rewrite_test_files.h"
#include "walk_slices.h"

namespace slotfit {
namespace {

using namespace testing_files;

struct Plan {
  size_t at = 0;            // 1-based index of the first call hit; 0: none
  bool persistent = false;  // every call from `at` on is hit, not just that one
  int errnum = 0;           // the errno a hit call fails with; 0: writes are shortened
  bool kill = false;        // the process kills itself (SIGKILL) at the hit call instead
};

struct Call {
  std::string op;
  std::string path;
  int flags = 0;          // for open: the flags
  std::string to;         // for rename: the new name
  int errnum = 0;         // the failure this call returned, injected or real
  bool injected = false;  // failed by the plan rather than by the system
};

// Passes every call to the real file system except those the plan hits:
// they fail before reaching it (close still releases the descriptor, as on
// Linux), or, for writes in short-write plans, write half of what was asked.
// Safe to call from several threads, as the store scan does: the record of
// calls is kept under a lock, and calls made at the same time are numbered
// in the order they reach it.
class FaultyFileSystem final : public ForwardingFileSystem {
 public:
  explicit FaultyFileSystem(Plan plan, FileSystem& target = systemFileSystem())
      : ForwardingFileSystem(target), plan_(plan) {}
  // Once the run is over: no other thread is left to add to it.
  const std::vector<Call>& calls() const NO_THREAD_SAFETY_ANALYSIS { return calls_; }
  size_t openDescriptors() const {
    MutexLock lock(&mu_);
    return files_.size();
  }

  int open(const char* path, int flags, mode_t mode) override {
    Call c = named("open", path);
    c.flags = flags;
    size_t i = begin(c);
    if (failsHere(i)) return fail(i);
    int fd = target().open(path, flags, mode);
    if (fd < 0) return failedReally(i);
    MutexLock lock(&mu_);
    files_[fd] = path;
    return fd;
  }
  ssize_t read(int fd, void* buf, size_t count) override {
    return sized(onFd("read", fd), [&] { return target().read(fd, buf, count); });
  }
  ssize_t pread(int fd, void* buf, size_t count, off_t offset) override {
    return sized(onFd("pread", fd), [&] { return target().pread(fd, buf, count, offset); });
  }
  ssize_t write(int fd, const void* buf, size_t count) override {
    size_t i = onFd("write", fd);
    if (hits(i) && plan_.errnum == 0 && count > 1) count /= 2;
    return sized(i, [&] { return target().write(fd, buf, count); });
  }
  ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) override {
    size_t i = onFd("pwrite", fd);
    if (hits(i) && plan_.errnum == 0 && count > 1) count /= 2;
    return sized(i, [&] { return target().pwrite(fd, buf, count, offset); });
  }
  void* mapForReading(int fd, off_t offset, size_t length) override {
    size_t i = onFd("map", fd);
    if (failsHere(i)) {
      fail(i);
      return MAP_FAILED;
    }
    void* mapped = target().mapForReading(fd, offset, length);
    if (mapped == MAP_FAILED) failedReally(i);
    return mapped;
  }
  ssize_t copyFileRange(int in, off_t* inOffset, int out, off_t* outOffset, size_t length) override {
    return sized(onFd("copy_file_range", out), [&] { return target().copyFileRange(in, inOffset, out, outOffset, length); });
  }
  int ftruncate(int fd, off_t length) override { return status(onFd("ftruncate", fd), [&] { return target().ftruncate(fd, length); }); }
  int fsync(int fd) override { return status(onFd("fsync", fd), [&] { return target().fsync(fd); }); }
  int fstat(int fd, struct stat* st) override { return status(onFd("fstat", fd), [&] { return target().fstat(fd, st); }); }
  int flock(int fd, int op) override { return status(onFd("flock", fd), [&] { return target().flock(fd, op); }); }
  int fallocate(int fd, int mode, off_t offset, off_t length) override {
    return status(onFd("fallocate", fd), [&] { return target().fallocate(fd, mode, offset, length); });
  }
  int fchmod(int fd, mode_t mode) override { return status(onFd("fchmod", fd), [&] { return target().fchmod(fd, mode); }); }
  int fchown(int fd, uid_t u, gid_t g) override { return status(onFd("fchown", fd), [&] { return target().fchown(fd, u, g); }); }
  int cloneFile(int to, int from) override { return status(onFd("clone", to), [&] { return target().cloneFile(to, from); }); }
  int cloneRange(int to, off_t toOffset, int from, off_t fromOffset, off_t length) override {
    return status(onFd("clone_range", to), [&] { return target().cloneRange(to, toOffset, from, fromOffset, length); });
  }
  int syncFileRange(int fd, off_t offset, off_t length, unsigned int flags) override {
    return status(onFd("sync_file_range", fd), [&] { return target().syncFileRange(fd, offset, length, flags); });
  }
  int stat(const char* path, struct stat* st) override { return status(onPath("stat", path), [&] { return target().stat(path, st); }); }
  int lstat(const char* path, struct stat* st) override {
    return status(onPath("lstat", path), [&] { return target().lstat(path, st); });
  }
  int statvfs(const char* path, struct statvfs* st) override {
    return status(onPath("statvfs", path), [&] { return target().statvfs(path, st); });
  }
  int faccessat(int dirfd, const char* path, int mode, int flags) override {
    return status(onPath("faccessat", path), [&] { return target().faccessat(dirfd, path, mode, flags); });
  }
  int unlink(const char* path) override { return status(onPath("unlink", path), [&] { return target().unlink(path); }); }
  int rename(const char* from, const char* to) override {
    Call c = named("rename", from);
    c.to = to;
    return status(begin(c), [&] { return target().rename(from, to); });
  }
  int close(int fd) override {
    size_t i = onFd("close", fd);
    if (plan_.kill && hits(i)) ::kill(::getpid(), SIGKILL);
    {
      MutexLock lock(&mu_);
      files_.erase(fd);
    }
    int rc = target().close(fd);
    if (failsHere(i)) return fail(i);
    return rc < 0 ? failedReally(i) : 0;
  }

 private:
  size_t begin(Call c) {
    MutexLock lock(&mu_);
    calls_.push_back(std::move(c));
    return calls_.size() - 1;
  }
  static Call named(const char* op, const std::string& path) {
    Call c;
    c.op = op;
    c.path = path;
    return c;
  }
  size_t onFd(const char* op, int fd) {
    std::string path;
    {
      MutexLock lock(&mu_);
      auto it = files_.find(fd);
      path = it == files_.end() ? "?" : it->second;
    }
    return begin(named(op, path));
  }
  size_t onPath(const char* op, const char* path) { return begin(named(op, path)); }
  bool hits(size_t i) const {
    size_t n = i + 1;
    return plan_.at != 0 && (n == plan_.at || (plan_.persistent && n > plan_.at));
  }
  bool failsHere(size_t i) {
    if (plan_.kill && hits(i)) ::kill(::getpid(), SIGKILL);
    return plan_.errnum != 0 && hits(i);
  }
  int fail(size_t i) {
    MutexLock lock(&mu_);
    calls_[i].injected = true;
    calls_[i].errnum = errno = plan_.errnum;
    return -1;
  }
  int failedReally(size_t i) {
    int saved = errno;
    MutexLock lock(&mu_);
    calls_[i].errnum = saved;
    errno = saved;
    return -1;
  }
  template <class F>
  ssize_t sized(size_t i, F call) {
    if (failsHere(i)) return fail(i);
    ssize_t n = call();
    return n < 0 ? failedReally(i) : n;
  }
  template <class F>
  int status(size_t i, F call) {
    if (failsHere(i)) return fail(i);
    return call() != 0 ? failedReally(i) : 0;
  }

  Plan plan_;
  mutable Mutex mu_;
  std::vector<Call> calls_ GUARDED_BY(mu_);
  std::map<int, std::string> files_ GUARDED_BY(mu_);  // open descriptor -> the path it was opened by
};

const std::string kOld = "{\"a\":1}\n\n   \n{\"bb\":2}\r  \n";
// What a rewrite is given: figures without the analysis's size and digest
// (the rewrite then checks the store with a pass of its own), or the
// analysis's whole figures (the read-back of the backup is the check).
const fileStats kOldStats = [] {
  fileStats st;
  st.NonEmptyCount = 3;
  st.MaxDataLen = 9;
  return st;
}();
const fileStats kAnalysedStats = analyzeContent("s.jsonl", kOld);
struct StatsKind {
  const char* name;
  const fileStats& stats;
};
const StatsKind kStatsKinds[] = {{"own pass", kOldStats}, {"analysis's figures", kAnalysedStats}};
const std::string kPreviousBackup = "an older backup\n";

// A narrower and a wider slot: the store shrinks, or grows (and its growth
// is reserved first).
struct Width {
  int64_t alloc;
  std::string content;  // the store rewritten at that width
};
const std::vector<Width> kWidths = {
    {12, "{\"a\":1}    \n{\"bb\":2}\r  \n"},
    {20, "{\"a\":1}            \n{\"bb\":2}\r          \n"},
};

struct Store {
  explicit Store(const TempDir& dir)
      : path(dir.at("s.jsonl")), backup(path + ".bak"), marker(path + ".journal"), made(path + ".new.tmp") {}
  // The store as before a rewrite, with or without a backup from earlier;
  // no marker or temporary.
  void reset(bool withBackup) const {
    spit(path, kOld);
    for (const std::string& p : {backup, marker, backup + ".tmp", marker + ".tmp", made}) ::unlink(p.c_str());
    if (withBackup) spit(backup, kPreviousBackup);
  }
  bool exists(const std::string& p) const {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  }
  std::string path, backup, marker, made;  // made: the new content's temporary where blocks are shared
};

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
bool startsWith(const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; }

std::string incompleteTail(const Store& s) {
  return "; " + s.path + " is incomplete: its previous content is in " + s.backup + " and the next run restores it";
}

// Whether the plan failed some call of `op` on `path` (so a leftover there
// is the fault's doing, not the rewrite's).
bool injectedOn(const std::vector<Call>& calls, const std::string& op, const std::string& path) {
  return std::any_of(calls.begin(), calls.end(),
                     [&](const Call& c) { return c.injected && c.op == op && c.path == path; });
}

bool changesFile(const std::string& op) {
  return op == "pwrite" || op == "ftruncate" || op == "fallocate" || op == "clone_range";
}

// The store was written (or reserved, or cut) before call `index`.
bool storeWrittenBefore(const std::vector<Call>& calls, size_t index, const Store& s) {
  for (size_t i = 0; i < index && i < calls.size(); ++i) {
    if (calls[i].path == s.path && changesFile(calls[i].op)) return true;
  }
  return false;
}

// What holds after any run, failed or not, and after the next run's recovery.
void expectOneIntactCopy(const Store& s, const Width& w, const std::optional<std::string>& previous) {
  const std::optional<std::string> store = slurp(s.path), backup = slurp(s.backup);
  EXPECT_TRUE(store == kOld || store == w.content) << store.value_or("(none)");
  if (store != kOld) {
    EXPECT_EQ(backup, kOld);
  }
  if (store == kOld) {
    EXPECT_TRUE(backup == previous || backup == kOld) << backup.value_or("(none)");
  }
}

void expectOutcome(const FaultyFileSystem& fs, const RunResult& r, const Store& s, const Width& w,
                   const std::optional<std::string>& previous, int errnum) {
  EXPECT_EQ(fs.openDescriptors(), 0u) << "descriptor leaked";
  const std::vector<Call>& calls = fs.calls();
  size_t first = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].injected) {
      first = i;
      break;
    }
  }
  if (r.error.empty()) {
    EXPECT_EQ(r.out, backupSavedLine(s.path));
    EXPECT_EQ(slurp(s.path), w.content);
    EXPECT_EQ(slurp(s.backup), kOld);
  } else {
    ASSERT_LT(first, calls.size()) << "an error without a fault: " << r.error;
    EXPECT_NE(r.error.find(errnoReason(errnum)), std::string::npos) << r.error;
    // A temporary is named only as an entry in the way that cannot be removed.
    const std::string removal = "remove " + calls[first].path + ": " + errnoReason(errnum);
    const bool obstacle = calls[first].op == "unlink" && endsWith(calls[first].path, ".tmp") &&
                          endsWith(r.error, removal);
    if (obstacle) {
      EXPECT_TRUE(r.error == "write backup: " + removal || r.error == "write new file: " + removal) << r.error;
    } else {
      EXPECT_EQ(r.error.find(".tmp"), std::string::npos) << "names a temporary: " << r.error;
    }
    const bool touched = storeWrittenBefore(calls, first, s);
    if (touched) {
      EXPECT_TRUE(startsWith(r.error, "write new file: ")) << r.error;
    } else {
      // The look at the store before its first write is a step of "write new file".
      EXPECT_TRUE(startsWith(r.error, "read file: ") || startsWith(r.error, "write backup: ") ||
                  startsWith(r.error, "write new file: ")) << r.error;
      EXPECT_EQ(slurp(s.path), kOld);
    }
    if (!endsWith(r.error, incompleteTail(s))) {
      EXPECT_EQ(slurp(s.path), kOld);
    }
  }
  const bool incomplete = endsWith(r.error, incompleteTail(s));
  if (s.exists(s.marker)) {
    EXPECT_TRUE(incomplete || injectedOn(calls, "unlink", s.marker)) << "marker left after: " << r.error;
  }
  if (!injectedOn(calls, "unlink", s.backup + ".tmp")) {
    EXPECT_FALSE(s.exists(s.backup + ".tmp"));
  }
  if (!injectedOn(calls, "unlink", s.marker + ".tmp")) {
    EXPECT_FALSE(s.exists(s.marker + ".tmp"));
  }
  if (!injectedOn(calls, "unlink", s.made)) {
    EXPECT_FALSE(s.exists(s.made));
  }
  if (incomplete) {
    EXPECT_EQ(slurp(s.backup), kOld);
  } else {
    expectOneIntactCopy(s, w, previous);
  }

  // The next run finishes the job.
  Result<RecoveryOutcome> next = recoverUnfinishedRewrite(s.path);
  releaseTerminationSignals();
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_NE(next.value().kind, RecoveryOutcome::Kind::Mismatch);
  EXPECT_FALSE(s.exists(s.marker));
  expectOneIntactCopy(s, w, previous);
}

// The stores a rewrite is walked over: each way of giving its figures, each
// width, with and without a backup from earlier.
struct RewriteCase {
  const StatsKind& given;
  const Width& width;
  bool withBackup;
  bool sharesBlocks = false;  // on a file system that shares blocks (of 8 bytes)

  std::optional<std::string> previous() const {
    return withBackup ? std::optional<std::string>(kPreviousBackup) : std::nullopt;
  }
  std::string name() const {
    return std::string(withBackup ? "existing backup" : "no backup") + ", alloc " + std::to_string(width.alloc) +
           ", " + given.name + (sharesBlocks ? ", shared blocks" : "");
  }
};

void PrintTo(const RewriteCase& c, std::ostream* out) { *out << c.name(); }

const std::vector<RewriteCase>& rewriteCases() {
  static const std::vector<RewriteCase> cases = [] {
    std::vector<RewriteCase> all;
    for (const StatsKind& given : kStatsKinds) {
      for (const Width& w : kWidths) {
        for (bool withBackup : {false, true}) all.push_back({given, w, withBackup});
      }
    }
    return all;
  }();
  return cases;
}

struct FaultMode {
  const char* name;
  int errnum;  // 0: short writes
  bool persistent;
};

// An interrupt on every call from some point on would be retried forever,
// as it would be by any retrying caller; it is injected once only. EXDEV
// once sends the backup copy to its read-and-write fallback.
const FaultMode kRewriteFaults[] = {
    {"EIO once", EIO, false},       {"EIO from then on", EIO, true},
    {"ENOSPC once", ENOSPC, false}, {"ENOSPC from then on", ENOSPC, true},
    {"EINTR once", EINTR, false},   {"EXDEV once", EXDEV, false},
    {"short write once", 0, false}, {"short writes from then on", 0, true},
};

void PrintTo(const FaultMode& m, std::ostream* out) { *out << m.name; }

// A kind of fault over one slice of the calls of each rewrite, on a file
// system that shares blocks or on the real one.
void walkEveryCall(const FaultMode& mode, const WalkSlice& slice, FileSystem& target) {
  TempDir dir;
  const Store s(dir);
  for (const RewriteCase& c : rewriteCases()) {
    size_t hit = 0;
    // Call n (counted from 1) is this slice's when n - 1 is; the walk ends
    // where the plan hits nothing.
    for (size_t n = slice.index + 1;; n += slice.count) {
      SCOPED_TRACE(std::string(mode.name) + ", " + c.name() + ", call " + std::to_string(n));
      s.reset(c.withBackup);
      FaultyFileSystem fs(Plan{n, mode.persistent, mode.errnum}, target);
      RunResult r = rewrite(s.path, c.given.stats, c.width.alloc, fs);
      expectOutcome(fs, r, s, c.width, c.previous(), mode.errnum);
      if (n > fs.calls().size()) break;
      ++hit;
      ASSERT_LT(n, 1000u);
    }
    EXPECT_GT(hit, 0u) << c.name() << ": the rewrite made fewer calls than the walk has slices";
  }
}

class EveryCallFailing : public ::testing::TestWithParam<std::tuple<FaultMode, WalkSlice>> {};

TEST_P(EveryCallFailing, LeavesOneIntactCopy) {
  walkEveryCall(std::get<0>(GetParam()), std::get<1>(GetParam()), systemFileSystem());
}

// Blocks of 8 bytes, so the small stores here have whole blocks to share.
// EOPNOTSUPP once refuses the sharing of the store's blocks, which are then
// written instead, or the backup's clone, which is then copied.
class EveryCallFailingOnSharedBlocks : public ::testing::TestWithParam<std::tuple<FaultMode, WalkSlice>> {};

TEST_P(EveryCallFailingOnSharedBlocks, LeavesOneIntactCopy) {
  test_support::SharedBlocksFileSystem shared(systemFileSystem(), 8);
  walkEveryCall(std::get<0>(GetParam()), std::get<1>(GetParam()), shared);
}

std::string faultCaseName(const ::testing::TestParamInfo<std::tuple<FaultMode, WalkSlice>>& info) {
  return caseName(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name();
}

INSTANTIATE_TEST_SUITE_P(SlotRewriteFaults, EveryCallFailing,
                         ::testing::Combine(::testing::ValuesIn(kRewriteFaults), ::testing::ValuesIn(walkSlices(3))),
                         faultCaseName);

const FaultMode kSharedBlockFaults[] = {
    {"EIO once", EIO, false},
    {"ENOSPC from then on", ENOSPC, true},
    {"EOPNOTSUPP once", EOPNOTSUPP, false},
    {"short write once", 0, false},
};
INSTANTIATE_TEST_SUITE_P(SlotRewriteFaults, EveryCallFailingOnSharedBlocks,
                         ::testing::Combine(::testing::ValuesIn(kSharedBlockFaults), ::testing::ValuesIn(walkSlices(3))),
                         faultCaseName);

// The order on disk: the lock before the first read; the backup complete and
// synced under its temporary name, then renamed and its directory synced;
// then the marker; then the store; the marker removed last.
TEST(SlotRewriteFaults, StepsFollowTheJournalOrder) {
  TempDir dir;
  const Store s(dir);
  s.reset(true);
  FaultyFileSystem fs(Plan{});
  RunResult r = rewrite(s.path, kOldStats, kWidths[1].alloc, fs);
  ASSERT_EQ(r.error, "");
  const std::vector<Call>& calls = fs.calls();
  auto find = [&](const std::string& op, const std::string& path, size_t from = 0) {
    for (size_t i = from; i < calls.size(); ++i) {
      if (calls[i].op == op && calls[i].path == path) return i;
    }
    ADD_FAILURE() << "no " << op << " " << path;
    return calls.size();
  };
  const std::string tmp = s.backup + ".tmp";
  // The store is read through mappings, or with pread where mapping fails.
  size_t firstRead = 0;
  while (firstRead < calls.size() && !((calls[firstRead].op == "map" || calls[firstRead].op == "pread") &&
                                       calls[firstRead].path == s.path)) {
    ++firstRead;
  }
  ASSERT_LT(firstRead, calls.size()) << "the store is never read";
  const size_t lock = find("flock", s.path);
  const size_t backupSync = find("fsync", tmp), backupRename = find("rename", tmp);
  const size_t dirSync = find("fsync", dir.path(), backupRename);
  const size_t markerRename = find("rename", s.marker + ".tmp");
  const size_t storeReserve = find("fallocate", s.path), storeWrite = find("pwrite", s.path);
  const size_t storeSync = find("fsync", s.path, storeWrite), markerGone = find("unlink", s.marker);
  // One descriptor on the store, open for reading and writing, from the
  // lock to the end: it is never reopened by path.
  const auto storeOpens = std::count_if(calls.begin(), calls.end(),
                                        [&](const Call& c) { return c.op == "open" && c.path == s.path; });
  EXPECT_EQ(storeOpens, 1);
  EXPECT_EQ(calls[find("open", s.path)].flags & O_ACCMODE, O_RDWR);
  // No open waits; a temporary is made new, never through a link; a
  // directory is opened as one.
  for (const Call& c : calls) {
    if (c.op != "open") continue;
    EXPECT_NE(c.flags & O_NONBLOCK, 0) << c.path;
    if ((c.flags & O_CREAT) != 0) {
      EXPECT_EQ(c.flags & (O_EXCL | O_NOFOLLOW), O_EXCL | O_NOFOLLOW) << c.path;
    }
    if (c.path == dir.path()) {
      EXPECT_NE(c.flags & O_DIRECTORY, 0);
    }
  }
  EXPECT_LT(find("open", s.path), lock);
  EXPECT_LT(lock, firstRead);
  // The store is synced before its backup is begun: the backup and the
  // marker's digest describe the bytes on the disk.
  EXPECT_LT(find("fsync", s.path), find("open", tmp));
  EXPECT_LT(backupSync, backupRename);
  EXPECT_EQ(calls[backupRename].to, s.backup);
  EXPECT_LT(dirSync, markerRename);
  EXPECT_LT(find("fsync", s.marker + ".tmp"), markerRename);
  EXPECT_LT(markerRename, storeReserve);
  EXPECT_LT(storeReserve, storeWrite);
  EXPECT_LT(storeSync, markerGone);
  // Writeback is started behind the writes, before the syncs.
  EXPECT_LT(find("sync_file_range", tmp), backupSync);
  EXPECT_LT(find("sync_file_range", s.path, storeWrite), storeSync);
  EXPECT_LT(markerGone, find("fsync", dir.path(), markerGone));
  EXPECT_FALSE(s.exists(s.marker));
}

// Whether /proc/locks lists a lock taken by process `pid`.
bool holdsLocks(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, holder;
    if (fields >> number >> kind >> mode >> access >> holder && holder == std::to_string(pid)) return true;
  }
  return false;
}

// Runs `work` in a child that kills itself at the plan's call; true when it
// was killed, false when it ran to the end first. The kernel may drop a
// killed process's last file references, and with them its store lock, a
// little after the process is reaped; the next run here must not take that
// for a run still going, so this waits (a few seconds at most) for it.
bool killedAt(size_t n, const std::function<void(FileSystem&)>& work, FileSystem& target = systemFileSystem()) {
  pid_t pid = ::fork();
  if (pid == 0) {
    FaultyFileSystem fs(Plan{n, false, 0, true}, target);
    work(fs);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int waited = 0; waited < 5000 && holdsLocks(pid); ++waited) ::usleep(1000);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Each store killed at every call of its rewrite, one case a store.
class KilledAtAnyCall : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(KilledAtAnyCall, TheNextRunFinishesTheJob) {
  const RewriteCase& c = GetParam();
  const StatsKind& given = c.given;
  const Width& w = c.width;
  const std::optional<std::string> previous = c.previous();
  TempDir dir;
  const Store s(dir);
  bool restoreKilled = false;
  size_t markersLeft = 0;
  for (size_t n = 1;; ++n) {
    SCOPED_TRACE(c.name() + ", killed at call " + std::to_string(n));
    s.reset(c.withBackup);
    auto rewriteOnce = [&](FileSystem& fs) { (void)slotfitFile(s.path, given.stats, w.alloc, fs); };
    test_support::SharedBlocksFileSystem shared(systemFileSystem(), 8);
    if (!killedAt(n, rewriteOnce, c.sharesBlocks ? static_cast<FileSystem&>(shared) : systemFileSystem())) {
      EXPECT_EQ(slurp(s.path), w.content);
      break;
    }
    // For every third kill that leaves a marker, a kill during the
    // restore of the second run, at every call, then a third run.
    if (s.exists(s.marker) && markersLeft++ % 3 == 0) {
      const std::string store = slurp(s.path).value_or(""), marker = slurp(s.marker).value_or("");
      for (size_t m = 1;; ++m) {
        SCOPED_TRACE("restore killed at call " + std::to_string(m));
        spit(s.path, store);
        spit(s.marker, marker);
        auto recoverOnce = [&](FileSystem& fs) { (void)recoverUnfinishedRewrite(s.path, fs); };
        if (!killedAt(m, recoverOnce)) break;
        restoreKilled = true;
        Result<RecoveryOutcome> third = recoverUnfinishedRewrite(s.path);
        releaseTerminationSignals();
        ASSERT_TRUE(third.ok()) << third.error().message();
        EXPECT_NE(third.value().kind, RecoveryOutcome::Kind::Mismatch);
        EXPECT_FALSE(s.exists(s.marker));
        EXPECT_EQ(slurp(s.path), kOld);
        ASSERT_LT(m, 1000u);
      }
      spit(s.path, store);
      spit(s.marker, marker);
    }
    Result<RecoveryOutcome> second = recoverUnfinishedRewrite(s.path);
    releaseTerminationSignals();
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_NE(second.value().kind, RecoveryOutcome::Kind::Mismatch);
    EXPECT_FALSE(s.exists(s.marker));
    expectOneIntactCopy(s, w, previous);
    // And the rewrite can be made again, from a report of the store as
    // it is now.
    const fileStats now = given.stats.Scanned ? analyzeContent("s.jsonl", slurp(s.path).value_or("")) : given.stats;
    RunResult again = rewrite(s.path, now, w.alloc);
    EXPECT_EQ(again.error, "");
    EXPECT_EQ(slurp(s.path), w.content);
    EXPECT_FALSE(s.exists(s.made)) << "a temporary the kill left stays";
    ASSERT_LT(n, 1000u);
  }
  EXPECT_TRUE(restoreKilled) << "no kill left a marker to recover from";
}

std::string rewriteCaseName(const ::testing::TestParamInfo<RewriteCase>& info) { return caseName(info.param.name()); }

// And killed on a file system that shares blocks, where the store takes
// the new content's blocks from FILE.new.tmp.
const std::vector<RewriteCase>& sharedBlockCases() {
  static const std::vector<RewriteCase> cases = [] {
    std::vector<RewriteCase> all;
    for (const Width& w : kWidths) all.push_back({kStatsKinds[1], w, true, true});
    return all;
  }();
  return cases;
}

INSTANTIATE_TEST_SUITE_P(SlotRewriteFaults, KilledAtAnyCall, ::testing::ValuesIn(rewriteCases()), rewriteCaseName);
INSTANTIATE_TEST_SUITE_P(SlotRewriteFaultsOnSharedBlocks, KilledAtAnyCall, ::testing::ValuesIn(sharedBlockCases()),
                         rewriteCaseName);

// ---- shared blocks ---------------------------------------------------------------

// Where the backup shares the store's blocks: the new content is made whole
// in FILE.new.tmp (created new, not through a link) and synced before the
// marker; then the store shares its blocks, is synced, the marker goes, and
// the temporary after it.
TEST(SlotRewriteFaults, SharedBlocksFollowTheJournalOrder) {
  TempDir dir;
  const Store s(dir);
  s.reset(true);
  test_support::SharedBlocksFileSystem shared(systemFileSystem(), 8);
  FaultyFileSystem fs(Plan{}, shared);
  RunResult r = rewrite(s.path, kAnalysedStats, kWidths[1].alloc, fs);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(slurp(s.path), kWidths[1].content);
  EXPECT_FALSE(s.exists(s.made));
  const std::vector<Call>& calls = fs.calls();
  auto find = [&](const std::string& op, const std::string& path) {
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].op == op && calls[i].path == path) return i;
    }
    ADD_FAILURE() << "no " << op << " " << path;
    return calls.size();
  };
  const size_t made = find("open", s.made);
  ASSERT_LT(made, calls.size());
  EXPECT_EQ(calls[made].flags & (O_CREAT | O_EXCL | O_NOFOLLOW), O_CREAT | O_EXCL | O_NOFOLLOW);
  EXPECT_LT(find("clone", s.backup + ".tmp"), made);
  EXPECT_LT(find("fsync", s.made), find("rename", s.marker + ".tmp"));
  const size_t shared_ = find("clone_range", s.path);
  EXPECT_LT(find("rename", s.marker + ".tmp"), shared_);
  size_t storeSync = shared_;
  while (storeSync < calls.size() && !(calls[storeSync].op == "fsync" && calls[storeSync].path == s.path)) ++storeSync;
  EXPECT_LT(storeSync, find("unlink", s.marker));
  // The last removal of the temporary: the first is that of a leftover.
  size_t removed = calls.size();
  while (removed > 0 && !(calls[removed - 1].op == "unlink" && calls[removed - 1].path == s.made)) --removed;
  EXPECT_LT(find("unlink", s.marker), removed - 1);
}

// Fails the `nth` call (from 1) of sharing blocks into a file, or every
// open of the new content's temporary, with `errnum`.
class SharingFails final : public test_support::SharedBlocksFileSystem {
 public:
  SharingFails(std::string failing, size_t nth, int errnum)
      : failing_(std::move(failing)), nth_(nth), errnum_(errnum) {}
  int cloneRange(int to, off_t toOffset, int from, off_t fromOffset, off_t length) override {
    if (failing_ == "share" && ++shares_ == nth_) return fail();
    return SharedBlocksFileSystem::cloneRange(to, toOffset, from, fromOffset, length);
  }
  int open(const char* path, int flags, mode_t mode) override {
    if (failing_ != "share" && failing_ == path) return fail();
    return SharedBlocksFileSystem::open(path, flags, mode);
  }
  size_t shares() const { return shares_; }

 private:
  int fail() {
    errno = errnum_;
    return -1;
  }
  std::string failing_;
  size_t nth_, shares_ = 0;
  int errnum_;
};

// Over 8 MiB of new content, so the store shares it in two steps and the
// second can fail with the store half switched. A refusal to share has the
// rest written; a failure puts the old content back; a temporary that
// cannot be made leaves the store as it was. None leaves a temporary.
TEST(SlotRewriteFaults, SharingThatFailsOrIsRefusedLeavesOneIntactCopy) {
  std::string old, fresh;
  for (size_t i = 0; i < 110000; ++i) {
    const std::string data = "{\"n\":" + std::to_string(i) + "}";
    old += data + std::string(79 - data.size(), ' ') + "\n";
    fresh += data + std::string(95 - data.size(), ' ') + "\n";
  }
  TempDir dir;
  const Store s(dir);
  struct Case {
    const char* name;
    std::string failing;
    size_t nth;
    int errnum;
    std::string error;  // empty: the rewrite is made
  };
  const Case cases[] = {
      {"second step refused", "share", 2, EOPNOTSUPP, ""},
      {"first step refused", "share", 1, EINVAL, ""},
      {"second step fails", "share", 2, EIO, "write new file: write " + s.path + ": " + errnoReason(EIO)},
      {"temporary cannot be made", s.made, 0, ENOSPC, "write new file: open " + s.path + ": " + errnoReason(ENOSPC)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.reset(false);
    spit(s.path, old);
    SharingFails fs(c.failing, c.nth, c.errnum);
    RunResult r = rewrite(s.path, analyzeContent("s.jsonl", old), 96, fs);
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(slurp(s.path) == (c.error.empty() ? fresh : old));
    EXPECT_TRUE(slurp(s.backup) == old);
    EXPECT_FALSE(s.exists(s.marker));
    EXPECT_FALSE(s.exists(s.made));
    if (c.failing == "share") {
      EXPECT_GE(fs.shares(), c.nth);
    }
  }
}

// A temporary a crash left is removed by the next rewrite, on any file
// system.
TEST(SlotRewriteFaults, ALeftoverTemporaryIsRemovedByTheNextRewrite) {
  TempDir dir;
  const Store s(dir);
  s.reset(false);
  spit(s.made, "left by a crash\n");
  RunResult r = rewrite(s.path, kAnalysedStats, kWidths[0].alloc);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(slurp(s.path), kWidths[0].content);
  EXPECT_FALSE(s.exists(s.made));
}

// ---- --restore ------------------------------------------------------------------

// What --restore starts from: a rewrite of kOld cut short, its backup and
// marker, the store with or without a byte no rewrite writes.
struct Unfinished {
  const Width& width;
  bool foreign;
  std::string store() const {
    std::string s = width.content.substr(0, 12) + kOld.substr(12);
    if (foreign) s[3] = '#';
    return s;
  }
  std::string marker() const {
    return formatJournalMarker({kOld.size(), digestOf(kOld), kOld.size(), width.content.size(), width.alloc});
  }
  void plant(const Store& s) const {
    s.reset(false);
    for (const std::string& p : {s.path + ".unfinished", s.path + ".unfinished.tmp"}) ::unlink(p.c_str());
    spit(s.path, store());
    spit(s.backup, kOld);
    spit(s.marker, marker());
  }
  std::string name() const {
    return "alloc " + std::to_string(width.alloc) + (foreign ? ", a foreign byte" : ", a state the rewrite leaves");
  }
};

void PrintTo(const Unfinished& u, std::ostream* out) { *out << u.name(); }

std::vector<Unfinished> unfinishedStates() {
  std::vector<Unfinished> states;
  for (const Width& w : kWidths) {
    for (bool foreign : {false, true}) states.push_back({w, foreign});
  }
  return states;
}

std::string keptPath(const Store& s) { return s.path + ".unfinished"; }

// After --restore failed with nothing changed: the three files as planted,
// no FILE.unfinished (unless the look at it or its removal failed, after a
// failed directory sync), and no temporary unless removing it failed.
void expectUnchanged(const FaultyFileSystem& fs, const Store& s, const Unfinished& u) {
  EXPECT_EQ(slurp(s.path), u.store());
  EXPECT_EQ(slurp(s.backup), kOld);
  EXPECT_EQ(slurp(s.marker), u.marker());
  if (injectedOn(fs.calls(), "lstat", keptPath(s)) || injectedOn(fs.calls(), "unlink", keptPath(s))) {
    EXPECT_TRUE(!s.exists(keptPath(s)) || slurp(keptPath(s)) == u.store());
  } else {
    EXPECT_FALSE(s.exists(keptPath(s)));
  }
  if (!injectedOn(fs.calls(), "unlink", keptPath(s) + ".tmp")) {
    EXPECT_FALSE(s.exists(keptPath(s) + ".tmp"));
  }
}

// Every call of --restore failing: it restores, or fails with nothing
// changed, or (once the present store is kept) fails with FILE.unfinished
// holding it and the marker standing, so nothing is lost from either copy.
const FaultMode kRestoreFaults[] = {{"EIO once", EIO, false}, {"EIO from then on", EIO, true},
                                   {"EINTR once", EINTR, false}, {"short writes from then on", 0, true}};

// One state to restore from, with one kind of fault, a case each.
class RestoreFailingAtAnyCall : public ::testing::TestWithParam<std::tuple<Unfinished, FaultMode>> {};

TEST_P(RestoreFailingAtAnyCall, LosesNeitherCopy) {
  const auto& [u, mode] = GetParam();
  TempDir dir;
  const Store s(dir);
  const std::string restoreTail = "; " + s.path + " is incomplete: its previous content is in " + s.backup +
                                  " and what it held before the restore in " + keptPath(s);
  const std::string mismatch = s.backup + " does not match " + s.marker + "; nothing was changed: compare " + s.path +
                               " with " + s.backup + ", then remove " + s.marker;
  for (size_t n = 1;; ++n) {
    SCOPED_TRACE(u.name() + ", " + mode.name + ", call " + std::to_string(n));
    u.plant(s);
    FaultyFileSystem fs(Plan{n, mode.persistent, mode.errnum});
    Result<RestoreOutcome> done = restoreFromBackup(s.path, fs);
    releaseTerminationSignals();
    EXPECT_EQ(fs.openDescriptors(), 0u) << "descriptor leaked";
    if (done.ok()) {
      EXPECT_EQ(done.value().kind, RestoreOutcome::Kind::Restored);
      EXPECT_EQ(slurp(s.path), kOld);
      EXPECT_EQ(slurp(keptPath(s)), u.store());
      EXPECT_FALSE(s.exists(s.marker));
      EXPECT_FALSE(s.exists(keptPath(s) + ".tmp"));
    } else {
      const std::string& e = done.error().message();
      const auto injected = std::find_if(fs.calls().begin(), fs.calls().end(), [](const Call& c) { return c.injected; });
      ASSERT_NE(injected, fs.calls().end()) << "an error without a fault: " << e;
      // A marker or a backup that cannot be opened is one that does not
      // match; every other failure names its reason.
      if (e == mismatch) {
        EXPECT_TRUE(injected->path == s.marker || injected->path == s.backup) << injected->op << " " << injected->path;
      } else {
        EXPECT_NE(e.find(errnoReason(mode.errnum)), std::string::npos) << e;
      }
      if (endsWith(e, restoreTail)) {
        EXPECT_TRUE(startsWith(e, "write new file: ")) << e;
        EXPECT_EQ(slurp(keptPath(s)), u.store());
        EXPECT_EQ(slurp(s.backup), kOld);
        // The marker stays, or went just before its directory's sync failed.
        if (!s.exists(s.marker)) {
          EXPECT_EQ(slurp(s.path), kOld);
        }
        // The next run restores a store that fitted the marker.
        if (!u.foreign) {
          Result<RecoveryOutcome> next = recoverUnfinishedRewrite(s.path);
          releaseTerminationSignals();
          ASSERT_TRUE(next.ok()) << next.error().message();
          EXPECT_EQ(slurp(s.path), kOld);
        }
      } else {
        expectUnchanged(fs, s, u);
      }
    }
    if (n > fs.calls().size()) break;
    ASSERT_LT(n, 1000u);
  }
}

std::string restoreFaultName(const ::testing::TestParamInfo<std::tuple<Unfinished, FaultMode>>& info) {
  return caseName(std::get<0>(info.param).name() + ", " + std::get<1>(info.param).name);
}

INSTANTIATE_TEST_SUITE_P(SlotRewriteFaults, RestoreFailingAtAnyCall,
                         ::testing::Combine(::testing::ValuesIn(unfinishedStates()), ::testing::ValuesIn(kRestoreFaults)),
                         restoreFaultName);

// Killed at any call of --restore: the next run (its recovery, for a store
// that fitted the marker; --restore again otherwise, once FILE.unfinished
// is put aside) ends with FILE.bak's bytes in the store, and what the store
// held is never lost.
class RestoreKilledAtAnyCall : public ::testing::TestWithParam<Unfinished> {};

TEST_P(RestoreKilledAtAnyCall, IsFinishedByTheNextRun) {
  const Unfinished& u = GetParam();
  TempDir dir;
  const Store s(dir);
  for (size_t n = 1;; ++n) {
    SCOPED_TRACE(u.name() + ", killed at call " + std::to_string(n));
    u.plant(s);
    if (!killedAt(n, [&](FileSystem& fs) { (void)restoreFromBackup(s.path, fs); })) break;
    const std::optional<std::string> kept = slurp(keptPath(s));
    if (kept) {
      EXPECT_EQ(kept, u.store());
    }
    EXPECT_EQ(slurp(s.backup), kOld);
    if (!s.exists(s.marker)) {
      EXPECT_EQ(slurp(s.path), kOld);
      EXPECT_EQ(kept, u.store());
      continue;
    }
    Result<RecoveryOutcome> next = recoverUnfinishedRewrite(s.path);
    releaseTerminationSignals();
    ASSERT_TRUE(next.ok()) << next.error().message();
    if (next.value().kind == RecoveryOutcome::Kind::Mismatch) {
      // Only a foreign store is refused, and the way out still works.
      EXPECT_TRUE(u.foreign);
      EXPECT_TRUE(next.value().backupMatches);
      ::unlink(keptPath(s).c_str());
      const std::string before = slurp(s.path).value_or("");
      Result<RestoreOutcome> again = restoreFromBackup(s.path);
      releaseTerminationSignals();
      ASSERT_TRUE(again.ok()) << again.error().message();
      EXPECT_EQ(slurp(keptPath(s)), before);
    }
    EXPECT_EQ(slurp(s.path), kOld);
    EXPECT_FALSE(s.exists(s.marker));
    ASSERT_LT(n, 1000u);
  }
}

std::string unfinishedName(const ::testing::TestParamInfo<Unfinished>& info) { return caseName(info.param.name()); }

INSTANTIATE_TEST_SUITE_P(SlotRewriteFaults, RestoreKilledAtAnyCall, ::testing::ValuesIn(unfinishedStates()),
                         unfinishedName);

}  // namespace
}  // namespace slotfit
