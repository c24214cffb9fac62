// The harness's own guarantees: a child's failure, signal or hang is never
// read as success, and a hung child is killed at its deadline.
#include "child_run.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e.h"

namespace slotfit::test_support {
namespace {

using namespace std::chrono_literals;

TEST(RunInChild, OnlyAReturnedTextIsSuccess) {
  struct Case {
    const char* name;
    std::function<std::string()> body;
    std::string text;   // when it succeeds
    std::string error;  // when it fails
  };
  const std::vector<Case> cases = {
      {"returns", [] { return std::string("done\n"); }, "done\n", ""},
      {"throws", []() -> std::string { throw std::runtime_error("no file"); }, "", "child threw: no file"},
      {"killed", []() -> std::string { ::raise(SIGKILL); return "unreached"; }, "",
       "child killed by signal 9 (Killed)"},
      {"exits early", []() -> std::string { ::_exit(3); }, "", "child exited with status 3"},
      {"hangs", []() -> std::string { ::pause(); return "unreached"; }, "",
       "child did not finish within 200 ms and was killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> r = runInChild(c.body, 200ms);
    EXPECT_EQ(r.ok() ? r.value() : "", c.text);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.error);
  }
}

TEST(RunUnprivileged, TheBodyRunsAsNobodyWhenTheTestIsRoot) {
  const uid_t expected = ::geteuid() == 0 ? kUnprivilegedId : ::geteuid();
  Result<std::string> r = runUnprivileged([] { return std::to_string(::getuid()) + " " + std::to_string(::getgid()); });
  ASSERT_TRUE(r.ok()) << r.error().message();
  const gid_t group = ::geteuid() == 0 ? kUnprivilegedId : ::getgid();
  EXPECT_EQ(r.value(), std::to_string(expected) + " " + std::to_string(group));
}

// A command that never gets to run (stopped before exec) is killed at the
// deadline and the test is told so.
TEST(RunSlotfit, ACommandPastItsDeadlineFailsTheTest) {
  TempDir dir;
  e2e::RunResult r;
  EXPECT_NONFATAL_FAILURE(r = e2e::runSlotfit({"."}, "", dir.path(), [] { return ::raise(SIGSTOP) == 0; }, 300ms),
                          "slotfit did not finish within 300 ms and was killed");
  EXPECT_EQ(r.status, -1);
}

TEST(RunSlotfit, AFailedSetUpStepFailsTheTest) {
  TempDir dir;
  EXPECT_NONFATAL_FAILURE(e2e::runSlotfit({"."}, "", dir.at("missing"), {}), "the child could not chdir");
  EXPECT_NONFATAL_FAILURE(e2e::runSlotfit({"."}, "", dir.path(), [] { return false; }),
                          "the child could not do its inChild step");
}

}  // namespace
}  // namespace slotfit::test_support
