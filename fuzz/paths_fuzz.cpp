// Fuzzes the path texts and the matcher: cleanPath, joinPath, matchPattern
// and globPaths under a scratch directory of its own.
//
// The input is a pattern, a NUL byte, and a name. cleanPath is idempotent and
// its result has no "//", no "." element (unless it is "." itself) and ".."
// only in front. A pattern without pattern characters matches only itself,
// and a name with its pattern characters escaped matches the name. globPaths
// fails exactly when some element of the pattern is malformed, and only
// lists entries whose last element the pattern's last element matches.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "paths.h"

namespace {

using slotfit::fuzz::asText;

std::string scratch;  // made once; every globbed pattern stays under it

void makeScratch() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "slotfit-paths-fuzz-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  scratch = tmpl;
  for (const char* dir : {"/sub", "/sub/deeper", "/b[x]"}) ::mkdir((scratch + dir).c_str(), 0755);
  for (const char* file : {"/a.jsonl", "/B.jsonl", "/.jsonl", "/.hidden.jsonl", "/\xC3\xA9.jsonl",
                           "/\xFF.jsonl", "/a*b", "/sub/c.jsonl", "/sub/deeper/d.jsonl",
                           "/b[x]/e.jsonl"}) {
    FILE* f = std::fopen((scratch + file).c_str(), "w");
    if (f == nullptr) std::abort();
    std::fclose(f);
  }
}

std::vector<std::string_view> elements(std::string_view path) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

void checkClean(std::string_view path) {
  std::string c = slotfit::cleanPath(path);
  FUZZ_CHECK(!c.empty());
  FUZZ_CHECK(slotfit::cleanPath(c) == c);
  FUZZ_CHECK(c.find("//") == std::string::npos);
  FUZZ_CHECK(c == "/" || c.back() != '/');
  FUZZ_CHECK((c[0] == '/') == (!path.empty() && path[0] == '/'));
  if (c == "." || c == "/") return;
  bool front = c[0] != '/';  // ".." may stand only before every other element
  for (std::string_view e : elements(c[0] == '/' ? std::string_view(c).substr(1) : std::string_view(c))) {
    FUZZ_CHECK(!e.empty() && e != ".");
    if (e != "..") front = false;
    FUZZ_CHECK(e != ".." || front);
  }
  FUZZ_CHECK(slotfit::joinPath(c, "x") == slotfit::cleanPath(c + "/x"));
}

std::string escaped(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool hasPatternChars(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

void checkMatch(std::string_view pattern, std::string_view name) {
  slotfit::Result<bool> m = slotfit::matchPattern(pattern, name);
  if (!hasPatternChars(pattern)) FUZZ_CHECK(m.ok() && m.value() == (pattern == name));
  if (!m.ok()) {
    FUZZ_CHECK(m.error().message() == "syntax error in pattern");
    FUZZ_CHECK(!slotfit::matchPattern(pattern, "").ok());  // malformed whatever the name
  }
  slotfit::Result<bool> self = slotfit::matchPattern(escaped(name), name);
  FUZZ_CHECK(self.ok() && self.value());
  if (name.find('/') == std::string_view::npos) {
    slotfit::Result<bool> any = slotfit::matchPattern("*", name);
    FUZZ_CHECK(any.ok() && any.value());
  }
}

// Globs the pattern under the scratch directory, unless an element of ".."
// could lead out of it.
void checkGlob(std::string_view pattern) {
  std::vector<std::string_view> parts = elements(pattern);
  for (std::string_view e : parts) {
    if (e == "..") return;
  }
  bool wellFormed = true;
  for (std::string_view e : parts) wellFormed = wellFormed && slotfit::matchPattern(e, "").ok();
  std::string full = scratch + "/" + std::string(pattern);
  slotfit::Result<std::vector<std::string>> found = slotfit::globPaths(full);
  FUZZ_CHECK(found.ok() == wellFormed);
  if (!found.ok() || !hasPatternChars(pattern)) return;
  for (const std::string& path : found.value()) {
    FUZZ_CHECK(path.compare(0, scratch.size() + 1, scratch + "/") == 0);
    slotfit::Result<bool> m = slotfit::matchPattern(parts.back(), slotfit::lastElement(path));
    FUZZ_CHECK(m.ok() && m.value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  makeScratch();
  std::atexit([] { std::filesystem::remove_all(scratch); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view pattern, name;
  slotfit::fuzz::splitAt(asText(data, size), '\0', pattern, name);
  checkClean(pattern);
  checkClean(name);
  checkMatch(pattern, name);
  if (pattern.size() <= 256) checkGlob(pattern);
  return 0;
}
