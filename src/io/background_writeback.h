// Writeback started behind a sequential writer: one long task on a crew of
// one thread (task_crew.h) asks the kernel (sync_file_range,
// SYNC_FILE_RANGE_WRITE, through the FileSystem seam) to start writing out
// each range of a file as soon as the writer has filled it, so the writer is
// not held up by the submission and the fsync that ends the write finds
// little left to wait for.
//
// Only a head start, never a durability point: the fsync that follows
// reports every write error, so failures here are not reported; when the
// thread cannot start, nothing is started early.
//
// With DropBehind, the thread also waits for the writeback of the ranges
// some way behind the writer to end and lets go of their cached pages
// (POSIX_FADV_DONTNEED), for a file nothing reads back: the writer then
// reuses the pages it has just freed rather than take as many fresh ones
// as the file is long. A written-back page dropped keeps its write error
// for the fsync (the kernel records it for the file).
#pragma once

#include <cstdint>

#include "file_io.h"
#include "mutex.h"
#include "task_crew.h"
#include "thread_annotations.h"

namespace slotfit {

class BackgroundWriteback {
 public:
  enum class Pages { Kept, DropBehind };
  BackgroundWriteback(FileSystem& fs, int fd, Pages pages = Pages::Kept);
  // Starts the writeback of what is filled and not yet started, and waits
  // for the thread to end.
  ~BackgroundWriteback();
  BackgroundWriteback(const BackgroundWriteback&) = delete;
  BackgroundWriteback& operator=(const BackgroundWriteback&) = delete;

  // The writer has filled the file up to `offset` (offsets only grow).
  void filledTo(uint64_t offset) EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);
  void dropBefore(uint64_t offset);

  FileSystem& fs_;
  int fd_;
  Pages pages_;
  uint64_t dropped_ = 0;  // the thread's own: pages before it are let go
  Mutex mu_;
  CondVar wake_;
  uint64_t filled_ GUARDED_BY(mu_) = 0;
  uint64_t started_ GUARDED_BY(mu_) = 0;  // where the thread's next range starts
  bool stop_ GUARDED_BY(mu_) = false;
  TaskCrew crew_{1};  // last: its thread ends before the rest goes
};

}  // namespace slotfit
