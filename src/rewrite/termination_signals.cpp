#include "termination_signals.h"

#include <pthread.h>
#include <signal.h>

#include <initializer_list>

namespace slotfit {
namespace {

bool held = false;
sigset_t before;
volatile sig_atomic_t leaseBreaks = 0;

void countLeaseBreak(int) { leaseBreaks = leaseBreaks + 1; }

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

}  // namespace

void holdTerminationSignals() {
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
  held = false;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

bool catchLeaseBreaks() {
  struct sigaction now {};
  if (sigaction(SIGIO, nullptr, &now) != 0) return false;
  if (now.sa_handler == countLeaseBreak) return true;
  struct sigaction caught {};
  caught.sa_handler = countLeaseBreak;
  caught.sa_flags = SA_RESTART;
  sigemptyset(&caught.sa_mask);
  return sigaction(SIGIO, &caught, nullptr) == 0;
}

int leaseBreaksNoticed() { return leaseBreaks; }

}  // namespace slotfit
