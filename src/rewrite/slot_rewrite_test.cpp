#include "slot_rewrite.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "content_digest.h"
#include "forwarding_file_system.h"
#include "mutex.h"
#include "pass_progress.h"
#include "passthrough_file_system.h"
#include "record_analysis.h"
#include "rewrite_journal.h"
#include "slot_layout.h"
#include "shared_blocks_file_system.h"
#include "slot_rewrite_test_files.h"
#include "text.h"

namespace slotfit {
namespace {

using namespace testing_files;

fileStats statsOf(int64_t nonEmpty, int64_t maxDataLen) {
  fileStats st;
  st.NonEmptyCount = nonEmpty;
  st.MaxDataLen = maxDataLen;
  return st;
}

// The slot layout written out: each data, spaces up to width, a line feed.
std::string slots(const std::vector<std::string>& data, size_t width) {
  std::string s;
  for (const auto& d : data) s += d + std::string(width - d.size(), ' ') + "\n";
  return s;
}

const std::string kEmptyNotice = "empty";

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(SlotRewrite, RewritesEveryRecordLineToTheNewWidth) {
  struct Case {
    std::string name;
    std::string store;
    int64_t nonEmpty, maxDataLen;  // what the analysis found in `store`
    int64_t newAlloc;
    std::optional<std::string> want;  // new store content; none: untouched and no backup
    std::string error;
  };
  const size_t wide = (size_t{3} << 20) + 2;  // a line spans several write chunks
  std::vector<std::string> many;
  for (int i = 0; i < 5000; ++i) many.push_back("{\"n\":" + std::to_string(i * 7919) + "}");
  std::string manyStore;
  for (const auto& r : many) manyStore += r + std::string(40 - r.size(), ' ') + "\n";
  const auto manyMax = static_cast<int64_t>(
      std::max_element(many.begin(), many.end(), [](auto& a, auto& b) { return a.size() < b.size(); })->size());
  const std::string idStore = "{\"id\":12345}      \n{\"id\":1}\n";

  const std::vector<Case> cases = {
      {"vacant lines dropped, order kept", "{\"b\":2}  \n\n     \n{\"a\":1}\n   \n{\"c\":3}", 5, 7, 9,
       "{\"b\":2} \n{\"a\":1} \n{\"c\":3} \n", ""},
      {"all-space lines leave an empty store", "   \n     \n", 2, 0, 4, "", ""},
      {"empty file", "", 0, 0, 10, std::nullopt, ""},
      {"line feeds only", "\n\n\n", 0, 0, 10, std::nullopt, ""},
      {"trailing CR kept before the padding", "{\"a\":1}\r   \n{\"b\":2}\r\n", 2, 8, 11,
       "{\"a\":1}\r  \n{\"b\":2}\r  \n", ""},
      {"a CRLF blank line is a record of one CR", "{\"a\":1}\r\n\r\n", 2, 8, 10,
       "{\"a\":1}\r \n\r        \n", ""},
      {"leading white space and tabs are data", "  \t{\"a\":1}\t  \n", 1, 11, 13,
       "  \t{\"a\":1}\t \n", ""},
      {"MaxDataLen + 1: longest records unpadded", idStore, 2, 12, 13,
       "{\"id\":12345}\n{\"id\":1}    \n", ""},
      {"MaxDataLen would truncate", idStore, 2, 12, 12, std::nullopt,
       "cannot set allocSize=12: max data length 12 would be truncated"},
      {"allocSize 1", idStore, 2, 12, 1, std::nullopt, "target allocSize too small"},
      {"least allocSize", idStore, 2, 12, std::numeric_limits<int64_t>::min(), std::nullopt,
       "target allocSize too small"},
      {"a line wider than a write chunk", "{\"a\":1}\n{\"b\":22}\n", 2, 8, static_cast<int64_t>(wide) + 1,
       slots({"{\"a\":1}", "{\"b\":22}"}, wide), ""},
      {"many lines across chunk boundaries", manyStore, 5000, manyMax, 301, slots(many, 300), ""},
  };

  // With the figures of the analysis (its size and digest included) the
  // rewrite takes them in place of a pass of its own.
  for (const auto& c : cases) {
   for (bool analysed : {false, true}) {
    SCOPED_TRACE(c.name + (analysed ? ", figures of the analysis" : ""));
    TempDir dir;
    const std::string path = dir.at("s.jsonl");
    spit(path, c.store);
    const ino_t inode = statOf(path).st_ino;
    fileStats stats = statsOf(c.nonEmpty, c.maxDataLen);
    if (analysed) {
      Result<fileStats> analysis = analyzeFile(systemFileSystem(), path);
      ASSERT_TRUE(analysis.ok());
      stats = analysis.value();
      ASSERT_EQ(stats.NonEmptyCount, c.nonEmpty);
      ASSERT_EQ(stats.MaxDataLen, c.maxDataLen);
    }

    RunResult r = rewrite(path, stats, c.newAlloc);

    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.out, !c.error.empty() ? "" : c.nonEmpty == 0 ? kEmptyNotice : backupSavedLine(path));
    EXPECT_EQ(slurp(path), c.want.value_or(c.store));
    EXPECT_EQ(statOf(path).st_ino, inode);
    if (c.want) {
      EXPECT_EQ(statOf(path).st_size % c.newAlloc, 0);
      EXPECT_EQ(slurp(path + ".bak"), c.store);
      EXPECT_EQ(statOf(path + ".bak").st_mode & 07777, createdMode());
    } else {
      EXPECT_EQ(slurp(path + ".bak"), std::nullopt);
    }
   }
  }
}

TEST(SlotRewrite, ExistingBackupIsReplacedAndKeepsItsPermissionBits) {
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  spit(path, "{\"a\":1}\n");
  spit(path + ".bak", "an older backup, longer than the store\n");
  ASSERT_EQ(::chmod((path + ".bak").c_str(), 0600), 0);

  RunResult r = rewrite(path, statsOf(1, 7), 10);

  EXPECT_EQ(r.error, "");
  EXPECT_EQ(slurp(path + ".bak"), "{\"a\":1}\n");
  EXPECT_EQ(statOf(path + ".bak").st_mode & 07777, 0600u);
  EXPECT_EQ(slurp(path), "{\"a\":1}  \n");
}

TEST(SlotRewrite, BackupPathThatIsADirectoryLeavesTheStoreUntouched) {
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  spit(path, "{\"a\":1}\n");
  ASSERT_EQ(::mkdir((path + ".bak").c_str(), 0755), 0);

  RunResult r = rewrite(path, statsOf(1, 7), 10);

  EXPECT_EQ(r.error, "write backup: open " + path + ".bak: is a directory");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(slurp(path), "{\"a\":1}\n");
}

// The limit admits the backup (as large as the old store) but not the wider
// store file: the write fails part-way and the store is put back at once.
TEST(SlotRewrite, FileSizeLimitIsAnErrorAndTheStoreIsPutBack) {
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  const std::string old = slots({"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}, 299);  // larger than the marker
  spit(path, old);

  ChildResult child = inChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {old.size(), old.size()};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    return rewrite(path, statsOf(3, 7), 400).error;
  });

  ASSERT_TRUE(child.exited);
  EXPECT_EQ(child.text, "write new file: write " + path + ": file too large");
  EXPECT_EQ(slurp(path + ".bak"), old);
  EXPECT_EQ(slurp(path), old);
  EXPECT_EQ(slurp(path + ".journal"), std::nullopt);
}

// Without the analysis's size and digest the rewrite's own pass finds the
// longer line; with them, any change is refused before the store is
// written, the change of the same size once the backup read back differs.
// Where the backup shares the store's blocks, the pass that makes the new
// content reads the backup back, and the same changes are refused: no
// backup, no temporary.
TEST(SlotRewrite, StoreChangedSinceTheAnalysisIsNeverCut) {
  struct Case {
    std::string name;
    std::optional<std::string> replacement;  // none: the store is removed
    bool withDigest;                         // the stats carry the analysis's size and digest
    std::string error;                       // "%s" stands for the path
    bool inPlace = false;                    // written over the store's bytes (same inode), not renamed over it
  };
  const std::string changed = "write backup: %s changed during the rewrite";
  const std::vector<Case> cases = {
      {"removed", std::nullopt, false, "read file: open %s: no such file or directory"},
      {"replaced with a longer line", "{\"a\":1}\n{\"long\":\"012345678\"}\n", false,
       "line data length 20 exceeds targetLen 9"},
      {"removed", std::nullopt, true, "read file: open %s: no such file or directory"},
      {"replaced with a longer line", "{\"a\":1}\n{\"long\":\"012345678\"}\n", true, changed},
      {"one byte changed", "{\"a\":1}\n{\"b\":3}\n", true, changed},
      {"one byte changed in place", "{\"a\":1}\n{\"b\":3}\n", true, changed, true},
      {"a record made vacant in place", "{\"a\":1}\n       \n", true, changed, true},
      {"a record made vacant", "{\"a\":1}\n       \n", true, changed},
      {"the final line feed moved", "\n{\"a\":1}{\"b\":2}", true, changed},
      {"a record appended", "{\"a\":1}\n{\"b\":2}\n{}\n", true, changed},
      {"another file with the same bytes", "{\"a\":1}\n{\"b\":2}\n", true, changed},
  };
  for (const bool sharing : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.withDigest ? ", with the analysis's digest" : "") + (sharing ? ", shared blocks" : ""));
    TempDir dir;
    const std::string path = dir.at("s.jsonl");
    spit(path, "{\"a\":1}\n{\"b\":2}\n");
    fileStats analysed = statsOf(2, 7);
    if (c.withDigest) {
      Result<fileStats> analysis = analyzeFile(systemFileSystem(), path);
      ASSERT_TRUE(analysis.ok());
      analysed = analysis.value();
    }
    if (c.inPlace) {
      const int fd = ::open(path.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, c.replacement->data(), c.replacement->size(), 0),
                static_cast<ssize_t>(c.replacement->size()));
      ::close(fd);
    } else if (c.replacement) {
      spit(dir.at("next"), *c.replacement);
      ASSERT_EQ(::rename(dir.at("next").c_str(), path.c_str()), 0);
    } else {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }

    test_support::SharedBlocksFileSystem shared(systemFileSystem(), 8);
    RunResult r = rewrite(path, analysed, 10, sharing ? static_cast<FileSystem&>(shared) : systemFileSystem());

    std::string want = c.error;
    if (size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, path);
    EXPECT_EQ(r.error, want);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(slurp(path), c.replacement);
    EXPECT_EQ(slurp(path + ".bak"), std::nullopt);
    EXPECT_FALSE(exists(path + ".bak.tmp"));
    EXPECT_FALSE(exists(path + ".new.tmp"));
    EXPECT_FALSE(exists(path + ".journal"));
  }
}

// Counts the bytes read or mapped through it, by the path each descriptor
// was opened with.
class CountedReads final : public ForwardingFileSystem {
 public:
  explicit CountedReads(FileSystem& target) : ForwardingFileSystem(target) {}
  int open(const char* path, int flags, mode_t mode) override {
    const int fd = ForwardingFileSystem::open(path, flags, mode);
    MutexLock lock(&mu_);
    if (fd >= 0) paths_[fd] = path;
    return fd;
  }
  ssize_t pread(int fd, void* buf, size_t count, off_t offset) override {
    const ssize_t n = ForwardingFileSystem::pread(fd, buf, count, offset);
    MutexLock lock(&mu_);
    if (n > 0) read_[paths_[fd]] += static_cast<uint64_t>(n);
    return n;
  }
  void* mapForReading(int fd, off_t offset, size_t length) override {
    void* at = ForwardingFileSystem::mapForReading(fd, offset, length);
    MutexLock lock(&mu_);
    if (at != MAP_FAILED) read_[paths_[fd]] += length;
    return at;
  }
  uint64_t readFrom(const std::string& path) {
    MutexLock lock(&mu_);
    return read_[path];
  }

 private:
  Mutex mu_;
  std::map<int, std::string> paths_ GUARDED_BY(mu_);
  std::map<std::string, uint64_t> read_ GUARDED_BY(mu_);
};

// Where the backup shares the store's blocks and the analysis gave its
// digest, the store is read once (the new content's making reads the clone
// back through it) and the clone, whose pages are not cached, not at all.
TEST(SlotRewrite, ACloneIsCheckedByThePassThatMakesTheNewContent) {
  std::string old, fresh;
  for (size_t i = 0; i < 20000; ++i) {
    const std::string data = "{\"n\":" + std::to_string(i) + "}";
    old += data + std::string(79 - data.size(), ' ') + "\n";
    fresh += data + std::string(95 - data.size(), ' ') + "\n";
  }
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  spit(path, old);
  Result<fileStats> analysis = analyzeFile(systemFileSystem(), path);
  ASSERT_TRUE(analysis.ok());
  test_support::SharedBlocksFileSystem shared(systemFileSystem(), 8);
  CountedReads fs(shared);

  RunResult r = rewrite(path, analysis.value(), 96, fs);

  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(slurp(path) == fresh);
  EXPECT_TRUE(slurp(path + ".bak") == old);
  EXPECT_GE(fs.readFrom(path), old.size());
  EXPECT_LT(fs.readFrom(path), old.size() + old.size() / 2) << "the store was read more than once";
  EXPECT_EQ(fs.readFrom(path + ".bak.tmp") + fs.readFrom(path + ".bak"), 0u);
}


// A new backup gets 0600 plus the store's group and other read bits (under
// the umask); a replaced one keeps its bits, but never more than that.
TEST(SlotRewrite, BackupBitsFollowTheStoreAndNeverWidenAnOldBackup) {
  struct Case {
    mode_t store;
    std::optional<mode_t> oldBackup;
    mode_t want;
  };
  const std::vector<Case> cases = {
      {0600, std::nullopt, 0600}, {0640, std::nullopt, 0640}, {0644, std::nullopt, 0644},
      {0666, std::nullopt, 0644}, {0755, std::nullopt, 0644}, {0600, 0644, 0600},
      {0644, 0600, 0600},         {0640, 0604, 0600},         {0644, 0444, 0444},
  };
  const mode_t mask = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.store) + " " + std::to_string(c.oldBackup.value_or(0)));
    TempDir dir;
    const std::string path = dir.at("s.jsonl");
    spit(path, "{\"a\":1}\n");
    ASSERT_EQ(::chmod(path.c_str(), c.store), 0);
    if (c.oldBackup) {
      spit(path + ".bak", "old\n");
      ASSERT_EQ(::chmod((path + ".bak").c_str(), *c.oldBackup), 0);
    }
    RunResult r = rewrite(path, statsOf(1, 7), 10);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(slurp(path + ".bak"), "{\"a\":1}\n");
    EXPECT_EQ(statOf(path + ".bak").st_mode & 07777, c.want);
  }
  ::umask(mask);
}

// Whatever stands at FILE.bak is replaced by a new regular file; nothing is
// written through it.
TEST(SlotRewrite, LinksAndFifosAtTheBackupAreReplacedNotWrittenThrough) {
  struct Case {
    std::string name;
    std::function<void(const std::string& bak, const std::string& other)> plant;
    std::optional<std::string> otherAfter;  // what the other name holds afterwards
  };
  const std::vector<Case> cases = {
      {"symbolic link to a private file",
       [](const std::string& bak, const std::string& other) {
         spit(other, "victim\n");
         ::chmod(other.c_str(), 0600);
         ASSERT_EQ(::symlink(other.c_str(), bak.c_str()), 0);
       },
       "victim\n"},
      {"dangling symbolic link",
       [](const std::string& bak, const std::string& other) { ASSERT_EQ(::symlink(other.c_str(), bak.c_str()), 0); },
       std::nullopt},
      {"hard link",
       [](const std::string& bak, const std::string& other) {
         spit(other, "other name\n");
         ASSERT_EQ(::link(other.c_str(), bak.c_str()), 0);
       },
       "other name\n"},
      {"fifo", [](const std::string& bak, const std::string&) { ASSERT_EQ(::mkfifo(bak.c_str(), 0644), 0); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.at("s.jsonl"), other = dir.at("other");
    spit(path, "{\"a\":1}\n");
    c.plant(path + ".bak", other);

    RunResult r = rewrite(path, statsOf(1, 7), 10);

    EXPECT_EQ(r.error, "");
    struct stat st;
    ASSERT_EQ(::lstat((path + ".bak").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(slurp(path + ".bak"), "{\"a\":1}\n");
    EXPECT_EQ(slurp(other), c.otherAfter);
    EXPECT_EQ(slurp(path), "{\"a\":1}  \n");
  }
}

// The real file system, failing the open of the one path that ends in
// `openSuffix` and the sync of the descriptor opened by `syncPath`.
class RefusingFileSystem final : public ::test_support::PassThroughFileSystem {
 public:
  RefusingFileSystem(std::string openSuffix, int openErrno, std::string syncPath = "")
      : openSuffix_(std::move(openSuffix)), openErrno_(openErrno), syncPath_(std::move(syncPath)) {}
  int open(const char* path, int flags, mode_t mode) override {
    const std::string p = path;
    if (!openSuffix_.empty() && p.size() >= openSuffix_.size() &&
        p.compare(p.size() - openSuffix_.size(), openSuffix_.size(), openSuffix_) == 0) {
      errno = openErrno_;
      return -1;
    }
    int fd = real().open(path, flags, mode);
    if (fd >= 0 && p == syncPath_) synced_ = fd;
    return fd;
  }
  int fsync(int fd) override {
    if (fd == synced_) {
      errno = EIO;
      return -1;
    }
    return real().fsync(fd);
  }

 private:
  std::string openSuffix_;
  int openErrno_;
  std::string syncPath_;
  int synced_ = -1;
};

// Refusals before the store is written. No rewrite runs without a marker,
// and nothing is written before the store is synced: where the backup
// cannot be made, the store and the old backup stay; where the marker
// cannot, the new backup holds the store's content and the store stays.
TEST(SlotRewrite, RefusalsBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> arrange;
    std::string error;             // "%s" stands for the path
    std::string openSuffix = "";   // a create that fails, and how
    int openErrno = 0;
    bool storeSyncFails = false;
    bool newBackup = false;        // FILE.bak holds the store's content afterwards
  };
  int held = -1;
  auto nothing = [](const std::string&) {};
  auto dirAt = [](const std::string& suffix) {
    return [suffix](const std::string& path) {
      ASSERT_EQ(::mkdir((path + suffix).c_str(), 0755), 0);
      spit(path + suffix + "/inside", "x");
    };
  };
  const std::vector<Case> cases = {
      {"another run holds the lock",
       [&](const std::string& path) {
         held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_EQ(::flock(held, LOCK_EX), 0);
       },
       "write backup: %s is being rewritten by another run (process " + std::to_string(::getpid()) + ")"},
      {"a marker stands",
       [](const std::string& path) { spit(path + ".journal", "anything\n"); },
       "write backup: an unfinished rewrite of %s is recorded in %s.journal: compare %s with %s.bak, then "
       "remove %s.journal"},
      {"the backup's create refused", nothing, "write backup: open %s.bak: permission denied", ".bak.tmp", EACCES},
      {"a read-only file system", nothing, "write backup: open %s.bak: read-only file system", ".bak.tmp", EROFS},
      {"the marker's create refused", nothing, "write backup: open %s.journal: permission denied", ".journal.tmp",
       EACCES, false, true},
      {"a directory at FILE.bak.tmp", dirAt(".bak.tmp"), "write backup: remove %s.bak.tmp: is a directory"},
      {"a directory at FILE.journal.tmp", dirAt(".journal.tmp"), "write backup: remove %s.journal.tmp: is a directory",
       "", 0, false, true},
      {"the store's sync fails", nothing, "write backup: sync %s: input/output error", "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.at("s.jsonl");
    spit(path, "{\"a\":1}\n");
    spit(path + ".bak", "previous\n");
    c.arrange(path);
    RefusingFileSystem fs(c.openSuffix, c.openErrno, c.storeSyncFails ? path : "");

    RunResult r = rewrite(path, statsOf(1, 7), 10, fs);

    std::string want = c.error;
    for (size_t at; (at = want.find("%s")) != std::string::npos;) want.replace(at, 2, path);
    EXPECT_EQ(r.error, want);
    EXPECT_EQ(slurp(path), "{\"a\":1}\n");
    EXPECT_EQ(slurp(path + ".bak"), c.newBackup ? "{\"a\":1}\n" : "previous\n");
    EXPECT_EQ(slurp(path + ".journal"), c.name == "a marker stands" ? std::optional<std::string>("anything\n")
                                                                    : std::nullopt);
    if (c.name.find("a directory at") != 0) {
      EXPECT_FALSE(exists(path + ".bak.tmp"));
      EXPECT_FALSE(exists(path + ".journal.tmp"));
    }
    if (held >= 0) ::close(held);
    held = -1;
  }
}

// The real file system, with one hook: `during` runs once, when the call
// named `at` is made for the first time after `skip` such calls.
class HookedFileSystem final : public ::test_support::PassThroughFileSystem {
 public:
  HookedFileSystem(std::string at, std::function<void()> during, int skip = 0)
      : at_(std::move(at)), during_(std::move(during)), skip_(skip) {}
  int fsync(int fd) override {
    hook("fsync");
    return real().fsync(fd);
  }
  int cloneFile(int to, int from) override {
    hook("clone");
    return real().cloneFile(to, from);
  }
  int rename(const char* from, const char* to) override {
    hook("rename");
    return real().rename(from, to);
  }
  int statvfs(const char* path, struct statvfs* st) override {
    int rc = real().statvfs(path, st);
    hook("statvfs");
    if (at_ == "statvfs") st->f_bavail = st->f_bfree = 1;
    return rc;
  }
  // A kernel that grants no lease: a writer the hooks run is this process,
  // which the /proc check passes over and a lease would keep waiting.
  int setLease(int, int) override {
    errno = EINVAL;
    return -1;
  }

 private:
  void hook(const char* op) {
    if (at_ == op && during_ && skip_-- == 0) std::exchange(during_, nullptr)();
  }
  std::string at_;
  std::function<void()> during_;
  int skip_;
};

// A writer that changes the store while the rewrite runs keeps its change:
// the store is not written, and no marker or temporary stays.
TEST(SlotRewrite, StoreChangedDuringTheRewriteIsLeftAsTheWriterMadeIt) {
  struct Case {
    std::string name;
    std::string at;   // the call during which the writer acts
    bool append;      // appends a record; else changes one in place
  };
  const std::vector<Case> cases = {
      {"appended while the backup is made", "clone", true},
      {"changed in place while the backup is made", "clone", false},
      {"appended after the backup is renamed", "rename", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.at("s.jsonl");
    const std::string before = "{\"a\":1}\n{\"b\":2}\n";
    spit(path, before);
    const std::string after = c.append ? before + "{\"c\":3}\n" : "{\"a\":9}\n{\"b\":2}\n";
    HookedFileSystem fs(c.at, [&] {
      struct timespec later = {0, 20'000'000};
      ::nanosleep(&later, nullptr);  // a modification time of its own, however coarse the clock
      int fd = ::open(path.c_str(), O_WRONLY);
      (void)!::pwrite(fd, after.data(), after.size(), 0);
      ::close(fd);
    });

    RunResult r = rewrite(path, statsOf(2, 7), 10, fs);

    EXPECT_EQ(r.error, "write backup: " + path + " changed during the rewrite");
    EXPECT_EQ(slurp(path), after);
    EXPECT_FALSE(exists(path + ".journal"));
    EXPECT_FALSE(exists(path + ".bak.tmp"));
  }
}

TEST(SlotRewrite, NotEnoughSpaceIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  spit(path, "{\"a\":1}\n");
  struct statvfs vfs;
  ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
  HookedFileSystem fs("statvfs", [] {});  // one free block

  const uint64_t block = vfs.f_frsize;
  RunResult r = rewrite(path, statsOf(1, 7), static_cast<int64_t>(block) + 1, fs);

  // The backup's 8 bytes take one block, the store's growth to one block
  // and a byte one block more.
  EXPECT_EQ(r.error, "write backup: not enough space for " + path + ": " + std::to_string(2 * block) +
                         " bytes needed, " + std::to_string(block) + " available");
  EXPECT_EQ(slurp(path), "{\"a\":1}\n");
  EXPECT_FALSE(exists(path + ".bak"));
}

// As an unprivileged user (the test drops to uid and gid 65534 in a child):
// a backup the user may not write stays protected; a directory that takes
// no new file refuses the rewrite, whatever stands at FILE.bak: no backup
// is overwritten in place, since no marker could be made.
TEST(SlotRewrite, UnprivilegedUserAndProtectedBackups) {
  constexpr uid_t kNobody = test_support::kUnprivilegedId;
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> plant;  // the backup, as root
    mode_t dirMode;
    std::string error;  // "%s" stands for the path; empty: the rewrite succeeds
    std::optional<std::string> backupAfter;
  };
  const std::string store = "{\"a\":1}\n";
  const std::vector<Case> cases = {
      {"read-only backup",
       [](const std::string& path) {
         spit(path + ".bak", "previous\n");
         ::chown((path + ".bak").c_str(), kNobody, kNobody);
         ::chmod((path + ".bak").c_str(), 0444);
       },
       0755, "write backup: open %s.bak: permission denied", "previous\n"},
      {"read-only fifo", [](const std::string& path) { ::mkfifo((path + ".bak").c_str(), 0444); }, 0755,
       "write backup: open %s.bak: permission denied", std::nullopt},
      {"writable backup, directory takes no new file",
       [](const std::string& path) {
         spit(path + ".bak", "previous\n");
         ::chown((path + ".bak").c_str(), kNobody, kNobody);
       },
       0555, "write backup: open %s.bak: permission denied", "previous\n"},
      {"link, directory takes no new file",
       [](const std::string& path) { ASSERT_EQ(::symlink("elsewhere", (path + ".bak").c_str()), 0); }, 0555,
       "write backup: open %s.bak: permission denied", std::nullopt},
      {"no backup, directory takes no new file", [](const std::string&) {}, 0555,
       "write backup: open %s.bak: permission denied", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.at("s.jsonl");
    spit(path, store);
    c.plant(path);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(::chmod(dir.path().c_str(), c.dirMode), 0);

    ChildResult child = inChild([&] {
      if (!test_support::dropPrivileges()) return std::string("could not drop privileges");
      RunResult r = rewrite(path, statsOf(1, 7), 10);
      return r.error.empty() ? r.out : r.error;
    });
    ::chmod(dir.path().c_str(), 0755);

    ASSERT_TRUE(child.exited);
    std::string want = c.error.empty() ? backupSavedLine(path) : c.error;
    for (size_t at; (at = want.find("%s")) != std::string::npos;) want.replace(at, 2, path);
    EXPECT_EQ(child.text, want);
    EXPECT_EQ(slurp(path), c.error.empty() ? "{\"a\":1}  \n" : store);
    if (c.backupAfter) {
      EXPECT_EQ(slurp(path + ".bak"), c.backupAfter);
    }
    EXPECT_FALSE(exists(path + ".journal"));
    EXPECT_FALSE(exists(path + ".bak.tmp"));
  }
}

// What a recovery makes of a store with a marker.
enum class Then {
  Restored,      // restored from FILE.bak
  StoreRefused,  // FILE.bak is intact, the store not a state the rewrite leaves
  BackupRefused, // FILE.bak is not what the marker recorded
};

// The states an unfinished rewrite can leave, and states it cannot. A
// refused recovery says whether FILE.bak is intact; where it is, a rewrite
// is refused with the way out, and restoreFromBackup takes it: the store
// gets the old bytes back and FILE.unfinished keeps what it held.
TEST(SlotRewrite, RecoveryRestoresOnlyWhatAnUnfinishedRewriteCanHaveLeft) {
  const std::vector<std::string> data = {"{\"a\":1}", "{\"bb\":22}", "{\"c\":3}"};
  const std::string old = slots({"{\"a\":1}", "{\"bb\":22}"}, 12) + "\n" + slots({"{\"c\":3}"}, 12);
  struct Case {
    std::string name;
    int64_t alloc;
    std::function<std::string(const std::string& fresh)> store;  // from the new content
    std::function<void(JournalMarker&, std::string& backup)> spoil;
    Then then;
  };
  const Then restored = Then::Restored, storeRefused = Then::StoreRefused, backupRefused = Then::BackupRefused;
  auto keep = [](JournalMarker&, std::string&) {};
  const std::vector<Case> cases = {
      {"forward write cut short", 11, [&](const std::string& f) { return f.substr(0, 15) + old.substr(15); }, keep,
       restored},
      {"new content complete, marker not yet removed", 11, [](const std::string& f) { return f; }, keep, restored},
      {"put back complete, marker not yet removed", 11, [&](const std::string&) { return old; }, keep, restored},
      {"growth: pages beyond the old size still zero", 30,
       [&](const std::string& f) { return f.substr(0, 20) + old.substr(20) + std::string(f.size() - old.size(), '\0'); },
       keep, restored},
      {"shrink cut by a power cut: the block's tail zeroed, the size unchanged", 11,
       [&](const std::string& f) { return f + std::string(old.size() - f.size(), '\0'); }, keep, restored},
      {"shrink: zeros from the new size on, with old bytes after them", 11,
       [&](const std::string& f) { return f + std::string(3, '\0') + old.substr(f.size() + 3); }, keep, restored},
      {"shrink: a zero before the new size", 11,
       [&](const std::string& f) { return f.substr(0, f.size() - 1) + std::string(1, '\0') + old.substr(f.size()); },
       keep, storeRefused},
      {"restore of a shrink cut short, the extension's data not on the disk", 11,
       [&](const std::string& f) {
         return old.substr(0, 10) + f.substr(10) + std::string(old.size() - f.size(), '\0');
       },
       keep, restored},
      {"a byte neither old nor new", 11, [&](const std::string&) { return "X" + old.substr(1); }, keep, storeRefused},
      {"longer than both sizes", 11, [&](const std::string&) { return old + "{}\n"; }, keep, storeRefused},
      {"backup changed", 11, [](const std::string& f) { return f; },
       [](JournalMarker&, std::string& b) { b[0] = '['; }, backupRefused},
      {"marker of another width", 11, [](const std::string& f) { return f; },
       [](JournalMarker& m, std::string&) { m.newAlloc = 12; }, backupRefused},
      {"version 1 marker: the backup's digest as one stream", 11, [](const std::string& f) { return f; },
       [&](JournalMarker& m, std::string&) {
         m.version = 1;
         StreamDigest d;
         d.update(old);
         m.backupDigest = d.finish();
       },
       restored},
      {"version 1 marker with the digest in blocks", 11, [](const std::string& f) { return f; },
       [](JournalMarker& m, std::string&) { m.version = 1; }, backupRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.at("s.jsonl");
    const std::string fresh = slots(data, static_cast<size_t>(c.alloc - 1));
    const std::string store = c.store(fresh);
    std::string backup = old;
    JournalMarker m{old.size(), digestOf(old), old.size(), fresh.size(), c.alloc};
    c.spoil(m, backup);
    spit(path, store);
    spit(path + ".bak", backup);
    ASSERT_TRUE(writeJournalMarker(systemFileSystem(), path, m).ok());

    Result<RecoveryOutcome> r = recoverUnfinishedRewrite(path);
    releaseTerminationSignals();

    ASSERT_TRUE(r.ok()) << r.error().message();
    const bool done = c.then == Then::Restored;
    EXPECT_EQ(r.value().kind, done ? RecoveryOutcome::Kind::Restored : RecoveryOutcome::Kind::Mismatch);
    EXPECT_EQ(r.value().backupMatches, c.then == Then::StoreRefused);
    EXPECT_EQ(slurp(path), done ? old : store);
    EXPECT_EQ(slurp(path + ".bak"), backup);
    EXPECT_EQ(exists(path + ".journal"), !done);
    if (done) continue;
    const std::string recorded = "write backup: an unfinished rewrite of " + path + " is recorded in " + path +
                                 ".journal: ";
    RunResult refused = rewrite(path, statsOf(3, 9), 20);
    if (c.then == Then::StoreRefused) {
      EXPECT_EQ(refused.error, recorded + "run slotfit --restore -- " + path);
    } else {
      EXPECT_EQ(refused.error,
                recorded + "compare " + path + " with " + path + ".bak, then remove " + path + ".journal");
    }
    EXPECT_EQ(slurp(path + ".bak"), backup);

    Result<RestoreOutcome> put = restoreFromBackup(path);
    releaseTerminationSignals();
    if (c.then == Then::StoreRefused) {
      ASSERT_TRUE(put.ok()) << put.error().message();
      EXPECT_EQ(put.value().kind, RestoreOutcome::Kind::Restored);
      EXPECT_EQ(put.value().kept, path + ".unfinished");
      EXPECT_EQ(slurp(path), old);
      EXPECT_EQ(slurp(path + ".unfinished"), store);
      EXPECT_FALSE(exists(path + ".journal"));
    } else {
      ASSERT_FALSE(put.ok());
      EXPECT_EQ(put.error().message(), path + ".bak does not match " + path + ".journal; nothing was changed: compare " +
                                           path + " with " + path + ".bak, then remove " + path + ".journal");
      EXPECT_EQ(slurp(path), store);
      EXPECT_FALSE(exists(path + ".unfinished"));
      EXPECT_TRUE(exists(path + ".journal"));
    }
    EXPECT_EQ(slurp(path + ".bak"), backup);
    EXPECT_FALSE(exists(path + ".unfinished.tmp"));
  }
}

TEST(SlotRewrite, RecoveryWithoutAMarkerChangesNothing) {
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  spit(path, "{\"a\":1}\n");
  spit(path + ".bak", "anything\n");
  Result<RecoveryOutcome> r = recoverUnfinishedRewrite(path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().kind, RecoveryOutcome::Kind::NoMarker);
  EXPECT_EQ(slurp(path), "{\"a\":1}\n");
  EXPECT_EQ(slurp(path + ".bak"), "anything\n");
}

// A terminating signal while the backup is written ends the rewrite with its
// temporary removed: the store and the previous backup stay as they were.
TEST(SlotRewrite, SignalDuringTheBackupWriteLeavesBothFilesAsTheyWere) {
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  spit(path, "{\"a\":1}\n");
  spit(path + ".bak", "previous\n");
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    ChildResult child = inChild([&] {
      struct rlimit noCore = {0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      // The second sync is the backup's: the store's own comes before it.
      HookedFileSystem fs("fsync", [sig] { ::raise(sig); }, 1);
      Result<RewriteOutcome> done = slotfitFile(path, statsOf(1, 7), 10, fs);
      return std::string(done.ok() && done.value().kind == RewriteOutcome::Kind::Interrupted ? "interrupted" : "?");
    });
    EXPECT_EQ(child.text, "interrupted");
    EXPECT_EQ(child.signal, sig);
    EXPECT_EQ(slurp(path), "{\"a\":1}\n");
    EXPECT_EQ(slurp(path + ".bak"), "previous\n");
    EXPECT_FALSE(exists(path + ".bak.tmp"));
    EXPECT_FALSE(exists(path + ".journal"));
  }
}

TEST(SlotRewrite, RunAsRootTheBackupGetsTheStoresOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  spit(path, "{\"a\":1}\n");
  ASSERT_EQ(::chown(path.c_str(), 65534, 65533), 0);
  spit(path + ".bak", "previous, owned by root\n");
  RunResult r = rewrite(path, statsOf(1, 7), 10);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(statOf(path + ".bak").st_uid, 65534u);
  EXPECT_EQ(statOf(path + ".bak").st_gid, 65533u);
}

// Shows nothing; logs each pass started, its total and how far it came.
class StageLog final : public ProgressDisplay {
 public:
  std::unique_ptr<ProgressMeter> start(std::string_view stage, uint64_t totalBytes) const override {
    passes_.push_back({std::string(stage), totalBytes, 0});
    return std::make_unique<Meter>(passes_, passes_.size() - 1);
  }
  std::string text() const {
    std::string t;
    for (const Pass& p : passes_) t += concat(p.stage, ": ", p.done, " of ", p.total, "\n");
    return t;
  }

 private:
  struct Pass {
    std::string stage;
    uint64_t total, done;
  };
  class Meter final : public ProgressMeter {
   public:
    Meter(std::vector<Pass>& passes, size_t index) : passes_(passes), index_(index) {}
    void advance(uint64_t doneBytes) override { passes_[index_].done = doneBytes; }

   private:
    std::vector<Pass>& passes_;
    size_t index_;
  };
  mutable std::vector<Pass> passes_;
};

// The copy goes through the passes that report (no shared blocks).
class NoCloneFileSystem final : public ::test_support::PassThroughFileSystem {
 public:
  int cloneFile(int, int) override {
    errno = EOPNOTSUPP;
    return -1;
  }
};

// The backup's blocks are asked for ahead of the copy, as a head start only:
// where the file system cannot allocate ahead, or fails to, the copy still
// makes the backup and the rewrite goes on.
TEST(SlotRewrite, BackupIsMadeWhereItsBlocksCannotBeAllocatedAhead) {
  // No shared blocks, and every allocation ahead that keeps the size (the
  // backup's; the store's extension sets its size) failing with `errnum`.
  class NoAllocationAhead final : public ::test_support::PassThroughFileSystem {
   public:
    explicit NoAllocationAhead(int errnum) : errnum_(errnum) {}
    int cloneFile(int, int) override {
      errno = EOPNOTSUPP;
      return -1;
    }
    int fallocate(int fd, int mode, off_t offset, off_t length) override {
      if ((mode & FALLOC_FL_KEEP_SIZE) == 0) return real().fallocate(fd, mode, offset, length);
      ++refused_;
      errno = errnum_;
      return -1;
    }
    int refused() const { return refused_; }

   private:
    int errnum_;
    int refused_ = 0;
  };
  const std::vector<std::string> data = {"{\"a\":1}", "{\"bb\":22}"};
  const std::string old = slots(data, 11), fresh = slots(data, 19);
  for (int errnum : {EOPNOTSUPP, EIO}) {
    SCOPED_TRACE(errnoReason(errnum));
    TempDir dir;
    const std::string path = dir.at("s.jsonl");
    spit(path, old);
    NoAllocationAhead fs(errnum);
    RunResult r = rewrite(path, statsOf(2, 9), 20, fs);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.out, "backup " + path + ".bak");
    EXPECT_GT(fs.refused(), 0) << "the backup's blocks were never asked for";
    EXPECT_EQ(slurp(path), fresh);
    EXPECT_EQ(slurp(path + ".bak"), old);
    EXPECT_FALSE(exists(path + ".bak.tmp"));
  }
}

// Every pass over a store shows its progress on the display it is given,
// under its own stage, from its total to the end.
TEST(SlotRewrite, EveryPassShowsItsProgressOnTheDisplayItIsGiven) {
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  const std::vector<std::string> data = {"{\"a\":1}", "{\"bb\":22}", "{\"c\":3}"};
  const std::string old = slots(data, 11), fresh = slots(data, 19);
  spit(path, old);
  NoCloneFileSystem fs;
  StageLog log;
  ScanOptions options;
  options.progress = &log;

  Result<fileStats> analysed = analyzeFile(fs, path, options);
  ASSERT_TRUE(analysed.ok()) << analysed.error().message();
  ASSERT_FALSE(fillDecryptedJSONStats(fs, path, nullptr, analysed.value(), options).failed());
  Result<RewriteOutcome> rewritten = slotfitFile(path, analysed.value(), 20, fs, &log);
  releaseTerminationSignals();
  ASSERT_TRUE(rewritten.ok()) << rewritten.error().message();
  ASSERT_EQ(slurp(path), fresh);

  const JournalMarker m{old.size(), digestOf(old), old.size(), fresh.size(), 20};
  ASSERT_TRUE(writeJournalMarker(fs, path, m).ok());
  Result<RecoveryOutcome> recovered = recoverUnfinishedRewrite(path, fs, &log);
  releaseTerminationSignals();
  ASSERT_TRUE(recovered.ok()) << recovered.error().message();
  spit(path, fresh);
  ASSERT_TRUE(writeJournalMarker(fs, path, m).ok());
  Result<RestoreOutcome> restored = restoreFromBackup(path, fs, &log);
  releaseTerminationSignals();
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  EXPECT_EQ(slurp(path), old);

  const std::string o = std::to_string(old.size()), f = std::to_string(fresh.size());
  EXPECT_EQ(log.text(), "measuring lines: " + o + " of " + o + "\nreading records: " + o + " of " + o +
                            "\nbacking up: " + o + " of " + o + "\nwriting: " + f + " of " + f +
                            "\nrestoring: " + o + " of " + o + "\nbacking up: " + f + " of " + f +
                            "\nrestoring: " + o + " of " + o + "\n");
}

}  // namespace
}  // namespace slotfit
