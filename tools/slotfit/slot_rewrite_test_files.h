// Shared by the rewrite tests: the test's temporary directory, whole-file helpers that
// bypass the code under test, and a rewrite run with its standard output.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "slot_rewrite.h"
#include "temp_dir.h"

namespace slotfit::testing_files {

using test_support::TempDir;

// The file's bytes, or nothing when it does not exist.
inline std::optional<std::string> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void spit(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline struct stat statOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st;
}

// What a new file gets from a creation mode of 0644 under this process's mask.
inline mode_t createdMode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0644 & ~mask;
}

struct RunResult {
  std::string error;  // empty on success
  std::string out;
};

inline RunResult rewrite(const std::string& path, const fileStats& stats, int64_t newAlloc,
                         FileSystem& fs = systemFileSystem()) {
  ::testing::internal::CaptureStdout();
  Error e = slotfitFile(path, stats, newAlloc, fs);
  RunResult r{e.message(), ::testing::internal::GetCapturedStdout()};
  return r;
}

inline std::string backupSavedLine(const std::string& path) {
  return "\x1b[32mBackup saved\x1b[0m to " + path + ".bak\n";
}

}  // namespace slotfit::testing_files
