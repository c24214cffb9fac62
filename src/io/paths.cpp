/*
 * Cleans path text by splitting it into elements and rebuilding it, and lists one directory
 * through the given FileSystem. joinPath ends in cleanPath and listStoreFiles cleans its directory
 * before opening it, so the listed paths come out in cleaned form.
 */
#include "paths.h"

#include <algorithm>

namespace slotfit {

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> kept;
  size_t fixedDotDots = 0;  // leading ".." of a relative path: nothing to cancel
  // For "a/../../x", "a" is kept and then cancelled, the second ".." is kept with fixedDotDots at
  // 1, and "x" follows, giving "../x". In a rooted path that second ".." matches no branch and is
  // dropped.
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    // Without a slash the whole rest goes; npos + 1 would wrap to 0, remove nothing and loop
    // forever.
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (element.empty() || element == ".") continue;
    if (element != "..") {
      kept.push_back(element);
    } else if (kept.size() > fixedDotDots) {
      kept.pop_back();
    } else if (!rooted) {
      kept.push_back(element);
      fixedDotDots = kept.size();
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  joined.push_back('/');
  joined.append(name);
  return cleanPath(joined);
}

std::string_view lastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isStoreFileName(std::string_view name) {
  constexpr std::string_view kSuffix = ".jsonl";
  return name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

std::vector<std::string> listStoreFiles(FileSystem& fs, std::string_view dir) {
  const std::string cleaned = cleanPath(dir);
  std::vector<std::string> names;
  DIR* stream = fs.opendir(cleaned.c_str());
  if (stream == nullptr) return names;
  while (const dirent* entry = fs.readdir(stream)) {
    std::string_view name = entry->d_name;
    if (isStoreFileName(name)) names.emplace_back(name);
  }
  fs.closedir(stream);
  // std::string compares as unsigned bytes.
  std::sort(names.begin(), names.end());
  for (std::string& name : names) name = joinPath(cleaned, name);
  return names;
}

}  // namespace slotfit
