// The processor's vector features and the choice of kernel path.
//
// Hot loops (line measure, string scanning of record objects, base64) come
// in several builds: a portable one that compiles on any architecture, and
// on x86-64 builds for SSE4.2, AVX2 and AVX-512 (F, BW, VL; the last two
// with BMI1, BMI2 and the carry-less multiply as well), each compiled
// with its own target attributes so that the rest of the program stays
// baseline x86-64. The path is chosen once, from what the processor reports
// (`__builtin_cpu_supports`), and can be forced in-process by tests, fuzz
// targets and benchmarks through selectPath. Nothing reads the environment.
// All functions are safe to call from several threads; a kernel call reads
// the path once, so a change of path takes effect from the next call.
#pragma once

#include <string_view>
#include <vector>

namespace slotfit {

// Ordered from the least to the most demanding.
enum class KernelPath { Portable, Sse42, Avx2, Avx512 };

// "portable", "sse4.2", "avx2", "avx512".
std::string_view pathName(KernelPath path);

// True when this build has the path and the processor can execute it.
bool pathSupported(KernelPath path);

// Every supported path, least demanding first; always holds Portable.
std::vector<KernelPath> supportedPaths();

// The most demanding supported path: what a run uses unless told otherwise.
KernelPath bestPath();

// The path the kernels use now.
KernelPath activePath();

// Makes the kernels use `path` from their next call on; an unsupported path
// is refused (false, nothing changes).
bool selectPath(KernelPath path);

// Selects a path for the lifetime of the object and restores the previous
// one after; for tests and benchmarks.
class ScopedPath {
 public:
  explicit ScopedPath(KernelPath path);
  ~ScopedPath();
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;
  bool selected() const { return selected_; }

 private:
  KernelPath previous_;
  bool selected_;
};

}  // namespace slotfit
