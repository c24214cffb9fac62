// End-to-end helpers: a scratch directory and a way to run the built command
// in it with given standard-input bytes.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace slotfit::e2e {

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when the command did not exit normally
};

// Runs the slotfit binary with args in cwd, standard input from the given
// bytes. inChild runs in the child just before exec (limits, signals).
RunResult runSlotfit(const std::vector<std::string>& args, const std::string& input,
                     const std::string& cwd, const std::function<void()>& inChild = {});

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string at(const std::string& rel) const { return path_ + "/" + rel; }
  void write(const std::string& rel, const std::string& content) const;
  void mkdir(const std::string& rel) const;
  bool exists(const std::string& rel) const;
  std::string read(const std::string& rel) const;

 private:
  std::string path_;
};

// The six console styles, spelled out for expected texts.
inline constexpr const char* kBold = "\x1b[1m";
inline constexpr const char* kRed = "\x1b[31m";
inline constexpr const char* kGreen = "\x1b[32m";
inline constexpr const char* kYellow = "\x1b[33m";
inline constexpr const char* kCyan = "\x1b[36m";
inline constexpr const char* kReset = "\x1b[0m";

}  // namespace slotfit::e2e
