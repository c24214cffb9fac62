// The rewrite's lock on a store: flock, exclusive, on the run's own
// descriptor, held until that descriptor is closed.
//
// A lock another process holds is waited for a little before the run gives
// up: the kernel releases the lock of a run that was killed some time after
// its end (tens of milliseconds), and a retry right after it should not be
// told that another run is at work. The holder is named where /proc/locks
// tells it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "file_io.h"

namespace slotfit {

struct LockPatience {
  std::chrono::milliseconds retryEvery{50};
  std::chrono::milliseconds giveUpAfter{2000};
};

// Takes the lock, retrying while another holds it. Errors: "FILE is being
// rewritten by another run (process PID)", without the parenthesis where
// /proc/locks names no holder; "lock FILE: <reason>".
Error lockStoreExclusively(FileSystem& fs, int fd, const std::string& path, const LockPatience& patience = {});

// The lowest PID that holds a flock on the file of device `dev` and inode
// `ino` in a text of /proc/locks (waiting requests, "->", do not hold it);
// nothing when none is named there.
std::optional<pid_t> flockHolderIn(std::string_view locks, dev_t dev, ino_t ino);

}  // namespace slotfit
