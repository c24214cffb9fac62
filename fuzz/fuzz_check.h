// Invariant checks for the fuzz targets. A broken invariant prints what broke
// and aborts, which libFuzzer reports as a crash and saves the input for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <vector>

#include "cpu_features.h"

#define FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::slotfit::fuzz::fail(#cond, __FILE__, __LINE__))

// The functions between FUZZ_ORACLE_BEGIN and FUZZ_ORACLE_END are left out
// of the fuzzer's coverage: a reference that judges the code under test
// tells the fuzzer nothing about that code, and tracing its every branch and
// comparison cost more than the code under test did (a deep nesting is
// 20,000 of its calls). Its entry points are FUZZ_ORACLE_ENTRY, never
// inlined: a body inlined into a covered caller would be covered again.
// Nothing of the units under test may be called from there, as their inline
// functions would lose their coverage with it.
#define FUZZ_ORACLE_BEGIN \
  _Pragma("clang attribute push(__attribute__((no_sanitize(\"coverage\"))), apply_to = function)")
#define FUZZ_ORACLE_END _Pragma("clang attribute pop")
#define FUZZ_ORACLE_ENTRY [[gnu::noinline]]

namespace slotfit::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::abort();
}

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Cuts the input at the first byte `sep` into two texts; without one the
// second text is empty.
inline void splitAt(std::string_view in, char sep, std::string_view& first, std::string_view& second) {
  size_t at = in.find(sep);
  first = in.substr(0, at);
  second = at == std::string_view::npos ? std::string_view() : in.substr(at + 1);
}

// The choices an input makes about how it is checked (a window size, a key,
// ...): its last bytes, one per choice, read from the end, so that the text
// under test is the input's start and a seed is a text with its choice bytes
// appended. The fuzzer explores the choices like any other byte, and each
// input costs one configuration rather than all of them. A choice past the
// input's start reads as 0.
class Choices {
 public:
  Choices(const uint8_t* data, size_t size) : data_(data), size_(size), whole_(asText(data, size)) {}
  uint8_t next() { return size_ > 0 ? data_[--size_] : 0; }
  // The input without the choices read so far.
  std::string_view rest() const { return asText(data_, size_); }
  // One of the kernel paths the machine can execute, from a hash of the
  // whole input rather than a byte of it: nearly every mutation draws the
  // path afresh, so the descendants of an input that reaches some state of
  // the code are judged on every path, not only on the one it was found on.
  // (Coverage tells the paths apart only by their kernels' few edges, which
  // nearly any input reaches; the states of the code they feed are shared.)
  KernelPath path() const {
    static const std::vector<KernelPath> paths = supportedPaths();
    return paths[std::hash<std::string_view>{}(whole_) % paths.size()];
  }

 private:
  const uint8_t* data_;
  size_t size_;
  std::string_view whole_;
};

// Runs `check` once on every kernel path the machine can execute, so that
// each input is judged on all of them.
template <class Check>
void onEveryPath(const Check& check) {
  static const std::vector<KernelPath> paths = supportedPaths();
  for (KernelPath path : paths) {
    ScopedPath scoped(path);
    check();
  }
}

}  // namespace slotfit::fuzz
