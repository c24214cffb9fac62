// Fuzzes the reading of encoded records: base64 decoding of the input, then
// opening the decoded bytes under a fixed record key.
//
// Checks: encoding then decoding any bytes gives them back; a text that
// decodes re-encodes to a text of the same length without line breaks that
// decodes to the same bytes; RecordOpener and aesGCMDecrypt agree on every
// input; and the input sealed under the key opens to itself and fails
// authentication once any byte of it is changed. Every kernel path decodes
// the input exactly as the portable decoder does, verdict and bytes.
#include <openssl/crypto.h>

#include <string>
#include <utility>

#include "base64.h"
#include "cpu_features.h"
#include "fuzz_check.h"
#include "record_cipher.h"

namespace {

using slotfit::fuzz::asText;

const slotfit::RecordKey& fixedKey() {
  static const slotfit::RecordKey key = slotfit::encodeKeyBytes("fuzz-key");
  return key;
}

std::string_view keyBytes() { return {reinterpret_cast<const char*>(fixedKey().data()), fixedKey().size()}; }

void checkRoundTrip(std::string_view bytes) {
  std::string text = slotfit::encodeBase64(bytes);
  FUZZ_CHECK(text.size() == (bytes.size() + 2) / 3 * 4);
  std::string back;
  FUZZ_CHECK(slotfit::decodeBase64(text, back));
  FUZZ_CHECK(back == bytes);
}

// Opens with both entry points; they must agree. Returns the opener's result.
bool openBoth(slotfit::RecordOpener& opener, std::string_view sealed, std::string& plain) {
  slotfit::Error e = opener.open(sealed, plain);
  slotfit::Result<std::string> once = slotfit::aesGCMDecrypt(sealed, keyBytes());
  FUZZ_CHECK(e.ok() == once.ok());
  if (e.ok()) {
    FUZZ_CHECK(once.value() == plain);
  } else {
    FUZZ_CHECK(plain.empty());
    FUZZ_CHECK(e.message() == once.error().message());
    const char* want = sealed.size() < 12 ? "ciphertext too short" : "message authentication failed";
    FUZZ_CHECK(e.message() == want);
  }
  return e.ok();
}

void checkDecodeAndOpen(slotfit::RecordOpener& opener, std::string_view text) {
  std::string sealed;
  if (!slotfit::decodeBase64(text, sealed)) {
    FUZZ_CHECK(sealed.empty());
    return;
  }
  size_t breaks = 0;
  for (char c : text) breaks += c == '\r' || c == '\n';
  std::string again = slotfit::encodeBase64(sealed);
  FUZZ_CHECK(again.size() == text.size() - breaks);
  std::string back;
  FUZZ_CHECK(slotfit::decodeBase64(again, back) && back == sealed);
  std::string plain;
  openBoth(opener, sealed, plain);
}

void checkSealed(slotfit::RecordOpener& opener, std::string_view plaintext) {
  slotfit::RecordNonce nonce{};
  for (size_t i = 0; i < nonce.size() && i < plaintext.size(); ++i) {
    nonce[i] = static_cast<unsigned char>(plaintext[i]);
  }
  std::string sealed = slotfit::sealRecord(plaintext, fixedKey(), nonce);
  FUZZ_CHECK(sealed.size() == plaintext.size() + 28);
  std::string decoded;
  FUZZ_CHECK(slotfit::decodeBase64(slotfit::encodeBase64(sealed), decoded) && decoded == sealed);
  std::string plain;
  FUZZ_CHECK(openBoth(opener, decoded, plain) && plain == plaintext);
  decoded[plaintext.size() % decoded.size()] ^= 0x01;
  FUZZ_CHECK(!openBoth(opener, decoded, plain));
  OPENSSL_cleanse(plain.data(), plain.size());
}

}  // namespace

namespace {

// Everything this target checks about one input, on the active kernel path.
void checkInput(const uint8_t* data, size_t size) {
  static slotfit::RecordOpener opener(fixedKey());
  std::string_view in = asText(data, size);
  checkRoundTrip(in);
  checkDecodeAndOpen(opener, in);
  checkSealed(opener, in);
}

// Each path against the portable decoder, on `text`.
class PathDifferential {
 public:
  explicit PathDifferential(std::string text) : text_(std::move(text)) {
    slotfit::ScopedPath portable(slotfit::KernelPath::Portable);
    ok_ = slotfit::decodeBase64(text_, want_);
  }
  void check() {
    FUZZ_CHECK(slotfit::decodeBase64(text_, got_) == ok_ && got_ == want_);
  }

 private:
  std::string text_, want_, got_;
  bool ok_;
};

// The input's encoding with one of its bytes put in at a place it names:
// a long clean text that a padding, a line break or a stray byte cuts
// where the wide loops are.
std::string encodingWithOneByteIn(std::string_view in) {
  std::string text = slotfit::encodeBase64(in);
  if (in.size() >= 2) text[static_cast<unsigned char>(in[0]) * 7 % text.size()] = in[1];
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = asText(data, size);
  PathDifferential raw{std::string(in)}, cut{encodingWithOneByteIn(in)};
  slotfit::fuzz::onEveryPath([&] {
    raw.check();
    cut.check();
    checkInput(data, size);
  });
  return 0;
}
