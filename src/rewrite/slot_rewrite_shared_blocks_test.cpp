// The rewrite on a real file system that shares blocks: an XFS image with
// reflink, made and loop-mounted for the test where it can be (as root,
// with mkfs.xfs), skipped with the reason elsewhere. The store there takes
// the new content's blocks, and ends with the bytes the same rewrite gives
// on the test's own file system, no temporary left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "forwarding_file_system.h"
#include "slot_layout.h"
#include "slot_rewrite.h"
#include "slot_rewrite_test_files.h"

namespace slotfit {
namespace {

using namespace testing_files;

// Runs a command, its output dropped; true when it exited with status 0.
bool succeeds(std::vector<std::string> argv) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A sparse image of the smallest size mkfs.xfs takes, formatted with
// reflink and mounted under `dir` while the object lives.
class XfsMount {
 public:
  explicit XfsMount(const TempDir& dir) : image_(dir.at("xfs.img")), path_(dir.at("xfs")) {
    if (::geteuid() != 0) {
      why_ = "mounting a loop file system needs root";
      return;
    }
    if (!succeeds({mkfs_, "-V"})) {
      why_ = "mkfs.xfs is not installed (Debian's xfsprogs)";
      return;
    }
    dir.mkdir("xfs");
    spit(image_, "");
    if (::truncate(image_.c_str(), off_t{300} << 20) != 0) {
      why_ = "cannot make the image";
      return;
    }
    if (!succeeds({mkfs_, "-q", "-m", "reflink=1", image_})) {
      why_ = "mkfs.xfs -m reflink=1 failed";
      return;
    }
    mounted_ = succeeds({"mount", "-o", "loop", image_, path_});
    if (!mounted_) why_ = "no loop device could be mounted here";
  }
  ~XfsMount() {
    if (mounted_) succeeds({"umount", path_});
  }
  XfsMount(const XfsMount&) = delete;
  XfsMount& operator=(const XfsMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return path_; }

 private:
  // Where a PATH without the system directories would not find it.
  std::string mkfs_ = ::access("/usr/sbin/mkfs.xfs", X_OK) == 0 ? "/usr/sbin/mkfs.xfs" : "mkfs.xfs";
  std::string image_, path_, why_;
  bool mounted_ = false;
};

// Counts the clones of a range that the file system made.
class CountedShares final : public ForwardingFileSystem {
 public:
  CountedShares() : ForwardingFileSystem(systemFileSystem()) {}
  int cloneRange(int to, off_t toOffset, int from, off_t fromOffset, off_t length) override {
    const int rc = target().cloneRange(to, toOffset, from, fromOffset, length);
    if (rc == 0) ++shares;
    return rc;
  }
  int shares = 0;
};

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(SlotRewriteOnSharedBlocks, XfsWithReflinkGivesTheSameBytesAndLeavesNoTemporary) {
  TempDir dir;
  XfsMount xfs(dir);
  if (!xfs.mounted()) GTEST_SKIP() << xfs.why();
  // A few MiB, the new size not a whole number of blocks: shared steps,
  // then a tail written; a vacant line dropped.
  std::string old;
  for (size_t i = 0; i < 60001; ++i) {
    const std::string data = "{\"n\":" + std::to_string(i) + "}";
    old += data + std::string(79 - data.size(), ' ') + "\n";
    if (i == 7) old += std::string(79, ' ') + "\n";
  }
  for (int64_t alloc : {int64_t{150}, int64_t{40}}) {
    SCOPED_TRACE("allocSize " + std::to_string(alloc));
    const std::string here = dir.at("s.jsonl"), there = xfs.path() + "/s.jsonl";
    spit(here, old);
    spit(there, old);
    ASSERT_EQ(rewrite(here, analyzeContent("s.jsonl", old), alloc).error, "");
    CountedShares fs;
    ASSERT_EQ(rewrite(there, analyzeContent("s.jsonl", old), alloc, fs).error, "");
    EXPECT_GT(fs.shares, 0) << "the store did not take the new content's blocks";
    EXPECT_TRUE(slurp(there) == slurp(here));
    EXPECT_EQ(slurp(there).value_or("").size(), 60001u * static_cast<size_t>(alloc));
    EXPECT_TRUE(slurp(there + ".bak") == old);
    EXPECT_FALSE(exists(there + ".new.tmp"));
    EXPECT_FALSE(exists(there + ".journal"));
  }
}

}  // namespace
}  // namespace slotfit
