// The long walks of the rewrite tests (a fault or a kill at every call of a
// run, a judgement of every state a power cut can leave) are split into
// interleaved slices, each a test case of its own, so that the test runner
// runs them side by side. Step i of a walk, counted from 0, belongs to
// slice i % count: the slices together are the whole walk, however many
// steps it comes to.
#pragma once

#include <cctype>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace slotfit::testing_files {

struct WalkSlice {
  size_t index = 0;
  size_t count = 1;

  bool has(size_t step) const { return step % count == index; }
  std::string name() const { return "slice" + std::to_string(index + 1) + "of" + std::to_string(count); }
};

inline void PrintTo(const WalkSlice& s, std::ostream* out) { *out << s.name(); }

inline std::vector<WalkSlice> walkSlices(size_t count) {
  std::vector<WalkSlice> slices;
  for (size_t i = 0; i < count; ++i) slices.push_back({i, count});
  return slices;
}

// `text` as a part of a test's name: its letters and digits, each run of
// anything else one underscore.
inline std::string caseName(const std::string& text) {
  std::string name;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      name += c;
    } else if (name.empty() || name.back() != '_') {
      name += '_';
    }
  }
  return name;
}

}  // namespace slotfit::testing_files
