// A model of what a power cut can leave on the disk.
//
// RecordingFileSystem passes every call to the real file system and records,
// for the files of one flat directory, each change that a crash may or may
// not have kept: writes and size changes of a file since its last fsync,
// and creations, renames and removals in the directory since the
// directory's last fsync. It fails copy_file_range and mappings as
// unsupported, so the code under it reads and writes with pread and pwrite,
// the calls the model follows; FICLONE and FICLONERANGE too, unless it is
// made to share blocks (Clones::Shared, shared_blocks_file_system.h), when
// it follows them as well. A test may derive from it to fail a call: a
// failed call changes nothing the model keeps.
//
// forEachCrashState replays such a history and hands out the directory as
// a crash at some point of it can leave it:
//  - a file's content as of its last fsync, plus any subset of the pages
//    written since (pages of the chosen size: 4 KiB or 512 bytes);
//  - a file's size changes since its last fsync applied in order, any
//    number of them from the first: a size change is metadata, which the
//    file system's journal commits in order, while data pages reach the
//    disk in any order. An extension whose size change applies without its
//    data reads 0 there;
//  - a clone into a file as one change for each extent it switches, each
//    the bytes of the source taking the place of what the file held there
//    (and growing it when they reach past its end): a change of the file's
//    block map, metadata committed in order with its size changes, so a
//    crash keeps the extents switched up to some point and none after it.
//    A clone from a source with changes not yet synced is one the model
//    cannot follow (what it shares may not be on the disk);
//  - a cut (ftruncate to a smaller size) as two independent changes: the
//    zeroing of its block from the new end to the block's end (a data page)
//    and the size change;
//  - the directory's entry changes since its last fsync undone in order,
//    newest first, any number of them: a file created since then may vanish
//    whole; a renamed or removed one comes back with the content a crash
//    leaves of it.
// fsync of a file makes its content and size durable, never an entry of the
// directory; fsync of the directory makes its entry changes durable.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "file_io.h"
#include "forwarding_file_system.h"
#include "mutex.h"
#include "shared_blocks_file_system.h"
#include "thread_annotations.h"

namespace slotfit::test_support {

// A directory's regular files by name, each with its bytes.
using DirectoryImage = std::map<std::string, std::string>;

// One change to the watched directory or a file in it.
struct FileChange {
  enum class Kind {
    Write,     // `bytes` at `offset` (the file grows when they reach past `sizeBefore`)
    Resize,    // the size becomes `offset` (from `sizeBefore`)
    FileSync,  // the file's content is durable
    Create,    // the entry `name` for the new file `file`
    Rename,    // the entry `name` moves to `to`, replacing what was there
    Unlink,    // the entry `name` goes
    DirSync,   // the directory's entries are durable
    Clone,     // `bytes` at `offset` by shared blocks, one extent (the file grows when they reach past `sizeBefore`)
  };
  Kind kind = Kind::Write;
  int file = -1;  // Write, Resize, FileSync, Create, Clone
  uint64_t offset = 0;
  uint64_t sizeBefore = 0;
  std::string bytes;
  std::string name, to;
};

// The directory at the start (every file durable) and each change since.
struct FileHistory {
  std::map<std::string, int> entries;  // name -> file
  std::vector<std::string> contents;   // each file's bytes at the start (empty for those made later)
  std::vector<FileChange> changes;
};

// Whether the recorded file system shares blocks: FICLONE and FICLONERANGE
// refused as unsupported, or carried out (in blocks of 512 bytes) and
// followed, a clone switching extents of kCloneExtent bytes.
enum class Clones { Refused, Shared };
constexpr uint64_t kCloneExtent = 1024;

class RecordingFileSystem : public ForwardingFileSystem {
 public:
  // Watches `dir` (no trailing slash); its regular files as they are now are
  // taken to be on the disk. Paths elsewhere pass through unrecorded.
  explicit RecordingFileSystem(std::string dir, Clones clones = Clones::Refused);

  FileHistory history() const;
  // The directory as the model has it now, every change applied: it must
  // equal the real directory.
  DirectoryImage current() const;
  // Whether a change was made that the model cannot follow (a write
  // outside the directory, a subdirectory, an unknown fallocate mode).
  bool unfollowedChange() const;

  int open(const char* path, int flags, mode_t mode) override;
  ssize_t write(int fd, const void* buf, size_t count) override;
  ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) override;
  int ftruncate(int fd, off_t length) override;
  int fallocate(int fd, int mode, off_t offset, off_t length) override;
  int fsync(int fd) override;
  int close(int fd) override;
  int rename(const char* from, const char* to) override;
  int unlink(const char* path) override;
  int cloneFile(int to, int from) override;
  int cloneRange(int to, off_t toOffset, int from, off_t fromOffset, off_t length) override;
  int statvfs(const char* path, struct statvfs* st) override;
  ssize_t copyFileRange(int, off_t*, int, off_t*, size_t) override;
  void* mapForReading(int, off_t, size_t) override;

 private:
  struct Open {
    int file = -1;  // -1: the directory itself
    int flags = 0;
  };
  // The name within the watched directory, or empty for any other path.
  std::string nameOf(const char* path) const;
  void recordWrite(int file, uint64_t offset, const void* buf, size_t count) REQUIRES(mu_);
  void recordResize(int file, uint64_t size) REQUIRES(mu_);
  // The clone of `length` bytes of `from` at fromOffset into `to` at
  // toOffset, done: each extent of it, or an unfollowed change.
  void recordClone(int to, uint64_t toOffset, int from, uint64_t fromOffset, uint64_t length) REQUIRES(mu_);
  // The file each descriptor is open on, -1 when none in the directory.
  int fileOf(int fd) const REQUIRES(mu_);

  std::string dir_;
  Clones clones_;
  SharedBlocksFileSystem shared_;
  mutable slotfit::Mutex mu_;
  FileHistory history_ GUARDED_BY(mu_);
  std::map<std::string, int> entries_ GUARDED_BY(mu_);  // name -> file, now
  std::vector<std::string> contents_ GUARDED_BY(mu_);   // each file's bytes, now
  std::map<int, Open> open_ GUARDED_BY(mu_);            // descriptor -> what it is open on
  std::vector<bool> unsynced_ GUARDED_BY(mu_);        // each file: changed since its last fsync
  bool unfollowed_ GUARDED_BY(mu_) = false;
};

struct CrashStateOptions {
  size_t pageBytes = 4096;
  // A file with up to this many unsynced page writes gets every subset of
  // them; one with more gets the structured and seeded subsets below.
  size_t exhaustivePages = 12;
  size_t sampledSubsets = 64;
  // Combinations of the files' states per point of the history beyond
  // which they are sampled too.
  size_t maxCombinations = 20000;
  uint64_t seed = 1;
};

// Where a crash state was found, for messages.
struct CrashPoint {
  size_t changes = 0;  // the state is of the history after this many changes
  size_t pageBytes = 0;
};

// Calls `visit` with the crash states of the history. They are taken at
// each point just before a sync that has something to make durable, and at
// the end: until a file or the directory is synced, its changes only
// accumulate, so every state a crash at an earlier point can leave is one
// of those. States repeat; the caller tells them apart. True when every
// state was visited, none left to sampling.
bool forEachCrashState(const FileHistory& history, const CrashStateOptions& options,
                       const std::function<void(const DirectoryImage&, const CrashPoint&)>& visit);

// Reads the regular files of `dir` (bypassing the code under test), and
// writes `image` into an empty `dir`.
DirectoryImage readDirectory(const std::string& dir);
void writeDirectory(const std::string& dir, const DirectoryImage& image);
// Removes every entry of `dir`.
void emptyDirectory(const std::string& dir);

}  // namespace slotfit::test_support
