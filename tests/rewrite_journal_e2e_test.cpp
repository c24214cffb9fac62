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
  for (const Case& c : std::vector<Case>{{"0\n", refusal, 1}, {"300\n", refusal, 1}, {"\n", "", 0}}) {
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

// Runs the command with the given standard input, output into files of
// `io`; returns its pid.
pid_t spawn(const TempDir& io, const std::vector<std::string>& args, const std::string& input, const std::string& cwd) {
  io.write("stdin", input);
  std::vector<std::string> all = {SLOTFIT_BIN};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open(io.at("stdin").c_str(), O_RDONLY);
    int out = ::open(io.at("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(io.at("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// An interrupt while the store is written is held: the rewrite finishes,
// its lines are printed, and then the run ends by the signal.
TEST(RewriteAcrossRuns, InterruptDuringTheStoreWriteIsActedOnAfterItFinishes) {
  TempDir dir, io;
  const std::vector<std::string> data = records(400'000);  // about 100 MiB
  const std::string store = paddedStore(data, 255);
  dir.write("s.jsonl", store);
  pid_t pid = spawn(io, {"."}, "1\n300\n", dir.path());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool sent = false;
  while (!sent && std::chrono::steady_clock::now() < deadline) {
    if (dir.exists("s.jsonl.journal")) {
      sent = ::kill(pid, SIGINT) == 0;
    } else if (int ended = 0; ::waitpid(pid, &ended, WNOHANG) == pid) {
      FAIL() << "the run ended before its marker was seen: " << test_support::describeWaitStatus(ended);
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  if (!sent) ::kill(pid, SIGKILL);
  std::optional<int> status =
      test_support::waitWithDeadline(pid, std::chrono::steady_clock::now() + test_support::kChildTimeout);
  ASSERT_TRUE(sent);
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
