// A file being filled from its start, as a reader following the writer sees
// it: a FileSystem that passes every call to another, except that a read of
// the followed descriptor first waits until the writer has filled the bytes
// it asks for (or has ended), and fstat of it reports the size the file is
// being filled to. So a whole-file pass, such as the read-back of the
// rewrite's backup, can run while the copy it checks is still being made.
//
// Mappings of the followed file wait in the same way. Only reads of the
// followed file may wait: a reader must not be the one the writer waits
// for. After end() reads no longer wait and find whatever the file holds;
// once a writer ended short, mappings of the file fail (ENODEV), so that a
// reader reads instead and never touches a mapped page beyond its end.
//
// The reader may run as one long task on a crew of one thread (task_crew.h)
// owned by the copy: it is waited for on every way out, and a writer that
// throws ends the copy short first, so the reader is never left waiting.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <utility>

#include "forwarding_file_system.h"
#include "mutex.h"
#include "task_crew.h"
#include "thread_annotations.h"

namespace slotfit {

class FollowedCopy final : public ForwardingFileSystem {
 public:
  FollowedCopy(FileSystem& fs, int fd, uint64_t size) : ForwardingFileSystem(fs), fd_(fd), size_(size) {}
  // Ends the copy short unless the writer ended it, then joins the reader.
  ~FollowedCopy() override;
  FollowedCopy(const FollowedCopy&) = delete;
  FollowedCopy& operator=(const FollowedCopy&) = delete;

  // Runs `reader` on a thread of its own; false when no thread could be
  // started. The reader must not throw (one that did would run once more
  // in joinReader, on the writer's thread).
  template <class Reader>
  bool startReader(Reader&& reader) {
    try {
      reader_.emplace(1);
      if (reader_->threads() == 1 && reader_->start({std::forward<Reader>(reader)}).ok()) return true;
    } catch (const std::bad_alloc&) {
    }
    reader_.reset();
    return false;
  }
  // Waits for the reader, if one was started; the writer must have ended.
  void joinReader();

  // The writer has filled the file up to `offset` (offsets only grow).
  void filledTo(uint64_t offset) EXCLUDES(mu_);
  // The writer is done (`whole`: the file holds all `size` bytes), or has
  // given up: no read waits any longer.
  void end(bool whole) EXCLUDES(mu_);

  ssize_t pread(int fd, void* buf, size_t count, off_t offset) override;
  int fstat(int fd, struct stat* st) override;
  void* mapForReading(int fd, off_t offset, size_t length) override;
  // The followed file is all holes until it is filled: no hole of it is
  // told, so that a reader waits for the bytes.
  off_t seekData(int fd, off_t offset) override;

 private:
  int fd_;
  uint64_t size_;
  Mutex mu_;
  CondVar filled_;
  uint64_t filledTo_ GUARDED_BY(mu_) = 0;
  bool ended_ GUARDED_BY(mu_) = false;
  bool whole_ GUARDED_BY(mu_) = false;
  std::optional<TaskCrew> reader_;  // last: its thread ends before the rest goes

  // For the followed descriptor: waits until the bytes of [offset, offset +
  // count) within the size are filled, or the writer ended; true when it
  // ended short.
  bool waitFor(int fd, off_t offset, size_t count) EXCLUDES(mu_);
};

}  // namespace slotfit
