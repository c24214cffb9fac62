#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "text.h"

namespace slotfit {
namespace {

using Clock = std::chrono::steady_clock;

void writeText(int fd, std::string_view text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Everything readable on fd within `ms` milliseconds of quiet.
std::string drain(int fd, int ms) {
  std::string got;
  pollfd p = {fd, POLLIN, 0};
  char buf[512];
  while (::poll(&p, 1, ms) > 0 && (p.revents & POLLIN)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Redirects standard output into a pipe until finish().
class StdoutCapture {
 public:
  StdoutCapture() {
    if (::pipe(pipe_) != 0) std::abort();
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(pipe_[1], STDOUT_FILENO);
  }
  std::string finish() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(pipe_[1]);
    std::string got = drain(pipe_[0], 0);
    ::close(pipe_[0]);
    return got;
  }

 private:
  int pipe_[2];
  int saved_;
};

// The text of an answer, or "error: <message>" when it failed.
std::string secretText(AnswerReader& reader) {
  Result<WipedBuffer> answer = reader.readSecretAnswer();
  return answer.ok() ? std::string(answer.value().view()) : "error: " + answer.error().message();
}
std::string plainText(AnswerReader& reader) {
  Result<std::string> answer = reader.readAnswer();
  return answer.ok() ? answer.value() : "error: " + answer.error().message();
}

class Pty : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }
  tcflag_t localFlags() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t.c_lflag;
  }
  // Waits up to five seconds for the terminal's echo to be `on`.
  bool echoBecomes(bool on) const {
    for (auto end = Clock::now() + std::chrono::seconds(5); Clock::now() < end;) {
      if (((localFlags() & ECHO) != 0) == on) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  // Runs one reader call; if it is still waiting after five seconds (typed
  // answers were lost), an extra line releases it and the empty answer fails
  // the test instead of hanging it.
  std::string answerOf(std::function<std::string()> call) {
    auto answer = std::async(std::launch::async, std::move(call));
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      writeText(master_, "\n");
    }
    return answer.get();
  }
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(Pty, SecretAnswerIsReadWithEchoOffAndEchoComesBack) {
  ASSERT_NE(localFlags() & ECHO, 0u);
  AnswerReader reader(slave_);
  StdoutCapture capture;
  std::string answer;
  std::thread secret([&] { answer = secretText(reader); });
  bool quiet = echoBecomes(false);
  tcflag_t flagsDuringRead = localFlags();
  writeText(master_, "  s3cret key \n");
  secret.join();
  std::string printed = capture.finish();

  EXPECT_TRUE(quiet);
  EXPECT_NE(flagsDuringRead & ICANON, 0u) << "line editing must stay on";
  EXPECT_EQ(answer, "s3cret key");
  EXPECT_EQ(drain(master_, 100), "") << "the key was echoed";
  EXPECT_NE(localFlags() & ECHO, 0u);
  EXPECT_EQ(printed, "\n");
}

TEST_F(Pty, AnswersTypedAheadComeInOrderAroundTheSecretOne) {
  // \x04 at the start of a line is the terminal's end of input: that answer
  // is empty, and the next call waits for the next line.
  writeText(master_, "first\nsecond key\n\x04third\n");
  AnswerReader reader(slave_);
  StdoutCapture capture;
  std::string a1 = answerOf([&] { return plainText(reader); });
  std::string a2 = answerOf([&] { return secretText(reader); });
  std::string a3 = answerOf([&] { return secretText(reader); });
  std::string a4 = answerOf([&] { return plainText(reader); });
  std::string printed = capture.finish();
  EXPECT_EQ(a1, "first");
  EXPECT_EQ(a2, "second key");
  EXPECT_EQ(a3, "");
  EXPECT_EQ(a4, "third");
  EXPECT_EQ(printed, "\n\n");
  EXPECT_NE(localFlags() & ECHO, 0u);
}

// A child process blocked in the secret read, in a process group of its own
// so that a stop signal really stops it. It exits 0 if it reads `expected`.
// -1 when the fork failed: the caller must not signal or wait for that.
pid_t secretReader(int slave, const char* expected) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGPIPE}) {
    ::signal(sig, SIG_DFL);
  }
  int devNull = ::open("/dev/null", O_WRONLY);
  ::dup2(devNull, STDOUT_FILENO);
  AnswerReader reader(slave);
  ::_exit(secretText(reader) == expected ? 0 : 1);
}

// Waits up to five seconds for a state change of the child; kills it if none.
int waitFor(pid_t pid, int options) {
  int status = 0;
  for (auto end = Clock::now() + std::chrono::seconds(5); Clock::now() < end;) {
    if (::waitpid(pid, &status, options | WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  ADD_FAILURE() << "child did not change state in time";
  return -1;
}

TEST_F(Pty, TerminatingSignalsRestoreEchoAndStillEndTheProcess) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    pid_t child = secretReader(slave_, "");
    ASSERT_GT(child, 0) << "fork failed";
    ASSERT_TRUE(echoBecomes(false)) << strsignal(sig);
    ::kill(child, sig);
    int status = waitFor(child, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << strsignal(sig);
    EXPECT_NE(localFlags() & ECHO, 0u) << strsignal(sig);
  }
}

TEST_F(Pty, StopRestoresEchoAndContinueTurnsItOffAgain) {
  pid_t child = secretReader(slave_, "after stop");
  ASSERT_GT(child, 0) << "fork failed";
  ASSERT_TRUE(echoBecomes(false));
  ::kill(child, SIGTSTP);
  int status = waitFor(child, WUNTRACED);
  EXPECT_TRUE(WIFSTOPPED(status));
  EXPECT_NE(localFlags() & ECHO, 0u);
  ::kill(child, SIGCONT);
  EXPECT_TRUE(echoBecomes(false));
  writeText(master_, "after stop\n");
  status = waitFor(child, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(localFlags() & ECHO, 0u);
}

TEST(AnswerReaderOnAPipe, SecretAndPlainAnswersReadAlikeAndEndOfInputIsNotKept) {
  test_support::TempDir dir;
  std::string fifo = dir.at("answers");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int in = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(in, 0);
  ::fcntl(in, F_SETFL, 0);
  auto writeAndClose = [&](std::string_view text) {
    int w = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    writeText(w, text);
    ::close(w);
  };

  writeAndClose("  one  \n\ttwo key\r\nthree");
  AnswerReader reader(in);
  StdoutCapture capture;
  std::string a1 = secretText(reader);
  std::string a2 = plainText(reader);
  std::string a3 = secretText(reader);
  std::string a4 = secretText(reader);  // every writer has gone
  std::string a5 = plainText(reader);
  std::string printed = capture.finish();
  EXPECT_EQ(a1, "one");
  EXPECT_EQ(a2, "two key");
  EXPECT_EQ(a3, "three");
  EXPECT_EQ(a4, "");
  EXPECT_EQ(a5, "");
  EXPECT_EQ(printed, "") << "no line feed when the answers are not typed";

  // A new writer: the reader looks at the descriptor again.
  writeAndClose("four\nfive\n");
  EXPECT_EQ(secretText(reader), "four");
  EXPECT_EQ(plainText(reader), "five");

  ::close(in);
}

// An answer line holds at most 65536 bytes before trimming, its line feed
// not counted; past that the reader gives up without reading on.
TEST(AnswerReaderLimits, LinesOfUpTo65536BytesAndNoFurther) {
  const std::string longest(kLongestAnswer, 'a');
  const std::string tooLong = "error: answer longer than 65536 bytes";
  struct Case {
    std::string name;
    std::string input;
    std::string first, second;  // the first two answers
  };
  const std::vector<Case> cases = {
      {"65536 bytes, then the next answer", longest + "\nnext\n", longest, "next"},
      {"65536 bytes at the end of input", longest, longest, ""},
      {"white space counts before trimming", " " + longest + "\n", tooLong, ""},
      {"65537 bytes", longest + "a\nnext\n", tooLong, ""},
      {"65537 bytes at the end of input", longest + "a", tooLong, ""},
  };
  test_support::TempDir dir;
  for (const Case& c : cases) {
    for (bool secret : {false, true}) {
      SCOPED_TRACE(c.name + (secret ? ", secret" : ""));
      dir.write("answers", c.input);
      int fd = ::open(dir.at("answers").c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      AnswerReader reader(fd);
      EXPECT_EQ(secret ? secretText(reader) : plainText(reader), c.first);
      if (c.first != tooLong) {
        EXPECT_EQ(plainText(reader), c.second);
      }
      ::close(fd);
    }
  }

  // An answer without end: no more than the bound and one read is taken.
  dir.write("endless", std::string(size_t{1} << 20, '\0'));
  for (bool secret : {false, true}) {
    int fd = ::open(dir.at("endless").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    AnswerReader reader(fd);
    EXPECT_EQ(secret ? secretText(reader) : plainText(reader), tooLong);
    EXPECT_LE(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(kLongestAnswer + 4096));
    ::close(fd);
  }
}

// The hook runs before every message on either stream, and only while set;
// what the hook itself writes does not run it again.
TEST(MessageHook, RunsBeforeEachMessageUntilRemoved) {
  static int calls = 0;
  calls = 0;
  setMessageHook([] {
    ++calls;
    writeToError("[erase]");
  });
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(err("one\n").ok());
  EXPECT_TRUE(err("two\n").ok());
  setMessageHook(nullptr);
  EXPECT_TRUE(err("three\n").ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[erase]one\n[erase]two\nthree\n");
  EXPECT_EQ(calls, 2);
  setMessageHook([] { ++calls; });
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(out("four\n").ok());
  setMessageHook(nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "four\n");
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace slotfit
