// The store files named on the command line of --report and --check.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "file_io.h"

namespace slotfit {

// One store file to examine, or a directory that could not be listed or
// holds no store file.
struct StoreEntry {
  std::string path;
  Error error;            // "list <dir>: <reason>" or "no store files in <dir>", with `path` the directory
  bool noStores = false;  // the directory holds no store file
};

// Each argument in order: a directory (after following links) stands for its
// entries among listStoreFiles (paths.h) that are not directories (after
// following links): names ending in ".jsonl", in byte order, joined to the
// directory as the dialogue joins them. One that is not a regular file (a
// dangling link, a fifo) is listed too, so that reading it fails and says
// why. A directory with none gives one entry with noStores; anything else is
// one store file, used exactly as given (whether it can be read is found out
// when it is read). A directory that cannot be opened gives one entry with
// its error. Every call goes through fs.
std::vector<StoreEntry> expandStorePaths(FileSystem& fs, const std::vector<std::string>& args);

}  // namespace slotfit
