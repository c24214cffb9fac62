/*
 * Checks the lock-table parser on literal text, then the retry loop on a real file. The loop's
 * test opens one file twice, because flock belongs to the open file description and two opens
 * conflict even inside one process. Its stages run in order on the same fd: it must be unlocked
 * before the second descriptor can take the lock, and closing that descriptor lets the last stage
 * succeed.
 */
#include "store_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "passthrough_file_system.h"
#include "slot_rewrite_test_files.h"

namespace slotfit {
namespace {

using namespace testing_files;

TEST(FlockHolder, TheLowestHolderOfThatFileOnly) {
  // Written fe:01 in the table: the device numbers are hex, while the inode 77 is decimal.
  const dev_t dev = ::makedev(0xfe, 0x01);
  struct Case {
    std::string name;
    std::string locks;
    std::optional<pid_t> holder;
  };
  // A waiter's arrow moves FLOCK from word 1 to word 2, which is why its line is refused. Of the
  // shared holders 900, 35 and 400, the middle line wins, so neither the first nor the last match
  // would pass.
  const std::vector<Case> cases = {
      {"the holder", "1: FLOCK  ADVISORY  WRITE 4321 fe:01:77 0 EOF\n", 4321},
      {"a waiter holds nothing", "1: -> FLOCK  ADVISORY  WRITE 99 fe:01:77 0 EOF\n", std::nullopt},
      {"record locks do not block a flock",
       "1: POSIX  ADVISORY  WRITE 12 fe:01:77 0 EOF\n2: OFDLCK ADVISORY  READ  -1 fe:01:77 0 EOF\n", std::nullopt},
      {"another inode", "1: FLOCK  ADVISORY  WRITE 12 fe:01:78 0 EOF\n", std::nullopt},
      {"another device", "1: FLOCK  ADVISORY  WRITE 12 fe:00:77 0 EOF\n", std::nullopt},
      {"a holder in another PID namespace", "1: FLOCK  ADVISORY  WRITE 0 fe:01:77 0 EOF\n", std::nullopt},
      {"shared holders: the lowest", "1: FLOCK  ADVISORY  READ 900 fe:01:77 0 EOF\n2: FLOCK  ADVISORY  READ 35 "
                                      "fe:01:77 0 EOF\n3: FLOCK  ADVISORY  READ 400 fe:01:77 0 EOF",
       35},
      {"lines that are not locks", "garbage\n\n7: FLOCK\n8: FLOCK ADVISORY WRITE x fe:01:77 0 EOF\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flockHolderIn(c.locks, dev, 77), c.holder);
  }
}

// flock answers "held" for the first `busy` calls, then passes them on.
class BusyLock final : public ::test_support::PassThroughFileSystem {
 public:
  explicit BusyLock(int busy) : busy_(busy) {}
  int flock(int fd, int operation) override {
    ++calls;
    if (calls <= busy_) {
      // The one errno the loop sleeps on; EINTR retries at once and others end it with an error.
      errno = EWOULDBLOCK;
      return -1;
    }
    return ::flock(fd, operation);
  }
  int calls = 0;

 private:
  int busy_;
};

TEST(StoreLock, ALockReleasedLateIsTakenAndOneHeldOnNamesItsHolder) {
  TempDir dir;
  const std::string path = dir.at("s.jsonl");
  spit(path, "{}\n");
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const LockPatience patience{std::chrono::milliseconds(5), std::chrono::milliseconds(200)};

  BusyLock late(3);
  EXPECT_TRUE(lockStoreExclusively(late, fd, path, patience).ok());
  // Three refusals and the call that took the lock.
  EXPECT_EQ(late.calls, 4);
  ::flock(fd, LOCK_UN);

  // Held by another descriptor of this process until the end: named.
  const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  BusyLock real(0);
  const auto begun = std::chrono::steady_clock::now();
  Error busy = lockStoreExclusively(real, fd, path, patience);
  // begun is read before the call sets its own deadline, so the elapsed time cannot fall short of
  // 200 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, patience.giveUpAfter);
  EXPECT_EQ(busy.message(), path + " is being rewritten by another run (process " + std::to_string(::getpid()) + ")");
  // Sleeps of 5 ms allow about 40 tries in 200 ms; the low bound leaves room for a slow machine.
  EXPECT_GT(real.calls, 10) << "not retried";

  // Released while the run waits: taken.
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::close(other);
  });
  // EXPECT, not ASSERT: returning before the join would destroy a joinable thread and terminate
  // the program.
  EXPECT_TRUE(lockStoreExclusively(real, fd, path, patience).ok());
  release.join();
  ::close(fd);
}

}  // namespace
}  // namespace slotfit
