// slotfit-seal-store: makes an encoded store file from plain record lines,
// for tests, benchmarks and the bundled samples (the slotfit command itself
// never encrypts).
//
//   slotfit-seal-store [--seed N] KEYTEXT ALLOCSIZE < plain.jsonl > encoded.jsonl
//
// Each input line with text left after trimming white space is sealed under
// SHA-256(KEYTEXT) with a fresh nonce, base64-encoded, and padded with spaces
// to ALLOCSIZE - 1 bytes plus a line feed. Nonces come from the system's
// random source, or with --seed from a counter behind the seed so that the
// same input gives the same file; such files are for tests only, as every
// file made with one seed and key text reuses the same nonces.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base64.h"
#include "console.h"
#include "error.h"
#include "file_io.h"
#include "record_cipher.h"
#include "text.h"

namespace {

using namespace slotfit;

constexpr std::string_view kUsage =
    "Usage: slotfit-seal-store [--seed N] KEYTEXT ALLOCSIZE < plain.jsonl > encoded.jsonl\n";

struct Options {
  std::string keyText;
  int64_t allocSize = 0;
  std::optional<uint64_t> seed;
};

std::optional<Options> parseOptions(std::vector<std::string_view> args) {
  Options options;
  if (args.size() >= 2 && args[0] == "--seed") {
    std::optional<int64_t> seed = parseInt64(args[1]);
    if (!seed || *seed < 0) return std::nullopt;
    options.seed = static_cast<uint64_t>(*seed);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 2) return std::nullopt;
  std::optional<int64_t> allocSize = parseInt64(args[1]);
  if (!allocSize || *allocSize < 2) return std::nullopt;
  options.keyText = std::string(args[0]);
  options.allocSize = *allocSize;
  return options;
}

// Seeded nonces: the seed's low 32 bits, then a 64-bit record counter.
class NonceSource {
 public:
  explicit NonceSource(std::optional<uint64_t> seed) : seed_(seed) {}
  bool next(RecordNonce& nonce) {
    if (!seed_) return RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) == 1;
    uint64_t parts[2] = {*seed_ & 0xffffffffu, counter_++};
    for (size_t i = 0; i < 4; ++i) nonce[i] = static_cast<unsigned char>(parts[0] >> (24 - 8 * i));
    for (size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>(parts[1] >> (56 - 8 * i));
    return true;
  }

 private:
  std::optional<uint64_t> seed_;
  uint64_t counter_ = 0;
};

// The whole encoded file, or the first line that cannot be made.
Result<std::string> sealLines(std::string_view plain, const Options& options) {
  RecordKey key{};
  if (Error e = deriveRecordKey(options.keyText, key); e.failed()) return e;
  NonceSource nonces(options.seed);
  const size_t width = static_cast<size_t>(options.allocSize - 1);
  std::string encoded;
  PieceCursor lines(withoutFinalLineFeed(plain));
  std::string_view line;
  Error error;
  for (int64_t number = 1; error.ok() && lines.next(line); ++number) {
    std::string_view text = trimSpace(line);
    if (text.empty()) continue;
    RecordNonce nonce;
    std::string sealed = nonces.next(nonce) ? sealRecord(text, key, nonce) : std::string();
    std::string record = encodeBase64(sealed);
    if (sealed.empty()) {
      error = Error::make(concat("line ", number, ": sealing failed"));
    } else if (record.size() > width) {
      error = Error::make(concat("line ", number, ": ", static_cast<int64_t>(record.size()),
                                 " encoded bytes do not fit in allocSize ", options.allocSize));
    } else {
      encoded.append(record).append(width - record.size(), ' ').push_back('\n');
    }
  }
  OPENSSL_cleanse(key.data(), key.size());
  if (error.failed()) return error;
  return encoded;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options = parseOptions(std::vector<std::string_view>(argv + 1, argv + argc));
  if (!options) {
    static_cast<void>(err(kUsage));
    return 1;
  }
  // Standard input may be a pipe, so it is read as a stream, not as a store file.
  std::string plain((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  Result<std::string> encoded = std::cin.bad() ? Result<std::string>(Error::make("read standard input failed"))
                                               : sealLines(plain, *options);
  OPENSSL_cleanse(options->keyText.data(), options->keyText.size());
  if (!encoded.ok()) {
    static_cast<void>(err(concat("slotfit-seal-store: ", encoded.error().message(), "\n")));
    return 1;
  }
  if (Error e = out(encoded.value()); e.failed()) {
    static_cast<void>(err(concat("slotfit-seal-store: ", e.message(), "\n")));
    return 1;
  }
  return 0;
}
