#include "task_crew.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "thread_start.h"

namespace slotfit {

Error errorOfException(std::exception_ptr caught) {
  try {
    std::rethrow_exception(caught);
  } catch (const std::bad_alloc&) {
    return Error::make("out of memory");
  } catch (const std::exception& e) {
    return Error::make(e.what());
  } catch (...) {
    return Error::make("unknown failure");
  }
}

TaskCrew::TaskCrew(size_t threads) {
  // Room first: a started thread is never left to a vector that cannot take it.
  try {
    threads_.reserve(threads);
  } catch (const std::bad_alloc&) {
    return;  // the calling thread runs every task
  }
  for (size_t i = 0; i < threads; ++i) {
    try {
      threads_.push_back(startThread([this] { work(); }));
    } catch (const std::system_error&) {
      break;  // the threads that run take this one's share
    } catch (const std::bad_alloc&) {  // no room for the thread's own state
      break;
    }
  }
}

TaskCrew::~TaskCrew() {
  {
    MutexLock lock(&mu_);
    stop_ = true;
  }
  wake_.notifyAll();
  for (std::thread& t : threads_) t.join();
}

// Makes `tasks` the batch, before any worker takes one of it.
Error TaskCrew::begin(const std::vector<Task>& tasks) {
  // Room for every task to fail: a worker records a failure without
  // allocating.
  failed_.clear();
  try {
    failed_.reserve(tasks.size());
  } catch (const std::bad_alloc&) {
    return Error::make("out of memory");
  }
  tasks_ = &tasks;
  next_ = 0;
  done_ = 0;
  wake_.notifyAll();
  return {};
}

Error TaskCrew::run(const std::vector<Task>& tasks) {
  {
    MutexLock lock(&mu_);
    if (Error e = begin(tasks); e.failed()) return e;
    while (next_ < tasks.size()) runOne();
  }
  return finish();
}

Error TaskCrew::start(std::vector<Task> tasks) {
  started_ = std::move(tasks);
  MutexLock lock(&mu_);
  return begin(started_);
}

Error TaskCrew::wait() {
  {
    MutexLock lock(&mu_);
    if (tasks_ == nullptr) return {};
    while (pending()) runOne();
  }
  Error e = finish();
  started_.clear();
  return e;
}

// Waits for the batch's last task, then runs each that threw once more, in
// order, on the calling thread.
Error TaskCrew::finish() {
  std::vector<size_t> failed;
  const std::vector<Task>* tasks = nullptr;
  {
    MutexLock lock(&mu_);
    while (done_ < tasks_->size()) finished_.wait(mu_);
    tasks = tasks_;
    tasks_ = nullptr;  // the batch goes once it is done
    failed.swap(failed_);  // no worker touches it until the next batch
  }
  std::sort(failed.begin(), failed.end());
  Error error;
  for (size_t index : failed) {
    error = guarded((*tasks)[index]);
    if (error.failed()) break;
  }
  failed.clear();
  MutexLock lock(&mu_);
  failed_.swap(failed);  // its room serves the next batch
  return error;
}

void TaskCrew::work() {
  MutexLock lock(&mu_);
  for (;;) {
    while (!stop_ && !pending()) wake_.wait(mu_);
    if (!pending()) return;  // stopped, and no task is left
    runOne();
  }
}

// Runs the next task with the mutex given up; called with it held.
void TaskCrew::runOne() {
  const size_t index = next_++;
  const Task& task = (*tasks_)[index];
  const size_t count = tasks_->size();
  mu_.unlock();
  bool threw = false;
  try {
    task();
  } catch (...) {
    threw = true;  // run again by the caller, which reports its failure
  }
  mu_.lock();
  if (threw) failed_.push_back(index);
  if (++done_ == count) finished_.notifyAll();
}

}  // namespace slotfit
