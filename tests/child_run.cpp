#include "child_run.h"

#include <grp.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

namespace slotfit::test_support {
namespace {

using Clock = std::chrono::steady_clock;

// Status of a child whose body threw; the reason follows on the pipe.
constexpr int kThrew = 120;
constexpr int kNotDropped = 121;

void sendAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(kThrew);
    done += static_cast<size_t>(n);
  }
}

// Reads `fd` until end of file or the deadline; false at the deadline.
bool readUntilEnd(int fd, std::string& text, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p = {fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    text.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> forkAndRun(const std::function<std::string()>& body, bool unprivileged,
                               std::chrono::milliseconds timeout) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::make(std::string("pipe: ") + std::strerror(errno));
  const auto deadline = Clock::now() + timeout;
  pid_t pid = ::fork();
  if (pid < 0) {
    int saved = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Error::make(std::string("fork: ") + std::strerror(saved));
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (unprivileged && !dropPrivileges()) ::_exit(kNotDropped);
    try {
      sendAll(fds[1], body());
    } catch (const std::exception& e) {
      sendAll(fds[1], e.what());
      ::_exit(kThrew);
    } catch (...) {
      ::_exit(kThrew);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  readUntilEnd(fds[0], text, deadline);
  ::close(fds[0]);
  std::optional<int> wstatus = waitWithDeadline(pid, deadline);
  if (!wstatus) {
    return Error::make("child did not finish within " + std::to_string(timeout.count()) + " ms and was killed");
  }
  if (WIFEXITED(*wstatus) && WEXITSTATUS(*wstatus) == 0) return text;
  if (WIFEXITED(*wstatus) && WEXITSTATUS(*wstatus) == kThrew) return Error::make("child threw: " + text);
  if (WIFEXITED(*wstatus) && WEXITSTATUS(*wstatus) == kNotDropped) {
    return Error::make("child could not drop privileges");
  }
  return Error::make("child " + describeWaitStatus(*wstatus));
}

}  // namespace

std::optional<int> waitWithDeadline(pid_t pid, Clock::time_point deadline, long* peakKiB) {
  // Polls with a growing pause: most children end within milliseconds, and
  // a pause of at most 5 ms costs nothing next to a hung one.
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    int wstatus = 0;
    rusage usage{};
    pid_t got = ::wait4(pid, &wstatus, WNOHANG, &usage);
    if (got == pid) {
      if (peakKiB != nullptr) *peakKiB = usage.ru_maxrss;
      return wstatus;
    }
    if (got < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
  ::kill(pid, SIGKILL);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

std::string describeWaitStatus(int wstatus) {
  if (WIFEXITED(wstatus)) return "exited with status " + std::to_string(WEXITSTATUS(wstatus));
  if (WIFSIGNALED(wstatus)) {
    const int sig = WTERMSIG(wstatus);
    return "killed by signal " + std::to_string(sig) + " (" + ::strsignal(sig) + ")";
  }
  return "stopped";
}

bool dropPrivileges() {
  if (::geteuid() != 0) return true;
  return ::setgroups(0, nullptr) == 0 && ::setgid(kUnprivilegedId) == 0 && ::setuid(kUnprivilegedId) == 0 &&
         ::geteuid() == kUnprivilegedId;
}

Result<std::string> runInChild(const std::function<std::string()>& body, std::chrono::milliseconds timeout) {
  return forkAndRun(body, false, timeout);
}

Result<std::string> runUnprivileged(const std::function<std::string()>& body, std::chrono::milliseconds timeout) {
  return forkAndRun(body, true, timeout);
}

}  // namespace slotfit::test_support
