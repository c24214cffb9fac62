// Throughput of the layout analysis over an in-memory store: records padded
// to allocSize 256, a vacant line now and then, on one thread (the hot loop
// itself) and with the default chunking over all cores.
#include <benchmark/benchmark.h>

#include <string>

#include "cpu_features.h"
#include "slot_layout.h"

namespace {

using namespace slotfit;

std::string makeStore(size_t bytes) {
  std::string store;
  store.reserve(bytes + 256);
  for (size_t i = 0; store.size() < bytes; ++i) {
    std::string line;
    if (i % 97 != 0) {
      line = "{\"id\":" + std::to_string(i) + ",\"name\":\"caf\\u00e9 " + std::to_string(i * 7) +
             "\",\"tags\":[\"a\",\"b\"],\"score\":" + std::to_string(i % 1000) + ".25,\"ok\":" +
             (i % 2 ? "true" : "false") + ",\"meta\":{\"k\":null}}";
    }
    line.resize(255, ' ');
    store += line;
    store += '\n';
  }
  return store;
}

const std::string& store() {
  static const std::string s = makeStore(size_t{64} << 20);
  return s;
}

void BM_LayoutAnalysis(benchmark::State& state) {
  const std::string& content = store();
  const auto chunks = static_cast<size_t>(state.range(0));
  ScopedPath path(static_cast<KernelPath>(state.range(1)));
  if (!path.selected()) {
    state.SkipWithError("path not supported here");
    return;
  }
  state.SetLabel(std::string(pathName(activePath())));
  for (auto _ : state) {
    fileStats stats = analyzeContent("bench.jsonl", content, chunks);
    benchmark::DoNotOptimize(stats.JSONObjects);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}
// Chunks 1: one thread; 0: the default chunk count for the machine. Then the
// kernel path (cpu_features.h), portable to AVX-512.
BENCHMARK(BM_LayoutAnalysis)
    ->ArgNames({"chunks", "path"})
    ->ArgsProduct({{1, 0}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
