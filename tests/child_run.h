// Child processes for tests: every child a test starts is waited for with a
// deadline and killed when it passes, and a failed fork, a child that could
// not be set up, a signal or a timeout is reported as a failure of the test,
// never read as success.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "error.h"
#include "sanitizers.h"

namespace slotfit::test_support {

// How long a test waits for any child before killing it. Under
// ThreadSanitizer a run over one of the tests' big stores can take many
// times as long as in a plain build (most of it system time, when the
// machine is busy), so there it waits four times as long.
#ifdef SLOTFIT_THREAD_SANITIZER
inline constexpr std::chrono::seconds kChildTimeout{120};
#else
inline constexpr std::chrono::seconds kChildTimeout{30};
#endif

// The uid and gid of unprivileged children ("nobody").
inline constexpr uid_t kUnprivilegedId = 65534;

// Waits for `pid` until `deadline`; past it the child is killed (SIGKILL)
// and reaped. The wait status, or nothing when the child had to be killed.
// With `peakKiB`, the child's largest resident size, in KiB, is put there.
std::optional<int> waitWithDeadline(pid_t pid, std::chrono::steady_clock::time_point deadline,
                                    long* peakKiB = nullptr);

// One read of `fd` for a test that waits for a child's output: waits for
// bytes until `deadline` and appends what one read gives to `text`. Some:
// bytes were read; End: end of file or a read error; Stopped: the deadline
// passed first, or the wait failed.
enum class ReadStep { Some, End, Stopped };
ReadStep readWithDeadline(int fd, std::string& text, std::chrono::steady_clock::time_point deadline);

// "exited with status N", "killed by signal N (name)" or "stopped".
std::string describeWaitStatus(int wstatus);

// For a freshly forked child: when the process runs as root, drops every
// supplementary group and takes gid and uid kUnprivilegedId, so permission
// bits apply to it; a process that is not root is unprivileged already and
// keeps its ids. False when a call failed.
bool dropPrivileges();

// Runs `body` in a forked child and returns the text it returned, sent back
// through a pipe. The child ends with _exit after the body: gtest assertions
// inside it are not seen by the test, so the body returns what the test then
// checks. Errors: "fork: <reason>", "child did not finish within N ms and
// was killed", "child <wait status>" (it threw, or ended other than by
// returning), "child threw: <text>".
Result<std::string> runInChild(const std::function<std::string()>& body,
                               std::chrono::milliseconds timeout = kChildTimeout);

// runInChild with the child unprivileged (dropPrivileges) before the body
// runs. An extra error: "child could not drop privileges".
Result<std::string> runUnprivileged(const std::function<std::string()>& body,
                                    std::chrono::milliseconds timeout = kChildTimeout);

// A path of `binary` that a child dropped to kUnprivilegedId can execute:
// `binary` itself when that child can reach it (or the tests do not run as
// root), else a copy made once per binary and process in a directory of
// the system's temporary folder that only root may write, removed when the
// process ends. A build tree under a home directory of mode 0700 (root's,
// on a fresh machine) is out of such a child's reach. Error: why no copy
// could be made, for the test to report.
Result<std::string> binaryForUnprivileged(const std::string& binary);

// runInChild (or runUnprivileged) begun in the background: the body runs
// in the child while the test goes on; finish() collects its text and its
// end as runInChild returns them (the deadline counted from the start).
// Destroying an unfinished one finishes it.
class ChildInBackground {
 public:
  ChildInBackground(const std::function<std::string()>& body, bool unprivileged = false,
                    std::chrono::milliseconds timeout = kChildTimeout);
  ~ChildInBackground();
  ChildInBackground(const ChildInBackground&) = delete;
  ChildInBackground& operator=(const ChildInBackground&) = delete;
  pid_t pid() const { return pid_; }
  Result<std::string> finish();

 private:
  std::chrono::milliseconds timeout_;
  std::chrono::steady_clock::time_point deadline_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string failure_;
};

// A child process that holds a file open until the object goes, named as
// /proc/PID/comm shows it (at most 15 bytes). With `mapOnly` it maps the
// file shared and closes its descriptor, so only the mapping holds it. With
// `unprivileged` it drops privileges first (dropPrivileges) and stays
// dumpable, so a process of its uid may read its /proc entries. ready() is
// false when the child could not open, map or set itself up.
struct HoldOptions {
  int flags = O_RDONLY;
  bool mapOnly = false;
  bool unprivileged = false;
};
class HoldingChild {
 public:
  HoldingChild(const std::string& path, const std::string& name, HoldOptions options);
  ~HoldingChild();  // ends the child and waits for it (with the deadline)
  HoldingChild(const HoldingChild&) = delete;
  HoldingChild& operator=(const HoldingChild&) = delete;
  pid_t pid() const { return pid_; }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool ready_ = false;
};

}  // namespace slotfit::test_support
