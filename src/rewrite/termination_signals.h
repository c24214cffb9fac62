// The signals of a rewrite: the terminating ones (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT) held while a rewrite must not be cut short, on the calling thread
// (the rewrite runs on the main thread; every other thread of the tool has
// them blocked from its start, thread_start.h, so they can reach no other).
// The lease-break notice is caught apart (store_lease.h).
//
// hold() blocks them; a signal that arrives meanwhile stays pending and
// pending() tells. release() restores the mask from before the first hold:
// a pending signal is then acted on as it would have been on arrival (by
// default the process ends by it). Holding again before the release is a
// no-op; releasing without a hold does nothing. Other threads may be running
// meanwhile (the rewrite's helpers, the backup's read-back); the hold's own
// state is plain data that only the main thread touches.
#pragma once

namespace slotfit {

void holdTerminationSignals();
bool terminationSignalPending();
void releaseTerminationSignals();

}  // namespace slotfit
