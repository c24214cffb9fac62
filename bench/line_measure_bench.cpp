// Throughput of the line measure kernel alone, per kernel path, over the
// same padded store as the layout analysis benchmark: the figures every
// layout measure starts from.
#include <benchmark/benchmark.h>

#include <string>

#include "cpu_features.h"
#include "line_measure.h"

namespace {

using namespace slotfit;

std::string paddedStore(size_t bytes) {
  std::string store;
  store.reserve(bytes + 256);
  for (size_t i = 0; store.size() < bytes; ++i) {
    std::string line;
    if (i % 97 != 0) line = "{\"id\":" + std::to_string(i) + ",\"name\":\"record " + std::to_string(i * 7) + "\"}";
    line.resize(255, ' ');
    store += line;
    store += '\n';
  }
  return store;
}

void BM_MeasureLines(benchmark::State& state) {
  static const std::string store = paddedStore(size_t{64} << 20);
  ScopedPath path(static_cast<KernelPath>(state.range(0)));
  if (!path.selected()) {
    state.SkipWithError("path not supported here");
    return;
  }
  state.SetLabel(std::string(pathName(activePath())));
  LineFigures batch[256];
  for (auto _ : state) {
    size_t at = 0, sum = 0;
    for (;;) {
      const size_t count = measureLines(store, at, batch, 256, at);
      for (size_t i = 0; i < count; ++i) sum += batch[i].dataEnd - batch[i].textBegin;
      if (count < 256) break;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * store.size()));
}
BENCHMARK(BM_MeasureLines)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
