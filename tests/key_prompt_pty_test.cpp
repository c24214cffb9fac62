// The key prompt on a terminal: the typed key is not shown, the program
// itself ends the prompt's line, and echo is back on afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include "e2e.h"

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
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd = {master, POLLIN, 0};
    int ready = ::poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    received.append(buf, static_cast<size_t>(n));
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

}  // namespace
}  // namespace slotfit::e2e
