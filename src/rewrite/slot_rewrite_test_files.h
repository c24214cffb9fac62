// Shared by the rewrite tests: the test's temporary directory, whole-file helpers that
// bypass the code under test, and a rewrite run with its standard output.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "child_run.h"
#include "slot_rewrite.h"
#include "temp_dir.h"
#include "termination_signals.h"

namespace slotfit::testing_files {

using test_support::TempDir;

// The file's bytes, or nothing when it does not exist.
inline std::optional<std::string> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void spit(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline struct stat statOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st;
}

// What a new file gets from a creation mode of 0644 under this process's mask.
inline mode_t createdMode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0644 & ~mask;
}

struct RunResult {
  std::string error;  // empty on success
  std::string out;
};

// The rewrite's outcome: `out` names it as the dialogue would print it
// ("empty", "backup PATH", "interrupted"), empty after an error. The
// terminating signals the rewrite holds are released afterwards.
inline RunResult rewrite(const std::string& path, const fileStats& stats, int64_t newAlloc,
                         FileSystem& fs = systemFileSystem()) {
  Result<RewriteOutcome> done = slotfitFile(path, stats, newAlloc, fs);
  releaseTerminationSignals();
  if (!done.ok()) return {done.error().message(), ""};
  switch (done.value().kind) {
    case RewriteOutcome::Kind::EmptyFile:
      return {"", "empty"};
    case RewriteOutcome::Kind::Rewritten:
      return {"", "backup " + done.value().backup};
    case RewriteOutcome::Kind::Interrupted:
      break;
  }
  return {"", "interrupted"};
}

// Runs `work` in a forked child (for limits, another uid) and hands back
// the text it returns; `exited` is false when the child did not end
// normally, or was killed at the deadline.
struct ChildResult {
  bool exited = false;
  int signal = 0;  // the signal that ended the child, if one did
  std::string text;
};
template <class Work>
ChildResult inChild(Work work) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(fds[0]);
    std::string text = work();
    (void)!::write(fds[1], text.data(), text.size());
    ::close(fds[1]);
    releaseTerminationSignals();  // a held signal ends the child here
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildResult r;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  std::optional<int> status =
      test_support::waitWithDeadline(pid, std::chrono::steady_clock::now() + test_support::kChildTimeout);
  if (!status) return r;
  r.exited = WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  r.signal = WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
  return r;
}

inline std::string backupSavedLine(const std::string& path) { return "backup " + path + ".bak"; }

}  // namespace slotfit::testing_files
