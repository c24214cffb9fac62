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
#include <memory>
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

// The same SHA-256 derivation, its digest returned: it encodes nothing
// despite its name, it makes the record key that the sealing helper and the
// tests seal and open records with. All zero when libcrypto fails. The
// caller wipes the key with OPENSSL_cleanse once done.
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

  // The parameter list that sets each record's nonce and tag.
  struct NonceAndTag;

 private:
  ::evp_cipher_ctx_st* ctx_;
  std::unique_ptr<NonceAndTag> fields_;
};

// Opens one sealed record that arrives in parts (the decoded text of a
// record longer than the scan's window): the nonce from its first 12 bytes,
// the ciphertext through libcrypto's update calls as it comes, the tag from
// its last 16, held back until the record ends. The plaintext comes out as
// the ciphertext is decrypted but is authentic only once finish() says so;
// until then the caller counts nothing it made from it. A copy goes on
// independently with a context of its own.
class StreamedOpener {
 public:
  explicit StreamedOpener(const RecordKey& key);
  ~StreamedOpener();
  StreamedOpener(const StreamedOpener& other);
  StreamedOpener& operator=(const StreamedOpener& other);

  // Starts a new record.
  void reset();
  // Decrypts the next sealed bytes; `plaintext` is set to what they give.
  void feed(std::string_view sealed, std::string& plaintext);
  // Whether the record opened as aesGCMDecrypt would open it whole.
  bool finish();

 private:
  void copyFrom(const StreamedOpener& other);
  void decrypt(const unsigned char* in, size_t size, unsigned char* out);

  ::evp_cipher_ctx_st* ctx_;
  unsigned char nonce_[12] = {};
  size_t nonceBytes_ = 0;
  unsigned char tail_[16] = {};  // the last bytes fed: the tag, when they are the last
  size_t tailBytes_ = 0;
  bool failed_ = false;
};

// nonce | ciphertext | tag. For the sealing helper and tests: the command
// itself never encrypts. Empty only if libcrypto fails.
std::string sealRecord(std::string_view plaintext, const RecordKey& key, const RecordNonce& nonce);

}  // namespace slotfit
