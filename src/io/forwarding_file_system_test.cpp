/*
 * Checks forwarding by comparing text logs. callEach makes a fixed series of calls on a file
 * system whose target is a CallLog, which turns each arriving call into one line and fails it. The
 * lines must equal the expected list in content, number and order, so a call that is dropped,
 * doubled, sent to another method or given swapped arguments shows up. The same series runs
 * through the plain base and through FollowedCopy.
 */
#include "forwarding_file_system.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <concepts>
#include <map>
#include <string>
#include <vector>

#include "followed_copy.h"

namespace slotfit {
namespace {

// The objects a call is handed by pointer, so that a log can tell which
// one arrived.
struct Handed {
  char buf[1] = {};
  struct stat st = {};
  struct statvfs vfs = {};
  off_t inOffset = 0, outOffset = 0;
  // Lends its address to dir below, since DIR is opaque and cannot be constructed here. CallLog
  // only compares that pointer and never reads through it.
  char dirStandIn = 0;
  DIR* dir = reinterpret_cast<DIR*>(&dirStandIn);
};

// Notes each call that reaches it, with what it was handed, and fails it.
// It derives from FileSystem itself, so a call added to the seam does not
// compile here until it is noted too.
class CallLog final : public FileSystem {
 public:
  // Pointers are recognised by address, so the Handed given here must be the one later passed to
  // callEach, and it must stay in place while the log is used. Its members have distinct
  // addresses, so each name stands for one object.
  explicit CallLog(const Handed& h)
      : names_{{h.buf, "buf"},       {&h.st, "st"},          {&h.vfs, "vfs"},
               {&h.inOffset, "in"}, {&h.outOffset, "out"}, {h.dir, "dir"}} {}
  std::vector<std::string> calls;

  int open(const char* path, int flags, mode_t mode) override { return note("open", path, flags, mode); }
  ssize_t read(int fd, void* buf, size_t count) override { return note("read", fd, buf, count); }
  ssize_t pread(int fd, void* buf, size_t count, off_t offset) override {
    return note("pread", fd, buf, count, offset);
  }
  ssize_t write(int fd, const void* buf, size_t count) override { return note("write", fd, buf, count); }
  int ftruncate(int fd, off_t length) override { return note("ftruncate", fd, length); }
  int fsync(int fd) override { return note("fsync", fd); }
  int close(int fd) override { return note("close", fd); }
  int stat(const char* path, struct stat* st) override { return note("stat", path, st); }
  int lstat(const char* path, struct stat* st) override { return note("lstat", path, st); }
  int fstat(int fd, struct stat* st) override { return note("fstat", fd, st); }
  // note() returns an int, which cannot serve as a DIR pointer, so failure is reported as null
  // here; errno is still the EIO that note() set.
  DIR* opendir(const char* path) override {
    note("opendir", path);
    return nullptr;
  }
  struct dirent* readdir(DIR* dir) override {
    note("readdir", dir);
    return nullptr;
  }
  int closedir(DIR* dir) override { return note("closedir", dir); }
  ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) override {
    return note("pwrite", fd, buf, count, offset);
  }
  int flock(int fd, int operation) override { return note("flock", fd, operation); }
  int rename(const char* from, const char* to) override { return note("rename", from, to); }
  int unlink(const char* path) override { return note("unlink", path); }
  int fallocate(int fd, int mode, off_t offset, off_t length) override {
    return note("fallocate", fd, mode, offset, length);
  }
  int statvfs(const char* path, struct statvfs* st) override { return note("statvfs", path, st); }
  int faccessat(int dirfd, const char* path, int mode, int flags) override {
    return note("faccessat", dirfd, path, mode, flags);
  }
  int fchmod(int fd, mode_t mode) override { return note("fchmod", fd, mode); }
  int fchown(int fd, uid_t owner, gid_t group) override { return note("fchown", fd, owner, group); }
  ssize_t copyFileRange(int in, off_t* inOffset, int out, off_t* outOffset, size_t length) override {
    return note("copyFileRange", in, inOffset, out, outOffset, length);
  }
  int cloneFile(int to, int from) override { return note("cloneFile", to, from); }
  int cloneRange(int to, off_t toOffset, int from, off_t fromOffset, off_t length) override {
    return note("cloneRange", to, toOffset, from, fromOffset, length);
  }
  int dropCached(int fd, off_t offset, off_t length) override { return note("dropCached", fd, offset, length); }
  void* mapForReading(int fd, off_t offset, size_t length) override {
    note("mapForReading", fd, offset, length);
    return nullptr;
  }
  int unmap(void* address, size_t length) override { return note("unmap", address, length); }
  off_t seekData(int fd, off_t offset) override { return note("seekData", fd, offset); }
  int syncFileRange(int fd, off_t offset, off_t length, unsigned int flags) override {
    return note("syncFileRange", fd, offset, length, flags);
  }
  int setLease(int fd, int type) override { return note("setLease", fd, type); }
  int getLease(int fd) override { return note("getLease", fd); }

 private:
  // Overload resolution picks how an argument is written: paths arrive as const char* and are
  // logged as text, other pointers convert to const void* and are looked up by address. Buffers
  // come through the interface as void pointers, so the char array in Handed is not mistaken for a
  // string.
  static std::string word(const char* text) { return text; }
  std::string word(const void* p) const {
    auto it = names_.find(p);
    // An address that is not in Handed becomes "?", which matches no expected line, so a replaced
    // pointer fails the comparison.
    return it == names_.end() ? "?" : it->second;
  }
  template <std::integral N>
  static std::string word(N n) {
    // N keeps the argument's own integer type, so a 64-bit offset is not narrowed before it is
    // printed.
    return std::to_string(n);
  }
  template <class... Args>
  int note(const char* call, Args... args) {
    // The fold over the comma operator appends the arguments from left to right, each after a
    // space: pread(3, h.buf, 7, 8) becomes "pread 3 buf 7 8".
    std::string line = call;
    ((line += " " + word(args)), ...);
    calls.push_back(line);
    errno = EIO;
    return -1;
  }
  std::map<const void*, std::string> names_;
};

// Makes every call of the seam once, each with numbers of its own.
void callEach(FileSystem& fs, Handed& h) {
  // The numbers within one call differ from each other, so exchanging two of them changes the
  // logged line. Results are ignored, as CallLog fails every call. Adding or moving a call here
  // needs the same change in the expected list.
  fs.open("/p", 66, 17);
  fs.read(3, h.buf, 7);
  fs.pread(3, h.buf, 7, 8);
  fs.write(3, h.buf, 7);
  fs.ftruncate(3, 9);
  fs.fsync(3);
  fs.close(3);
  fs.stat("/p", &h.st);
  fs.lstat("/q", &h.st);
  fs.fstat(3, &h.st);
  fs.opendir("/p");
  fs.readdir(h.dir);
  fs.closedir(h.dir);
  fs.pwrite(3, h.buf, 7, 8);
  fs.flock(3, 2);
  fs.rename("/p", "/q");
  fs.unlink("/p");
  fs.fallocate(3, 1, 8, 9);
  fs.statvfs("/p", &h.vfs);
  fs.faccessat(5, "/p", 4, 512);
  fs.fchmod(3, 18);
  fs.fchown(3, 11, 12);
  // The offsets go in as pointers, so the log shows the names "in" and "out" and not the values
  // they hold.
  fs.copyFileRange(3, &h.inOffset, 4, &h.outOffset, 7);
  fs.cloneFile(4, 3);
  fs.cloneRange(4, 8192, 3, 4096, 12288);
  fs.dropCached(3, 8, 9);
  fs.mapForReading(3, 4096, 7);
  // No mapping is behind this address; it only has to be one the log can name.
  fs.unmap(h.buf, 7);
  fs.seekData(3, 8);
  fs.syncFileRange(3, 8, 9, 2);
  fs.setLease(3, 1);
  fs.getLease(3);
}

// Each call arrives at the target as it was made, once and with what it
// was handed: through the forwarding base, and through the followed copy
// for a descriptor other than the one it follows.
TEST(ForwardingFileSystem, EveryCallReachesTheTargetAsMade) {
  // Compared as a whole vector, so the order must be that of callEach. Numbers are in decimal, as
  // std::to_string writes them.
  const std::vector<std::string> expected = {
      "open /p 66 17",
      "read 3 buf 7",
      "pread 3 buf 7 8",
      "write 3 buf 7",
      "ftruncate 3 9",
      "fsync 3",
      "close 3",
      "stat /p st",
      "lstat /q st",
      "fstat 3 st",
      "opendir /p",
      "readdir dir",
      "closedir dir",
      "pwrite 3 buf 7 8",
      "flock 3 2",
      "rename /p /q",
      "unlink /p",
      "fallocate 3 1 8 9",
      "statvfs /p vfs",
      "faccessat 5 /p 4 512",
      "fchmod 3 18",
      "fchown 3 11 12",
      "copyFileRange 3 in 4 out 7",
      "cloneFile 4 3",
      "cloneRange 4 8192 3 4096 12288",
      "dropCached 3 8 9",
      "mapForReading 3 4096 7",
      "unmap buf 7",
      "seekData 3 8",
      "syncFileRange 3 8 9 2",
      "setLease 3 1",
      "getLease 3",
  };
  {
    // Each block builds its own objects and log, so the second comparison starts from an empty
    // list. The log is declared before the file system that refers to it and so is destroyed after
    // it.
    Handed h;
    CallLog log(h);
    ForwardingFileSystem forwarding(log);
    SCOPED_TRACE("the forwarding base");
    callEach(forwarding, h);
    EXPECT_EQ(log.calls, expected);
  }
  {
    Handed h;
    CallLog log(h);
    // callEach uses only descriptors 3, 4 and 5, so none of its calls meets the followed 99:
    // waitFor returns at once, and fstat and seekData go to the target.
    FollowedCopy follower(log, 99, 100);
    // This thread is the only one, so nobody could wake a waiting read. With the copy ended whole,
    // no call can block or be refused as short.
    follower.end(true);
    SCOPED_TRACE("the followed copy of descriptor 99");
    callEach(follower, h);
    EXPECT_EQ(log.calls, expected);
  }
}

}  // namespace
}  // namespace slotfit
