// Walks an injected fault over every file-system call of one rewrite and
// checks, after each run, the reported error and what each file holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "slot_rewrite.h"
#include "slot_rewrite_test_files.h"

namespace slotfit {
namespace {

using namespace testing_files;

struct Plan {
  size_t at = 0;            // 1-based index of the first call hit; 0: none
  bool persistent = false;  // every call from `at` on is hit, not just that one
  int errnum = 0;           // the errno a hit call fails with; 0: writes are shortened
};

struct Call {
  std::string op;  // open, read, write, fsync, close
  std::string path;
  int flags = 0;  // the flags the path was opened with
  mode_t mode = 0;
  int errnum = 0;         // the failure this call returned, injected or real
  bool injected = false;  // failed by the plan rather than by the system
};

// Passes every call to the real file system except those the plan hits:
// they fail before reaching it (close still releases the descriptor, as on
// Linux), or, for writes in short-write plans, write half of what was asked.
class FaultyFileSystem final : public FileSystem {
 public:
  explicit FaultyFileSystem(Plan plan) : plan_(plan) {}
  const std::vector<Call>& calls() const { return calls_; }
  size_t openDescriptors() const { return files_.size(); }

  int open(const char* path, int flags, mode_t mode) override {
    size_t i = begin(Call{"open", path, flags, mode});
    if (failsHere(i)) return fail(i);
    int fd = real_.open(path, flags, mode);
    if (fd < 0) return failedReally(i);
    files_[fd] = calls_[i];
    return fd;
  }
  ssize_t read(int fd, void* buf, size_t count) override {
    size_t i = begin(callOn("read", fd));
    if (failsHere(i)) return fail(i);
    ssize_t n = real_.read(fd, buf, count);
    return n < 0 ? failedReally(i) : n;
  }
  ssize_t pread(int fd, void* buf, size_t count, off_t offset) override {
    size_t i = begin(callOn("pread", fd));
    if (failsHere(i)) return fail(i);
    ssize_t n = real_.pread(fd, buf, count, offset);
    return n < 0 ? failedReally(i) : n;
  }
  ssize_t write(int fd, const void* buf, size_t count) override {
    size_t i = begin(callOn("write", fd));
    if (failsHere(i)) return fail(i);
    if (hits(i) && count > 1) count /= 2;
    ssize_t n = real_.write(fd, buf, count);
    return n < 0 ? failedReally(i) : n;
  }
  int ftruncate(int fd, off_t length) override {
    size_t i = begin(callOn("ftruncate", fd));
    if (failsHere(i)) return fail(i);
    return real_.ftruncate(fd, length) < 0 ? failedReally(i) : 0;
  }
  int fsync(int fd) override {
    size_t i = begin(callOn("fsync", fd));
    if (failsHere(i)) return fail(i);
    return real_.fsync(fd) < 0 ? failedReally(i) : 0;
  }
  int close(int fd) override {
    size_t i = begin(callOn("close", fd));
    files_.erase(fd);
    int rc = real_.close(fd);
    if (failsHere(i)) return fail(i);
    return rc < 0 ? failedReally(i) : 0;
  }

 private:
  size_t begin(Call c) {
    calls_.push_back(std::move(c));
    return calls_.size() - 1;
  }
  Call callOn(const char* op, int fd) {
    Call c = files_.count(fd) ? files_[fd] : Call{};
    c.op = op;
    return c;
  }
  bool hits(size_t i) const {
    size_t n = i + 1;
    return plan_.at != 0 && (n == plan_.at || (plan_.persistent && n > plan_.at));
  }
  bool failsHere(size_t i) const { return plan_.errnum != 0 && hits(i); }
  int fail(size_t i) {
    calls_[i].injected = true;
    calls_[i].errnum = errno = plan_.errnum;
    return -1;
  }
  int failedReally(size_t i) {
    calls_[i].errnum = errno;
    return -1;
  }

  Plan plan_;
  FileSystem& real_ = systemFileSystem();
  std::vector<Call> calls_;
  std::map<int, Call> files_;  // open descriptor -> the open call that made it
};

bool readSide(const Call& c) { return (c.flags & O_ACCMODE) == O_RDONLY && !(c.flags & O_DIRECTORY); }

std::string describe(const Call& c) {
  std::string s = c.op + " " + c.path;
  if (c.op == "open") {
    s += (c.flags & O_ACCMODE) == O_RDONLY ? " rdonly" : " wronly";
    if (c.flags & O_CREAT) s += " creat";
    if (c.flags & O_EXCL) s += " excl";
    if (c.flags & O_TRUNC) s += " trunc";
    if (c.flags & O_DIRECTORY) s += " directory";
    if (c.flags & O_CREAT) s += c.mode == 0644 ? " 0644" : " other mode";
  }
  if (c.errnum != 0) s += ": " + errnoReason(c.errnum);
  return s;
}

// The calls in order, runs of the same call (reads or writes of one file)
// shown once.
std::vector<std::string> trace(const std::vector<Call>& calls) {
  std::vector<std::string> out;
  for (const Call& c : calls) {
    std::string line = describe(c);
    if (out.empty() || out.back() != line) out.push_back(line);
  }
  return out;
}

const std::string kOld = "{\"a\":1}\n\n   \n{\"bb\":2}\r  \n";
const fileStats kOldStats = [] {
  fileStats st;
  st.NonEmptyCount = 3;
  st.MaxDataLen = 9;
  return st;
}();
const int64_t kAlloc = 12;
const std::string kNew = "{\"a\":1}    \n{\"bb\":2}\r  \n";
const std::string kPreviousBackup = "an older backup\n";

struct Store {
  explicit Store(const TempDir& dir) : path(dir.at("s.jsonl")), backup(path + ".bak") {}
  // The store as before a rewrite, with or without a backup from earlier.
  void reset(bool withBackup) const {
    spit(path, kOld);
    ::unlink(backup.c_str());
    if (withBackup) spit(backup, kPreviousBackup);
  }
  std::string path, backup;
};

TEST(SlotRewriteFaults, BackupIsDurableBeforeTheStoreIsTouched) {
  for (bool withBackup : {false, true}) {
    SCOPED_TRACE(withBackup ? "existing backup" : "no backup");
    TempDir dir;
    Store s(dir);
    s.reset(withBackup);
    FaultyFileSystem fs(Plan{});

    RunResult r = rewrite(s.path, kOldStats, kAlloc, fs);

    ASSERT_EQ(r.error, "");
    std::vector<std::string> want = {"open " + s.path + " rdonly", "read " + s.path, "close " + s.path};
    if (withBackup) {
      want.push_back("open " + s.backup + " wronly creat excl 0644: file exists");
      want.push_back("open " + s.backup + " wronly trunc");
    } else {
      want.push_back("open " + s.backup + " wronly creat excl 0644");
    }
    for (const char* op : {"write ", "fsync ", "close "}) want.push_back(op + s.backup);
    if (!withBackup) {
      want.push_back("open " + dir.path() + " rdonly directory");
      want.push_back("fsync " + dir.path());
      want.push_back("close " + dir.path());
    }
    want.push_back("open " + s.path + " wronly creat 0644");
    for (const char* op : {"write ", "ftruncate ", "fsync ", "close "}) want.push_back(op + s.path);
    EXPECT_EQ(trace(fs.calls()), want);
  }
}

// Failures the rewrite rides over: interrupted opens, reads and writes are
// retried, and the read side's close comes after every byte has been read.
// An interrupted fsync or close is a failure like any other.
bool absorbed(const Call& c) {
  if (c.errnum == EINTR && c.op != "fsync" && c.op != "close") return true;
  return c.op == "close" && readSide(c);
}

const Call* firstReportedFault(const std::vector<Call>& calls, size_t& index) {
  for (index = 0; index < calls.size(); ++index) {
    if (calls[index].injected && !absorbed(calls[index])) return &calls[index];
  }
  return nullptr;
}

std::string stepOf(const Call& c, const Store& s) {
  if (c.path != s.path) return "write backup";  // the backup or its directory
  return readSide(c) ? "read file" : "write new file";
}

bool isPrefix(const std::string& whole, const std::optional<std::string>& part) {
  return part && part->size() <= whole.size() && whole.compare(0, part->size(), *part) == 0;
}

// The store is overwritten in place and then cut to its new length, so a
// failed store write leaves some prefix of the new content over the rest of
// the old one, or the new content alone once the cut is made.
bool isPartialOverwrite(const std::string& before, const std::string& after,
                        const std::optional<std::string>& store) {
  if (store == after) return true;
  for (size_t k = 0; store && k <= after.size(); ++k) {
    if (*store == after.substr(0, k) + (k < before.size() ? before.substr(k) : "")) return true;
  }
  return false;
}

void expectOutcome(const FaultyFileSystem& fs, const RunResult& r, const Store& s, bool withBackup) {
  EXPECT_EQ(fs.openDescriptors(), 0u) << "descriptor leaked";
  const std::optional<std::string> store = slurp(s.path), backup = slurp(s.backup);
  const std::optional<std::string> previous =
      withBackup ? std::optional<std::string>(kPreviousBackup) : std::nullopt;
  size_t at = 0;
  const Call* fault = firstReportedFault(fs.calls(), at);
  if (fault == nullptr) {
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.out, backupSavedLine(s.path));
    EXPECT_EQ(store, kNew);
    EXPECT_EQ(backup, kOld);
    return;
  }
  const std::string op = fault->op == "fsync" ? "sync" : fault->op == "ftruncate" ? "truncate" : fault->op;
  const std::string step = stepOf(*fault, s);
  EXPECT_EQ(r.error, step + ": " + op + " " + fault->path + ": " + errnoReason(fault->errnum));
  EXPECT_EQ(r.out, "");
  // After a failure only descriptors are closed: nothing is retried or written.
  for (size_t i = at + 1; i < fs.calls().size(); ++i) EXPECT_EQ(fs.calls()[i].op, "close") << i;

  if (step == "read file") {
    EXPECT_EQ(store, kOld);
    EXPECT_EQ(backup, previous);
  } else if (step == "write backup") {
    EXPECT_EQ(store, kOld);
    EXPECT_TRUE(backup == previous || isPrefix(kOld, backup)) << backup.value_or("(none)");
  } else {
    EXPECT_EQ(backup, kOld);
    EXPECT_TRUE(isPartialOverwrite(kOld, kNew, store)) << store.value_or("(none)");
  }
}

TEST(SlotRewriteFaults, EveryCallFailingLeavesOneIntactCopy) {
  struct Mode {
    const char* name;
    int errnum;  // 0: short writes
    bool persistent;
  };
  // An interrupt on every call from some point on would be retried forever,
  // as it would be by any retrying caller; it is injected once only.
  const std::vector<Mode> modes = {
      {"EIO once", EIO, false},       {"EIO from then on", EIO, true},
      {"ENOSPC once", ENOSPC, false}, {"ENOSPC from then on", ENOSPC, true},
      {"EINTR once", EINTR, false},   {"short write once", 0, false},
      {"short writes from then on", 0, true},
  };
  TempDir dir;
  const Store s(dir);
  for (const Mode& mode : modes) {
    for (bool withBackup : {false, true}) {
      for (size_t n = 1;; ++n) {
        SCOPED_TRACE(std::string(mode.name) + (withBackup ? ", existing backup" : ", no backup") +
                     ", call " + std::to_string(n));
        s.reset(withBackup);
        FaultyFileSystem fs(Plan{n, mode.persistent, mode.errnum});
        RunResult r = rewrite(s.path, kOldStats, kAlloc, fs);
        expectOutcome(fs, r, s, withBackup);
        if (n > fs.calls().size()) break;  // the plan hit nothing: the walk is complete
        ASSERT_LT(n, 1000u);
      }
    }
  }
}

}  // namespace
}  // namespace slotfit
