/*
 * Runs file calls against a real directory while noting each change made there, then replays the
 * notes to build the directories a crash could have left. The recording half keeps a live model of
 * names, contents and descriptors beside the history, all under one mutex, and raises a flag when
 * a change escapes the model. The replay half splits the changes since the last sync into page
 * units, size steps and entry steps, and hands each combination, or a seeded sample, to a
 * callback. Helpers at the end load, write and empty real directories, so an image can be put back
 * on disk.
 */
#include "recording_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>

namespace slotfit::test_support {

// ---- recording ---------------------------------------------------------------

RecordingFileSystem::RecordingFileSystem(std::string dir, Clones clones)
    : ForwardingFileSystem(systemFileSystem()), dir_(std::move(dir)), clones_(clones) {
  // The numbers given here index contents_, unsynced_ and history_.contents alike, and every later
  // creation adds to all three, so one file number works in each of them.
  for (const auto& [name, content] : readDirectory(dir_)) {
    history_.entries[name] = static_cast<int>(history_.contents.size());
    history_.contents.push_back(content);
  }
  // history_ keeps the starting state for the replay, while entries_ and contents_ move on with
  // each call.
  entries_ = history_.entries;
  contents_ = history_.contents;
  unsynced_.assign(contents_.size(), false);
}

FileHistory RecordingFileSystem::history() const {
  slotfit::MutexLock lock(&mu_);
  return history_;
}

DirectoryImage RecordingFileSystem::current() const {
  slotfit::MutexLock lock(&mu_);
  DirectoryImage image;
  for (const auto& [name, file] : entries_) image[name] = contents_[static_cast<size_t>(file)];
  return image;
}

// True once something happened that the history does not describe; nothing here resets it, and
// crash states built from such a history may miss or misstate what was on disk.
bool RecordingFileSystem::unfollowedChange() const {
  slotfit::MutexLock lock(&mu_);
  return unfollowed_;
}

// Only direct children of dir_ have a name here. With dir_ "/t/d", "/t/d/a" gives "a", while
// "/t/d/s/a", "/t/dx" and "/t/d/" give an empty string. The comparison is by text, so the path
// must be spelled with the same prefix as dir_.
std::string RecordingFileSystem::nameOf(const char* path) const {
  std::string_view p(path);
  if (p.size() <= dir_.size() + 1 || p.substr(0, dir_.size()) != dir_ || p[dir_.size()] != '/') return {};
  std::string_view name = p.substr(dir_.size() + 1);
  return name.find('/') == std::string_view::npos ? std::string(name) : std::string();
}

int RecordingFileSystem::open(const char* path, int flags, mode_t mode) {
  // The lock covers the real call as well as its record, here and in the other recorded calls, so
  // the order of the history is the order in which the changes took effect.
  slotfit::MutexLock lock(&mu_);
  const int fd = target().open(path, flags, mode);
  if (fd < 0) return fd;
  if (dir_ == path) {
    // File number -1 marks the directory itself: fsync on this descriptor becomes a DirSync, and a
    // write through it counts as unfollowed.
    open_[fd] = Open{-1, flags};
    return fd;
  }
  const std::string name = nameOf(path);
  if (name.empty()) return fd;
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    struct stat st;
    // An unknown name is a new file only if the call could create it and a regular file came out.
    // Otherwise the descriptor stays out of open_, and a later write through it sets unfollowed_.
    if ((flags & O_CREAT) == 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fd;
    const int file = static_cast<int>(contents_.size());
    contents_.emplace_back();
    unsynced_.push_back(false);
    // The history's starting content of a created file is empty; its bytes arrive only through
    // later changes.
    history_.contents.emplace_back();
    it = entries_.emplace(name, file).first;
    FileChange c;
    c.kind = FileChange::Kind::Create;
    c.file = file;
    c.name = name;
    history_.changes.push_back(std::move(c));
  } else if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY) {
    // Opening with O_TRUNC cuts the file without any ftruncate call, so the cut is recorded here.
    // A file already empty adds no change.
    recordResize(it->second, 0);
  }
  open_[fd] = Open{it->second, flags};
  return fd;
}

void RecordingFileSystem::recordWrite(int file, uint64_t offset, const void* buf, size_t count) {
  std::string& now = contents_[static_cast<size_t>(file)];
  FileChange c;
  c.kind = FileChange::Kind::Write;
  c.file = file;
  c.offset = offset;
  // The size has to be taken before the model grows, because the replay compares it with the end
  // of the write to tell whether the file was extended.
  c.sizeBefore = now.size();
  c.bytes.assign(static_cast<const char*>(buf), count);
  // A write that starts past the end leaves a gap that reads as zeros: 2 bytes at offset 5 of a
  // 3-byte file give 7 bytes, with zeros at 3 and 4.
  if (now.size() < offset + count) now.resize(offset + count, '\0');
  now.replace(offset, count, c.bytes);
  unsynced_[static_cast<size_t>(file)] = true;
  history_.changes.push_back(std::move(c));
}

void RecordingFileSystem::recordResize(int file, uint64_t size) {
  std::string& now = contents_[static_cast<size_t>(file)];
  // Setting the size a file already has records nothing, so no crash state is spent on it.
  if (now.size() == size) return;
  FileChange c;
  c.kind = FileChange::Kind::Resize;
  c.file = file;
  c.offset = size;
  c.sizeBefore = now.size();
  now.resize(size, '\0');
  unsynced_[static_cast<size_t>(file)] = true;
  history_.changes.push_back(std::move(c));
}

void RecordingFileSystem::recordClone(int to, uint64_t toOffset, int from, uint64_t fromOffset, uint64_t length) {
  // A Clone change carries the source bytes as they are now. If the source has unsynced changes, a
  // crash could leave it with other bytes, which the replay would not show, so the history is
  // marked incomplete.
  if (unsynced_[static_cast<size_t>(from)]) unfollowed_ = true;
  // The bytes are copied out before the loop because the target may be the same file, whose
  // content the loop changes.
  const std::string source = contents_[static_cast<size_t>(from)].substr(fromOffset, length);
  // One change per extent lets the replay stop between extents, so a crash can show a clone partly
  // done. The last piece may be shorter than kCloneExtent.
  for (uint64_t at = 0; at < length; at += kCloneExtent) {
    std::string& now = contents_[static_cast<size_t>(to)];
    FileChange c;
    c.kind = FileChange::Kind::Clone;
    c.file = to;
    c.offset = toOffset + at;
    c.sizeBefore = now.size();
    c.bytes = source.substr(at, kCloneExtent);
    if (now.size() < c.offset + c.bytes.size()) now.resize(c.offset + c.bytes.size(), '\0');
    now.replace(c.offset, c.bytes.size(), c.bytes);
    history_.changes.push_back(std::move(c));
  }
  unsynced_[static_cast<size_t>(to)] = true;
}

// Gives -1 both for an unknown descriptor and for the directory; the clone calls treat the two
// alike.
int RecordingFileSystem::fileOf(int fd) const {
  auto it = open_.find(fd);
  return it == open_.end() ? -1 : it->second.file;
}

ssize_t RecordingFileSystem::write(int fd, const void* buf, size_t count) {
  slotfit::MutexLock lock(&mu_);
  auto it = open_.find(fd);
  if (it == open_.end() || it->second.file < 0) {
    unfollowed_ = true;
    return target().write(fd, buf, count);
  }
  const Open& o = it->second;
  // The offset must be asked for before the write moves it. With O_APPEND the kernel writes at the
  // end whatever the descriptor's position is, so the model's size is used.
  const off_t at = (o.flags & O_APPEND) != 0 ? static_cast<off_t>(contents_[static_cast<size_t>(o.file)].size())
                                             : ::lseek(fd, 0, SEEK_CUR);
  const ssize_t n = target().write(fd, buf, count);
  // After a short write only the n bytes that were taken are recorded; a failed write records
  // nothing.
  if (n > 0) recordWrite(o.file, static_cast<uint64_t>(at), buf, static_cast<size_t>(n));
  return n;
}

ssize_t RecordingFileSystem::pwrite(int fd, const void* buf, size_t count, off_t offset) {
  slotfit::MutexLock lock(&mu_);
  auto it = open_.find(fd);
  const ssize_t n = target().pwrite(fd, buf, count, offset);
  if (it == open_.end() || it->second.file < 0) {
    unfollowed_ = true;
  } else if (n > 0) {
    recordWrite(it->second.file, static_cast<uint64_t>(offset), buf, static_cast<size_t>(n));
  }
  return n;
}

int RecordingFileSystem::ftruncate(int fd, off_t length) {
  slotfit::MutexLock lock(&mu_);
  auto it = open_.find(fd);
  const int rc = target().ftruncate(fd, length);
  if (it == open_.end() || it->second.file < 0) {
    unfollowed_ = true;
  } else if (rc == 0) {
    recordResize(it->second.file, static_cast<uint64_t>(length));
  }
  return rc;
}

// A reservation that keeps the size changes nothing a reader sees; one that
// extends the file is a size change with zeros.
int RecordingFileSystem::fallocate(int fd, int mode, off_t offset, off_t length) {
  slotfit::MutexLock lock(&mu_);
  auto it = open_.find(fd);
  const int rc = target().fallocate(fd, mode, offset, length);
  // A failed reservation leaves the record as it was, even on a descriptor that is not followed.
  if (rc != 0) return rc;
  if (it == open_.end() || it->second.file < 0 || (mode != 0 && mode != FALLOC_FL_KEEP_SIZE)) {
    unfollowed_ = true;
  } else if (mode == 0) {
    // Mode 0 only ever grows a file: offset 4096 with length 4096 ends at 8192, so a file of 5000
    // bytes grows to 8192 and one of 10000 keeps its size.
    const auto end = static_cast<uint64_t>(offset) + static_cast<uint64_t>(length);
    if (end > contents_[static_cast<size_t>(it->second.file)].size()) recordResize(it->second.file, end);
  }
  return rc;
}

int RecordingFileSystem::fsync(int fd) {
  slotfit::MutexLock lock(&mu_);
  auto it = open_.find(fd);
  const int rc = target().fsync(fd);
  // Only a sync that succeeded counts, since the replay treats everything pending before it as
  // durable from there on.
  if (rc != 0 || it == open_.end()) return rc;
  FileChange c;
  c.kind = it->second.file < 0 ? FileChange::Kind::DirSync : FileChange::Kind::FileSync;
  c.file = it->second.file;
  if (c.file >= 0) unsynced_[static_cast<size_t>(c.file)] = false;
  history_.changes.push_back(std::move(c));
  return rc;
}

int RecordingFileSystem::close(int fd) {
  slotfit::MutexLock lock(&mu_);
  // The number is forgotten before the real close, under the same lock, because the system may
  // give it to the next open, and a stale entry would credit writes to the wrong file.
  open_.erase(fd);
  return target().close(fd);
}

int RecordingFileSystem::rename(const char* from, const char* to) {
  slotfit::MutexLock lock(&mu_);
  const int rc = target().rename(from, to);
  if (rc != 0) return rc;
  const std::string name = nameOf(from), target = nameOf(to);
  auto it = entries_.find(name);
  // A move into or out of the directory, or of a name the model does not hold, cannot be written
  // as a Rename between two known names.
  if (name.empty() || target.empty() || it == entries_.end()) {
    unfollowed_ = true;
    return rc;
  }
  const int file = it->second;
  entries_.erase(it);
  // An existing target loses its name here, but its content keeps its number, so descriptors still
  // open on it go on being recorded correctly.
  entries_[target] = file;
  FileChange c;
  c.kind = FileChange::Kind::Rename;
  c.name = name;
  c.to = target;
  history_.changes.push_back(std::move(c));
  return rc;
}

int RecordingFileSystem::unlink(const char* path) {
  slotfit::MutexLock lock(&mu_);
  const int rc = target().unlink(path);
  if (rc != 0) return rc;
  const std::string name = nameOf(path);
  // Only the name goes; the content stays in contents_ because open descriptors may still write to
  // it.
  if (name.empty() || entries_.erase(name) == 0) {
    unfollowed_ = true;
    return rc;
  }
  FileChange c;
  c.kind = FileChange::Kind::Unlink;
  c.name = name;
  history_.changes.push_back(std::move(c));
  return rc;
}

int RecordingFileSystem::cloneFile(int to, int from) {
  // A refusal is answered before the lock and the real call, so nothing on disk or in the record
  // changes.
  if (clones_ == Clones::Refused) {
    errno = EOPNOTSUPP;
    return -1;
  }
  slotfit::MutexLock lock(&mu_);
  const int rc = shared_.cloneFile(to, from);
  if (rc != 0) return rc;
  const int toFile = fileOf(to), fromFile = fileOf(from);
  if (toFile < 0 || fromFile < 0) {
    unfollowed_ = true;
    return rc;
  }
  // A whole-file clone is recorded as a cut to nothing followed by the extents, so a crash between
  // them can show an empty or partly filled target.
  recordResize(toFile, 0);
  recordClone(toFile, 0, fromFile, 0, contents_[static_cast<size_t>(fromFile)].size());
  return rc;
}

int RecordingFileSystem::cloneRange(int to, off_t toOffset, int from, off_t fromOffset, off_t length) {
  if (clones_ == Clones::Refused) {
    errno = EOPNOTSUPP;
    return -1;
  }
  slotfit::MutexLock lock(&mu_);
  const int rc = shared_.cloneRange(to, toOffset, from, fromOffset, length);
  if (rc != 0) return rc;
  const int toFile = fileOf(to), fromFile = fileOf(from);
  if (toFile < 0 || fromFile < 0) {
    unfollowed_ = true;
    return rc;
  }
  recordClone(toFile, static_cast<uint64_t>(toOffset), fromFile, static_cast<uint64_t>(fromOffset),
              static_cast<uint64_t>(length));
  return rc;
}

int RecordingFileSystem::statvfs(const char* path, struct statvfs* st) {
  // With sharing on, the answer comes from the same object that carries out the clones, so the two
  // agree.
  return clones_ == Clones::Shared ? shared_.statvfs(path, st) : target().statvfs(path, st);
}

// Refused in every mode, so no bytes reach a file through a copy the record would not see.
ssize_t RecordingFileSystem::copyFileRange(int, off_t*, int, off_t*, size_t) {
  errno = EOPNOTSUPP;
  return -1;
}

// Fails the way mmap does where mapping is not supported, whatever the arguments are.
void* RecordingFileSystem::mapForReading(int, off_t, size_t) {
  errno = ENODEV;
  return MAP_FAILED;
}

// ---- crash states --------------------------------------------------------------

namespace {

using Kind = FileChange::Kind;

// A page's share of one unsynced change: [begin, end) of the change's
// bytes (a write), or of zeros (a cut's block tail).
struct PageUnit {
  size_t change;  // index into the file's pending changes
  uint64_t begin, end;
};

// True when the write ends past the size the file had just before it; a write that only overwrites
// changes no size.
bool extends(const FileChange& c) { return c.kind == Kind::Write && c.offset + c.bytes.size() > c.sizeBefore; }
// The changes of a file's metadata, committed in order: its size, and the
// extents a clone switched.
bool isSizeChange(const FileChange& c) { return c.kind == Kind::Resize || c.kind == Kind::Clone || extends(c); }

// Units come out in the order of the changes, which crashContent relies on. With 4096-byte pages,
// 200 bytes at offset 4000 become [4000, 4096) and [4096, 4200), which a crash can keep or lose
// separately. Growth by a resize and clones yield no units, as they are handled wholly as size
// changes.
std::vector<PageUnit> pageUnits(const std::vector<const FileChange*>& pending, uint64_t page) {
  std::vector<PageUnit> units;
  for (size_t j = 0; j < pending.size(); ++j) {
    const FileChange& c = *pending[j];
    if (c.kind == Kind::Write) {
      const uint64_t end = c.offset + c.bytes.size();
      for (uint64_t at = c.offset; at < end;) {
        const uint64_t next = std::min(end, (at / page + 1) * page);
        units.push_back({j, at, next});
        at = next;
      }
    } else if (c.kind == Kind::Resize && c.offset < c.sizeBefore) {
      // A cut also zeroes the rest of its last block. Cutting 10000 bytes to 5000 gives the unit
      // [5000, 8192); a cut at a page boundary gives none.
      const uint64_t blockEnd = std::min((c.offset + page - 1) / page * page, c.sizeBefore);
      if (blockEnd > c.offset) units.push_back({j, c.offset, blockEnd});
    }
  }
  return units;
}

// The file after the chosen page units (`applied[u]`) and the first
// `sizeChanges` size changes of `pending`, over its durable content.
std::string crashContent(const std::string& durable, const std::vector<const FileChange*>& pending,
                         const std::vector<PageUnit>& units, const std::vector<bool>& applied, size_t sizeChanges) {
  // Data and size are kept apart because either can reach the disk without the other. Take durable
  // "ab" and a write of "cd" at 2: the page without the size gives "ab", the size without the page
  // gives "ab" and two zeros, both give "abcd".
  std::string buf = durable;
  uint64_t size = durable.size();
  size_t sizeIndex = 0, u = 0;
  for (size_t j = 0; j < pending.size(); ++j) {
    const FileChange& c = *pending[j];
    for (; u < units.size() && units[u].change == j; ++u) {
      if (!applied[u]) continue;
      const PageUnit& p = units[u];
      if (c.kind == Kind::Write) {
        if (buf.size() < p.end) buf.resize(p.end, '\0');
        buf.replace(p.begin, p.end - p.begin, c.bytes, p.begin - c.offset, p.end - p.begin);
      } else if (p.begin < buf.size()) {
        std::fill(buf.begin() + static_cast<std::ptrdiff_t>(p.begin),
                  buf.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(p.end, buf.size())), '\0');
      }
    }
    // sizeIndex counts the size changes met so far, so exactly the first `sizeChanges` of them
    // apply. The test on the left must come first, or ordinary writes would be counted too.
    if (!isSizeChange(c) || sizeIndex++ >= sizeChanges) continue;
    if (c.kind == Kind::Clone) {
      const uint64_t end = c.offset + c.bytes.size();
      if (buf.size() < end) buf.resize(end, '\0');
      buf.replace(c.offset, c.bytes.size(), c.bytes);
      size = std::max(size, end);
    } else if (c.kind == Kind::Write) {
      size = std::max<uint64_t>(size, c.offset + c.bytes.size());
    } else {
      size = c.offset;
      // Without this, a later growth of the file would bring the old bytes back where a reader
      // must see zeros.
      if (buf.size() > size) buf.resize(size);  // the cut frees the blocks past the end
    }
  }
  // The size decides last: pages written past it vanish, and a size beyond the data is filled with
  // zeros.
  buf.resize(size, '\0');
  return buf;
}

// Which subsets of `count` page units a crash is tried with: all of them
// for a few units; else none, all, every in-order prefix, every one left
// out, every one alone, and seeded random ones.
std::vector<std::vector<bool>> unitSubsets(size_t count, const CrashStateOptions& options, std::mt19937_64& rng,
                                           bool& sampled) {
  std::vector<std::vector<bool>> subsets;
  // Each mask is one subset: for 3 units there are 8, and mask 5 picks units 0 and 2. A count of 0
  // still gives one empty subset, so size changes alone are tried as well. The shift requires
  // exhaustivePages to stay below 64.
  if (count <= options.exhaustivePages) {
    for (uint64_t mask = 0; mask < (uint64_t{1} << count); ++mask) {
      std::vector<bool> s(count);
      for (size_t u = 0; u < count; ++u) s[u] = ((mask >> u) & 1) != 0;
      subsets.push_back(std::move(s));
    }
    return subsets;
  }
  sampled = true;
  // For 20 units this makes 21 prefixes, from none to all, then 40 subsets with one unit missing
  // or alone, then the random ones.
  for (size_t n = 0; n <= count; ++n) {
    std::vector<bool> prefix(count, false);
    std::fill(prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(n), true);
    subsets.push_back(std::move(prefix));
  }
  for (size_t u = 0; u < count; ++u) {
    std::vector<bool> without(count, true), alone(count, false);
    without[u] = false;
    alone[u] = true;
    subsets.push_back(std::move(without));
    subsets.push_back(std::move(alone));
  }
  for (size_t i = 0; i < options.sampledSubsets; ++i) {
    std::vector<bool> s(count);
    for (size_t u = 0; u < count; ++u) s[u] = (rng() >> 63) != 0;
    subsets.push_back(std::move(s));
  }
  return subsets;
}

struct FileModel {
  std::string durable;
  std::vector<const FileChange*> pending;
  // Counts the file syncs replayed, which tells apart two states that have equally many pending
  // changes.
  size_t syncs = 0;
};

// Every distinct content a crash can leave of the file; the first is its
// durable content.
std::vector<std::string> crashContents(const FileModel& f, const CrashStateOptions& options, std::mt19937_64& rng,
                                       bool& sampled) {
  const std::vector<PageUnit> units = pageUnits(f.pending, options.pageBytes);
  const size_t sizeChanges = static_cast<size_t>(
      std::count_if(f.pending.begin(), f.pending.end(), [](const FileChange* c) { return isSizeChange(*c); }));
  std::vector<std::string> out{f.durable};
  std::unordered_set<std::string> seen{f.durable};
  for (const std::vector<bool>& subset : unitSubsets(units.size(), options, rng, sampled)) {
    // Page subsets and size prefixes are paired freely, as neither waits for the other in this
    // model. Many pairs give equal bytes, and `seen` keeps one of each.
    for (size_t k = 0; k <= sizeChanges; ++k) {
      std::string content = crashContent(f.durable, f.pending, units, subset, k);
      if (seen.insert(content).second) out.push_back(std::move(content));
    }
  }
  return out;
}

// Applies only the first `count` changes, in order: a crash may lose the latest entry changes but
// never an earlier one while keeping a later one. The map is taken by value, so the caller's
// durable entries stay as they are.
std::map<std::string, int> applyEntryChanges(std::map<std::string, int> entries,
                                             const std::vector<const FileChange*>& changes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const FileChange& c = *changes[i];
    if (c.kind == Kind::Create) {
      entries[c.name] = c.file;
    } else if (c.kind == Kind::Rename) {
      auto it = entries.find(c.name);
      if (it == entries.end()) continue;
      const int file = it->second;
      entries.erase(it);
      entries[c.to] = file;
    } else if (c.kind == Kind::Unlink) {
      entries.erase(c.name);
    }
  }
  return entries;
}

// Walks the history once, holding for each file its durable content and pending changes, and the
// same for the entries. It keeps references to the options and the callback and pointers into the
// changes, so all of these must outlive the run.
class Replay {
 public:
  Replay(const FileHistory& h, const CrashStateOptions& options,
         const std::function<void(const DirectoryImage&, const CrashPoint&)>& visit)
      : options_(options), visit_(visit), durableEntries_(h.entries) {
    for (const std::string& content : h.contents) files_.push_back(FileModel{content, {}, 0});
  }

  // False when some states were left to sampling.
  bool run(const std::vector<FileChange>& changes) {
    for (size_t i = 0; i < changes.size(); ++i) {
      const FileChange& c = changes[i];
      // A sync rules states out, so they are visited just before one that has something to settle.
      // Where all combinations are tried, leaving out the latest pending changes also covers
      // crashes at earlier moments since the last sync.
      if ((c.kind == Kind::FileSync && !files_[static_cast<size_t>(c.file)].pending.empty()) ||
          (c.kind == Kind::DirSync && !pendingEntries_.empty())) {
        emit(i);
      }
      take(c);
    }
    // The changes after the last sync are still pending here, and the final state is visited even
    // if none are.
    emit(changes.size());
    return !sampled_;
  }

 private:
  void take(const FileChange& c) {
    switch (c.kind) {
      case Kind::Write:
      case Kind::Resize:
      case Kind::Clone:
        files_[static_cast<size_t>(c.file)].pending.push_back(&c);
        break;
      case Kind::FileSync: {
        FileModel& f = files_[static_cast<size_t>(c.file)];
        const std::vector<PageUnit> units = pageUnits(f.pending, options_.pageBytes);
        // All units and all size changes are applied; pending.size() is enough for the latter
        // because at most every pending change is one. Syncing a file does not make its name
        // durable: that waits for a DirSync.
        f.durable = crashContent(f.durable, f.pending, units, std::vector<bool>(units.size(), true), f.pending.size());
        f.pending.clear();
        ++f.syncs;
        break;
      }
      case Kind::Create:
      case Kind::Rename:
      case Kind::Unlink:
        pendingEntries_.push_back(&c);
        break;
      case Kind::DirSync:
        durableEntries_ = applyEntryChanges(durableEntries_, pendingEntries_, pendingEntries_.size());
        pendingEntries_.clear();
        break;
    }
  }

  // A file's crash contents, made once for each state of its history.
  const std::vector<std::string>& contentsOf(int file, size_t point) {
    const FileModel& f = files_[static_cast<size_t>(file)];
    // Between two syncs the pending list only grows, so the file, its sync count and the list's
    // length identify a state, and a file untouched since the last point is not worked out again.
    auto key = std::make_tuple(file, f.syncs, f.pending.size());
    auto it = contents_.find(key);
    if (it != contents_.end()) return it->second;
    // Seeding from the options, the point and the file makes a failing sample come back on the
    // next run with the same history.
    std::mt19937_64 rng(options_.seed ^ (uint64_t{0x9e3779b97f4a7c15} * (point + 1)) ^ static_cast<uint64_t>(file));
    // emit holds pointers to several of these lists at once; a std::map keeps them valid while
    // further ones are added.
    return contents_.emplace(key, crashContents(f, options_, rng, sampled_)).first->second;
  }

  void emit(size_t point) {
    const CrashPoint where{point, options_.pageBytes};
    std::mt19937_64 rng(options_.seed + point);
    for (size_t m = 0; m <= pendingEntries_.size(); ++m) {
      const std::map<std::string, int> entries = applyEntryChanges(durableEntries_, pendingEntries_, m);
      std::vector<std::pair<const std::string*, const std::vector<std::string>*>> choices;
      size_t combinations = 1;
      for (const auto& [name, file] : entries) {
        const std::vector<std::string>& contents = contentsOf(file, point);
        choices.emplace_back(&name, &contents);
        // Capping after each factor stops the product from running away over many files; one above
        // the limit is enough to show that it was passed.
        combinations = std::min(combinations * contents.size(), options_.maxCombinations + 1);
      }
      std::vector<size_t> pick(choices.size(), 0);
      auto image = [&] {
        DirectoryImage out;
        // Starting from all picks at 0 means the first image holds each file's durable content.
        for (size_t i = 0; i < choices.size(); ++i) out[*choices[i].first] = (*choices[i].second)[pick[i]];
        return out;
      };
      if (combinations <= options_.maxCombinations) {
        for (;;) {
          visit_(image(), where);
          size_t i = 0;
          // Counts like an odometer, first file fastest: with 2 and 3 contents the picks run
          // (0,0), (1,0), (0,1), (1,1), (0,2), (1,2), and then every digit wraps and the loop
          // ends. With no files, one empty image is visited.
          for (; i < pick.size() && ++pick[i] == choices[i].second->size(); ++i) pick[i] = 0;
          if (i == pick.size()) break;
        }
        continue;
      }
      sampled_ = true;
      for (size_t n = 0; n < options_.maxCombinations; ++n) {
        // The remainder is always defined, as each list holds at least the durable content. Random
        // picks may repeat an image.
        for (size_t i = 0; i < pick.size(); ++i) pick[i] = rng() % choices[i].second->size();
        visit_(image(), where);
      }
    }
  }

  const CrashStateOptions& options_;
  const std::function<void(const DirectoryImage&, const CrashPoint&)>& visit_;
  std::vector<FileModel> files_;
  std::map<std::string, int> durableEntries_;
  std::vector<const FileChange*> pendingEntries_;
  std::map<std::tuple<int, size_t, size_t>, std::vector<std::string>> contents_;
  bool sampled_ = false;
};

}  // namespace

// Returns true only if every combination in the model was visited. The same image can reach the
// callback more than once, from different points or entry prefixes.
bool forEachCrashState(const FileHistory& history, const CrashStateOptions& options,
                       const std::function<void(const DirectoryImage&, const CrashPoint&)>& visit) {
  return Replay(history, options, visit).run(history.changes);
}

// ---- directories -------------------------------------------------------------------

DirectoryImage readDirectory(const std::string& dir) {
  DirectoryImage image;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw std::runtime_error("opendir " + dir + ": " + std::strerror(errno));
  while (struct dirent* e = ::readdir(d)) {
    const std::string path = dir + "/" + e->d_name;
    struct stat st;
    // lstat does not follow links, so symbolic links are left out, as are subdirectories and the
    // "." and ".." entries.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::ifstream in(path, std::ios::binary);
    image[e->d_name] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ::closedir(d);
  return image;
}

// Creates or overwrites the files the image names and leaves others alone, so the directory
// matches the image only if it was emptied first.
void writeDirectory(const std::string& dir, const DirectoryImage& image) {
  for (const auto& [name, content] : image) {
    const std::string path = dir + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
}

void emptyDirectory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw std::runtime_error("opendir " + dir + ": " + std::strerror(errno));
  // Names are gathered before anything is removed, because what readdir returns for entries
  // removed during a listing is unspecified.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // Subdirectories remain, since unlink does not remove them, and the results are not checked.
  for (const std::string& name : names) ::unlink((dir + "/" + name).c_str());
}

}  // namespace slotfit::test_support
