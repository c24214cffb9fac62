// Throughput of opening encoded records: base64 decoding, the AES-256-GCM
// open with the key schedule set up once, both together as the record pass
// does them, and the one-shot open that sets the key up per record.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <openssl/evp.h>

#include "base64.h"
#include "cpu_features.h"
#include "record_cipher.h"

namespace {

using namespace slotfit;

constexpr size_t kPlainSize = 472;  // sealed: 500 bytes; encoded: 668 characters
constexpr size_t kRecords = 1024;

struct Sample {
  RecordKey key = encodeKeyBytes("bench-store-key");
  std::vector<std::string> sealed;
  std::vector<std::string> encoded;
  Sample() {
    for (size_t i = 0; i < kRecords; ++i) {
      RecordNonce nonce{};
      for (size_t b = 0; b < 8; ++b) nonce[b] = static_cast<unsigned char>(i >> (8 * b));
      std::string plain = "{\"id\":" + std::to_string(i) + ",\"pad\":\"";
      plain.append(kPlainSize - plain.size() - 2, 'a' + static_cast<char>(i % 26)).append("\"}");
      sealed.push_back(sealRecord(plain, key, nonce));
      encoded.push_back(encodeBase64(sealed.back()));
    }
  }
};

const Sample& sample() {
  static const Sample s;
  return s;
}

void report(benchmark::State& state, size_t bytesPerRecord) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytesPerRecord));
}

void BM_DecodeBase64(benchmark::State& state) {
  ScopedPath path(static_cast<KernelPath>(state.range(0)));
  if (!path.selected()) {
    state.SkipWithError("path not supported here");
    return;
  }
  state.SetLabel(std::string(pathName(activePath())));
  const Sample& s = sample();
  std::string out;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(decodeBase64(s.encoded[i++ % kRecords], out));
  }
  report(state, s.encoded[0].size());
}
BENCHMARK(BM_DecodeBase64)->ArgName("path")->DenseRange(0, 3);

void BM_RecordOpenerOpen(benchmark::State& state) {
  const Sample& s = sample();
  RecordOpener opener(s.key);
  std::string plain;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(opener.open(s.sealed[i++ % kRecords], plain).ok());
  }
  report(state, s.sealed[0].size());
}
BENCHMARK(BM_RecordOpenerOpen);

void BM_DecodeAndOpen(benchmark::State& state) {
  const Sample& s = sample();
  RecordOpener opener(s.key);
  std::string sealed, plain;
  size_t i = 0;
  for (auto _ : state) {
    bool ok = decodeBase64(s.encoded[i++ % kRecords], sealed) && opener.open(sealed, plain).ok();
    benchmark::DoNotOptimize(ok);
  }
  report(state, s.encoded[0].size());
}
BENCHMARK(BM_DecodeAndOpen);

void BM_AesGCMDecryptOneShot(benchmark::State& state) {
  const Sample& s = sample();
  std::string_view key(reinterpret_cast<const char*>(s.key.data()), s.key.size());
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(aesGCMDecrypt(s.sealed[i++ % kRecords], key).ok());
  }
  report(state, s.sealed[0].size());
}
BENCHMARK(BM_AesGCMDecryptOneShot);

// The per-record set-up libcrypto's public interface allows, each over one
// context whose key schedule is set once and an output buffer allocated
// once; the nonce and the expected tag change per record:
//   0 nonce by EVP_DecryptInit_ex (no cipher, no key), tag by the
//     EVP_CTRL_GCM_SET_TAG control before the update;
//   1 nonce and tag in one EVP_DecryptInit_ex2 with a parameter list;
//   2 as 0, the tag set after the update, just before the final call;
//   3 each record's context copied (EVP_CIPHER_CTX_copy) from a keyed
//     template, then as 0;
//   4 as 1 over a cipher fetched once (EVP_CIPHER_fetch) instead of the
//     implicit fetch behind EVP_aes_256_gcm;
//   5 as 0 over the fetched cipher;
//   6 nonce by EVP_DecryptInit_ex2 without parameters, tag by the control;
//   7 no init per record: one EVP_CIPHER_CTX_set_params with the tag and
//     the nonce as GCM's fixed (4 bytes) and invocation (8 bytes) fields;
//   8 as 7, the list built once and only its pointers set per record;
//   9 as 8 with the whole nonce as the fixed field (the length -1 sets all
//     of it), so the list has two parameters, not three.
// The fastest is a lower bound for any opener built on libcrypto.
enum class Setup { kInitAndCtrl, kInitWithParams, kTagBeforeFinal, kCopyTemplate, kFetchedParams,
                   kFetchedCtrl, kInit2AndCtrl, kNonceFields, kFieldsBuiltOnce, kWholeNonceField };

void BM_GcmOpenFloor(benchmark::State& state) {
  const Sample& s = sample();
  const auto setup = static_cast<Setup>(state.range(0));
  const bool fetched = setup == Setup::kFetchedParams || setup == Setup::kFetchedCtrl;
  EVP_CIPHER* fetch = fetched ? EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr) : nullptr;
  const EVP_CIPHER* cipher = fetched ? fetch : EVP_aes_256_gcm();
  EVP_CIPHER_CTX* keyed = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(keyed, cipher, nullptr, s.key.data(), nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX_copy(ctx, keyed);
  std::vector<unsigned char> out(kPlainSize + 16);
  unsigned char none[16] = {};
  OSSL_PARAM built[] = {OSSL_PARAM_construct_octet_string("tag", none, 16),
                        OSSL_PARAM_construct_octet_string("tlsivfixed", none, 4),
                        OSSL_PARAM_construct_octet_string("tlsivinv", none, 8), OSSL_PARAM_construct_end()};
  if (setup == Setup::kWholeNonceField) {
    built[1].data_size = static_cast<size_t>(-1);
    built[2] = OSSL_PARAM_construct_end();
  }
  size_t i = 0;
  bool allOk = true;
  for (auto _ : state) {
    const std::string& sealed = s.sealed[i++ % kRecords];
    const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
    const int bodyLen = static_cast<int>(sealed.size() - 12 - 16);
    unsigned char* tag = const_cast<unsigned char*>(bytes) + 12 + bodyLen;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string("tag", tag, 16), OSSL_PARAM_construct_end()};
    if (setup == Setup::kCopyTemplate) EVP_CIPHER_CTX_copy(ctx, keyed);
    if (setup == Setup::kNonceFields) {
      unsigned char* nonce = const_cast<unsigned char*>(bytes);
      OSSL_PARAM fields[] = {OSSL_PARAM_construct_octet_string("tag", tag, 16),
                             OSSL_PARAM_construct_octet_string("tlsivfixed", nonce, 4),
                             OSSL_PARAM_construct_octet_string("tlsivinv", nonce + 4, 8), OSSL_PARAM_construct_end()};
      EVP_CIPHER_CTX_set_params(ctx, fields);
    } else if (setup == Setup::kFieldsBuiltOnce || setup == Setup::kWholeNonceField) {
      unsigned char* nonce = const_cast<unsigned char*>(bytes);
      built[0].data = tag;
      built[1].data = nonce;
      built[2].data = nonce + 4;
      EVP_CIPHER_CTX_set_params(ctx, built);
    } else if (setup == Setup::kInitWithParams || setup == Setup::kFetchedParams) {
      EVP_DecryptInit_ex2(ctx, nullptr, nullptr, bytes, params);
    } else if (setup == Setup::kInit2AndCtrl) {
      EVP_DecryptInit_ex2(ctx, nullptr, nullptr, bytes, nullptr);
    } else {
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, bytes);
    }
    const bool ctrlFirst = setup == Setup::kInitAndCtrl || setup == Setup::kCopyTemplate ||
                           setup == Setup::kFetchedCtrl || setup == Setup::kInit2AndCtrl;
    if (ctrlFirst) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
    int len = 0;
    EVP_DecryptUpdate(ctx, out.data(), &len, bytes + 12, bodyLen);
    if (setup == Setup::kTagBeforeFinal) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
    allOk &= EVP_DecryptFinal_ex(ctx, out.data() + len, &len) == 1;
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_CTX_free(keyed);
  EVP_CIPHER_free(fetch);
  if (!allOk) state.SkipWithError("a record failed to open");
  report(state, s.sealed[0].size());
}
BENCHMARK(BM_GcmOpenFloor)->ArgName("setup")->DenseRange(0, 9);

}  // namespace

BENCHMARK_MAIN();
