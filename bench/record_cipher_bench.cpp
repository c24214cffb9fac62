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

// The floor: libcrypto's AES-256-GCM open at its cheapest, one context with
// the key schedule set once, the nonce and expected tag set per record, the
// output buffer allocated once. Arg 0 sets the tag through the classic
// control call, arg 1 through the parameter list with the nonce (as
// RecordOpener does). A lower bound for any opener built on libcrypto.
void BM_GcmOpenFloor(benchmark::State& state) {
  const Sample& s = sample();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, s.key.data(), nullptr);
  std::vector<unsigned char> out(kPlainSize + 16);
  size_t i = 0;
  bool allOk = true;
  for (auto _ : state) {
    const std::string& sealed = s.sealed[i++ % kRecords];
    const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
    const int bodyLen = static_cast<int>(sealed.size() - 12 - 16);
    unsigned char* tag = const_cast<unsigned char*>(bytes) + 12 + bodyLen;
    int len = 0;
    if (state.range(0) == 0) {
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, bytes);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
    } else {
      OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string("tag", tag, 16), OSSL_PARAM_construct_end()};
      EVP_DecryptInit_ex2(ctx, nullptr, nullptr, bytes, params);
    }
    EVP_DecryptUpdate(ctx, out.data(), &len, bytes + 12, bodyLen);
    allOk &= EVP_DecryptFinal_ex(ctx, out.data() + len, &len) == 1;
  }
  EVP_CIPHER_CTX_free(ctx);
  if (!allOk) state.SkipWithError("a record failed to open");
  report(state, s.sealed[0].size());
}
BENCHMARK(BM_GcmOpenFloor)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
