// The rewrite beside other processes, end to end: a writer that holds the
// store open, one that opens it or appends to it during the rewrite, a link
// another user planted, and a fifo swapped in for the store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"

namespace slotfit::e2e {
namespace {

using test_support::ChildInBackground;
using test_support::HoldingChild;
using test_support::kUnprivilegedId;

std::vector<std::string> records(size_t n, size_t first = 0) {
  std::vector<std::string> data;
  for (size_t i = first; i < first + n; ++i) data.push_back("{\"id\":" + std::to_string(i) + "}");
  return data;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Waits (polling) until `path` exists; false after 25 seconds, within the
// 30 s or more every child is given: a rewrite of the big store under a sanitizer on
// a loaded machine may take ten seconds to make its marker.
bool waitFor(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  while (!exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

std::string withPid(std::string text, pid_t pid) {
  const size_t at = text.find("PID");
  return at == std::string::npos ? text : text.replace(at, 3, std::to_string(pid));
}

void giveAway(const TempDir& dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    ASSERT_EQ(::chown(dir.at(name).c_str(), kUnprivilegedId, kUnprivilegedId), 0) << name;
  }
}

// A writer that has the store open when the run starts: refused before
// anything is written, the process named. As root the run takes the lease,
// which the kernel refuses while the writer holds the store; as another
// user on a store it does not own it gets none, and /proc names the writer.
TEST(LiveWriter, AWriterHoldingTheStoreIsNamedAndNothingIsWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "the run without a lease is made as another user";
  const std::string stop = ": stop it before a rewrite";
  struct Case {
    std::string name;
    bool leased;
    test_support::HoldOptions hold;
    std::string error;  // empty: the rewrite goes ahead
  };
  const std::vector<Case> cases = {
      {"an appending writer, with the lease", true, {O_WRONLY | O_APPEND},
       "write backup: data/s.jsonl is open by process PID (writer)" + stop},
      {"a reader, with the lease", true, {O_RDONLY}, "write backup: data/s.jsonl is open by process PID (writer)" + stop},
      {"a shared mapping alone, with the lease", true, {O_RDWR, true},
       "write backup: data/s.jsonl is open by another process" + stop},
      {"an appending writer, no lease", false, {O_WRONLY | O_APPEND, false, true},
       "write backup: data/s.jsonl is open for writing by process PID (writer)" + stop},
      {"a reader, no lease", false, {O_RDONLY, false, true}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.openToOthers();
    dir.mkdir("data");
    const std::vector<std::string> data = records(20);
    const std::string store = paddedStore(data, 40);
    dir.write("data/s.jsonl", store);
    if (!c.leased) {
      // Root's store, which the other user may write but not lease.
      giveAway(dir, {"data"});
      ASSERT_EQ(::chmod(dir.at("data/s.jsonl").c_str(), 0666), 0);
    }
    HoldingChild writer(dir.at("data/s.jsonl"), "writer", c.hold);
    ASSERT_TRUE(writer.ready());
    RunResult r = runSlotfit({"data"}, "1\n13\n", dir.path(), [&] { return c.leased || test_support::dropPrivileges(); });
    if (c.error.empty()) {
      EXPECT_TRUE(endsWith(r.out, completionText("data/s.jsonl"))) << r.err;
      EXPECT_EQ(dir.read("data/s.jsonl"), paddedStore(data, 12));
      continue;
    }
    EXPECT_EQ(r.err, errorLineText(withPid(c.error, writer.pid())));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(dir.read("data/s.jsonl"), store);
    EXPECT_FALSE(dir.exists("data/s.jsonl.bak"));
    EXPECT_FALSE(dir.exists("data/s.jsonl.journal"));
  }
}

// A store large enough that its rewrite lasts a while, and the records a
// writer appends to it.
struct BigStore {
  static constexpr size_t kRecords = 400000, kWidth = 80;
  std::vector<std::string> data = records(kRecords);
  std::string content = paddedStore(data, kWidth);
};

// A process that opens the store once the marker shows the rewrite has
// begun: with the lease, its open waits until the rewrite has ended, so it
// reads the whole new content and its appends follow it.
TEST(LiveWriter, AnOpenDuringTheRewriteWaitsForItsEnd) {
  TempDir dir;
  dir.mkdir("data");
  const BigStore big;
  dir.write("data/s.jsonl", big.content);
  const std::vector<std::string> late = records(5, BigStore::kRecords);
  const std::string appended = paddedStore(late, BigStore::kWidth);
  const std::string fresh = paddedStore(big.data, 100);
  ChildInBackground writer([&] {
    if (!waitFor(dir.at("data/s.jsonl.journal"))) return std::string("no marker");
    int fd = ::open(dir.at("data/s.jsonl").c_str(), O_RDWR | O_APPEND);
    const bool ended = !exists(dir.at("data/s.jsonl.journal"));
    std::string first(fresh.size(), '\0');
    const bool whole = ::pread(fd, first.data(), first.size(), 0) == static_cast<ssize_t>(first.size()) &&
                       first == fresh;
    const bool wrote = ::write(fd, appended.data(), appended.size()) == static_cast<ssize_t>(appended.size());
    return std::string(ended ? "after the end" : "during the rewrite") + (whole ? ", new content" : ", torn") +
           (wrote ? ", appended" : ", not appended");
  });
  RunResult r = runSlotfit({"data"}, "1\n101\n", dir.path());
  Result<std::string> seen = writer.finish();
  ASSERT_TRUE(seen.ok()) << seen.error().message();
  EXPECT_EQ(seen.value(), "after the end, new content, appended");
  EXPECT_TRUE(endsWith(r.out, completionText("data/s.jsonl"))) << r.err;
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(dir.read("data/s.jsonl") == fresh + appended);
}

// Without a lease (another user's store), a writer that opens the store
// after the checks and appends records while it is rewritten: afterwards
// every record it appended is in the store, after the new content when the
// run says the rewrite was done, after the old content when it says the
// store was appended to.
TEST(LiveWriter, RecordsAppendedDuringARewriteWithoutALeaseAreAllKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "the run without a lease is made as another user";
  for (size_t newAlloc : {101, 61}) {
    SCOPED_TRACE("allocSize " + std::to_string(newAlloc));
    TempDir dir;
    dir.openToOthers();
    dir.mkdir("data");
    const BigStore big;
    dir.write("data/s.jsonl", big.content);
    giveAway(dir, {"data"});
    ASSERT_EQ(::chmod(dir.at("data/s.jsonl").c_str(), 0666), 0);
    ChildInBackground writer([&] {
      if (!waitFor(dir.at("data/s.jsonl.journal"))) return std::string();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      int fd = ::open(dir.at("data/s.jsonl").c_str(), O_WRONLY | O_APPEND);
      std::string appended;
      // A short burst of records while the marker stands, as a writer that
      // was not stopped appends them. (Records appended at the moment the
      // store is cut are lost: no cut spares what it has not seen.)
      for (size_t i = 0; fd >= 0 && exists(dir.at("data/s.jsonl.journal")) && i < 10; ++i) {
        const std::string record = paddedStore(records(1, BigStore::kRecords + i), BigStore::kWidth);
        if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) break;
        appended += record;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      return appended;
    });
    RunResult r = runSlotfit({"data"}, "1\n" + std::to_string(newAlloc) + "\n", dir.path(),
                             [] { return test_support::dropPrivileges(); });
    Result<std::string> appended = writer.finish();
    ASSERT_TRUE(appended.ok()) << appended.error().message();
    ASSERT_FALSE(appended.value().empty()) << "the writer appended nothing during the rewrite";
    const std::string store = dir.read("data/s.jsonl");
    if (r.status == 0) {
      EXPECT_TRUE(endsWith(r.out, completionText("data/s.jsonl"))) << r.err;
      EXPECT_TRUE(store == paddedStore(big.data, newAlloc - 1) + appended.value()) << store.size();
    } else {
      // Appended before the store's first write, the store is left as it
      // is. Otherwise N counts what was appended up to the run's last look
      // at the store; the writer may append more before the marker goes.
      const std::string changed = errorLineText("write backup: data/s.jsonl changed during the rewrite");
      const std::string head = errorLineText(
          "write new file: data/s.jsonl was appended to during the rewrite; its previous content is back, "
          "followed by the ");
      const std::string tail = " bytes appended since\n";
      const bool told = r.err.size() > head.size() + tail.size() && r.err.compare(0, head.size() - 1, head, 0, head.size() - 1) == 0 &&
                        endsWith(r.err, tail);
      if (r.err != changed) {
        ASSERT_TRUE(told) << r.err;
        const int64_t n = std::stoll(r.err.substr(head.size() - 1));
        EXPECT_TRUE(n > 0 && static_cast<size_t>(n) <= appended.value().size()) << n;
      }
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(store == big.content + appended.value()) << store.size();
    }
    EXPECT_TRUE(dir.read("data/s.jsonl.bak") == big.content);
    EXPECT_FALSE(dir.exists("data/s.jsonl.journal"));
  }
}

// A user who owns the store's directory plants a link there to a file of
// root's: root's listing and report follow it, its rewrite does not.
TEST(LiveWriter, ALinkAnotherUserPlantedIsNotRewritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "the link is planted by another user for root";
  TempDir dir;
  dir.openToOthers();
  dir.mkdir("data");
  giveAway(dir, {"data"});
  const std::string victim = paddedStore(records(3), 30);
  dir.write("passwd", victim);
  Result<std::string> planted = test_support::runUnprivileged([&] {
    return std::string(::symlink("../passwd", dir.at("data/users.jsonl").c_str()) == 0 ? "planted" : "refused");
  });
  ASSERT_TRUE(planted.ok() && planted.value() == "planted");

  RunResult r = runSlotfit({"data"}, "1\n60\n", dir.path());
  EXPECT_EQ(r.out.find(fileListText({"users.jsonl"})), 0u) << r.out;
  EXPECT_NE(r.out.find(headingText("data/users.jsonl")), std::string::npos);
  EXPECT_EQ(r.err, errorLineText("write backup: data/users.jsonl is a link owned by another user; rewrite the file "
                                 "it points to directly"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(dir.read("passwd"), victim);
  EXPECT_FALSE(dir.exists("data/users.jsonl.bak"));
  EXPECT_FALSE(dir.exists("data/users.jsonl.journal"));
  RunResult report = runSlotfit({"--report", "data/users.jsonl"}, "", dir.path());
  EXPECT_EQ(report.status, 0) << report.err;
}

// A store the run may read but not write is refused before anything is
// written.
TEST(LiveWriter, AStoreThatCannotBeWrittenIsRefusedFirst) {
  TempDir dir;
  dir.openToOthers();
  dir.mkdir("data");
  const std::string store = paddedStore(records(3), 30);
  dir.write("data/s.jsonl", store);
  ASSERT_EQ(::chmod(dir.at("data/s.jsonl").c_str(), 0444), 0);
  if (::geteuid() == 0) giveAway(dir, {"data", "data/s.jsonl"});
  RunResult r = runSlotfit({"data"}, "1\n0\n", dir.path(), [] { return test_support::dropPrivileges(); });
  EXPECT_EQ(r.err, errorLineText("write backup: open data/s.jsonl: permission denied"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(dir.read("data/s.jsonl"), store);
  EXPECT_FALSE(dir.exists("data/s.jsonl.bak"));
  EXPECT_FALSE(dir.exists("data/s.jsonl.journal"));
}

// A fifo renamed over the store while the marker stands: the run never
// opens the store's path again, so it does not block, and it finishes the
// file it locked (kept here by a second link).
TEST(LiveWriter, AFifoSwappedInForTheStoreDoesNotHangTheRun) {
  TempDir dir;
  dir.mkdir("data");
  const BigStore big;
  dir.write("data/s.jsonl", big.content);
  ASSERT_EQ(::link(dir.at("data/s.jsonl").c_str(), dir.at("locked").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.at("fifo").c_str(), 0600), 0);
  ChildInBackground swapper([&] {
    if (!waitFor(dir.at("data/s.jsonl.journal"))) return std::string("no marker");
    const bool swapped = ::rename(dir.at("fifo").c_str(), dir.at("data/s.jsonl").c_str()) == 0;
    const bool during = exists(dir.at("data/s.jsonl.journal"));
    return std::string(swapped ? "swapped" : "not swapped") + (during ? " during the rewrite" : " after it");
  });
  RunResult r = runSlotfit({"data"}, "1\n101\n", dir.path(), {}, std::chrono::seconds(20));
  Result<std::string> seen = swapper.finish();
  ASSERT_TRUE(seen.ok()) << seen.error().message();
  EXPECT_EQ(seen.value(), "swapped during the rewrite");
  EXPECT_EQ(r.signal, 0);
  EXPECT_TRUE(endsWith(r.out, completionText("data/s.jsonl"))) << r.err;
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(dir.read("locked") == paddedStore(big.data, 100));
  EXPECT_TRUE(dir.read("data/s.jsonl.bak") == big.content);
  EXPECT_FALSE(dir.exists("data/s.jsonl.journal"));
  struct stat st {};
  ASSERT_EQ(::lstat(dir.at("data/s.jsonl").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
}  // namespace slotfit::e2e
