/*
 * Builds the mask of asynchronous signals and applies it to the calling thread for a guard's
 * lifetime.
 */
#include "thread_start.h"

#include <pthread.h>

namespace slotfit {

sigset_t asynchronousSignals() {
  sigset_t set;
  sigfillset(&set);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&set, sig);
  return set;
}

AsyncSignalsBlocked::AsyncSignalsBlocked() {
  const sigset_t all = asynchronousSignals();
  pthread_sigmask(SIG_BLOCK, &all, &saved_);
}

// SIG_SETMASK, not SIG_UNBLOCK: signals blocked beforehand stay blocked.
AsyncSignalsBlocked::~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace slotfit
