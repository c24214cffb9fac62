// Child processes for tests: every child a test starts is waited for with a
// deadline and killed when it passes, and a failed fork, a child that could
// not be set up, a signal or a timeout is reported as a failure of the test,
// never read as success.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "error.h"

namespace slotfit::test_support {

// How long a test waits for any child before killing it.
inline constexpr std::chrono::seconds kChildTimeout{30};

// The uid and gid of unprivileged children ("nobody").
inline constexpr uid_t kUnprivilegedId = 65534;

// Waits for `pid` until `deadline`; past it the child is killed (SIGKILL)
// and reaped. The wait status, or nothing when the child had to be killed.
// With `peakKiB`, the child's largest resident size, in KiB, is put there.
std::optional<int> waitWithDeadline(pid_t pid, std::chrono::steady_clock::time_point deadline,
                                    long* peakKiB = nullptr);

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

}  // namespace slotfit::test_support
