// Every thread of the tool is started here (by the task crew, task_crew.h),
// with every asynchronous signal blocked: a terminating signal, a stop
// signal or a handler of the key prompt then runs on the main thread only,
// whatever that thread's mask is when the thread starts. Signals a thread raises by its own fault (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) are left unblocked: blocking them
// would not keep them from that thread.
//
// The owner of a thread joins it on every way out, an exception included.
#pragma once

#include <signal.h>

#include <thread>
#include <utility>

namespace slotfit {

// While it lives, the calling thread has every asynchronous signal blocked;
// its mask from before is put back when it goes.
class AsyncSignalsBlocked {
 public:
  AsyncSignalsBlocked();
  ~AsyncSignalsBlocked();
  AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
  AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

// The asynchronous signals: every signal but those raised by a fault.
sigset_t asynchronousSignals();

// A thread (std::thread or std::jthread) running `body` with every
// asynchronous signal blocked; it inherits the mask at its start, and the
// caller's mask is as before whether or not it started. Throws as the
// thread's constructor does (std::system_error, std::bad_alloc). `body`
// must not throw: nothing on a thread of its own has anyone to tell.
template <class Thread = std::thread, class Body>
Thread startThread(Body&& body) {
  AsyncSignalsBlocked blocked;
  return Thread(std::forward<Body>(body));
}

}  // namespace slotfit
