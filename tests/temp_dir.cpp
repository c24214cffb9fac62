/*
 * Gives a test its own directory and plain file helpers that go straight to the system. The
 * constructor makes the directory, the helpers resolve names against its path, and the destructor
 * removes the tree. Setup failures throw, while cleanup ignores errors.
 */
#include "temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace slotfit::test_support {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "slotfit-test-XXXXXX").string();
  // mkdtemp fills in the X's in place, so on success tmpl holds the real name.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::generic_category().message(errno));
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions a test may have taken away, so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // This runs before the iterator advances into the directory, so one left without permissions
    // can still be entered.
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& rel, const std::string& content) const {
  std::ofstream out(at(rel), std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + at(rel));
}

// Creates missing parents too, and accepts a directory that already exists.
void TempDir::mkdir(const std::string& rel) const { std::filesystem::create_directories(at(rel)); }

bool TempDir::exists(const std::string& rel) const {
  struct stat st;
  return ::lstat(at(rel).c_str(), &st) == 0;
}

std::string TempDir::read(const std::string& rel) const { return fileText(at(rel)); }

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void TempDir::openToOthers() const {
  if (::chmod(path_.c_str(), 0711) != 0) {
    throw std::runtime_error("chmod " + path_ + ": " + std::generic_category().message(errno));
  }
}

}  // namespace slotfit::test_support
