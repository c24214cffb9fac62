// The temporary directory of a test: every test that touches files works in
// one of its own, so tests running side by side never share a path.
#pragma once

#include <string>

namespace slotfit::test_support {

// A fresh directory under the system's temporary directory ($TMPDIR or
// /tmp), mode 0700, removed with everything in it when the object goes.
// Construction throws std::runtime_error when no directory can be made,
// which fails the test that wanted it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `rel` inside the directory.
  std::string at(const std::string& rel) const { return path_ + "/" + rel; }
  // Whole-file helpers that bypass the code under test; write throws
  // std::runtime_error when the file cannot be written.
  void write(const std::string& rel, const std::string& content) const;
  void mkdir(const std::string& rel) const;
  bool exists(const std::string& rel) const;  // lstat: links count, dangling or not
  std::string read(const std::string& rel) const;  // empty when unreadable

  // Lets every user enter the directory (mode 0711), for tests whose child
  // runs as another uid; the names inside stay unlisted.
  void openToOthers() const;

 private:
  std::string path_;
};

// The bytes of the file at `path`, read past the code under test; empty when
// it cannot be read.
std::string fileText(const std::string& path);

}  // namespace slotfit::test_support
