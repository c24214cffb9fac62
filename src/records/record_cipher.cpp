#include "record_cipher.h"

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>

#include "text.h"

namespace slotfit {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kNonceFixedSize = 4;
constexpr size_t kTagSize = 16;

const EVP_CIPHER* gcmForKeySize(size_t size) {
  switch (size) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

using UpdateFn = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);

// Runs `update` over `in` in pieces that fit its int length; GCM writes as
// many bytes as it reads, so `dst` gets exactly in.size() bytes.
bool updateAll(UpdateFn update, EVP_CIPHER_CTX* ctx, unsigned char* dst, std::string_view in) {
  constexpr size_t kPiece = size_t{1} << 30;
  for (size_t at = 0; at < in.size(); at += kPiece) {
    std::string_view piece = in.substr(at, kPiece);
    int len = 0;
    if (update(ctx, dst + at, &len, bytesOf(piece), static_cast<int>(piece.size())) != 1) {
      return false;
    }
  }
  return true;
}

// A decryption context holding the key schedule, ready for any nonce.
EVP_CIPHER_CTX* newOpeningContext(const EVP_CIPHER* cipher, const unsigned char* key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx != nullptr && EVP_DecryptInit_ex(ctx, cipher, nullptr, key, nullptr) == 1) return ctx;
  EVP_CIPHER_CTX_free(ctx);
  return nullptr;
}

Error authenticationFailed() { return Error::make("message authentication failed"); }

}  // namespace

// The parameters that give a keyed context a record's nonce and expected
// tag, in one parameter pass and with no init call (whose nonce length
// query is a parameter pass of its own): the tag, then the nonce as GCM's
// fixed field (its first 4 bytes) and invocation field (the other 8), which
// the context takes for decryption and sets the cipher's counter from. The
// list is built once and only pointed at each record's bytes. (The whole
// nonce as one fixed field of length -1 saves a parameter, but that length
// is not part of libcrypto's documented interface.) libcrypto reads them
// through non-const pointers but does not change them.
struct RecordOpener::NonceAndTag {
  OSSL_PARAM params[4] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, nullptr, kTagSize),
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, nullptr, kNonceFixedSize),
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_SET_IV_INV, nullptr,
                                        kNonceSize - kNonceFixedSize),
      OSSL_PARAM_construct_end()};

  bool setOn(EVP_CIPHER_CTX* ctx, std::string_view sealed) {
    char* nonce = const_cast<char*>(sealed.data());
    params[0].data = nonce + sealed.size() - kTagSize;
    params[1].data = nonce;
    params[2].data = nonce + kNonceFixedSize;
    return EVP_CIPHER_CTX_set_params(ctx, params) == 1;
  }
};

namespace {

// Opens nonce|ciphertext|tag with a context from newOpeningContext.
Error openSealed(EVP_CIPHER_CTX* ctx, RecordOpener::NonceAndTag& fields, std::string_view sealed,
                 std::string& plaintext) {
  auto failed = [&](Error e) {
    plaintext.clear();
    return e;
  };
  if (sealed.size() < kNonceSize) return failed(Error::make("ciphertext too short"));
  if (sealed.size() < kNonceSize + kTagSize) return failed(authenticationFailed());
  if (ctx == nullptr) return failed(Error::make("cipher setup failed"));
  std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  if (!fields.setOn(ctx, sealed)) return failed(Error::make("cipher setup failed"));
  // The buffer is not cleared first: a resize fills only what grows, and
  // the update overwrites every byte kept.
  plaintext.resize(body.size());
  auto* dst = reinterpret_cast<unsigned char*>(plaintext.data());
  int len = 0;
  bool ok = updateAll(EVP_DecryptUpdate, ctx, dst, body);
  ok = ok && EVP_DecryptFinal_ex(ctx, dst + body.size(), &len) == 1;
  if (ok) return Error();
  OPENSSL_cleanse(plaintext.data(), plaintext.size());  // unauthenticated bytes
  plaintext.clear();
  return authenticationFailed();
}

}  // namespace

Error deriveRecordKey(std::string_view keyStr, RecordKey& key) {
  unsigned int len = 0;
  ERR_clear_error();
  if (EVP_Digest(keyStr.data(), keyStr.size(), key.data(), &len, EVP_sha256(), nullptr) == 1 && len == key.size()) {
    return {};
  }
  OPENSSL_cleanse(key.data(), key.size());
  // The first error queued is the cause; the ones after it only say where it was met.
  const char* reason = ERR_reason_error_string(ERR_get_error());
  ERR_clear_error();
  return Error::make(concat("cannot derive the key: ", reason != nullptr ? reason : "the digest failed"));
}

RecordKey encodeKeyBytes(std::string_view keyStr) {
  RecordKey key{};
  (void)deriveRecordKey(keyStr, key);
  return key;
}

HeldRecordKey::~HeldRecordKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

Error HeldRecordKey::derive(std::string_view keyStr) {
  held_ = false;
  if (keyStr.empty()) return {};
  Error e = deriveRecordKey(keyStr, key_);
  held_ = e.ok();
  return e;
}

Result<std::string> aesGCMDecrypt(std::string_view ciphertext, std::string_view key) {
  const EVP_CIPHER* cipher = gcmForKeySize(key.size());
  if (cipher == nullptr) {
    return Error::make(concat("invalid key size ", uint64_t{key.size()}));
  }
  EVP_CIPHER_CTX* ctx = newOpeningContext(cipher, bytesOf(key));
  RecordOpener::NonceAndTag fields;
  std::string plaintext;
  Error error = openSealed(ctx, fields, ciphertext, plaintext);
  EVP_CIPHER_CTX_free(ctx);
  if (error.failed()) return error;
  return plaintext;
}

RecordOpener::RecordOpener(const RecordKey& key)
    : ctx_(newOpeningContext(EVP_aes_256_gcm(), key.data())), fields_(std::make_unique<NonceAndTag>()) {}

RecordOpener::~RecordOpener() { EVP_CIPHER_CTX_free(ctx_); }

Error RecordOpener::open(std::string_view sealed, std::string& plaintext) {
  return openSealed(ctx_, *fields_, sealed, plaintext);
}

StreamedOpener::StreamedOpener(const RecordKey& key)
    : ctx_(newOpeningContext(EVP_aes_256_gcm(), key.data())) {
  failed_ = ctx_ == nullptr;
}

StreamedOpener::~StreamedOpener() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(tail_, sizeof tail_);
}

StreamedOpener::StreamedOpener(const StreamedOpener& other) : ctx_(EVP_CIPHER_CTX_new()) { copyFrom(other); }

StreamedOpener& StreamedOpener::operator=(const StreamedOpener& other) {
  if (this != &other) copyFrom(other);
  return *this;
}

void StreamedOpener::copyFrom(const StreamedOpener& other) {
  std::memcpy(nonce_, other.nonce_, sizeof nonce_);
  nonceBytes_ = other.nonceBytes_;
  std::memcpy(tail_, other.tail_, sizeof tail_);
  tailBytes_ = other.tailBytes_;
  failed_ = other.failed_ || ctx_ == nullptr || other.ctx_ == nullptr || EVP_CIPHER_CTX_copy(ctx_, other.ctx_) != 1;
}

void StreamedOpener::reset() {
  nonceBytes_ = 0;
  tailBytes_ = 0;
  failed_ = ctx_ == nullptr;
}

void StreamedOpener::decrypt(const unsigned char* in, size_t size, unsigned char* out) {
  if (failed_ || size == 0) return;
  if (!updateAll(EVP_DecryptUpdate, ctx_, out, {reinterpret_cast<const char*>(in), size})) failed_ = true;
}

void StreamedOpener::feed(std::string_view sealed, std::string& plaintext) {
  plaintext.clear();
  const auto* in = bytesOf(sealed);
  size_t size = sealed.size();
  if (nonceBytes_ < kNonceSize) {
    const size_t take = std::min(size, kNonceSize - nonceBytes_);
    std::memcpy(nonce_ + nonceBytes_, in, take);
    nonceBytes_ += take;
    in += take;
    size -= take;
    if (nonceBytes_ < kNonceSize) return;
    if (!failed_ && EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, nonce_, nullptr) != 1) failed_ = true;
  }
  // Of the tail and the new bytes, all but the last 16 are ciphertext.
  const size_t total = tailBytes_ + size;
  if (total <= kTagSize) {
    std::memcpy(tail_ + tailBytes_, in, size);
    tailBytes_ = total;
    return;
  }
  plaintext.resize(total - kTagSize);
  auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
  const size_t fromTail = std::min(tailBytes_, total - kTagSize);
  decrypt(tail_, fromTail, out);
  decrypt(in, total - kTagSize - fromTail, out + fromTail);
  // The new tail: what is left of the old one, then the last new bytes.
  unsigned char kept[kTagSize];
  const size_t oldKept = tailBytes_ - fromTail;
  std::memcpy(kept, tail_ + fromTail, oldKept);
  std::memcpy(kept + oldKept, in + size - (kTagSize - oldKept), kTagSize - oldKept);
  std::memcpy(tail_, kept, kTagSize);
  OPENSSL_cleanse(kept, sizeof kept);
  tailBytes_ = kTagSize;
}

bool StreamedOpener::finish() {
  if (failed_ || nonceBytes_ < kNonceSize || tailBytes_ < kTagSize) return false;
  unsigned char last[16];
  int len = 0;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tail_) == 1 &&
         EVP_DecryptFinal_ex(ctx_, last, &len) == 1;
}

std::string sealRecord(std::string_view plaintext, const RecordKey& key, const RecordNonce& nonce) {
  std::string sealed(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  sealed.resize(kNonceSize + plaintext.size() + kTagSize);
  auto* body = reinterpret_cast<unsigned char*>(sealed.data()) + kNonceSize;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = ctx != nullptr &&
            EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1;
  ok = ok && updateAll(EVP_EncryptUpdate, ctx, body, plaintext);
  ok = ok && EVP_EncryptFinal_ex(ctx, body + plaintext.size(), &len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                 body + plaintext.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) sealed.clear();
  return sealed;
}

}  // namespace slotfit
