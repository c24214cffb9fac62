#include "error.h"

#include <gtest/gtest.h>

#include <string>

namespace slotfit {
namespace {

// A Result made from a success Error has no value, so it must not read as ok.
TEST(Result, MadeFromASuccessErrorItFails) {
  Result<std::string> r(Error{});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "internal error: result without a value");

  Result<std::string> failed(Error::make("open x: no such file or directory"));
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "open x: no such file or directory");
}

}  // namespace
}  // namespace slotfit
