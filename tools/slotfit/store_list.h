// The store files named on the command line of --report and --check.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "file_io.h"

namespace slotfit {

// One store file to examine, or a directory that could not be listed.
struct StoreEntry {
  std::string path;
  Error error;  // "list <dir>: <reason>", with `path` the directory
};

// Each argument in order: a directory (after following links) stands for its
// regular files (after following links) among listStoreFiles (paths.h):
// names ending in ".jsonl", in byte order, joined to the directory as the
// dialogue joins them; anything else is
// one store file, used exactly as given (whether it can be read is found out
// when it is read). A directory that cannot be opened gives one entry with
// its error. Every call goes through fs.
std::vector<StoreEntry> expandStorePaths(FileSystem& fs, const std::vector<std::string>& args);

}  // namespace slotfit
