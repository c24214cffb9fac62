#include "base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kernel_paths.h"
#include "text.h"

namespace slotfit {
namespace {

class DecodeBase64 : public testing::OnEveryPath {};
class EncodeBase64 : public testing::OnEveryPath {};

// The stream's decoding of `text` fed in parts of `part` bytes.
std::optional<std::string> streamDecoded(std::string_view text, size_t part) {
  Base64Stream stream;
  std::string all, out;
  for (size_t at = 0; at < text.size(); at += part) {
    if (!stream.feed(text.substr(at, part), out)) return std::nullopt;
    all += out;
  }
  if (!stream.finish()) return std::nullopt;
  return all;
}

// Every text is also decoded as a stream, in parts from one byte to the
// whole: the stream must agree.
std::optional<std::string> decoded(std::string_view text) {
  std::optional<std::string> whole;
  std::string out;
  if (decodeBase64(text, out)) whole = out;
  for (size_t part : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{17}, size_t{64}, text.size() + 1}) {
    EXPECT_EQ(streamDecoded(text, part), whole) << "in parts of " << part << ": " << quote(text.substr(0, 100));
  }
  return whole;
}

TEST_P(DecodeBase64, AcceptsPaddedStandardTextAndRejectsEverythingElse) {
  struct Case {
    std::string in;
    std::optional<std::string> want;  // nullopt: decoding fails
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9vYg==", "foob"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAAA", std::string(3, '\0')},
      {"Zh==", "f"},        // low bits of h dropped
      {"Zm9=", "fo"},       // low bits of 9 dropped
      {"Zg\r\n==", "f"},    // line breaks skipped anywhere
      {"\r\nZm\n9v\r", "foo"},
      {"Zg=\n=", "f"},
      {"Zg==\r\n", "f"},
      {"\r\n", ""},
      {"Zg=", std::nullopt},      // length not a multiple of four
      {"Zg", std::nullopt},
      {"Zm9vY", std::nullopt},
      {"Zm9\r\n", std::nullopt},  // three characters once the break is skipped
      {"Z g==", std::nullopt},    // space is outside the alphabet
      {"Zg== ", std::nullopt},
      {"Zg\t==", std::nullopt},
      {"Zm9-", std::nullopt},     // URL-safe alphabet is not accepted
      {"Zm9_", std::nullopt},
      {"Zm9v\xc3\xa9", std::nullopt},
      {std::string("Zm\0v", 4), std::nullopt},
      {"Zg==Zg==", std::nullopt},  // anything after the padding
      {"Zg==\nZ", std::nullopt},
      {"Zm8=Zm9v", std::nullopt},
      {"=", std::nullopt},
      {"====", std::nullopt},
      {"Z===", std::nullopt},
      {"Zg=a", std::nullopt},
      {"=Zg=", std::nullopt},
      {"Zm9v====", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.in), c.want) << quote(c.in);
}

TEST_P(DecodeBase64, ClearsAndReusesTheOutput) {
  std::string out = "left over";
  ASSERT_TRUE(decodeBase64("Zm9vYmFy", out));
  EXPECT_EQ(out, "foobar");
  ASSERT_TRUE(decodeBase64("Zg==", out));
  EXPECT_EQ(out, "f");
  ASSERT_TRUE(decodeBase64("", out));
  EXPECT_EQ(out, "");
  out = "left over";
  EXPECT_FALSE(decodeBase64("Zm9v!", out));
  EXPECT_EQ(out, "");
}

// Long texts go through the wide loops: a byte anywhere that is outside the
// alphabet fails, line breaks anywhere are skipped, padding only at the end.
TEST_P(DecodeBase64, LongTextsFollowTheSameRules) {
  std::string text, want;
  for (int i = 0; i < 40; ++i) {
    text += "Zm9v";
    want += "foo";
  }
  ASSERT_EQ(decoded(text), want);
  for (size_t at = 0; at <= text.size(); ++at) {
    const size_t where = std::min(at, text.size() - 1);
    for (char bad : {' ', '-', '_', '\xC3', '=', '\t', '\0'}) {
      if (bad == '=' && where == text.size() - 1) continue;  // "Zm9=" is padding, and fine
      std::string broken = text;
      broken[where] = bad;
      EXPECT_EQ(decoded(broken), std::nullopt) << at << " " << quote(std::string(1, bad));
    }
    std::string withBreak = text;
    withBreak.insert(at, at % 2 ? "\r\n" : "\n");
    EXPECT_EQ(decoded(withBreak), want) << at;
  }
  EXPECT_EQ(decoded(text + "Zg=="), want + "f");
  EXPECT_EQ(decoded(text + "Zg==" + text), std::nullopt);
}

TEST_P(EncodeBase64, RoundTripsEveryTailLength) {
  EXPECT_EQ(encodeBase64(""), "");
  EXPECT_EQ(encodeBase64("f"), "Zg==");
  EXPECT_EQ(encodeBase64("fo"), "Zm8=");
  EXPECT_EQ(encodeBase64("foo"), "Zm9v");
  EXPECT_EQ(encodeBase64("foobar"), "Zm9vYmFy");
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(255 - i));
  for (size_t n = 0; n <= bytes.size(); ++n) {
    std::string_view part = std::string_view(bytes).substr(0, n);
    EXPECT_EQ(decoded(encodeBase64(part)), std::string(part)) << n;
  }
}

// A text that is mostly alphabet, now and then with padding, a line break
// or a byte outside the alphabet, so that the wide loops stop anywhere.
std::string randomText(std::mt19937& rng) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text(std::uniform_int_distribution<size_t>(0, 300)(rng), 'A');
  for (char& c : text) c = kAlphabet[rng() % kAlphabet.size()];
  const size_t odd = rng() % 4;
  for (size_t n = 0; n < odd && !text.empty(); ++n) {
    static constexpr std::string_view kOdd = "=\r\n -_\t\x80\xff@[`{";
    text[rng() % text.size()] = kOdd[rng() % kOdd.size()];
  }
  if (rng() % 2 == 0 && !text.empty()) text.back() = '=';
  if (rng() % 4 == 0 && text.size() > 1) text[text.size() - 2] = '=';
  return text;
}

// Every vector path gives the portable decoder's verdict and bytes.
TEST(DecodeBase64Paths, EveryPathDecodesRandomTextsAsThePortableOne) {
  std::mt19937 rng(20261221);
  std::string want, got;
  size_t decodedTexts = 0;
  for (int n = 0; n < 20000; ++n) {
    const std::string text = randomText(rng);
    bool wantOk;
    {
      ScopedPath portable(KernelPath::Portable);
      wantOk = decodeBase64(text, want);
    }
    decodedTexts += wantOk;
    for (KernelPath path : supportedPaths()) {
      ScopedPath scoped(path);
      ASSERT_EQ(decodeBase64(text, got), wantOk) << pathName(path) << " " << quote(text);
      ASSERT_EQ(got, want) << pathName(path) << " " << quote(text);
    }
  }
  EXPECT_GT(decodedTexts, 1000u);  // the texts reach the decoded case too
}

SLOTFIT_ON_EVERY_PATH(DecodeBase64);
SLOTFIT_ON_EVERY_PATH(EncodeBase64);

}  // namespace
}  // namespace slotfit
