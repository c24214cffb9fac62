// Fuzzes the path texts and the store-file listing: cleanPath, joinPath and
// listStoreFiles under a scratch directory of its own.
//
// The input is a path, a NUL byte, and a name. cleanPath is idempotent and
// its result has no "//", no "." element (unless it is "." itself) and ".."
// only in front. A name that can be a directory entry is made, under the
// scratch directory, both a directory holding one store file and, with
// ".jsonl" appended, a store file beside others: whatever characters it
// holds, the directory lists exactly its own store file, and the listing
// beside it holds the new entry in byte order.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "file_io.h"
#include "fuzz_check.h"
#include "paths.h"

namespace {

using slotfit::fuzz::asText;

std::string scratch;  // made once; every listed directory is under it
const std::vector<std::string> kFixed = {".jsonl", "B.jsonl", "a.jsonl", "\xC3\xA9.jsonl", "\xFF.jsonl"};

void touch(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) std::abort();
  std::fclose(f);
}

void makeScratch() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "slotfit-paths-fuzz-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  scratch = tmpl;
  for (const char* dir : {"/fixed", "/dirs"}) ::mkdir((scratch + dir).c_str(), 0755);
  for (const std::string& name : kFixed) touch(scratch + "/fixed/" + name);
  for (const char* name : {"a.json", "a.jsonl.bak", "notes"}) touch(scratch + "/fixed/" + name);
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

bool isEntryName(std::string_view name) {
  return !name.empty() && name.size() <= 200 && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::vector<std::string> listed(const std::string& dir) {
  return slotfit::listStoreFiles(slotfit::systemFileSystem(), dir);
}

// The name as a directory: it lists its one store file and nothing of its
// neighbours, pattern characters or not.
void checkDirectoryNamed(const std::string& name) {
  const std::string dir = scratch + "/dirs/" + name;
  if (::mkdir(dir.c_str(), 0755) != 0) std::abort();
  touch(dir + "/x.jsonl");
  FUZZ_CHECK(listed(dir) == std::vector<std::string>{dir + "/x.jsonl"});
  std::filesystem::remove_all(dir);
}

// The name + ".jsonl" beside the fixed entries: listed in its place.
void checkStoreNamed(const std::string& name) {
  const std::string file = name + ".jsonl";
  if (file.size() > 255 || std::find(kFixed.begin(), kFixed.end(), file) != kFixed.end()) return;
  const std::string dir = scratch + "/fixed";
  touch(dir + "/" + file);
  std::vector<std::string> want = kFixed;
  want.push_back(file);
  std::sort(want.begin(), want.end());
  for (std::string& w : want) w = dir + "/" + w;
  FUZZ_CHECK(listed(dir) == want);
  ::unlink((dir + "/" + file).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  makeScratch();
  std::atexit([] { std::filesystem::remove_all(scratch); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path, name;
  slotfit::fuzz::splitAt(asText(data, size), '\0', path, name);
  checkClean(path);
  checkClean(name);
  if (isEntryName(name)) {
    checkDirectoryNamed(std::string(name));
    checkStoreNamed(std::string(name));
  }
  return 0;
}
