/*
 * Checks how often a TaskCrew runs a task and on which thread, through run() and through start()
 * with wait(), for crews with and without workers. In the batch tests that use Runs, a task writes
 * to the slot of its own index, so tasks share no element and need no lock. Those slots are read
 * after run() has returned, when the batch is done. The long started task shares plain flags with
 * the test instead, under a mutex of the test's own.
 */
#include "task_crew.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mutex.h"

namespace slotfit {
namespace {

// Each task counts its runs and notes the thread of its last one.
struct Runs {
  // Both vectors get their full size here: an atomic can be neither copied nor moved, so count
  // could not grow later.
  explicit Runs(size_t tasks) : count(tasks), thread(tasks) {}
  std::vector<std::atomic<int>> count;
  std::vector<std::thread::id> thread;
};

TEST(TaskCrew, EveryTaskOfABatchRunsOnceWithOrWithoutThreads) {
  for (size_t threads : {0, 1, 3}) {
    TaskCrew crew(threads);
    EXPECT_LE(crew.threads(), threads);
    for (int batch = 0; batch < 3; ++batch) {  // a crew runs batch after batch
      Runs runs(50);
      std::vector<TaskCrew::Task> tasks;
      for (size_t i = 0; i < 50; ++i) {
        tasks.emplace_back([&runs, i] {
          ++runs.count[i];
          runs.thread[i] = std::this_thread::get_id();
        });
      }
      ASSERT_TRUE(crew.run(tasks).ok());
      for (size_t i = 0; i < 50; ++i) {
        EXPECT_EQ(runs.count[i], 1) << threads << " threads, task " << i;
        if (crew.threads() == 0) {
          EXPECT_EQ(runs.thread[i], std::this_thread::get_id());
        }
      }
    }
  }
}

TEST(TaskCrew, ATaskThatThrewRunsOnceMoreOnTheCallingThread) {
  TaskCrew crew(3);
  Runs runs(40);
  std::vector<TaskCrew::Task> tasks;
  for (size_t i = 0; i < 40; ++i) {
    tasks.emplace_back([&runs, i] {
      runs.thread[i] = std::this_thread::get_id();
      // The count goes up before the throw, so tasks 0, 3, ... 39 fail on their first run and pass
      // on the second: 14 tasks run twice, 26 once.
      if (++runs.count[i] == 1 && i % 3 == 0) throw std::bad_alloc();
    });
  }
  ASSERT_TRUE(crew.run(tasks).ok());
  for (size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(runs.count[i], i % 3 == 0 ? 2 : 1) << "task " << i;
    if (i % 3 == 0) {
      EXPECT_EQ(runs.thread[i], std::this_thread::get_id()) << "task " << i;
    }
  }
}

// A task that fails on its second run too: the batch's error is its
// exception's.
TEST(TaskCrew, ASecondFailureIsTheError) {
  struct Case {
    std::function<void()> fail;
    std::string message;
  };
  const Case cases[] = {
      {[] { throw std::bad_alloc(); }, "out of memory"},
      {[] { throw std::runtime_error("the chunk is torn"); }, "the chunk is torn"},
      {[] { throw 7; }, "unknown failure"},
  };
  for (const Case& c : cases) {
    for (size_t threads : {0, 2}) {
      TaskCrew crew(threads);
      std::atomic<int> others{0};
      // Six counters less the one replaced leave five. The counters do not throw, so none is run
      // again and the total stays 5.
      std::vector<TaskCrew::Task> tasks(6, [&others] { ++others; });
      tasks[4] = c.fail;
      const Error e = crew.run(tasks);
      ASSERT_TRUE(e.failed()) << c.message;
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(others, 5) << "the other tasks run all the same";
    }
  }
}

// A long task started on the crew runs beside the calling thread: the two
// wait for each other, the calling thread outside wait().
TEST(TaskCrew, AStartedTaskRunsBesideTheCallingThreadUntilWaitedFor) {
  TaskCrew crew(1);
  // Without a worker the task would not run before wait(), and the loop below would wait for
  // `running` without end.
  ASSERT_EQ(crew.threads(), 1u);
  Mutex mu;
  CondVar told;
  bool running = false, go = false, done = false;
  std::thread::id ranOn;
  ASSERT_TRUE(crew.start({[&] {
                   MutexLock lock(&mu);
                   running = true;
                   ranOn = std::this_thread::get_id();
                   told.notifyAll();
                   while (!go) told.wait(mu);
                   done = true;
                 }})
                  .ok());
  {
    MutexLock lock(&mu);
    while (!running) told.wait(mu);
    EXPECT_FALSE(done);
    go = true;
  }
  told.notifyAll();
  ASSERT_TRUE(crew.wait().ok());
  EXPECT_TRUE(done);
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(crew.wait().ok()) << "a second wait finds no batch";
}

TEST(TaskCrew, WithoutThreadsTheStartedTasksRunInWait) {
  TaskCrew crew(0);
  // A plain int is enough: with no worker both tasks run on this thread.
  int runs = 0;
  ASSERT_TRUE(crew.start({[&runs] { ++runs; }, [&runs] { ++runs; }}).ok());
  EXPECT_EQ(runs, 0);
  ASSERT_TRUE(crew.wait().ok());
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace slotfit
