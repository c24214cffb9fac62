// The one way the tool runs work on threads besides the calling one: a crew
// of worker threads (each started by startThread, thread_start.h, so with
// every asynchronous signal blocked, and joined by the crew when it goes)
// that runs one batch of tasks at a time.
//
// run() hands a batch to the crew and the calling thread takes part: the
// scan's windows are such batches. start() and wait() split that in two for
// work that goes on beside the calling thread: a helper that needs a
// long-lived worker gives a crew of one a single long task, or a crew of
// several a task per thread, and waits for them once it has told them to
// end.
//
// Either way a task that threw is run once more on the calling thread once
// the batch is done (its memory freed: out of memory on a thread is the
// usual cause), and only a second failure is an error: "out of memory", or
// the exception's text. A task must therefore start its result afresh.
// Threads that cannot start are no error: the crew runs with those that
// did, and the calling thread takes the tasks when none did.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "error.h"
#include "mutex.h"
#include "thread_annotations.h"

namespace slotfit {

// The error a task's exception stands for: "out of memory", the
// exception's text, or "unknown failure".
Error errorOfException(std::exception_ptr caught);

// Calls `step`, turning an exception into an error.
template <class Step>
Error guarded(Step&& step) {
  try {
    step();
    return {};
  } catch (...) {
    return errorOfException(std::current_exception());
  }
}

class TaskCrew {
 public:
  using Task = std::function<void()>;

  // Starts up to `threads` worker threads (none: the calling thread runs
  // every task). Allocates their state; throws nothing.
  explicit TaskCrew(size_t threads);
  // Joins the threads; a batch start()ed must have been waited for.
  ~TaskCrew();
  TaskCrew(const TaskCrew&) = delete;
  TaskCrew& operator=(const TaskCrew&) = delete;

  // The worker threads that started.
  size_t threads() const { return threads_.size(); }

  // Runs every task of `tasks`, the calling thread taking part, and returns
  // once all are done (a task that threw run again as above).
  Error run(const std::vector<Task>& tasks) EXCLUDES(mu_);

  // Hands `tasks` to the worker threads and returns at once; the calling
  // thread goes on with its own work. No batch may be in flight.
  Error start(std::vector<Task> tasks) EXCLUDES(mu_);
  // Once the tasks started are told to end: runs those that no thread has
  // taken (all of them when no thread started), waits for the rest, then
  // runs again on this thread each that threw. No batch: returns at once.
  Error wait() EXCLUDES(mu_);

 private:
  Error begin(const std::vector<Task>& tasks) REQUIRES(mu_);
  Error finish() EXCLUDES(mu_);
  bool pending() const REQUIRES(mu_) { return tasks_ != nullptr && next_ < tasks_->size(); }
  void runOne() REQUIRES(mu_);
  void work() EXCLUDES(mu_);

  Mutex mu_;
  CondVar wake_;      // a batch came, or the crew ends (the workers wait for it)
  CondVar finished_;  // the batch's last task is done (the caller waits for it)
  std::vector<std::thread> threads_;
  const std::vector<Task>* tasks_ GUARDED_BY(mu_) = nullptr;
  std::vector<Task> started_;  // the batch start() took; only the caller touches it
  size_t next_ GUARDED_BY(mu_) = 0;
  size_t done_ GUARDED_BY(mu_) = 0;
  std::vector<size_t> failed_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
};

}  // namespace slotfit
