#include "store_openers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "child_run.h"
#include "temp_dir.h"

namespace slotfit {
namespace {

using test_support::TempDir;

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A /proc of its own: each process a directory with its fd links (to real
// files, so stat follows them as it follows the kernel's), fdinfo and comm.
struct FakeProc {
  TempDir dir;
  std::string root = dir.at("proc");
  FakeProc() { ::mkdir(root.c_str(), 0700); }

  void process(int64_t pid, const std::string& comm) {
    const std::string p = root + "/" + std::to_string(pid);
    ::mkdir(p.c_str(), 0700);
    ::mkdir((p + "/fd").c_str(), 0700);
    ::mkdir((p + "/fdinfo").c_str(), 0700);
    writeFile(p + "/comm", comm);
  }
  void descriptor(int64_t pid, int fd, const std::string& target, const std::string& flags) {
    const std::string p = root + "/" + std::to_string(pid);
    ASSERT_EQ(::symlink(target.c_str(), (p + "/fd/" + std::to_string(fd)).c_str()), 0);
    writeFile(p + "/fdinfo/" + std::to_string(fd), "pos:\t0\nflags:\t" + flags + "\nmnt_id:\t25\nino:\t1\n");
  }
};

OpenerQuery queryFor(const std::string& path, bool forWriting, int64_t self, const std::string& root) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return OpenerQuery{st.st_dev, st.st_ino, forWriting, self, root};
}

std::string described(const std::optional<Opener>& o) {
  return o ? std::to_string(o->pid) + " (" + o->name + ")" : "none";
}

TEST(LowestOpener, NamesTheLowestProcessWithTheFileOpenAsTheQueryAsks) {
  FakeProc proc;
  const std::string store = proc.dir.at("s.jsonl"), other = proc.dir.at("other.jsonl");
  writeFile(store, "{}\n");
  writeFile(other, "{}\n");
  ::mkdir((proc.root + "/self").c_str(), 0700);  // not a process
  proc.process(9, "other-file");
  proc.descriptor(9, 3, other, "0100002");
  proc.process(20, "reader");
  proc.descriptor(20, 4, store, "0100000");
  proc.process(31, "path-only");
  proc.descriptor(31, 3, store, "012100001");  // O_PATH: neither reads nor writes
  proc.process(100, "writer");  // a higher PID, listed before 20 in byte order
  proc.descriptor(100, 0, other, "02");
  proc.descriptor(100, 7, store, "02102001");
  proc.process(150, "rw\x1b[31m");
  proc.descriptor(150, 5, store, "02");
  proc.process(200, "gone");  // its descriptor no longer leads anywhere
  ASSERT_EQ(::symlink(proc.dir.at("missing").c_str(), (proc.root + "/200/fd/3").c_str()), 0);

  struct Case {
    std::string name;
    bool forWriting;
    int64_t self;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"any descriptor", false, 1, "20 (reader)"},
      {"for writing: read-only and O_PATH ones pass", true, 1, "100 (writer)"},
      {"this process is skipped", true, 100, "150 (\"rw\\x1b[31m\")"},
      {"the reader skipped as itself", false, 20, "100 (writer)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(described(lowestOpener(systemFileSystem(), queryFor(store, c.forWriting, c.self, proc.root))), c.want);
  }
  EXPECT_EQ(described(lowestOpener(systemFileSystem(), queryFor(other, true, 1, proc.root))), "9 (other-file)");
}

TEST(LowestOpener, SeesNothingWhereNothingCanBeRead) {
  FakeProc proc;
  const std::string store = proc.dir.at("s.jsonl");
  writeFile(store, "{}\n");
  proc.process(5, "no-flags");
  ASSERT_EQ(::symlink(store.c_str(), (proc.root + "/5/fd/3").c_str()), 0);  // fdinfo missing
  proc.process(6, "bad-flags");
  proc.descriptor(6, 3, store, "9");
  proc.process(7, "ended");
  proc.descriptor(7, 3, store, "02");
  ::unlink((proc.root + "/7/comm").c_str());  // it ended after its descriptors were read
  EXPECT_EQ(described(lowestOpener(systemFileSystem(), queryFor(store, true, 1, proc.root))), "none");
  EXPECT_EQ(described(lowestOpener(systemFileSystem(), queryFor(store, false, 1, proc.dir.at("no-proc")))), "none");
}

// The kernel's own /proc: a child holding the store open is found by its
// PID and the name it gave itself; one that only maps it is not.
TEST(LowestOpener, FindsARealWriterAndNotAMappingAlone) {
  TempDir dir;
  const std::string store = dir.at("s.jsonl");
  writeFile(store, std::string(4096, 'x'));
  for (bool mapOnly : {false, true}) {
    SCOPED_TRACE(mapOnly ? "a shared mapping alone" : "a descriptor open for writing");
    test_support::HoldingChild writer(store, "test-writer", {O_RDWR | O_APPEND, mapOnly});
    ASSERT_TRUE(writer.ready());
    std::optional<Opener> found = lowestOpener(systemFileSystem(), queryFor(store, true, ::getpid(), "/proc"));
    EXPECT_EQ(described(found), mapOnly ? "none" : std::to_string(writer.pid()) + " (test-writer)");
  }
}

}  // namespace
}  // namespace slotfit
