#include "store_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "child_run.h"
#include "passthrough_file_system.h"
#include "temp_dir.h"
#include "store_lease.h"
#include "termination_signals.h"

namespace slotfit {
namespace {

using test_support::HoldingChild;
using test_support::kUnprivilegedId;
using test_support::TempDir;

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The message of a failed open, or "ok" with the descriptor closed after
// checking that it reads and writes the file stat shows at the path.
std::string opened(FileSystem& fs, const std::string& path) {
  Result<HeldStore> held = openStoreForRewrite(fs, path);
  if (!held.ok()) return held.error().message();
  struct stat st {};
  ::stat(path.c_str(), &st);
  const bool rw = (::fcntl(held.value().fd, F_GETFL) & O_ACCMODE) == O_RDWR;
  const bool same = st.st_ino == held.value().st.st_ino && st.st_dev == held.value().st.st_dev;
  ::close(held.value().fd);
  return rw && same ? "ok" : "wrong descriptor";
}

// Runs `before` once, on the first open of a path, before the open itself.
class OpenHook final : public ::test_support::PassThroughFileSystem {
 public:
  explicit OpenHook(std::function<void()> before) : before_(std::move(before)) {}
  int open(const char* path, int flags, mode_t mode) override {
    if (before_) std::exchange(before_, nullptr)();
    return PassThroughFileSystem::open(path, flags, mode);
  }

 private:
  std::function<void()> before_;
};

TEST(OpenStoreForRewrite, OpensOnlyARegularFileForReadingAndWriting) {
  TempDir dir;
  const std::string store = dir.at("s.jsonl");
  writeFile(store, "{}\n");
  writeFile(dir.at("other.jsonl"), "{}\n");
  ::mkdir(dir.at("d.jsonl").c_str(), 0700);
  ASSERT_EQ(::mkfifo(dir.at("f.jsonl").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("s.jsonl", dir.at("own-link.jsonl").c_str()), 0);
  EXPECT_EQ(opened(systemFileSystem(), store), "ok");
  EXPECT_EQ(opened(systemFileSystem(), dir.at("own-link.jsonl")), "ok");
  EXPECT_EQ(opened(systemFileSystem(), dir.at("d.jsonl")), "read file: read " + dir.at("d.jsonl") + ": is a directory");
  EXPECT_EQ(opened(systemFileSystem(), dir.at("f.jsonl")),
            "read file: read " + dir.at("f.jsonl") + ": not a regular file");
  EXPECT_EQ(opened(systemFileSystem(), dir.at("none.jsonl")),
            "read file: open " + dir.at("none.jsonl") + ": no such file or directory");

  // The entry swapped between the first look and the open: for a link to
  // another file, and for another file under the name of a link.
  const std::string changed = "read file: read " + store + ": changed while it was opened";
  OpenHook toLink([&] {
    ::unlink(store.c_str());
    (void)::symlink("other.jsonl", store.c_str());
  });
  EXPECT_EQ(opened(toLink, store), changed);
  OpenHook toFile([&] {
    ::unlink(store.c_str());
    writeFile(store, "{}\n");
  });
  EXPECT_EQ(opened(toFile, dir.at("own-link.jsonl")), "read file: read " + dir.at("own-link.jsonl") +
                                                        ": changed while it was opened");
}

TEST(OpenStoreForRewrite, RefusesAStoreThisUserMayReadButNotWrite) {
  TempDir dir;
  dir.openToOthers();
  const std::string store = dir.at("s.jsonl");
  writeFile(store, "{}\n");
  ASSERT_EQ(::chmod(store.c_str(), 0444), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(store.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
  }
  Result<std::string> r = test_support::runUnprivileged([&] { return opened(systemFileSystem(), store); });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), "write backup: open " + store + ": permission denied");
}

// A link is followed only when it is this user's or the owner's of the file
// it leads to; the others are refused (run as root, which owns the links
// it makes and gives them away).
TEST(OpenStoreForRewrite, RefusesALinkOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "links of another user are made as root";
  TempDir dir;
  const std::string rootFile = dir.at("root.jsonl"), userFile = dir.at("user.jsonl");
  writeFile(rootFile, "{}\n");
  writeFile(userFile, "{}\n");
  ASSERT_EQ(::chown(userFile.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
  struct Case {
    std::string link, target;
    uid_t owner;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"a.jsonl", "root.jsonl", kUnprivilegedId, true},  // another user's link to the run's own file
      {"b.jsonl", "user.jsonl", kUnprivilegedId, false},  // the file's owner's link
      {"c.jsonl", "user.jsonl", 0, false},                // the run's own link
      {"d.jsonl", "user.jsonl", 1, true},                 // a third user's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string link = dir.at(c.link);
    ASSERT_EQ(::symlink(c.target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), c.owner, c.owner), 0);
    EXPECT_EQ(opened(systemFileSystem(), link),
              c.refused ? "write backup: " + link +
                              " is a link owned by another user; rewrite the file it points to directly"
                        : "ok");
  }
}

// A kernel that grants no lease.
class NoLeases final : public ::test_support::PassThroughFileSystem {
 public:
  int setLease(int, int) override {
    errno = EINVAL;
    return -1;
  }
};

struct Guarded {
  std::string outcome;  // "leased", "checked" (no lease, the check passed) or the error
  HeldStore store;
};

Guarded guard(FileSystem& fs, const std::string& path) {
  Result<HeldStore> held = openStoreForRewrite(fs, path);
  if (!held.ok()) return {held.error().message(), {}};
  Result<bool> kept = keepOthersOut(fs, held.value(), path);
  return {!kept.ok() ? kept.error().message() : kept.value() ? "leased" : "checked", held.value()};
}

TEST(KeepOthersOut, RefusesAStoreOpenElsewhereAndNamesTheProcess) {
  TempDir dir;
  const std::string store = dir.at("s.jsonl");
  writeFile(store, std::string(4096, 'x'));
  const std::string stop = ": stop it before a rewrite";
  NoLeases noLeases;
  struct Case {
    std::string name;
    bool leases;
    test_support::HoldOptions hold;
    std::string want;  // PID stands for the holder's process id
  };
  const std::vector<Case> cases = {
      {"a reader, with leases", true, {O_RDONLY}, "write backup: " + store + " is open by process PID (holder)" + stop},
      {"a writer, with leases", true, {O_WRONLY | O_APPEND}, "write backup: " + store + " is open by process PID (holder)" + stop},
      {"a mapping alone, with leases", true, {O_RDWR, true}, "write backup: " + store + " is open by another process" + stop},
      {"a writer, no leases", false, {O_WRONLY | O_APPEND}, "write backup: " + store + " is open for writing by process PID (holder)" + stop},
      {"a reader, no leases", false, {O_RDONLY}, "checked"},
      {"a mapping alone, no leases", false, {O_RDWR, true}, "checked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HoldingChild holder(store, "holder", c.hold);
    ASSERT_TRUE(holder.ready());
    Guarded g = guard(c.leases ? systemFileSystem() : static_cast<FileSystem&>(noLeases), store);
    if (g.store.fd >= 0) ::close(g.store.fd);
    std::string want = c.want;
    if (size_t at = want.find("PID"); at != std::string::npos) want.replace(at, 3, std::to_string(holder.pid()));
    EXPECT_EQ(g.outcome, want);
  }
  Guarded alone = guard(noLeases, store);
  EXPECT_EQ(alone.outcome, "checked");
  ::close(alone.store.fd);
}

// The kernel's rules the rewrite relies on: the lease is held on the one
// descriptor; an open that does not wait fails, one that waits goes on only
// once the descriptor is closed; the break notice does not end the process.
TEST(KeepOthersOut, TheLeaseKeepsLaterOpensOutUntilTheStoreIsClosed) {
  TempDir dir;
  const std::string store = dir.at("s.jsonl");
  writeFile(store, std::string(4096, 'x'));
  Guarded g = guard(systemFileSystem(), store);
  ASSERT_EQ(g.outcome, "leased");
  EXPECT_EQ(systemFileSystem().getLease(g.store.fd), F_WRLCK);
  const int noticed = leaseBreaksNoticed();
  // A forked child shares the leased descriptor unless it closes it. The
  // store opens of every stage do not wait, and say why.
  Result<std::string> nonblocking = test_support::runInChild([&] {
    ::close(g.store.fd);
    Result<int> fd = openStoreFile(systemFileSystem(), store);
    return fd.ok() ? std::string("opened") : fd.error().message();
  });
  ASSERT_TRUE(nonblocking.ok()) << nonblocking.error().message();
  EXPECT_EQ(nonblocking.value(), store + " is being rewritten by another run");
  for (int i = 0; i < 1000 && leaseBreaksNoticed() == noticed; ++i) ::usleep(1000);
  EXPECT_GT(leaseBreaksNoticed(), noticed);

  // A reader that waits goes on once the descriptor is closed, and reads
  // what was written up to then.
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    ::close(g.store.fd);
    ::close(done[0]);
    int fd = ::open(store.c_str(), O_RDONLY);
    char first = 0;
    if (fd < 0 || ::pread(fd, &first, 1, 0) != 1) first = '?';
    ::_exit(::write(done[1], &first, 1) == 1 ? 0 : 1);
  }
  ::close(done[1]);
  ::usleep(100 * 1000);
  ASSERT_EQ(::pwrite(g.store.fd, "y", 1, 0), 1);
  ::close(g.store.fd);
  char seen = 0;
  EXPECT_EQ(::read(done[0], &seen, 1), 1);
  EXPECT_EQ(seen, 'y');
  ::close(done[0]);
  std::optional<int> status =
      test_support::waitWithDeadline(reader, std::chrono::steady_clock::now() + test_support::kChildTimeout);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
}  // namespace slotfit
