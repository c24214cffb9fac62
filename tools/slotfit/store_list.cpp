/*
 * Turns command-line arguments into a flat list of store entries. A stat decides whether an
 * argument is a directory; if so its names are read, filtered and sorted, and each joined path is
 * checked by a second stat. A listing failure becomes an entry of its own, so the arguments after
 * it are still expanded.
 */
#include "store_list.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "paths.h"

namespace slotfit {
namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Result<std::vector<std::string>> storeNamesIn(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), ::closedir);
  if (!stream) return Error::fromErrno("list", dir, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) break;
    if (endsWith(entry->d_name, ".jsonl")) names.emplace_back(entry->d_name);
  }
  if (errno != 0) return Error::fromErrno("list", dir, errno);
  std::sort(names.begin(), names.end());
  return names;
}

// A failed stat counts as no, so a dangling link is left out of a directory's stores without an
// error.
bool isRegularFile(FileSystem& fs, const std::string& path) {
  struct stat st;
  return fs.stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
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
    Result<std::vector<std::string>> names = storeNamesIn(arg);
    if (!names.ok()) {
      stores.push_back({arg, names.error()});
      continue;
    }
    for (const std::string& name : names.value()) {
      std::string path = joinPath(arg, name);
      if (isRegularFile(fs, path)) stores.push_back({std::move(path), {}});
    }
  }
  return stores;
}

}  // namespace slotfit
