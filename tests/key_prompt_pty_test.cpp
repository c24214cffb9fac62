// The key prompt on a terminal: the typed key is not shown, the program
// itself ends the prompt's line, and echo is back on afterwards, also when a
// signal ends or stops the run at the prompt. While the key is held the
// process cannot be dumped, and after the pass no copy of the key text is
// left in its memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "refused_call.h"

namespace slotfit::e2e {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTimeout = std::chrono::seconds(10);

// The terminal sends CR LF for each line feed written (and echoed).
std::string withLineFeeds(std::string s) {
  for (size_t at = 0; (at = s.find("\r\n", at)) != std::string::npos;) s.erase(at, 1);
  return s;
}

// Reads the master side into `received` until it shows `text` or the timeout
// passes.
bool readUntil(int master, std::string& received, const std::string& text) {
  const auto deadline = Clock::now() + kTimeout;
  while (withLineFeeds(received).find(text) == std::string::npos) {
    if (test_support::readWithDeadline(master, received, deadline) != test_support::ReadStep::Some) return false;
  }

  return true;
}

bool echoOn(int slave) {
  termios t;
  return ::tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

// The program turns echo off just before it reads the key; a key sent
// earlier would be echoed by the terminal.
bool waitForEchoOff(int slave) {
  const auto deadline = Clock::now() + kTimeout;
  while (echoOn(slave)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool writeAll(int fd, const std::string& bytes) {
  return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Ends the command and closes the terminal when a check gives up early.
struct ChildGuard {
  pid_t pid;
  int master;
  ~ChildGuard() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (master >= 0) ::close(master);
  }
};

TEST(KeyPromptOnATerminal, KeyIsNotShownAndEchoComesBack) {
  const std::string key = "Tr1cky-Key";
  const std::vector<std::string> data = {sealedText("{\"id\":1,\"name\":\"ann\"}", key, 1), "",
                                         sealedText("{\"name\":\"bo\",\"id\":2}", key, 2)};
  TempDir dir;
  dir.mkdir("data");
  dir.write("data/s.jsonl", paddedStore(data, 80));

  struct winsize size = {};
  size.ws_row = 50;
  size.ws_col = 500;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  ASSERT_GE(pid, 0) << "forkpty failed";
  if (pid == 0) {
    ::unsetenv("NO_COLOR");
    if (::chdir(dir.path().c_str()) == 0) ::execl(SLOTFIT_BIN, SLOTFIT_BIN, "data", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ChildGuard guard{pid, master};
  // The parent's own descriptor of the terminal, for reading its settings.
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);

  std::string received;
  ASSERT_TRUE(readUntil(master, received, fileListText({"s.jsonl"}))) << received;
  ASSERT_TRUE(writeAll(master, "1\n"));
  ASSERT_TRUE(readUntil(master, received, encodedNoticeText())) << received;
  ASSERT_TRUE(waitForEchoOff(slave)) << "echo still on at the key prompt";
  ASSERT_TRUE(writeAll(master, key + "\n"));
  ASSERT_TRUE(readUntil(master, received, rewritePromptText(80))) << received;
  EXPECT_TRUE(echoOn(slave)) << "echo off at the rewrite prompt";
  ASSERT_TRUE(writeAll(master, "\n"));
  ASSERT_TRUE(readUntil(master, received, skippedText())) << received;

  std::optional<int> wstatus =
      test_support::waitWithDeadline(pid, std::chrono::steady_clock::now() + test_support::kChildTimeout);
  guard.pid = -1;
  ASSERT_TRUE(wstatus) << "slotfit did not end after the last answer and was killed";
  EXPECT_TRUE(WIFEXITED(*wstatus) && WEXITSTATUS(*wstatus) == 0) << test_support::describeWaitStatus(*wstatus);
  EXPECT_TRUE(echoOn(slave)) << "echo left off after the run";
  ::close(slave);
  // With every end of the terminal closed, reading stops at the last byte.
  readUntil(master, received, "\x04 never printed");

  EXPECT_EQ(received.find(key), std::string::npos) << "the key was displayed";
  // The answers to the other prompts are echoed, each line feed as CR LF;
  // the key prompt's line is ended by the program's own line feed.
  const std::string expected = fileListText({"s.jsonl"}) + "1\n" + encodedNoticeText() + "\n" +
                               layoutSummaryText(paddedLayout("data/s.jsonl", data, 80)) + encodedVerdictText() +
                               decodedLineText() +
                               recordLinesChoices({2, 0, 2, 2, true, true, {{2, "[id name]"}}, false}).at(0) +
                               rewritePromptText(80) + "\n" + skippedText();
  EXPECT_EQ(withLineFeeds(received), expected);
}

TEST(KeyPromptOnATerminal, NoKeyIsReadWhenEchoCannotBeTurnedOff) {
  if (!test_support::callsCanBeRefused()) GTEST_SKIP() << "no system call filter for this machine";
  TempDir dir;
  dir.mkdir("data");
  dir.write("data/s.jsonl", paddedStore({sealedText("{\"id\":1}", "k", 1)}, 80));
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0) << "forkpty failed";
  if (pid == 0) {
    ::unsetenv("NO_COLOR");
    // Every change of the terminal's settings fails; reading them works.
    if (::chdir(dir.path().c_str()) == 0 && test_support::refuseCall(SYS_ioctl, 1, TCSETS, EIO)) {
      ::execl(SLOTFIT_BIN, SLOTFIT_BIN, "data", static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  ChildGuard guard{pid, master};
  std::string received;
  ASSERT_TRUE(readUntil(master, received, fileListText({"s.jsonl"}))) << received;
  ASSERT_TRUE(writeAll(master, "1\n"));
  const std::string expected = fileListText({"s.jsonl"}) + "1\n" + encodedNoticeText() +
                               errorLineText("cannot protect the key: input/output error");
  ASSERT_TRUE(readUntil(master, received, expected)) << received;
  std::optional<int> wstatus =
      test_support::waitWithDeadline(pid, std::chrono::steady_clock::now() + test_support::kChildTimeout);
  guard.pid = -1;
  ASSERT_TRUE(wstatus) << "slotfit went on reading the key and was killed";
  EXPECT_TRUE(WIFEXITED(*wstatus) && WEXITSTATUS(*wstatus) == 1) << test_support::describeWaitStatus(*wstatus);
  EXPECT_EQ(withLineFeeds(received), expected);
}

// The command on a fresh pseudo-terminal, started the way a job-control
// shell starts a job: a session leader owns the terminal and runs the command
// in a process group of its own, in the foreground. The command's group is
// then not orphaned, so stop signals really stop it. The leader ends with
// the command's exit status, or 100 + the signal that ended it. An
// unprivileged job runs as test_support::dropPrivileges makes it.
class TerminalJob {
 public:
  TerminalJob(const std::string& cwd, bool unprivileged = false) {
    Result<std::string> binary =
        unprivileged ? test_support::binaryForUnprivileged(SLOTFIT_BIN) : Result<std::string>(SLOTFIT_BIN);
    if (!binary.ok()) {
      ADD_FAILURE() << "no binary an unprivileged job can run: " << binary.error().message();
      return;
    }
    binary_ = binary.value();
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    int report[2];
    if (::pipe(report) != 0) return;
    const std::string slaveName = ::ptsname(master_);
    leader_ = ::fork();
    if (leader_ == 0) runLeader(binary_, slaveName, cwd, unprivileged, report[1]);
    ::close(report[1]);
    pid_t pid = -1;
    if (leader_ > 0 && ::read(report[0], &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid)) job_ = pid;
    ::close(report[0]);
  }
  ~TerminalJob() {
    if (job_ > 0) ::kill(job_, SIGKILL);
    if (leader_ > 0) {
      ::kill(leader_, SIGKILL);
      ::waitpid(leader_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  TerminalJob(const TerminalJob&) = delete;
  TerminalJob& operator=(const TerminalJob&) = delete;

  pid_t job() const { return job_; }
  int master() const { return master_; }
  int slave() const { return slave_; }
  // The leader's exit status, or -1 when it does not end in time (it is
  // then killed).
  int finish() {
    std::optional<int> wstatus = test_support::waitWithDeadline(leader_, Clock::now() + kTimeout);
    leader_ = -1;
    if (!wstatus) return -1;
    job_ = -1;
    return WIFEXITED(*wstatus) ? WEXITSTATUS(*wstatus) : -1;
  }

 private:
  [[noreturn]] static void runLeader(const std::string& binary, const std::string& slaveName,
                                     const std::string& cwd, bool unprivileged, int report) {
    ::signal(SIGTTOU, SIG_IGN);  // the leader hands the terminal on from the background
    if (::setsid() < 0) ::_exit(120);
    int tty = ::open(slaveName.c_str(), O_RDWR);  // becomes the controlling terminal
    if (tty < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(121);
    pid_t job = ::fork();
    if (job == 0) {
      ::setpgid(0, 0);
      ::tcsetpgrp(tty, ::getpgrp());
      ::signal(SIGTTOU, SIG_DFL);
      for (int fd = 0; fd < 3; ++fd) ::dup2(tty, fd);
      if (unprivileged && !test_support::dropPrivileges()) ::_exit(122);
      ::execl(binary.c_str(), binary.c_str(), "data", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(job, job);
    ::tcsetpgrp(tty, job);
    if (::write(report, &job, sizeof job) != static_cast<ssize_t>(sizeof job)) ::_exit(123);
    int wstatus = 0;
    ::waitpid(job, &wstatus, 0);
    ::_exit(WIFSIGNALED(wstatus) ? 100 + WTERMSIG(wstatus) : WEXITSTATUS(wstatus));
  }

  std::string binary_;
  int master_ = -1, slave_ = -1;
  pid_t leader_ = -1, job_ = -1;
};

// The state letter of /proc/PID/stat: 'T' for stopped.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() ? '?' : line[paren + 2];
}

bool becomesState(pid_t pid, char state) {
  for (auto deadline = Clock::now() + kTimeout; Clock::now() < deadline;) {
    if (processState(pid) == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Up to the key prompt, with echo off.
void reachKeyPrompt(TerminalJob& job, std::string& received) {
  ASSERT_GT(job.job(), 0) << "the job did not start";
  ASSERT_TRUE(readUntil(job.master(), received, fileListText({"s.jsonl"}))) << received;
  ASSERT_TRUE(writeAll(job.master(), "1\n"));
  ASSERT_TRUE(readUntil(job.master(), received, encodedNoticeText())) << received;
  ASSERT_TRUE(waitForEchoOff(job.slave())) << "echo still on at the key prompt";
}

TEST(KeyPromptOnATerminal, EndingSignalsRestoreEchoAndEndTheRunBySignal) {
  for (int sig : {SIGQUIT, SIGUSR1, SIGALRM}) {
    SCOPED_TRACE(strsignal(sig));
    EncodedStore store("k");
    TerminalJob job(store.dir.path());
    std::string received;
    reachKeyPrompt(job, received);
    ::kill(job.job(), sig);
    EXPECT_EQ(job.finish(), 100 + sig);
    EXPECT_TRUE(echoOn(job.slave())) << "echo left off";
  }
}

TEST(KeyPromptOnATerminal, StopSignalsRestoreEchoAndContinueTurnsItOffAgain) {
  for (int sig : {SIGTTOU, SIGTTIN, SIGTSTP}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string key = "Tr1cky-Key";
    EncodedStore store(key);
    TerminalJob job(store.dir.path());
    std::string received;
    reachKeyPrompt(job, received);
    ::kill(job.job(), sig);
    ASSERT_TRUE(becomesState(job.job(), 'T')) << "not stopped";
    EXPECT_TRUE(echoOn(job.slave())) << "echo off while stopped";
    ::kill(job.job(), SIGCONT);
    ASSERT_TRUE(waitForEchoOff(job.slave())) << "echo not off again after SIGCONT";
    ASSERT_TRUE(writeAll(job.master(), key + "\n"));
    ASSERT_TRUE(readUntil(job.master(), received, rewritePromptText(80))) << received;
    ASSERT_TRUE(writeAll(job.master(), "\n"));
    EXPECT_EQ(job.finish(), 0);
    EXPECT_TRUE(echoOn(job.slave()));
    EXPECT_EQ(received.find(key), std::string::npos) << "the key was displayed";
  }
}

TEST(KeyPromptOnATerminal, ProcessIsNotDumpableOnceTheKeyIsAsked) {
  // Run as an unprivileged user, whose own files in /proc then belong to
  // root.
  const uid_t user = ::getuid() == 0 ? test_support::kUnprivilegedId : ::getuid();
  EncodedStore store("k");
  TerminalJob job(store.dir.path(), true);
  ASSERT_GT(job.job(), 0);
  std::string received;
  ASSERT_TRUE(readUntil(job.master(), received, fileListText({"s.jsonl"}))) << received;
  EXPECT_EQ(procOwner(job.job()), user) << "not dumpable before any key was asked";
  ASSERT_TRUE(writeAll(job.master(), "1\n"));
  ASSERT_TRUE(readUntil(job.master(), received, encodedNoticeText())) << received;
  ASSERT_TRUE(waitForEchoOff(job.slave()));
  EXPECT_EQ(procOwner(job.job()), 0u) << "dumpable while the key is read";
  ASSERT_TRUE(writeAll(job.master(), "k\n"));
  ASSERT_TRUE(readUntil(job.master(), received, rewritePromptText(80))) << received;
  EXPECT_EQ(procOwner(job.job()), 0u) << "dumpable after the key pass";
  ASSERT_TRUE(writeAll(job.master(), "\n"));
  EXPECT_EQ(job.finish(), 0);
}

// Whether any `window` bytes in a row of `needle` appear in `bytes`.
bool holdsPartOf(const std::string& bytes, const std::string& needle, size_t window) {
  for (size_t at = 0; at + window <= needle.size(); ++at) {
    if (bytes.find(needle.substr(at, window)) != std::string::npos) return true;
  }
  return false;
}

// Whether any `window` bytes in a row of `needle` appear in the writable
// memory of the process. Mappings of a GiB or more are sanitizer shadow
// memory, reserved but never holding program data: they are passed over.
bool memoryHoldsPartOf(pid_t pid, const std::string& needle, size_t window) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
  EXPECT_GE(mem, 0) << std::strerror(errno);
  constexpr uint64_t kChunk = uint64_t{1} << 20, kShadow = uint64_t{1} << 30;
  bool found = false;
  std::string line, bytes;
  while (mem >= 0 && !found && std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    const uint64_t begin = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    const uint64_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    if (end - begin >= kShadow) continue;
    // Chunks overlap by window - 1 bytes, so no part is cut in two.
    for (uint64_t at = begin; at < end && !found; at += kChunk) {
      bytes.resize(std::min(kChunk + window - 1, end - at));
      ssize_t n = ::pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(at));
      if (n <= 0) continue;
      bytes.resize(static_cast<size_t>(n));
      found = holdsPartOf(bytes, needle, window);
    }
  }
  if (mem >= 0) ::close(mem);
  return found;
}

TEST(KeyPromptOnATerminal, NoCopyOfTheKeyTextIsLeftAfterThePass) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading a non-dumpable process's memory needs root";
  // 23 characters that appear nowhere else; no 6 of them in a row may stay.
  const std::string key = "qZ7-vK2p#Lw9xR4m!Tb6yHc";
  EncodedStore store(key);
  TerminalJob job(store.dir.path());
  std::string received;
  reachKeyPrompt(job, received);
  ASSERT_TRUE(writeAll(job.master(), key + "\n"));
  ASSERT_TRUE(readUntil(job.master(), received, rewritePromptText(80))) << received;
  ASSERT_NE(withLineFeeds(received).find(decodedLineText()), std::string::npos) << "the key did not open the records";
  EXPECT_FALSE(memoryHoldsPartOf(job.job(), key, 6)) << "the key text is still in memory";
  ASSERT_TRUE(writeAll(job.master(), "\n"));
  EXPECT_EQ(job.finish(), 0);
}

}  // namespace
}  // namespace slotfit::e2e
