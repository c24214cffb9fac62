#include "wiped_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace slotfit {
namespace {

TEST(WipedBuffer, KeepsItsBytesAcrossGrowthAndTakingOffTheFront) {
  WipedBuffer b;
  std::string want;
  for (int i = 0; i < 300; ++i) {
    const std::string piece = "line " + std::to_string(i) + "\n";
    b.append(piece);
    want += piece;
  }
  EXPECT_EQ(b.view(), want);
  b.eraseFront(7);
  EXPECT_EQ(b.view(), want.substr(7));
  b.eraseFront(b.size() + 1);  // more than it holds: empty
  EXPECT_TRUE(b.empty());

  WipedBuffer moved(std::move(b));
  moved.append("x");
  EXPECT_EQ(moved.view(), "x");
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
}

TEST(WipedBuffer, BytesGivenUpAreZeroWhenTheyComeBack) {
  // The vacated tail after taking bytes off the front, and bytes dropped by
  // a shrink or a clear, are wiped: growing again within the same memory
  // shows zeros, never the secret.
  WipedBuffer b;
  b.append("secret-key");
  b.eraseFront(7);
  EXPECT_EQ(b.view(), "key");
  b.resize(10);
  EXPECT_EQ(b.view(), std::string("key") + std::string(7, '\0'));
  b.clear();
  b.resize(10);
  EXPECT_EQ(b.view(), std::string(10, '\0'));
  b.resize(5000);  // a new block: fresh bytes are zero too
  EXPECT_EQ(b.view(), std::string(5000, '\0'));
}

}  // namespace
}  // namespace slotfit
