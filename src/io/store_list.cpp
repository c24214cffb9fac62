#include "store_list.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "paths.h"
#include "text.h"

namespace slotfit {
namespace {

// The directory listing treats a directory it cannot open as empty, as the
// dialogue wants; a store list must say so instead, or a check of a
// directory nobody may read would pass.
Error openable(FileSystem& fs, const std::string& dir) {
  DIR* probe = fs.opendir(dir.c_str());
  if (probe == nullptr) return Error::fromErrno("list", dir, errno);
  fs.closedir(probe);
  return {};
}

bool isDirectory(FileSystem& fs, const std::string& path) {
  struct stat st;
  return fs.stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<StoreEntry> expandStorePaths(FileSystem& fs, const std::vector<std::string>& args) {
  std::vector<StoreEntry> stores;
  for (const std::string& arg : args) {
    if (!isDirectory(fs, arg)) {
      stores.push_back({arg, {}});
      continue;
    }
    if (Error e = openable(fs, arg); e.failed()) {
      stores.push_back({arg, e});
      continue;
    }
    const size_t before = stores.size();
    for (std::string& path : listStoreFiles(fs, arg)) {
      if (!isDirectory(fs, path)) stores.push_back({std::move(path), {}});
    }
    if (stores.size() == before) stores.push_back({arg, Error::make("no store files in " + printableName(arg)), true});
  }
  return stores;
}

}  // namespace slotfit
