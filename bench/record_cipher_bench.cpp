// Throughput of opening encoded records: base64 decoding, the AES-256-GCM
// open with the key schedule set up once, both together as the record pass
// does them, and the one-shot open that sets the key up per record.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base64.h"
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
  const Sample& s = sample();
  std::string out;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(decodeBase64(s.encoded[i++ % kRecords], out));
  }
  report(state, s.encoded[0].size());
}
BENCHMARK(BM_DecodeBase64);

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

}  // namespace

BENCHMARK_MAIN();
