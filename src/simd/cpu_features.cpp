/*
 * Decides which kernel paths this processor can run and keeps the one in use in a process-wide
 * atomic. Support questions end in processorHas; the atomic starts from detectBest on first use,
 * and selectPath changes it afterwards.
 */
#include "cpu_features.h"

#include <atomic>

#include "simd_target.h"

namespace slotfit {
namespace {

bool processorHas(KernelPath path) {
#ifdef SLOTFIT_X86_KERNELS
  switch (path) {
    case KernelPath::Portable: return true;
    case KernelPath::Sse42: return __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("popcnt");
    // Support is cumulative: each case also asks for the path below it. With AVX-512 F, BW and VL
    // but no BMI2, both Avx512 and Avx2 are refused and detectBest goes on to Sse42.
    case KernelPath::Avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
             __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("pclmul") &&
             processorHas(KernelPath::Sse42);
    case KernelPath::Avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && processorHas(KernelPath::Avx2);
  }
  return false;
#else
  return path == KernelPath::Portable;
#endif
}

KernelPath detectBest() {
  // The first match wins, so the order must run from most to least demanding.
  for (KernelPath path : {KernelPath::Avx512, KernelPath::Avx2, KernelPath::Sse42}) {
    if (processorHas(path)) return path;
  }
  return KernelPath::Portable;
}

std::atomic<KernelPath>& active() {
  static std::atomic<KernelPath> path{detectBest()};
  return path;
}

}  // namespace

std::string_view pathName(KernelPath path) {
  switch (path) {
    case KernelPath::Portable: return "portable";
    case KernelPath::Sse42: return "sse4.2";
    case KernelPath::Avx2: return "avx2";
    case KernelPath::Avx512: return "avx512";
  }
  return "unknown";
}

bool pathSupported(KernelPath path) { return processorHas(path); }

std::vector<KernelPath> supportedPaths() {
  std::vector<KernelPath> paths;
  for (KernelPath path : {KernelPath::Portable, KernelPath::Sse42, KernelPath::Avx2, KernelPath::Avx512}) {
    if (processorHas(path)) paths.push_back(path);
  }
  return paths;
}

KernelPath bestPath() {
  static const KernelPath best = detectBest();
  return best;
}

KernelPath activePath() { return active().load(std::memory_order_relaxed); }

bool selectPath(KernelPath path) {
  if (!processorHas(path)) return false;
  // Relaxed order is enough, as the path publishes no other data.
  active().store(path, std::memory_order_relaxed);
  return true;
}

// previous_ is declared before selected_, so it is read before selectPath overwrites the active
// path.
ScopedPath::ScopedPath(KernelPath path) : previous_(activePath()), selected_(selectPath(path)) {}

ScopedPath::~ScopedPath() { selectPath(previous_); }

}  // namespace slotfit
