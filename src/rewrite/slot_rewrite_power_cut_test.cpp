// Power cuts during a rewrite, and during the restore of one: every state a
// crash can leave on the disk (recording_file_system.h) is handed to the
// next run, which must find the store's old bytes or its complete new
// content, or put the old bytes back; and a marker's FILE.bak must always
// be the complete old content.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "content_digest.h"
#include "recording_file_system.h"
#include "rewrite_journal.h"
#include "slot_layout.h"
#include "slot_rewrite.h"
#include "slot_rewrite_test_files.h"
#include "walk_slices.h"

namespace slotfit {
namespace {

using namespace testing_files;
using test_support::CrashPoint;
using test_support::CrashStateOptions;
using test_support::DirectoryImage;
using test_support::FileChange;
using test_support::FileHistory;
using test_support::RecordingFileSystem;

const std::string kStore = "s.jsonl";
const std::string kBackup = kStore + ".bak";
const std::string kMarker = kStore + ".journal";
const std::string kKept = kStore + ".unfinished";
const std::string kTemporary = kStore + ".new.tmp";
const std::string kPreviousBackup = "an older backup\n";

struct Shape {
  const char* name;
  size_t records;
  int64_t oldAlloc, newAlloc;
  bool previousBackup;
  size_t unsyncedRecords;  // appended by a writer just before the rewrite, not yet synced
  size_t restoreCuts;      // how many of the marker states get a cut during their restore
  size_t sampledSubsets;   // 0: every subset of a file's unsynced pages; else these many random ones
  bool cutFails = false;   // the store's cut to its new size fails, so the rewrite puts the old bytes back
  bool sharesBlocks = false;  // the file system clones: the backup shares the store's blocks, and the store the new content's
};

void PrintTo(const Shape& s, std::ostream* out) { *out << s.name; }

// Record data of varied widths, all narrower than every slot below.
std::string recordData(size_t i) {
  return "{\"id\":" + std::to_string(i) + ",\"t\":\"" + std::string(4 + (i * 7) % 12, static_cast<char>('a' + i % 26)) +
         "\"}";
}

std::string slotLine(const std::string& data, int64_t alloc) {
  return data + std::string(static_cast<size_t>(alloc) - 1 - data.size(), ' ') + "\n";
}

// The store at the old width, a vacant line after every eighth record; the
// last `tail` record lines separately.
struct OldStore {
  std::string head, tail;
  std::string whole() const { return head + tail; }
};
OldStore oldStore(const Shape& s) {
  OldStore out;
  for (size_t i = 0; i < s.records; ++i) {
    std::string& part = i + s.unsyncedRecords < s.records ? out.head : out.tail;
    part += slotLine(recordData(i), s.oldAlloc);
    if (i % 8 == 7 && i + 1 < s.records - s.unsyncedRecords) part += slotLine("", s.oldAlloc);
  }
  return out;
}

// Every record at the new width, the vacant lines gone.
std::string newContent(const Shape& s) {
  std::string out;
  for (size_t i = 0; i < s.records; ++i) out += slotLine(recordData(i), s.newAlloc);
  return out;
}

std::string summary(const std::string& bytes, const std::string& old, const std::string& made) {
  if (bytes == old) return "the old bytes";
  if (bytes == made) return "the new content";
  auto firstDifference = [&](const std::string& other) {
    size_t i = 0;
    while (i < bytes.size() && i < other.size() && bytes[i] == other[i]) ++i;
    return i;
  };
  const size_t zeros = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\0'));
  return std::to_string(bytes.size()) + " bytes, differing from the old at " + std::to_string(firstDifference(old)) +
         " and from the new at " + std::to_string(firstDifference(made)) + ", " + std::to_string(zeros) + " zero bytes";
}

std::string describeState(const DirectoryImage& state, const std::string& old, const std::string& made) {
  std::string out;
  for (const auto& [name, bytes] : state) out += "\n  " + name + ": " + summary(bytes, old, made);
  return out;
}

// The changes up to a crash point, one a line, files by the first name they had.
std::string describeChanges(const FileHistory& h, const CrashPoint& where) {
  std::map<int, std::string> names;
  for (const auto& [name, file] : h.entries) names[file] = name;
  for (const FileChange& c : h.changes) {
    if (c.kind == FileChange::Kind::Create) names.emplace(c.file, c.name);
  }
  std::string out = "\n  the changes before the cut (pages of " + std::to_string(where.pageBytes) + " bytes):";
  for (size_t i = 0; i < where.changes && i < h.changes.size(); ++i) {
    const FileChange& c = h.changes[i];
    const std::string file = names[c.file];
    switch (c.kind) {
      case FileChange::Kind::Write:
        out += "\n    write " + file + " [" + std::to_string(c.offset) + ", " +
               std::to_string(c.offset + c.bytes.size()) + ")";
        break;
      case FileChange::Kind::Resize:
        out += "\n    resize " + file + " " + std::to_string(c.sizeBefore) + " -> " + std::to_string(c.offset);
        break;
      case FileChange::Kind::FileSync:
        out += "\n    sync " + file;
        break;
      case FileChange::Kind::Create:
        out += "\n    create " + c.name;
        break;
      case FileChange::Kind::Rename:
        out += "\n    rename " + c.name + " -> " + c.to;
        break;
      case FileChange::Kind::Unlink:
        out += "\n    unlink " + c.name;
        break;
      case FileChange::Kind::DirSync:
        out += "\n    sync the directory";
        break;
      case FileChange::Kind::Clone:
        out += "\n    share blocks into " + file + " [" + std::to_string(c.offset) + ", " +
               std::to_string(c.offset + c.bytes.size()) + ")";
        break;
    }
  }
  return out;
}

// What went wrong, by kind: each kind is one test failure with its count
// and the first state that showed it.
class Findings {
 public:
  void add(const std::string& kind, const std::string& example) {
    auto [it, fresh] = kinds_.try_emplace(kind, Kind{0, example});
    ++it->second.count;
  }
  void report() const {
    for (const auto& [kind, k] : kinds_) ADD_FAILURE() << kind << " (" << k.count << " states), first:" << k.example;
  }

 private:
  struct Kind {
    size_t count;
    std::string example;
  };
  std::map<std::string, Kind> kinds_;
};

// Each distinct state once.
class SeenStates {
 public:
  bool first(const DirectoryImage& state) {
    std::string key;
    for (const auto& [name, bytes] : state) key += name + '\0' + std::to_string(bytes.size()) + '\0' + bytes;
    return seen_.insert(std::hash<std::string>()(key)).second;
  }
  size_t count() const { return seen_.size(); }

 private:
  std::unordered_set<size_t> seen_;
};

const char* kindName(RecoveryOutcome::Kind k) {
  switch (k) {
    case RecoveryOutcome::Kind::NoMarker:
      return "no marker";
    case RecoveryOutcome::Kind::Restored:
      return "restored";
    case RecoveryOutcome::Kind::Mismatch:
      return "refused";
  }
  return "?";
}

// The marker states whose restore is cut too: the first whose store holds
// exactly its old bytes, the first with exactly the new content, and an
// even spread of the rest, at most `limit` of them.
class RestoreChoice {
 public:
  explicit RestoreChoice(size_t limit) : limit_(limit) {}
  struct Chosen {
    DirectoryImage state;
    std::string where;
  };
  void offer(const DirectoryImage& state, const std::string& where, std::optional<Chosen>* exact) {
    if (exact != nullptr) {
      if (!*exact) *exact = Chosen{state, where};
      return;
    }
    if (offered_++ % stride_ != 0) return;
    spread_.push_back({state, where});
    if (spread_.size() <= limit_) return;
    std::vector<Chosen> kept;
    for (size_t i = 0; i < spread_.size(); i += 2) kept.push_back(std::move(spread_[i]));
    spread_ = std::move(kept);
    stride_ *= 2;
  }
  std::vector<Chosen> chosen() const {
    std::vector<Chosen> all;
    for (const std::optional<Chosen>* e : {&firstOld, &firstNew}) {
      if (*e) all.push_back(**e);
    }
    all.insert(all.end(), spread_.begin(), spread_.end());
    return all;
  }
  std::optional<Chosen> firstOld, firstNew;

 private:
  size_t limit_, offered_ = 0, stride_ = 1;
  std::vector<Chosen> spread_;
};

// A shape, and the slice of the states it judges: the states are met in
// the same order in every slice, and the n-th judged (from 0) is judged in
// the slice that has n.
class PowerCut : public ::testing::TestWithParam<std::tuple<Shape, WalkSlice>> {
 protected:
  PowerCut()
      : shape_(std::get<0>(GetParam())),
        slice_(std::get<1>(GetParam())),
        parts_(oldStore(shape_)),
        old_(parts_.whole()),
        new_(newContent(shape_)),
        storeDir_(dir_.at("store")),
        stateDir_(dir_.at("state")),
        restoreDir_(dir_.at("restore")) {
    for (const std::string* d : {&storeDir_, &stateDir_, &restoreDir_}) dir_.mkdir(d->substr(dir_.path().size() + 1));
  }

  // The recording file system, failing the rewrite's first change of the
  // store's size (EIO): the cut of a shrinking rewrite, the extension of a
  // growing one, which extends the store before it writes past the old end.
  class FailingCut final : public RecordingFileSystem {
   public:
    using RecordingFileSystem::RecordingFileSystem;
    int ftruncate(int fd, off_t length) override {
      if (failed_) return RecordingFileSystem::ftruncate(fd, length);
      return fail();
    }
    int fallocate(int fd, int mode, off_t offset, off_t length) override {
      if (failed_ || mode != 0) return RecordingFileSystem::fallocate(fd, mode, offset, length);
      return fail();
    }

   private:
    int fail() {
      failed_ = true;
      errno = EIO;
      return -1;
    }
    bool failed_ = false;
  };

  // Runs the rewrite over the recording file system and gives its history.
  FileHistory recordRewrite() {
    const std::string path = storeDir_ + "/" + kStore;
    spit(path, parts_.head);
    if (shape_.previousBackup) spit(path + ".bak", kPreviousBackup);
    const test_support::Clones clones =
        shape_.sharesBlocks ? test_support::Clones::Shared : test_support::Clones::Refused;
    FailingCut failing(storeDir_, clones);
    RecordingFileSystem recording(storeDir_, clones);
    RecordingFileSystem& fs = shape_.cutFails ? failing : recording;
    if (!parts_.tail.empty()) {
      const int fd = fs.open(path.c_str(), O_WRONLY | O_APPEND, 0);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(fs.write(fd, parts_.tail.data(), parts_.tail.size()), static_cast<ssize_t>(parts_.tail.size()));
      fs.close(fd);
    }
    RunResult r = rewrite(path, analyzeContent(kStore, old_), shape_.newAlloc, fs);
    if (shape_.cutFails) {
      const std::string op = shape_.newAlloc > shape_.oldAlloc ? "write " : "truncate ";
      EXPECT_EQ(r.error, "write new file: " + op + path + ": " + errnoReason(EIO));
      EXPECT_EQ(slurp(path), old_);
    } else {
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(slurp(path), new_);
    }
    EXPECT_EQ(slurp(path + ".bak"), old_);
    EXPECT_FALSE(slurp(path + ".new.tmp")) << "the new content's temporary stays";
    EXPECT_EQ(fs.current(), test_support::readDirectory(storeDir_)) << "the model lost track of the directory";
    EXPECT_FALSE(fs.unfollowedChange());
    return fs.history();
  }

  // At pages of 4 KiB and of 512 bytes; every state, unless the shape
  // samples them.
  void eachCrashState(const FileHistory& h, const std::function<void(const DirectoryImage&, const CrashPoint&)>& visit) {
    for (size_t page : {size_t{4096}, size_t{512}}) {
      CrashStateOptions options;
      options.pageBytes = page;
      options.seed = 0x5eed0000 + page;
      if (shape_.sampledSubsets != 0) {
        options.exhaustivePages = 4;
        options.sampledSubsets = shape_.sampledSubsets;
      }
      const bool every = test_support::forEachCrashState(h, options, visit);
      if (shape_.sampledSubsets == 0) {
        EXPECT_TRUE(every) << "states left to sampling at pages of " << page;
      }
    }
  }

  // `run` (the next run's recovery, or the restore command) over the
  // state on the real file system; the state's directory afterwards.
  template <class Run>
  auto runOn(const DirectoryImage& state, DirectoryImage& after, Run run) {
    test_support::emptyDirectory(stateDir_);
    test_support::writeDirectory(stateDir_, state);
    auto r = run(stateDir_ + "/" + kStore);
    releaseTerminationSignals();
    after = test_support::readDirectory(stateDir_);
    return r;
  }
  Result<RecoveryOutcome> recoverFrom(const DirectoryImage& state, DirectoryImage& after) {
    return runOn(state, after, [](const std::string& path) { return recoverUnfinishedRewrite(path); });
  }
  Result<RestoreOutcome> restoreCommandOn(const DirectoryImage& state, DirectoryImage& after) {
    return runOn(state, after, [](const std::string& path) { return restoreFromBackup(path); });
  }

  // The marker describes the rewrite from the old bytes to the new content.
  bool markerDescribesRewrite(const std::string& text) const {
    std::optional<JournalMarker> m = parseJournalMarker(text);
    return m && m->backupSize == old_.size() && m->oldSize == old_.size() && m->newSize == new_.size() &&
           m->newAlloc == shape_.newAlloc && m->backupDigest == digestOf(old_);
  }

  // The store as a crash can leave it before any step of the rewrite: its
  // old bytes, or what a cut leaves of the writer's unsynced append (its
  // synced part, then bytes of the append or zeros).
  bool holdsOldBytes(const std::string& store) const {
    if (store == old_) return true;
    if (store.size() < parts_.head.size() || store.size() > old_.size() ||
        store.compare(0, parts_.head.size(), parts_.head) != 0) {
      return false;
    }
    for (size_t i = parts_.head.size(); i < store.size(); ++i) {
      if (store[i] != old_[i] && store[i] != '\0') return false;
    }
    return true;
  }

  bool backupMatchesMarker(const DirectoryImage& state) const {
    auto bak = state.find(kBackup), marker = state.find(kMarker);
    return bak != state.end() && marker != state.end() && bak->second == old_ && markerDescribesRewrite(marker->second);
  }

  bool backupIsOld(const DirectoryImage& state) const {
    auto bak = state.find(kBackup);
    return bak != state.end() && bak->second == old_;
  }

  // A crash during the rewrite, then the next run.
  void judgeRewriteState(const DirectoryImage& state, const std::string& where) {
    auto store = state.find(kStore);
    if (store == state.end()) return findings_.add("the store is gone", where);
    const bool marker = state.count(kMarker) != 0;
    if (marker && !backupMatchesMarker(state)) {
      findings_.add("a marker stands whose FILE.bak is not the complete old content", where);
    }
    if (!marker && !holdsOldBytes(store->second) && store->second != new_) {
      findings_.add("no marker, and the store holds neither its old bytes nor the new content", where);
    }
    DirectoryImage after;
    Result<RecoveryOutcome> r = recoverFrom(state, after);
    if (!r.ok()) return findings_.add("the next run failed: " + r.error().message(), where);
    const RecoveryOutcome::Kind want = marker ? RecoveryOutcome::Kind::Restored : RecoveryOutcome::Kind::NoMarker;
    if (r.value().kind != want) {
      findings_.add(std::string("the next run's recovery ") + kindName(r.value().kind) + " where it should have " +
                        (marker ? "restored" : "found no marker"),
                    where);
      return;
    }
    const std::string& storeAfter = after[kStore];
    if (marker && storeAfter != old_) findings_.add("the restore left other bytes than the old", where);
    if (after.count(kMarker) != 0) findings_.add("the marker stands after the recovery", where);
    if (marker && after.count(kTemporary) != 0) findings_.add("the recovery left the new content's temporary", where);
    if (!holdsOldBytes(storeAfter) && !backupIsOld(after)) {
      findings_.add("after the recovery the store is not old and FILE.bak is not the old content", where);
    }
  }

  // A crash during the restore of a state, then the run after it.
  void judgeRestoreState(const DirectoryImage& state, const std::string& where) {
    if (state.count(kMarker) == 0 && state.at(kStore) != old_) {
      findings_.add("the marker went before the restored store was durable", where);
    }
    DirectoryImage after;
    Result<RecoveryOutcome> r = recoverFrom(state, after);
    if (!r.ok()) return findings_.add("the run after a cut restore failed: " + r.error().message(), where);
    if (r.value().kind == RecoveryOutcome::Kind::Mismatch) {
      return findings_.add("the run after a cut restore refused although FILE.bak matches its marker", where);
    }
    if (after[kStore] != old_) findings_.add("after a cut restore and the next run the store is not old", where);
    if (after.count(kMarker) != 0) findings_.add("the marker stands after the restore", where);
    if (!backupIsOld(after)) findings_.add("FILE.bak is not the old content after the restore", where);
  }

  // The restore command over a state with a standing marker whose FILE.bak
  // matches it: the old bytes in the store, the store's bytes before it in
  // FILE.unfinished, the marker gone.
  void judgeRestoreCommand(const DirectoryImage& state, const std::string& where) {
    DirectoryImage after;
    Result<RestoreOutcome> r = restoreCommandOn(state, after);
    if (!r.ok()) return findings_.add("the restore command failed: " + r.error().message(), where);
    if (r.value().kind != RestoreOutcome::Kind::Restored) return findings_.add("the restore command did not restore", where);
    if (after[kStore] != old_) findings_.add("the restore command left other bytes than the old in the store", where);
    if (after[kKept] != state.at(kStore)) {
      findings_.add("FILE.unfinished does not hold what the store held before the restore command", where);
    }
    if (after.count(kMarker) != 0) findings_.add("the marker stands after the restore command", where);
    if (!backupIsOld(after)) findings_.add("FILE.bak is not the old content after the restore command", where);
  }

  // One byte of the store that no rewrite or restore writes there, at a
  // place that moves with `nth`.
  static DirectoryImage withForeignByte(const DirectoryImage& state, size_t nth) {
    DirectoryImage changed = state;
    std::string& store = changed[kStore];
    store[(nth * 7919 + 13) % store.size()] = '#';
    return changed;
  }

  // The next run refuses such a store and changes nothing; the restore
  // command puts the old bytes back and keeps the foreign ones.
  void judgeForeignByte(const DirectoryImage& state, const std::string& where) {
    DirectoryImage after;
    Result<RecoveryOutcome> r = recoverFrom(state, after);
    if (!r.ok()) return findings_.add("the next run failed on a foreign byte: " + r.error().message(), where);
    if (r.value().kind != RecoveryOutcome::Kind::Mismatch || !r.value().backupMatches || after != state) {
      findings_.add("the next run did not refuse a foreign byte in the store, FILE.bak matching, with nothing changed",
                    where);
    }
    judgeRestoreCommand(state, where);
  }

  // A cut during the restore command, from a state whose store held
  // `before`: once the store is touched FILE.unfinished holds all of
  // `before`, and the next run (or, where it refuses, the restore command
  // again, FILE.unfinished moved aside) puts the old bytes back.
  void judgeCutRestoreCommand(const DirectoryImage& state, const std::string& before, bool foreign,
                              const std::string& where) {
    auto kept = state.find(kKept);
    if (kept != state.end() && kept->second != before) {
      findings_.add("FILE.unfinished holds other bytes than the store's before the restore command", where);
    }
    if (state.at(kStore) != before && kept == state.end()) {
      findings_.add("the restore command changed the store before FILE.unfinished held its bytes", where);
    }
    if (state.count(kMarker) == 0 && state.at(kStore) != old_) {
      findings_.add("the marker went before the restored store was durable", where);
    }
    DirectoryImage after;
    Result<RecoveryOutcome> r = recoverFrom(state, after);
    if (!r.ok()) return findings_.add("the run after a cut restore command failed: " + r.error().message(), where);
    if (r.value().kind == RecoveryOutcome::Kind::Mismatch) {
      if (!foreign || !r.value().backupMatches) {
        return findings_.add("the run after a cut restore command refused although the store is a state it leaves",
                             where);
      }
      DirectoryImage moved = state;
      moved.erase(kKept);
      Result<RestoreOutcome> again = restoreCommandOn(moved, after);
      if (!again.ok() || again.value().kind != RestoreOutcome::Kind::Restored) {
        return findings_.add("the restore command again after a cut one did not restore", where);
      }
    }
    if (after[kStore] != old_) findings_.add("after a cut restore command and the next run the store is not old", where);
    if (after.count(kMarker) != 0) findings_.add("the marker stands after a cut restore command and the next run", where);
    if (!backupIsOld(after)) findings_.add("FILE.bak is not the old content after a cut restore command", where);
  }

  // Runs `run` on the state over the recording file system, and hands
  // this slice's share of the states a crash during it can leave (counted
  // across every restore the test cuts) to `judge`.
  template <class Run>
  void cutDuring(const DirectoryImage& state, Run run, SeenStates& seen,
                 const std::function<void(const DirectoryImage&, const std::string&)>& judge, const std::string& origin) {
    test_support::emptyDirectory(restoreDir_);
    test_support::writeDirectory(restoreDir_, state);
    RecordingFileSystem fs(restoreDir_);
    const bool restored = run(restoreDir_ + "/" + kStore, fs);
    releaseTerminationSignals();
    if (!restored) return findings_.add("a restore to be cut did not restore", origin);
    EXPECT_FALSE(fs.unfollowedChange());
    const FileHistory h = fs.history();
    eachCrashState(h, [&](const DirectoryImage& cut, const CrashPoint& point) {
      if (!seen.first(cut) || !slice_.has(seen.count() - 1)) return;
      ++cutJudged_;
      judge(cut, origin + "\n  then cut during its restore:" + describeState(cut, old_, new_) + describeChanges(h, point));
    });
  }

  // The next run's restore of the state, cut at every point.
  void cutRecoveryOf(const DirectoryImage& state, const std::string& origin) {
    auto recovery = [](const std::string& path, FileSystem& fs) {
      Result<RecoveryOutcome> r = recoverUnfinishedRewrite(path, fs);
      return r.ok() && r.value().kind == RecoveryOutcome::Kind::Restored;
    };
    cutDuring(state, recovery, cutSeen_, [&](const DirectoryImage& cut, const std::string& where) {
      judgeRestoreState(cut, where);
    }, origin);
  }

  // The restore command on the state, cut at every point.
  void cutRestoreCommandOf(const DirectoryImage& state, bool foreign, const std::string& origin) {
    auto command = [](const std::string& path, FileSystem& fs) {
      Result<RestoreOutcome> r = restoreFromBackup(path, fs);
      return r.ok() && r.value().kind == RestoreOutcome::Kind::Restored;
    };
    cutDuring(state, command, cutSeen_, [&](const DirectoryImage& cut, const std::string& where) {
      judgeCutRestoreCommand(cut, state.at(kStore), foreign, where);
    }, origin + (foreign ? "\n  with a foreign byte in the store" : ""));
  }

  // Records the rewrite and hands each distinct state a cut during it can
  // leave to `visit`, with its description.
  void eachRewriteState(const std::function<void(const DirectoryImage&, const std::string&)>& visit) {
    const FileHistory h = recordRewrite();
    ASSERT_FALSE(HasFailure());
    eachCrashState(h, [&](const DirectoryImage& state, const CrashPoint& point) {
      if (rewriteSeen_.first(state)) visit(state, describeState(state, old_, new_) + describeChanges(h, point));
    });
  }

  // The states with a marker whose restore is cut.
  std::vector<RestoreChoice::Chosen> chooseRestores(size_t limit) {
    RestoreChoice choice(limit);
    eachRewriteState([&](const DirectoryImage& state, const std::string& where) {
      if (!backupMatchesMarker(state)) return;
      const std::string& store = state.at(kStore);
      choice.offer(state, where, store == old_ ? &choice.firstOld : store == new_ ? &choice.firstNew : nullptr);
    });
    EXPECT_TRUE(choice.firstOld && choice.firstNew) << "no state with a marker and the old or the new store";
    return choice.chosen();
  }

  // The counts of states judged, as a property of the test and a line.
  void reportCounts(const std::string& what, const std::vector<std::pair<std::string, size_t>>& counts) {
    std::cout << "[ crash states ] " << shape_.name << ", " << slice_.name() << ", " << what << ":";
    for (const auto& [name, n] : counts) {
      RecordProperty(name, static_cast<int>(n));
      std::cout << " " << name << " " << n;
    }
    std::cout << "\n";
  }

  const Shape shape_;
  const WalkSlice slice_;
  const OldStore parts_;
  const std::string old_, new_;
  TempDir dir_;
  const std::string storeDir_, stateDir_, restoreDir_;
  Findings findings_;
  SeenStates rewriteSeen_, cutSeen_;
  size_t cutJudged_ = 0;
};

TEST_P(PowerCut, TheNextRunFindsACompleteCopyOrRestoresTheOld) {
  size_t nth = 0, judged = 0, withMarker = 0;
  eachRewriteState([&](const DirectoryImage& state, const std::string& where) {
    if (!slice_.has(nth++)) return;
    ++judged;
    judgeRewriteState(state, where);
    if (state.count(kMarker) != 0) ++withMarker;
  });
  EXPECT_GT(judged, 0u) << "fewer states than slices";
  findings_.report();
  reportCounts("cut during the rewrite",
               {{"states", rewriteSeen_.count()}, {"judged", judged}, {"with_marker", withMarker}});
}

// The states a marker stands in are the same whether an old backup was
// replaced or the writer's last records were synced by the rewrite: the
// restores are judged on the other shapes.
class PowerCutRestore : public PowerCut {
 protected:
  // Each state with a marker whose FILE.bak matches it, in this slice, and
  // its place among all of them; then the findings, and `what` with the
  // counts.
  void eachMarkedState(const std::string& what,
                       const std::function<void(const DirectoryImage&, const std::string&, size_t)>& visit) {
    size_t nth = 0, judged = 0;
    eachRewriteState([&](const DirectoryImage& state, const std::string& where) {
      if (!backupMatchesMarker(state) || !slice_.has(nth++)) return;
      ++judged;
      visit(state, where, nth - 1);
    });
    EXPECT_GT(judged, 0u) << "fewer states with a marker than slices";
    findings_.report();
    reportCounts(what, {{"states", nth}, {"judged", judged}});
  }
  // After the restores were cut: this slice judged some of their states.
  void reportCuts(const std::string& what, size_t restores) {
    EXPECT_GT(cutJudged_, 0u) << "fewer states of a cut restore than slices";
    findings_.report();
    reportCounts(what, {{"restores", restores}, {"states", cutSeen_.count()}, {"judged", cutJudged_}});
  }
};

TEST_P(PowerCutRestore, TheRestoreCommandPutsTheOldBytesBackAndKeepsTheStore) {
  eachMarkedState("the restore command on each state with a marker",
                  [&](const DirectoryImage& state, const std::string& where, size_t) { judgeRestoreCommand(state, where); });
}

TEST_P(PowerCutRestore, AForeignByteIsRefusedAndTheRestoreCommandKeepsIt) {
  eachMarkedState("a foreign byte in each state with a marker",
                  [&](const DirectoryImage& state, const std::string& where, size_t nth) {
                    judgeForeignByte(withForeignByte(state, nth), where + "\n  with a foreign byte in the store");
                  });
}

TEST_P(PowerCutRestore, ACutRestoreIsRestoredByTheNextRun) {
  const std::vector<RestoreChoice::Chosen> chosen = chooseRestores(shape_.restoreCuts);
  for (const RestoreChoice::Chosen& c : chosen) cutRecoveryOf(c.state, c.where);
  reportCuts("cut during the restore", chosen.size());
}

TEST_P(PowerCutRestore, ACutRestoreCommandKeepsBothCopies) {
  const std::vector<RestoreChoice::Chosen> chosen = chooseRestores(1);
  for (const RestoreChoice::Chosen& c : chosen) cutRestoreCommandOf(c.state, false, c.where);
  reportCuts("cut during the restore command", chosen.size());
}

TEST_P(PowerCutRestore, ACutRestoreCommandOverAForeignByteKeepsBothCopies) {
  const std::vector<RestoreChoice::Chosen> chosen = chooseRestores(1);
  for (size_t i = 0; i < chosen.size(); ++i) cutRestoreCommandOf(withForeignByte(chosen[i].state, i), true, chosen[i].where);
  reportCuts("cut during the restore command over a foreign byte", chosen.size());
}

// Small stores get every subset of their unsynced pages; the large ones
// more pages than that, sampled. Where the cut fails the rewrite's own
// put-back of the old bytes follows its unsynced writes.
const Shape kShapes[] = {
    {"shrinking", 80, 48, 34, false, 0, 8, 0},
    {"shrinking_over_an_old_backup", 80, 48, 34, true, 0, 8, 0},
    {"growing", 80, 48, 60, false, 0, 8, 0},
    {"growing_over_an_old_backup", 80, 48, 60, true, 0, 8, 0},
    {"shrinking_after_an_unsynced_append", 80, 48, 34, false, 3, 8, 0},
    {"growing_after_an_unsynced_append", 80, 48, 60, true, 3, 8, 0},
    {"large_shrinking", 800, 48, 34, true, 0, 4, 24},
    {"large_growing", 800, 48, 60, false, 0, 4, 24},
    {"shrinking_whose_cut_fails", 40, 48, 34, false, 0, 8, 0, true},
    {"growing_whose_cut_fails", 40, 48, 60, true, 0, 8, 0, true},
    // The backup shares the store's blocks and the store the new content's,
    // switched an extent at a time.
    {"shrinking_by_shared_blocks", 80, 48, 34, true, 0, 8, 0, false, true},
    {"growing_by_shared_blocks", 80, 48, 60, false, 0, 8, 0, false, true},
    {"large_growing_by_shared_blocks", 800, 48, 60, false, 0, 4, 24, false, true},
    {"growing_by_shared_blocks_whose_cut_fails", 40, 48, 60, false, 0, 8, 0, true, true},
};

std::string shapeName(const ::testing::TestParamInfo<std::tuple<Shape, WalkSlice>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name();
}

INSTANTIATE_TEST_SUITE_P(Rewrite, PowerCut, ::testing::Combine(::testing::ValuesIn(kShapes), ::testing::ValuesIn(walkSlices(4))),
                         shapeName);
INSTANTIATE_TEST_SUITE_P(Rewrite, PowerCutRestore,
                         ::testing::Combine(::testing::Values(kShapes[0], kShapes[2], kShapes[6], kShapes[7], kShapes[11]),
                                            ::testing::ValuesIn(walkSlices(4))),
                         shapeName);

}  // namespace
}  // namespace slotfit
