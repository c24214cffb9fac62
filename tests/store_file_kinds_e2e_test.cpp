// Store files that are not regular files, end to end: a fifo, devices
// reached through links and a directory are refused by every stage that
// reads the store, at once and without reading from them.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e.h"

namespace slotfit::e2e {
namespace {

TEST(StoreFileKinds, FifoAndDevicesAreRefusedWithoutBeingRead) {
  struct Case {
    std::string name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"fifo.jsonl", "read file: read d/fifo.jsonl: not a regular file"},
      {"zero.jsonl", "read file: read d/zero.jsonl: not a regular file"},
      {"null.jsonl", "read file: read d/null.jsonl: not a regular file"},
      {"dir.jsonl", "read file: read d/dir.jsonl: is a directory"},
  };
  TempDir dir;
  dir.mkdir("d");
  ASSERT_EQ(::mkfifo(dir.at("d/fifo.jsonl").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir.at("d/zero.jsonl").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", dir.at("d/null.jsonl").c_str()), 0);
  dir.mkdir("d/dir.jsonl");
  const std::vector<std::string> names = {"dir.jsonl", "fifo.jsonl", "null.jsonl", "zero.jsonl"};
  for (const Case& c : cases) {
    // A run that blocks on the fifo or reads the device is killed at the
    // timeout and fails here; one that reads /dev/zero grows without end.
    InteractiveRun run({"d"}, dir.path());
    ASSERT_TRUE(run.send(c.name + "\n"));
    RunResult r = run.finish(std::chrono::seconds(20));
    EXPECT_EQ(r.out, fileListText(names)) << c.name;
    EXPECT_EQ(r.err, errorLineText(c.error)) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
  }
  EXPECT_LT(childrenPeakKiB(), 256 * 1024) << "a run grew to " << childrenPeakKiB() << " KiB";
}

TEST(StoreFileKinds, StoreReplacedByAFifoAfterTheAnalysis) {
  // Every later stage opens the store again and refuses what is now a fifo:
  // the record pass reports it and the report goes on; the rewrite ends the
  // run before any backup is made.
  const std::string key = "k";
  const std::vector<std::string> data = {sealedText("{\"id\":1}", key, 1), sealedText("{\"id\":2}", key, 2)};
  TempDir dir;
  dir.mkdir("d");
  dir.write("d/s.jsonl", paddedStore(data, 64));
  InteractiveRun run({"d"}, dir.path());
  ASSERT_TRUE(run.send("1\n"));
  ASSERT_TRUE(run.waitForOutput(encodedNoticeText()));
  ASSERT_EQ(::unlink(dir.at("d/s.jsonl").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.at("d/s.jsonl").c_str(), 0644), 0);
  ASSERT_TRUE(run.send(key + "\n0\n"));
  RunResult r = run.finish(std::chrono::seconds(20));
  EXPECT_EQ(r.out, fileListText({"s.jsonl"}) + encodedNoticeText() +
                       layoutSummaryText(paddedLayout("d/s.jsonl", data, 64)) + encodedVerdictText() +
                       rewritePromptText(64));
  EXPECT_EQ(r.err, std::string(kRed) + "Decrypt/JSON analyze error:" + kReset +
                       " read file: read d/s.jsonl: not a regular file\n" +
                       errorLineText("read file: read d/s.jsonl: not a regular file"));
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(dir.exists("d/s.jsonl.bak"));
}

}  // namespace
}  // namespace slotfit::e2e
