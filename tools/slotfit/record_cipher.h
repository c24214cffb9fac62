// The record cipher of encoded stores: the record key is the SHA-256 digest
// of the key text's bytes, and a sealed record is
//   nonce (12 bytes) | AES-GCM ciphertext (n >= 0 bytes) | tag (16 bytes)
// with no additional authenticated data. All cryptography is libcrypto's.
//
// Errors (never shown to the operator; the record pass only counts them):
// "invalid key size <n>", "ciphertext too short" (fewer than 12 bytes),
// "message authentication failed" (a wrong key, a tampered record, or fewer
// than 16 bytes after the nonce), "cipher setup failed".
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "error.h"

struct evp_cipher_ctx_st;  // libcrypto's EVP_CIPHER_CTX

namespace slotfit {

using RecordKey = std::array<unsigned char, 32>;
using RecordNonce = std::array<unsigned char, 12>;

// The record key of a key text: SHA-256 of exactly these bytes (trimming the
// typed text is the caller's job), written into `key` where it is kept, so
// that no copy of it is left behind in a temporary. Error: "cannot derive
// the key: <libcrypto's reason>"; `key` is then wiped.
Error deriveRecordKey(std::string_view keyStr, RecordKey& key);

// The same digest returned, for the sealing helper and tests; all zero when
// libcrypto fails. The caller wipes the key with OPENSSL_cleanse once done.
RecordKey encodeKeyBytes(std::string_view keyStr);

// A record key held in one place and wiped when it goes; none until one is
// derived.
class HeldRecordKey {
 public:
  HeldRecordKey() = default;
  ~HeldRecordKey();
  HeldRecordKey(const HeldRecordKey&) = delete;
  HeldRecordKey& operator=(const HeldRecordKey&) = delete;

  // The key of `keyStr`; an empty text holds none (records are not opened).
  // Errors as deriveRecordKey's, and then none is held.
  Error derive(std::string_view keyStr);
  // The key, or nullptr when none is held.
  const RecordKey* get() const { return held_ ? &key_ : nullptr; }

 private:
  RecordKey key_{};
  bool held_ = false;
};

// Opens one sealed record (the base64-decoded record text) with an AES key
// of 16, 24 or 32 bytes.
Result<std::string> aesGCMDecrypt(std::string_view ciphertext, std::string_view key);

// Opens many records under one key: the key schedule is set up once, only
// the nonce changes per record. Not copyable; the destructor frees the
// context, whose key schedule libcrypto wipes on release.
class RecordOpener {
 public:
  explicit RecordOpener(const RecordKey& key);
  ~RecordOpener();
  RecordOpener(const RecordOpener&) = delete;
  RecordOpener& operator=(const RecordOpener&) = delete;

  // Same rules and errors as aesGCMDecrypt. `plaintext` is overwritten and
  // keeps its capacity; on failure it is wiped and left empty.
  Error open(std::string_view sealed, std::string& plaintext);

 private:
  ::evp_cipher_ctx_st* ctx_;
};

// nonce | ciphertext | tag. For the sealing helper and tests: the command
// itself never encrypts. Empty only if libcrypto fails.
std::string sealRecord(std::string_view plaintext, const RecordKey& key, const RecordNonce& nonce);

}  // namespace slotfit
