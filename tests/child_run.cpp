/*
 * Forks children for tests, talks with them over pipes and reaps them against a deadline. A
 * background child sends its body's text through a pipe and tells by its exit status how it went;
 * the parent reads to end of file, then waits, then turns status and text into a result. The
 * blocking runs are that same object finished at once. A holding child instead answers with one
 * byte once set up and stays until its release pipe closes.
 */
#include "child_run.h"

#include <grp.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>

#include "mutex.h"

namespace slotfit::test_support {
namespace {

using Clock = std::chrono::steady_clock;

// Status of a child whose body threw; the reason follows on the pipe.
constexpr int kThrew = 120;
// Status of a child that could not drop privileges; its body never ran.
constexpr int kNotDropped = 121;

// Loops because a write to a pipe may be partial. A failure ends the process, so this is for the
// child's side only.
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
    switch (readWithDeadline(fd, text, deadline)) {
      // Leaves the switch, not the loop: the next read follows.
      case ReadStep::Some: break;
      case ReadStep::End: return true;
      case ReadStep::Stopped: return false;
    }
  }
}

}  // namespace

ReadStep readWithDeadline(int fd, std::string& text, Clock::time_point deadline) {
  for (;;) {
    // Rounds down to whole milliseconds, so with 0.9 ms left the deadline counts as passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ReadStep::Stopped;
    pollfd p = {fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ReadStep::Stopped;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ReadStep::End;
    text.append(buf, static_cast<size_t>(n));
    return ReadStep::Some;
  }
}

namespace {

Result<std::string> forkAndRun(const std::function<std::string()>& body, bool unprivileged,
                               std::chrono::milliseconds timeout) {
  // finish() sets the temporary's pid_ to -1, so its destructor has nothing left to wait for.
  return ChildInBackground(body, unprivileged, timeout).finish();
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
    // There is no such child to wait for (ECHILD, say), so nothing is killed.
    if (got < 0 && errno != EINTR) return std::nullopt;
    // Checked after the wait, so a child that has already ended still gives its status when the
    // deadline is past.
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    // The pauses run 50, 100, 200 and so on to 3200 microseconds, then stay at 5000.
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
  ::kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this wait may block; without it the child would stay a zombie.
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
  // The uid goes last: once it is given up, the process may no longer change its groups or gid.
  return ::setgroups(0, nullptr) == 0 && ::setgid(kUnprivilegedId) == 0 && ::setuid(kUnprivilegedId) == 0 &&
         ::geteuid() == kUnprivilegedId;
}

ChildInBackground::ChildInBackground(const std::function<std::string()>& body, bool unprivileged,
                                     std::chrono::milliseconds timeout)
    : timeout_(timeout), deadline_(Clock::now() + timeout) {
  int fds[2];
  // O_CLOEXEC keeps a program executed by the body from inheriting the write end, which would hold
  // off the parent's end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    failure_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  pid_ = ::fork();
  if (pid_ < 0) {
    failure_ = std::string("fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid_ == 0) {
    ::close(fds[0]);
    if (unprivileged && !dropPrivileges()) ::_exit(kNotDropped);
    // No exception may travel up the child's copy of the test's stack, and _exit skips the
    // destructors and exit handlers that belong to the parent.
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
  out_ = fds[0];
}

ChildInBackground::~ChildInBackground() {
  if (pid_ > 0) static_cast<void>(finish());
}

Result<std::string> ChildInBackground::finish() {
  // pid_ is not positive after a failed pipe or fork, which left its reason in failure_, or after
  // an earlier finish().
  if (pid_ <= 0) return Error::make(failure_.empty() ? "child already finished" : failure_);
  std::string text;
  // Reading comes before waiting: a child with more text than the pipe holds would block in write
  // and never exit. A missed deadline needs no check here, as the wait below then kills the child.
  readUntilEnd(out_, text, deadline_);
  ::close(out_);
  // Clearing pid_ keeps a second finish() or the destructor from waiting on a reaped pid, which
  // the system may reuse.
  std::optional<int> wstatus = waitWithDeadline(std::exchange(pid_, -1), deadline_);
  if (!wstatus) {
    return Error::make("child did not finish within " + std::to_string(timeout_.count()) + " ms and was killed");
  }
  if (WIFEXITED(*wstatus) && WEXITSTATUS(*wstatus) == 0) return text;
  // The text is what() of the exception, or empty when something other than a std::exception was
  // thrown.
  if (WIFEXITED(*wstatus) && WEXITSTATUS(*wstatus) == kThrew) return Error::make("child threw: " + text);
  if (WIFEXITED(*wstatus) && WEXITSTATUS(*wstatus) == kNotDropped) {
    return Error::make("child could not drop privileges");
  }
  return Error::make("child " + describeWaitStatus(*wstatus));
}

Result<std::string> runInChild(const std::function<std::string()>& body, std::chrono::milliseconds timeout) {
  return forkAndRun(body, false, timeout);
}

Result<std::string> runUnprivileged(const std::function<std::string()>& body, std::chrono::milliseconds timeout) {
  return forkAndRun(body, true, timeout);
}

namespace {

// The copies made by this process, removed at its end.
class ReachableCopies {
 public:
  ~ReachableCopies() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  Result<std::string> of(const std::string& binary) {
    // Held through the copying, so two threads asking for the same binary share one copy.
    slotfit::MutexLock lock(&mu_);
    if (auto it = copies_.find(binary); it != copies_.end()) return it->second;
    if (dir_.empty()) {
      std::string pattern = (std::filesystem::temp_directory_path() / "slotfit-bin-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) return Error::make("mkdtemp: " + std::string(std::strerror(errno)));
      dir_ = pattern;
      // mkdtemp makes it 0700: the unprivileged child must be able to search it.
      if (::chmod(dir_.c_str(), 0755) != 0) return Error::make("chmod " + dir_ + ": " + std::strerror(errno));
    }
    // The count keeps binaries of the same file name apart: two different paths ending in "tool"
    // become 0-tool and 1-tool.
    const std::string copy = dir_ + "/" + std::to_string(copies_.size()) + "-" +
                             std::filesystem::path(binary).filename().string();
    std::error_code failed;
    std::filesystem::copy_file(binary, copy, failed);
    if (failed) return Error::make("copy " + binary + " to " + copy + ": " + failed.message());
    if (::chmod(copy.c_str(), 0755) != 0) return Error::make("chmod " + copy + ": " + std::strerror(errno));
    copies_.emplace(binary, copy);
    return copy;
  }

 private:
  slotfit::Mutex mu_;
  std::string dir_ GUARDED_BY(mu_);
  std::map<std::string, std::string> copies_ GUARDED_BY(mu_);
};

}  // namespace

Result<std::string> binaryForUnprivileged(const std::string& binary) {
  if (::geteuid() != 0) return binary;
  // Asked in an unprivileged child because root passes permission checks that would stop that
  // child.
  Result<std::string> reach =
      runUnprivileged([&] { return std::string(::access(binary.c_str(), X_OK) == 0 ? "yes" : "no"); });
  if (!reach.ok()) return reach.error();
  if (reach.value() == "yes") return binary;
  // Static, so the folder lasts until the process exits normally and later calls reuse its copies.
  static ReachableCopies copies;
  return copies.of(binary);
}

namespace {

// The body of a holding child: true once it holds the file as asked.
bool holdFile(const std::string& path, const std::string& name, const HoldOptions& options) {
  // The dumpable flag is set after the drop because changing the uid can clear it.
  if (options.unprivileged && (!dropPrivileges() || ::prctl(PR_SET_DUMPABLE, 1) != 0)) return false;
  if (::prctl(PR_SET_NAME, name.c_str()) != 0) return false;
  // O_NONBLOCK keeps the open from waiting, as it would on a FIFO with no writer.
  int fd = ::open(path.c_str(), options.flags | O_NONBLOCK);
  if (fd < 0) return false;
  if (options.mapOnly) {
    struct stat st;
    // A shared writable mapping needs a descriptor open for both reading and writing.
    const int prot = (options.flags & O_ACCMODE) == O_RDWR ? PROT_READ | PROT_WRITE : PROT_READ;
    if (::fstat(fd, &st) != 0 || st.st_size == 0 ||
        ::mmap(nullptr, static_cast<size_t>(st.st_size), prot, MAP_SHARED, fd, 0) == MAP_FAILED) {
      return false;
    }
    ::close(fd);
  }
  return true;
}

}  // namespace

HoldingChild::HoldingChild(const std::string& path, const std::string& name, HoldOptions options) {
  // The child answers on `ready`; the parent lets it go by closing its end of `release`.
  int ready[2], release[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  if (::pipe2(release, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    const char answer = holdFile(path, name, options) ? 'y' : 'n';
    if (::write(ready[1], &answer, 1) != 1) ::_exit(1);
    char c;
    // Nothing is ever written here: the read returns 0 at end of file, once no process has the
    // write end open. That is why the child closed its own copy above.
    while (::read(release[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  release_ = release[1];
  // Stays 'n' when the fork failed or the child died before answering, since the read then meets
  // end of file.
  char answer = 'n';
  if (pid_ > 0) {
    while (::read(ready[0], &answer, 1) < 0 && errno == EINTR) {
    }
  }
  ::close(ready[0]);
  ready_ = answer == 'y';
}

HoldingChild::~HoldingChild() {
  // Closed before the wait: otherwise the child would sit in its read until the deadline killed
  // it.
  if (release_ >= 0) ::close(release_);
  if (pid_ > 0) waitWithDeadline(pid_, Clock::now() + kChildTimeout);
}

}  // namespace slotfit::test_support
