// The rewrite across runs, end to end: a rewrite that fails, is interrupted
// or meets another run, and the run after it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "content_digest.h"
#include "error.h"
#include "e2e.h"
#include "rewrite_journal.h"

namespace slotfit::e2e {
namespace {

bool startsWith(const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; }
std::vector<std::string> records(size_t n) {
  std::vector<std::string> data;
  for (size_t i = 0; i < n; ++i) data.push_back("{\"id\":" + std::to_string(i) + ",\"v\":\"" + std::string(i % 50, 'x') + "\"}");
  return data;
}

uint64_t roundUp(uint64_t bytes, uint64_t block) { return (bytes + block - 1) / block * block; }

// A small tmpfs of its own, mounted while the test runs.
class SmallDisk {
 public:
  SmallDisk(const TempDir& dir, const char* size) : path_(dir.at("disk")) {
    dir.mkdir("disk");
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, size) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST(RewriteAcrossRuns, FullDiskIsRefusedThenTheRetryWithAnotherWidthSucceeds) {
  TempDir dir;
  SmallDisk disk(dir, "size=1m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << errnoReason(errno);
  const std::vector<std::string> data = records(1600);
  const std::string store = paddedStore(data, 255);
  dir.write("disk/s.jsonl", store);
  struct statvfs vfs;
  ASSERT_EQ(::statvfs(dir.at("disk").c_str(), &vfs), 0);
  const uint64_t block = vfs.f_frsize, available = vfs.f_bfree * block;
  // The backup takes the old size and the store its growth, in whole blocks.
  const uint64_t needed = roundUp(store.size(), block) + roundUp(1600 * 600, block) - roundUp(store.size(), block);
  ASSERT_GT(needed, available);

  RunResult full = runSlotfit({"disk"}, "1\n600\n", dir.path());
  EXPECT_EQ(full.err, errorLineText("write backup: not enough space for disk/s.jsonl: " + std::to_string(needed) +
                                " bytes needed, " + std::to_string(available) + " available"));
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(dir.read("disk/s.jsonl"), store);
  EXPECT_FALSE(dir.exists("disk/s.jsonl.bak"));
  EXPECT_FALSE(dir.exists("disk/s.jsonl.bak.tmp"));

  RunResult retry = runSlotfit({"disk"}, "1\n0\n", dir.path());
  EXPECT_TRUE(endsWith(retry.out, completionText("disk/s.jsonl"))) << retry.out;
  EXPECT_EQ(retry.status, 0);
  EXPECT_EQ(dir.read("disk/s.jsonl"), paddedStore(data, 255));
  EXPECT_EQ(dir.read("disk/s.jsonl.bak"), store);
  EXPECT_FALSE(dir.exists("disk/s.jsonl.journal"));
}

// A store reached through a link on another file system: its growth must
// fit there, while the backup goes beside the link.
TEST(RewriteAcrossRuns, StoreOnAnotherFileSystemMustHoldItsGrowth) {
  TempDir dir;
  SmallDisk disk(dir, "size=1m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << errnoReason(errno);
  const std::vector<std::string> data = records(1600);
  const std::string store = paddedStore(data, 255);
  dir.write("disk/s.jsonl", store);
  dir.mkdir("data");
  ASSERT_EQ(::symlink("../disk/s.jsonl", dir.at("data/s.jsonl").c_str()), 0);
  struct statvfs vfs;
  ASSERT_EQ(::statvfs(dir.at("disk").c_str(), &vfs), 0);
  const uint64_t block = vfs.f_frsize, available = vfs.f_bfree * block;
  const uint64_t growth = roundUp(1600 * 700, block) - roundUp(store.size(), block);
  ASSERT_GT(growth, available);

  RunResult full = runSlotfit({"data"}, "1\n700\n", dir.path());
  EXPECT_EQ(full.err, errorLineText("write backup: not enough space for data/s.jsonl: " + std::to_string(growth) +
                                " bytes needed, " + std::to_string(available) + " available"));
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(dir.read("disk/s.jsonl"), store);
  EXPECT_FALSE(dir.exists("data/s.jsonl.bak"));

  // The backup of 400 KiB beside the link does not count against the small disk.
  RunResult fits = runSlotfit({"data"}, "1\n400\n", dir.path());
  EXPECT_TRUE(endsWith(fits.out, completionText("data/s.jsonl"))) << fits.err;
  EXPECT_EQ(dir.read("disk/s.jsonl"), paddedStore(data, 399));
  EXPECT_EQ(dir.read("data/s.jsonl.bak"), store);
}

TEST(RewriteAcrossRuns, FileSizeLimitIsAnErrorAndTheStoreIsKept) {
  TempDir dir;
  const std::string store = paddedStore(records(40), 255);
  dir.write("s.jsonl", store);
  RunResult r = runSlotfit({"."}, "1\n600\n", dir.path(), [&] {
    struct rlimit limit = {store.size(), store.size()};
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  });
  EXPECT_EQ(r.err, errorLineText("write new file: write s.jsonl: file too large"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(dir.read("s.jsonl"), store);
  EXPECT_EQ(dir.read("s.jsonl.bak"), store);
  EXPECT_FALSE(dir.exists("s.jsonl.journal"));
}

// data/s.jsonl of three records, its lock held by the test's own process
// as another run would hold it, until release().
class RewriteAcrossRunsLocked : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.mkdir("data");
    dir.write("data/s.jsonl", store);
    held = ::open(dir.at("data/s.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
  }
  void TearDown() override { release(); }
  void release() {
    if (held >= 0) ::close(held);
    held = -1;
  }
  TempDir dir;
  const std::string store = paddedStore(records(3), 40);
  int held = -1;
};

// A lock held throughout is waited for 2 s, then refused with its holder
// named.
TEST_F(RewriteAcrossRunsLocked, SecondRunAtTheSameTimeIsRefused) {
  const auto begun = std::chrono::steady_clock::now();
  RunResult r = runSlotfit({"data"}, "1\n0\n", dir.path());
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2)) << "given up without waiting";
  release();
  EXPECT_EQ(r.err, errorLineText("write backup: data/s.jsonl is being rewritten by another run (process " +
                                 std::to_string(::getpid()) + ")"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(dir.read("data/s.jsonl"), store);
  EXPECT_FALSE(dir.exists("data/s.jsonl.bak"));
}

// The kernel releases a killed run's lock some time after its end: a run
// that finds the lock held retries, and one released within 2 s is taken.
TEST_F(RewriteAcrossRunsLocked, ALockReleasedLateIsTaken) {
  InteractiveRun run({"data"}, dir.path());
  ASSERT_TRUE(run.send("1\n"));
  ASSERT_TRUE(run.waitForOutput(rewritePromptText(40)));
  ASSERT_TRUE(run.send("0\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  release();
  RunResult r = run.finish();
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(endsWith(r.out, completionText("data/s.jsonl"))) << r.out;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.read("data/s.jsonl.bak"), store);
}

// The width is chosen from the report: a store that a writer appended to
// while the prompt waits is refused whole, and the appended record stays.
TEST(RewriteAcrossRuns, StoreAppendedWhileThePromptWaitsIsRefused) {
  TempDir dir;
  dir.mkdir("data");
  std::vector<std::string> data = records(3);
  dir.write("data/s.jsonl", paddedStore(data, 40));
  InteractiveRun run({"data"}, dir.path());
  ASSERT_TRUE(run.send("1\n"));
  ASSERT_TRUE(run.waitForOutput("Enter new allocSize"));
  data.push_back("{\"late\":true}");
  const std::string late = paddedStore({data.back()}, 40);
  int fd = ::open(dir.at("data/s.jsonl").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_EQ(::write(fd, late.data(), late.size()), static_cast<ssize_t>(late.size()));
  ::close(fd);
  ASSERT_TRUE(run.send("0\n"));
  RunResult r = run.finish();
  EXPECT_EQ(r.err, errorLineText("write backup: data/s.jsonl changed during the rewrite"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(dir.read("data/s.jsonl"), paddedStore(data, 40));
  EXPECT_FALSE(dir.exists("data/s.jsonl.bak"));
  EXPECT_FALSE(dir.exists("data/s.jsonl.journal"));
}

struct Planted {
  std::string store, backup;
  slotfit::JournalMarker marker;
};

// A store left as a rewrite from 41 to 21 bytes a slot leaves it when cut
// short after `written` bytes, its backup and its marker.
Planted cutShort(const TempDir& dir, size_t written, const std::string& backupText = "") {
  const std::vector<std::string> data = records(4);
  const std::string old = paddedStore(data, 40), fresh = paddedStore(data, 20);
  Planted p{fresh.substr(0, written) + old.substr(written), backupText.empty() ? old : backupText,
            {old.size(), slotfit::digestOf(old), old.size(), fresh.size(), 21}};
  dir.mkdir("data");
  dir.write("data/s.jsonl", p.store);
  dir.write("data/s.jsonl.bak", p.backup);
  dir.write("data/s.jsonl.journal", slotfit::formatJournalMarker(p.marker));
  return p;
}

TEST(RewriteAcrossRuns, UnfinishedRewriteIsUndoneBeforeTheReport) {
  TempDir dir;
  const Planted p = cutShort(dir, 30);
  const std::string old = paddedStore(records(4), 40);
  RunResult r = runSlotfit({"data"}, "1\n\n", dir.path());
  const std::string notice =
      std::string(kYellow) + "Restored data/s.jsonl from data/s.jsonl.bak: an earlier rewrite did not finish." + kReset + "\n";
  EXPECT_TRUE(startsWith(r.out, fileListText({"s.jsonl"}) + notice + "\n")) << r.out;
  EXPECT_TRUE(endsWith(r.out, rewritePromptText(40) + skippedText())) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.read("data/s.jsonl"), old);
  EXPECT_EQ(dir.read("data/s.jsonl.bak"), old);
  EXPECT_FALSE(dir.exists("data/s.jsonl.journal"));
}

TEST(RewriteAcrossRuns, MarkerThatDoesNotMatchTheBackupStopsEveryRewrite) {
  const std::string notice = std::string(kYellow) +
                             "data/s.jsonl has an unfinished rewrite that does not match data/s.jsonl.bak; nothing "
                             "was changed." +
                             kReset + "\n";
  const std::string refusal = errorLineText(
      "write backup: an unfinished rewrite of data/s.jsonl is recorded in data/s.jsonl.journal: compare "
      "data/s.jsonl with data/s.jsonl.bak, then remove data/s.jsonl.journal");
  struct Case {
    std::string answer, err;
    int status;
  };
  // The marker is checked before the answer is parsed.
  for (const Case& c : std::vector<Case>{{"0\n", refusal, 1}, {"300\n", refusal, 1}, {"abc\n", refusal, 1},
                                         {"\n", "", 0}}) {
    SCOPED_TRACE(c.answer);
    TempDir dir;
    const Planted p = cutShort(dir, 30, "a backup of something else\n");
    RunResult r = runSlotfit({"data"}, "1\n" + c.answer, dir.path());
    EXPECT_TRUE(startsWith(r.out, fileListText({"s.jsonl"}) + notice + "\n")) << r.out;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(dir.read("data/s.jsonl"), p.store);
    EXPECT_EQ(dir.read("data/s.jsonl.bak"), p.backup);
    EXPECT_EQ(dir.read("data/s.jsonl.journal"), slotfit::formatJournalMarker(p.marker));
  }
}

// A store whose rewrite was cut short, with one byte no rewrite writes:
// FILE.bak matches its marker, the store is no state the rewrite leaves.
Planted foreignByte(const TempDir& dir, const std::string& name) {
  Planted p = cutShort(dir, 30);
  p.store[35] = '#';
  dir.write("data/" + name, p.store);
  if (name != "s.jsonl") {
    ::rename(dir.at("data/s.jsonl.bak").c_str(), dir.at("data/" + name + ".bak").c_str());
    ::rename(dir.at("data/s.jsonl.journal").c_str(), dir.at("data/" + name + ".journal").c_str());
    ::unlink(dir.at("data/s.jsonl").c_str());
  }
  return p;
}

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The refusal names the way out, and --restore takes it: the store gets
// FILE.bak's bytes back, FILE.unfinished keeps what it held, and the
// rewrite can then be made.
TEST(RewriteAcrossRuns, IntactBackupRefusalNamesTheRestoreAndTheRestoreKeepsBothCopies) {
  struct Name {
    std::string file, asWord;  // the store's name, and the path as the command's shell word
  };
  for (const Name& n : std::vector<Name>{{"s.jsonl", "data/s.jsonl"}, {"it's a.jsonl", "'data/it'\\''s a.jsonl'"}}) {
    SCOPED_TRACE(n.file);
    TempDir dir;
    const Planted p = foreignByte(dir, n.file);
    const std::string path = "data/" + n.file;
    ASSERT_EQ(::chmod(dir.at(path).c_str(), 0640), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(dir.at(path).c_str(), 65534, 65533), 0);
    }
    const std::string notice =
        std::string(kYellow) + path + " has an unfinished rewrite that does not match " + path +
        ".bak; nothing was changed." + kReset + "\n" + kYellow + path +
        ".bak holds the complete content from before the rewrite: slotfit --restore -- " + n.asWord +
        " puts it back and keeps the present " + path + " as " + path + ".unfinished." + kReset + "\n";
    const std::string refusal = errorLineText("write backup: an unfinished rewrite of " + path + " is recorded in " +
                                              path + ".journal: run slotfit --restore -- " + n.asWord);
    // The marker answers first, before the width is parsed or checked.
    for (const std::string answer : {"0\n", "300\n", "5\n", "abc\n"}) {
      SCOPED_TRACE(answer);
      RunResult r = runSlotfit({"data"}, "1\n" + answer, dir.path());
      EXPECT_TRUE(startsWith(r.out, fileListText({n.file}) + notice + "\n")) << r.out;
      EXPECT_EQ(r.err, refusal);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(dir.read(path), p.store);
      EXPECT_EQ(dir.read(path + ".bak"), p.backup);
      EXPECT_TRUE(dir.exists(path + ".journal"));
    }

    RunResult restore = runSlotfit({"--restore", "--", path}, "", dir.path());
    EXPECT_EQ(restore.out, "Restored " + path + " from " + path + ".bak; what it held before is kept in " + path +
                               ".unfinished.\n");
    EXPECT_EQ(restore.err, "");
    EXPECT_EQ(restore.status, 0);
    EXPECT_EQ(dir.read(path), p.backup);
    EXPECT_EQ(dir.read(path + ".bak"), p.backup);
    EXPECT_EQ(dir.read(path + ".unfinished"), p.store);
    EXPECT_FALSE(dir.exists(path + ".journal"));
    EXPECT_FALSE(dir.exists(path + ".unfinished.tmp"));
    struct stat kept;
    ASSERT_EQ(::stat(dir.at(path + ".unfinished").c_str(), &kept), 0);
    EXPECT_EQ(kept.st_mode & 07777, 0640 & ~currentUmask());
    if (::geteuid() == 0) {
      EXPECT_EQ(kept.st_uid, 65534u);
      EXPECT_EQ(kept.st_gid, 65533u);
    }

    RunResult again = runSlotfit({"data"}, "1\n0\n", dir.path());
    EXPECT_TRUE(endsWith(again.out, completionText(path))) << again.err;
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(dir.read(path + ".unfinished"), p.store);
  }
}

// Every other outcome of --restore: an error line, status 1, nothing changed.
TEST(RewriteAcrossRuns, RestoreRefusesAndChangesNothing) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> arrange;  // after a rewrite cut short
    std::string error;
  };
  int held = -1;
  const std::string mismatch =
      "data/s.jsonl.bak does not match data/s.jsonl.journal; nothing was changed: compare data/s.jsonl with "
      "data/s.jsonl.bak, then remove data/s.jsonl.journal";
  const std::vector<Case> cases = {
      {"no marker", [](const TempDir& d) { ::unlink(d.at("data/s.jsonl.journal").c_str()); },
       "data/s.jsonl has no unfinished rewrite; nothing was changed"},
      {"a backup the marker does not describe",
       [](const TempDir& d) { d.write("data/s.jsonl.bak", "a backup of something else\n"); }, mismatch},
      {"a marker that is not understood", [](const TempDir& d) { d.write("data/s.jsonl.journal", "anything\n"); },
       mismatch},
      {"FILE.unfinished exists", [](const TempDir& d) { d.write("data/s.jsonl.unfinished", "kept before\n"); },
       "data/s.jsonl.unfinished exists: remove or rename it first; nothing was changed"},
      {"a link at FILE.unfinished",
       [](const TempDir& d) { ASSERT_EQ(::symlink("nowhere", d.at("data/s.jsonl.unfinished").c_str()), 0); },
       "data/s.jsonl.unfinished exists: remove or rename it first; nothing was changed"},
      {"another run holds the lock",
       [&](const TempDir& d) {
         held = ::open(d.at("data/s.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_EQ(::flock(held, LOCK_EX), 0);
       },
       "write backup: data/s.jsonl is being rewritten by another run (process " + std::to_string(::getpid()) + ")"},
      {"the store is missing", [](const TempDir& d) { ::unlink(d.at("data/s.jsonl").c_str()); },
       "read file: open data/s.jsonl: no such file or directory"},
      {"the store is a fifo",
       [](const TempDir& d) {
         ::unlink(d.at("data/s.jsonl").c_str());
         ASSERT_EQ(::mkfifo(d.at("data/s.jsonl").c_str(), 0644), 0);
       },
       "read file: read data/s.jsonl: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    cutShort(dir, 30);
    c.arrange(dir);
    const std::vector<std::string> names = {"data/s.jsonl", "data/s.jsonl.bak", "data/s.jsonl.journal",
                                            "data/s.jsonl.unfinished"};
    // What stands at each name; a fifo is not opened (that would block).
    auto at = [&](const std::string& n) {
      struct stat st;
      if (::lstat(dir.at(n).c_str(), &st) != 0) return std::string("(none)");
      return S_ISREG(st.st_mode) ? dir.read(n) : "(not a regular file)";
    };
    std::vector<std::string> before;
    for (const std::string& n : names) before.push_back(at(n));

    RunResult r = runSlotfit({"--restore", "data/s.jsonl"}, "", dir.path());
    if (held >= 0) ::close(held);
    held = -1;

    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    EXPECT_EQ(r.status, 1);
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(at(names[i]), before[i]) << names[i];
    }
    EXPECT_FALSE(dir.exists("data/s.jsonl.unfinished.tmp"));
  }
}

// As an unprivileged user in a directory that takes no new file: no backup
// can be made beside the store, so the rewrite is refused, and neither the
// store nor the old FILE.bak is written.
TEST(RewriteAcrossRuns, DirectoryThatTakesNoNewFileRefusesTheRewrite) {
  TempDir dir;
  dir.openToOthers();
  dir.mkdir("data");
  const std::string store = paddedStore(records(3), 40);
  dir.write("data/s.jsonl", store);
  dir.write("data/s.jsonl.bak", "an older backup\n");
  if (::geteuid() == 0) {
    for (const char* name : {"data", "data/s.jsonl", "data/s.jsonl.bak"}) {
      ASSERT_EQ(::chown(dir.at(name).c_str(), test_support::kUnprivilegedId, test_support::kUnprivilegedId), 0);
    }
  }
  ASSERT_EQ(::chmod(dir.at("data").c_str(), 0555), 0);
  RunResult r = runSlotfit({"data"}, "1\n0\n", dir.path(), [] { return test_support::dropPrivileges(); });
  ::chmod(dir.at("data").c_str(), 0755);
  EXPECT_EQ(r.err, errorLineText("write backup: open data/s.jsonl.bak: permission denied"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(dir.read("data/s.jsonl"), store);
  EXPECT_EQ(dir.read("data/s.jsonl.bak"), "an older backup\n");
  EXPECT_FALSE(dir.exists("data/s.jsonl.journal"));
  EXPECT_FALSE(dir.exists("data/s.jsonl.bak.tmp"));
}

// An interrupt while the store is written is held: the rewrite finishes,
// its lines are printed, and then the run ends by the signal.
TEST(RewriteAcrossRuns, InterruptDuringTheStoreWriteIsActedOnAfterItFinishes) {
  TempDir dir, io;
  const std::vector<std::string> data = records(400'000);  // about 100 MiB
  const std::string store = paddedStore(data, 255);
  dir.write("s.jsonl", store);
  pid_t pid = spawnSlotfit(io, {"."}, "1\n300\n", dir.path());
  std::optional<int> status = interruptOnceExists(pid, dir.at("s.jsonl.journal"));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << test_support::describeWaitStatus(*status);
  EXPECT_TRUE(endsWith(io.read("stdout"), completionText("s.jsonl")));
  EXPECT_EQ(io.read("stderr"), "");
  EXPECT_TRUE(dir.read("s.jsonl") == paddedStore(data, 299));
  EXPECT_TRUE(dir.read("s.jsonl.bak") == store);
  EXPECT_FALSE(dir.exists("s.jsonl.journal"));

  RunResult retry = runSlotfit({"."}, "1\n256\n", dir.path());
  EXPECT_TRUE(endsWith(retry.out, completionText("s.jsonl"))) << retry.err;
  EXPECT_EQ(retry.status, 0);
  EXPECT_TRUE(dir.read("s.jsonl") == store);
}

}  // namespace
}  // namespace slotfit::e2e
