/*
 * Blocks the terminating signals through the thread's mask, polls for them, and puts the saved
 * mask back; a flag tells whether that saved mask is in force.
 */
#include "termination_signals.h"

#include <pthread.h>
#include <signal.h>

#include <initializer_list>

namespace slotfit {
namespace {

bool held = false;
sigset_t before;

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

}  // namespace

void holdTerminationSignals() {
  // A second block would save the already blocked mask, and the release would then leave the
  // signals blocked.
  if (held) return;
  sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, &before);
  held = true;
}

bool terminationSignalPending() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    if (sigismember(&pending, sig) == 1) return true;
  }
  return false;
}

void releaseTerminationSignals() {
  if (!held) return;
  // Cleared first, since a pending signal can be delivered before pthread_sigmask returns.
  held = false;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace slotfit
