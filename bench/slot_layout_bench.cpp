// Throughput of the layout analysis over a store of records padded to
// allocSize 256, a vacant line now and then: in memory on one thread (the
// hot loop itself), and streamed from a file in the page cache with the
// default windows and chunks over all cores.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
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
  ScopedPath path(static_cast<KernelPath>(state.range(0)));
  if (!path.selected()) {
    state.SkipWithError("path not supported here");
    return;
  }
  state.SetLabel(std::string(pathName(activePath())));
  for (auto _ : state) {
    fileStats stats = analyzeContent("bench.jsonl", content);
    benchmark::DoNotOptimize(stats.JSONObjects);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}
// The kernel path (cpu_features.h): 0 portable to 3 AVX-512.
BENCHMARK(BM_LayoutAnalysis)->ArgName("path")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_LayoutScanOfAFile(benchmark::State& state) {
  const std::string& content = store();
  const std::string path = "/tmp/slotfit-layout-bench.jsonl";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  for (auto _ : state) {
    Result<fileStats> stats = analyzeFile(systemFileSystem(), path);
    if (!stats.ok()) {
      state.SkipWithError(stats.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(stats.value().JSONObjects);
  }
  std::remove(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_LayoutScanOfAFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
