// Parameterised tests over every kernel path this machine can execute: the
// fixture forces the test's path and puts the machine's choice back after.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cpu_features.h"

namespace slotfit::testing {

class OnEveryPath : public ::testing::TestWithParam<KernelPath> {
 protected:
  void SetUp() override { ASSERT_TRUE(selectPath(GetParam())) << pathName(GetParam()); }
  void TearDown() override { selectPath(bestPath()); }
};

inline std::string pathTestName(const ::testing::TestParamInfo<KernelPath>& info) {
  std::string name;
  for (char c : pathName(info.param)) {
    if (std::isalnum(static_cast<unsigned char>(c))) name.push_back(c);
  }
  return name;
}

}  // namespace slotfit::testing

// Runs every TEST_P of `fixture` once per supported path.
#define SLOTFIT_ON_EVERY_PATH(fixture)                                                   \
  INSTANTIATE_TEST_SUITE_P(Paths, fixture, ::testing::ValuesIn(::slotfit::supportedPaths()), \
                           ::slotfit::testing::pathTestName)
