// Which other process has a file open, as /proc tells it.
//
// A descriptor is the file when stat of /proc/PID/fd/N (which follows the
// descriptor, not a path) gives the file's device and inode; it is open for
// writing when the flags of /proc/PID/fdinfo/N hold O_WRONLY or O_RDWR.
// O_PATH descriptors, which neither read nor write, never count. Only the
// processes this one may inspect are seen: another user's descriptors are
// hidden from all but root, and a mapping whose descriptor is closed shows
// in no fd directory. Every read goes through the FileSystem seam.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "file_io.h"

namespace slotfit {

struct OpenerQuery {
  dev_t device = 0;
  ino_t inode = 0;
  bool forWriting = false;  // only descriptors open for writing
  int64_t self = 0;         // this process, skipped
  std::string procRoot = "/proc";
};

struct Opener {
  int64_t pid = 0;
  std::string name;  // /proc/PID/comm without its line feed, in its printableName form
};

// The process with the lowest PID, other than `self`, that holds a
// descriptor on the file; nothing when none is seen (also when /proc cannot
// be read). A process that ends while it is looked at is passed over.
std::optional<Opener> lowestOpener(FileSystem& fs, const OpenerQuery& query);

}  // namespace slotfit
