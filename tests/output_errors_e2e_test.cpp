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

bool stdoutTo(const char* device) {
  int fd = ::open(device, O_WRONLY);
  return fd >= 0 && ::dup2(fd, STDOUT_FILENO) >= 0;
}

// Standard output is a pipe whose reading end is closed.
bool stdoutToClosedPipe(void (*sigpipe)(int)) {
  int ends[2];
  if (::pipe(ends) != 0 || ::dup2(ends[1], STDOUT_FILENO) < 0) return false;
  ::close(ends[0]);
  return ::signal(SIGPIPE, sigpipe) != SIG_ERR;
}

TEST(OutputErrors, EveryFirstMessageThatCannotBeWritten) {
  TempDir dir;
  dir.mkdir("stores");
  dir.write("stores/a.jsonl", "{}\n");
  dir.mkdir("empty");
  const std::string full = errorLineText("write standard output: no space left on device");
  // The help, the version and the usage line colour only a terminal.
  const std::string plainFull = "Error: write standard output: no space left on device\n";
  struct Case {
    std::vector<std::string> args;
    std::function<bool()> inChild;
    std::string err;
    int status, signal;
  };
  const auto toFull = [] { return stdoutTo("/dev/full"); };
  const std::vector<Case> cases = {
      {{"stores"}, toFull, full, 1, 0},
      {{"empty"}, toFull, full, 1, 0},
      {{"--help"}, toFull, plainFull, 1, 0},
      {{"-h"}, toFull, plainFull, 1, 0},
      {{"--version"}, toFull, plainFull, 1, 0},
      {{}, toFull, plainFull, 1, 0},
      {{"stores"}, [] { return stdoutToClosedPipe(SIG_IGN); }, errorLineText("write standard output: broken pipe"), 1, 0},
      // SIGPIPE at its default ends the run by the signal, as for any filter.
      {{"stores"}, [] { return stdoutToClosedPipe(SIG_DFL); }, "", -1, SIGPIPE},
  };
  for (const Case& c : cases) {
    const std::string what = c.args.empty() ? "(no argument)" : c.args[0];
    RunResult r = runSlotfit(c.args, "1\n\n", dir.path(), c.inChild);
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.signal, c.signal) << what;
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
    rlimit fsize = {limit, limit};
    // Writes past the limit then fail with EFBIG instead of raising SIGXFSZ.
    return ::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && ::setrlimit(RLIMIT_FSIZE, &fsize) == 0;
  });
  EXPECT_EQ(r.out, fileListText({"s.jsonl"}));
  EXPECT_EQ(r.err, errorLineText("write standard output: file too large"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(dir.read("d/s.jsonl"), store);
  EXPECT_FALSE(dir.exists("d/s.jsonl.bak"));
}

}  // namespace
}  // namespace slotfit::e2e
