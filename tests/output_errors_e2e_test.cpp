// Standard output that cannot be written, end to end: the run ends at once
// with status 1 and says so on standard error; nothing after the failed
// message runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "e2e.h"

namespace slotfit::e2e {
namespace {

std::string errorLine(const std::string& message) {
  return std::string(kRed) + "Error:" + kReset + " " + message + "\n";
}

void stdoutTo(const char* device) {
  int fd = ::open(device, O_WRONLY);
  if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(125);
}

// Standard output is a pipe whose reading end is closed.
void stdoutToClosedPipe() {
  int ends[2];
  if (::pipe(ends) != 0 || ::dup2(ends[1], STDOUT_FILENO) < 0) ::_exit(125);
  ::close(ends[0]);
}

TEST(OutputErrors, EveryFirstMessageThatCannotBeWritten) {
  TempDir dir;
  dir.mkdir("stores");
  dir.write("stores/a.jsonl", "{}\n");
  dir.mkdir("empty");
  const std::string full = errorLine("write standard output: no space left on device");
  struct Case {
    std::vector<std::string> args;
    std::function<void()> inChild;
    std::string err;
    int status;
  };
  const std::vector<Case> cases = {
      {{"stores"}, [] { stdoutTo("/dev/full"); }, full, 1},
      {{"empty"}, [] { stdoutTo("/dev/full"); }, full, 1},
      {{"--help"}, [] { stdoutTo("/dev/full"); }, full, 1},
      {{"-h"}, [] { stdoutTo("/dev/full"); }, full, 1},
      {{"--version"}, [] { stdoutTo("/dev/full"); }, full, 1},
      {{}, [] { stdoutTo("/dev/full"); }, full, 1},
      {{"stores"},
       [] {
         stdoutToClosedPipe();
         ::signal(SIGPIPE, SIG_IGN);
       },
       errorLine("write standard output: broken pipe"), 1},
      // SIGPIPE at its default ends the run by the signal, as for any filter.
      {{"stores"},
       [] {
         stdoutToClosedPipe();
         ::signal(SIGPIPE, SIG_DFL);
       },
       "", -1},
  };
  for (const Case& c : cases) {
    const std::string what = c.args.empty() ? "(no argument)" : c.args[0];
    RunResult r = runSlotfit(c.args, "1\n\n", dir.path(), c.inChild);
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(r.status, c.status) << what;
  }
}

TEST(OutputErrors, NoRewriteAfterAReportNobodySaw) {
  // Standard output takes the list and the prompt and then no more; the
  // answers would rewrite the store (dropping its vacant line).
  TempDir dir;
  dir.mkdir("d");
  const std::string store = "{\"id\":1}\n\n";
  dir.write("d/s.jsonl", store);
  const rlim_t limit = fileListText({"s.jsonl"}).size();
  RunResult r = runSlotfit({"d"}, "1\n0\n", dir.path(), [limit] {
    ::signal(SIGXFSZ, SIG_IGN);  // writes past the limit then fail with EFBIG
    rlimit fsize = {limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0) ::_exit(125);
  });
  EXPECT_EQ(r.out, fileListText({"s.jsonl"}));
  EXPECT_EQ(r.err, errorLine("write standard output: file too large"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(dir.read("d/s.jsonl"), store);
  EXPECT_FALSE(dir.exists("d/s.jsonl.bak"));
}

}  // namespace
}  // namespace slotfit::e2e
