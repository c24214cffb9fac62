#include "thread_start.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "passthrough_file_system.h"
#include "record_analysis.h"
#include "slot_layout.h"
#include "slot_rewrite_test_files.h"
#include "store_scan.h"

namespace slotfit {
namespace {

using namespace testing_files;

constexpr int kAsynchronous[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,  SIGTSTP, SIGTTIN, SIGTTOU,
                                 SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGPIPE, SIGWINCH, SIGIO};
constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

sigset_t currentMask() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return mask;
}

// The first asynchronous signal a mask lets through; 0 when none does.
int firstUnblocked(const sigset_t& mask) {
  for (int sig : kAsynchronous) {
    if (sigismember(&mask, sig) != 1) return sig;
  }
  return 0;
}

// The calling thread with nothing blocked for the test's length, as the
// main thread is in the dialogue before a rewrite.
class NothingBlocked {
 public:
  NothingBlocked() {
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, &saved_);
  }
  ~NothingBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

TEST(StartThread, EveryAsynchronousSignalIsBlockedOnTheThreadOnly) {
  NothingBlocked unblocked;
  sigset_t seen;
  std::thread t = startThread([&seen] { seen = currentMask(); });
  t.join();
  EXPECT_EQ(firstUnblocked(seen), 0);
  for (int sig : kFaults) EXPECT_EQ(sigismember(&seen, sig), 0) << strsignal(sig) << " blocked";
  const sigset_t after = currentMask();
  for (int sig : kAsynchronous) EXPECT_EQ(sigismember(&after, sig), 0) << "the caller keeps " << strsignal(sig) << " blocked";
}

// Notes the mask of every thread but the test's own that reaches the file
// system: the scan's crew, the backup's read-back, the writeback and the
// threads that make the new content all read or sync through it.
class MaskWatchingFileSystem final : public ::test_support::PassThroughFileSystem {
 public:
  explicit MaskWatchingFileSystem(std::thread::id main) : main_(main) {}
  ssize_t pread(int fd, void* buf, size_t count, off_t offset) override {
    note();
    return real().pread(fd, buf, count, offset);
  }
  void* mapForReading(int fd, off_t offset, size_t length) override {
    note();
    return real().mapForReading(fd, offset, length);
  }
  int syncFileRange(int fd, off_t offset, off_t length, unsigned int flags) override {
    note();
    return real().syncFileRange(fd, offset, length, flags);
  }
  int otherThreadCalls() const { return others_; }
  int unblockedSignal() const { return unblocked_; }

 private:
  void note() {
    if (std::this_thread::get_id() == main_) return;
    ++others_;
    const int sig = firstUnblocked(currentMask());
    if (sig != 0) unblocked_ = sig;
  }
  std::thread::id main_;
  std::atomic<int> others_{0};
  std::atomic<int> unblocked_{0};
};

TEST(ThreadsOfTheTool, EveryThreadOfAScanAndARewriteHasTheSignalsBlocked) {
  NothingBlocked unblocked;
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  std::string store;
  for (int i = 0; store.size() < (size_t{24} << 20); ++i) {
    const std::string record = "{\"n\":" + std::to_string(i) + "}";
    store += record + std::string(60 - record.size(), ' ') + "\n";
  }
  spit(path, store);
  MaskWatchingFileSystem fs(std::this_thread::get_id());
  Result<fileStats> stats = analyzeFile(fs, path);
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  ASSERT_TRUE(fillDecryptedJSONStats(fs, path, nullptr, stats.value()).ok());
  RunResult r = rewrite(path, stats.value(), 40, fs);
  EXPECT_EQ(r.error, "");
  const int sig = fs.unblockedSignal();
  EXPECT_EQ(sig, 0) << strsignal(sig) << " reaches a thread of the tool";
  if (usableProcessors() > 1) {
    EXPECT_GT(fs.otherThreadCalls(), 0) << "no thread was started";
  }
}

// The backup copy runs out of memory while its read-back waits on a thread
// of its own: the exception leaves the rewrite (main reports it), the
// reader ends and is joined, and the store is as it was.
class CopyOutOfMemory final : public ::test_support::PassThroughFileSystem {
 public:
  int cloneFile(int, int) override {
    errno = EOPNOTSUPP;
    return -1;
  }
  ssize_t copyFileRange(int, off_t*, int, off_t*, size_t) override { throw std::bad_alloc(); }
};

TEST(ThreadsOfTheTool, ACopyThatThrowsEndsTheReadBackCleanly) {
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  const std::string store = "{\"a\":1}   \n{\"b\":2}   \n";
  spit(path, store);
  ChildResult child = inChild([&] {
    CopyOutOfMemory fs;
    Result<fileStats> stats = analyzeFile(fs, path);
    if (!stats.ok()) return stats.error().message();
    try {
      (void)slotfitFile(path, stats.value(), 9, fs);
    } catch (const std::bad_alloc&) {
      return std::string("out of memory");
    }
    return std::string("no exception");
  });
  EXPECT_TRUE(child.exited) << "the child ended by signal " << child.signal;
  EXPECT_EQ(child.text, "out of memory");
  EXPECT_EQ(slurp(path), store);
  EXPECT_FALSE(slurp(path + ".journal"));
}

}  // namespace
}  // namespace slotfit
