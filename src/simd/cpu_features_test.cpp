/*
 * Checks that detection, listing and the active path agree, and that a forced path ends with its
 * scope.
 */
#include "cpu_features.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "simd_target.h"

namespace slotfit {
namespace {

TEST(CpuFeatures, PortableIsAlwaysThereAndTheBestIsSelectedAtStart) {
  const std::vector<KernelPath> paths = supportedPaths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), KernelPath::Portable);
  EXPECT_EQ(paths.back(), bestPath());
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  // Holds only if no earlier test in the process leaves another path selected.
  EXPECT_EQ(activePath(), bestPath());
#ifndef SLOTFIT_X86_KERNELS
  EXPECT_EQ(paths.size(), 1u);
#endif
}

TEST(CpuFeatures, SelectingForcesAPathAndRefusesOnesTheMachineLacks) {
  for (KernelPath path : {KernelPath::Portable, KernelPath::Sse42, KernelPath::Avx2, KernelPath::Avx512}) {
    const bool supported = pathSupported(path);
    {
      // The inner block destroys scoped before the last check, which therefore sees the restored
      // path.
      ScopedPath scoped(path);
      EXPECT_EQ(scoped.selected(), supported) << pathName(path);
      EXPECT_EQ(activePath(), supported ? path : bestPath()) << pathName(path);
    }
    EXPECT_EQ(activePath(), bestPath());
  }
}

}  // namespace
}  // namespace slotfit
