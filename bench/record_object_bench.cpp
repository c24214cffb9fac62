// Scanner throughput on typical records: about 200 bytes, 8 to 12 members of
// every kind (strings with escapes and non-ASCII text, integers, floats,
// booleans, null, small nested arrays and objects).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cpu_features.h"
#include "file_stats.h"
#include "record_object.h"
#include "record_schema.h"
#include "task_crew.h"
#include "text.h"

namespace {

using namespace slotfit;

// With `varied`, four optional members come and go, so the names change from
// record to record; without, every record has all of them in one order.
std::vector<std::string> typicalRecords(int count, bool varied) {
  const char* cities[] = {"Z\xC3\xBCrich", "S\xC3\xA3o Paulo", "Krak\xC3\xB3w", "Oslo",
                          "\xE6\x9D\xB1\xE4\xBA\xAC"};
  std::vector<std::string> records;
  uint64_t seed = 12345;
  auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL; };
  for (int i = 0; i < count; ++i) {
    uint64_t r = next();
    uint64_t present = varied ? r : ~uint64_t{0};
    std::string t = concat("{\"id\":", static_cast<int64_t>(r % 1000000), ",\"name\":\"user ", i,
                           "\",\"city\":\"", cities[r % 5], "\",\"score\":", static_cast<int64_t>(r % 97),
                           ".", static_cast<int64_t>(r % 1000), "e-1,\"active\":",
                           (r & 1) ? "true" : "false", ",\"note\":\"line \\\"one\\\"\\nline two\\u00e9\"",
                           ",\"tags\":[\"a\",\"b\",", static_cast<int64_t>(r % 7), "]",
                           ",\"geo\":{\"lat\":47.37,\"lon\":-8.54}");
    if (present & 2) t += ",\"parent\":null";
    if (present & 4) t += ",\"ts\":1700000000123";
    if (present & 8) t += ",\"ratio\":0.25";
    if (present & 16) t += ",\"caf\\u00e9\":\"cr\xC3\xA8me\"";
    t += "}";
    records.push_back(std::move(t));
  }
  return records;
}

int64_t totalBytes(const std::vector<std::string>& records) {
  int64_t n = 0;
  for (const auto& r : records) n += static_cast<int64_t>(r.size());
  return n;
}

// Forces the kernel path of the benchmark's argument; false when the
// machine lacks it (the benchmark then reports an error instead of figures).
bool onPath(benchmark::State& state, ScopedPath& path) {
  if (!path.selected()) {
    state.SkipWithError("path not supported here");
    return false;
  }
  state.SetLabel(std::string(pathName(activePath())));
  return true;
}

// With `raw` (arg 1), as the tool's scans read records: the verdict and the
// raw names, which the schema accumulation then matches against known sets;
// without, the verdict and the distinct names.
void BM_ScanRecordObject(benchmark::State& state) {
  ScopedPath path(static_cast<KernelPath>(state.range(1)));
  if (!onPath(state, path)) return;
  const bool raw = state.range(0) != 0;
  const auto records = typicalRecords(1024, true);
  RecordNames names;
  for (auto _ : state) {
    for (const auto& r : records) {
      bool ok = raw ? scanRecordObjectRaw(r, names) : scanRecordObject(r, names);
      benchmark::DoNotOptimize(ok);
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes(records));
  state.counters["bytes/record"] =
      static_cast<double>(totalBytes(records)) / static_cast<double>(records.size());
}
BENCHMARK(BM_ScanRecordObject)->ArgNames({"raw", "path"})->ArgsProduct({{0, 1}, {0, 1, 2, 3}});

// An object holding `copies` times an array of the typical records.
std::string longLine(int copies) {
  const auto records = typicalRecords(1024, true);
  std::string text = "{\"id\":1,\"records\":[";
  for (int i = 0; i < copies; ++i) {
    for (const auto& r : records) text.append(r).append(",");
  }
  text.back() = ']';
  text += "}";
  return text;
}

// One long line as the stream reads it on one thread: an object holding an
// array of the typical records, fed in parts of 64 KiB.
void BM_StreamRecordObject(benchmark::State& state) {
  ScopedPath path(static_cast<KernelPath>(state.range(0)));
  if (!onPath(state, path)) return;
  const std::string text = longLine(1);
  constexpr size_t kPart = size_t{64} << 10;
  RecordObjectStream stream;
  RecordNames names;
  for (auto _ : state) {
    stream.reset();
    for (size_t at = 0; at < text.size(); at += kPart) stream.feed(std::string_view(text).substr(at, kPart));
    bool ok = stream.finish(text.size(), names);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_StreamRecordObject)->ArgNames({"path"})->DenseRange(0, 3);

// The same line, 16 MiB of it, as the scan hands it over: in parts of a
// window each, every part passed over in chunks on a crew of `threads`
// (the calling thread one of them). Against BM_StreamRecordObject on one
// thread it gives the speed-up of the chunked passes; pin the process to
// as many cores (taskset) for a figure that means that.
void BM_StreamRecordObjectOnCrew(benchmark::State& state) {
  ScopedPath path(static_cast<KernelPath>(state.range(0)));
  if (!onPath(state, path)) return;
  const auto threads = static_cast<size_t>(state.range(1));
  const std::string text = longLine(64);
  constexpr size_t kWindow = size_t{16} << 20;
  TaskCrew crew(threads - 1);
  const auto run = [&crew](const RecordObjectStream::Tasks& tasks) { return crew.run(tasks).ok(); };
  RecordObjectStream stream;
  RecordNames names;
  for (auto _ : state) {
    stream.reset();
    for (size_t at = 0; at < text.size(); at += kWindow) stream.feed(std::string_view(text).substr(at, kWindow), run);
    bool ok = stream.finish(text.size(), names);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_StreamRecordObjectOnCrew)
    ->ArgNames({"path", "threads"})
    ->ArgsProduct({{0, 3}, {1, 2, 4, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The whole per-record work of the schema accumulation: records whose names
// repeat the previous record's (arg 0), or change from record to record (arg 1).
void BM_SchemaAccumulator(benchmark::State& state) {
  ScopedPath path(static_cast<KernelPath>(state.range(1)));
  if (!onPath(state, path)) return;
  const auto records = typicalRecords(1024, state.range(0) != 0);
  for (auto _ : state) {
    fileStats stats;
    SchemaAccumulator acc(stats, SchemaAccumulator::Form::RecordPass);
    for (const auto& r : records) acc.add(r);
    acc.finish();
    benchmark::DoNotOptimize(stats.JSONObjects);
  }
  state.SetBytesProcessed(state.iterations() * totalBytes(records));
}
BENCHMARK(BM_SchemaAccumulator)->ArgNames({"varied", "path"})->ArgsProduct({{0, 1}, {0, 1, 2, 3}});

// The records of a store's first 16 MiB, its line feeds and padding cut
// off: the store named by SLOTFIT_BENCH_STORE (for example the bench's
// plain store), so that the mix of schemas and values is the tool's own.
std::vector<std::string> storeRecords() {
  std::vector<std::string> records;
  const char* path = std::getenv("SLOTFIT_BENCH_STORE");
  if (path == nullptr) return records;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  size_t bytes = 0;
  while (bytes < (size_t{16} << 20) && std::getline(in, line)) {
    bytes += line.size() + 1;
    const std::string_view record = trimSpace(line);
    if (!record.empty()) records.emplace_back(record);
  }
  return records;
}

// The whole per-record work of the analysis over a real store's records:
// the scan (arg 0) or the scan and the schema accumulation (arg 1).
void BM_StoreRecords(benchmark::State& state) {
  ScopedPath path(static_cast<KernelPath>(state.range(1)));
  if (!onPath(state, path)) return;
  static const std::vector<std::string> records = storeRecords();
  if (records.empty()) {
    state.SkipWithError("SLOTFIT_BENCH_STORE names no store with records");
    return;
  }
  const bool schema = state.range(0) != 0;
  RecordNames names;
  for (auto _ : state) {
    fileStats stats;
    SchemaAccumulator acc(stats, SchemaAccumulator::Form::RecordPass);
    for (const auto& r : records) {
      if (schema) {
        acc.add(r);
      } else {
        benchmark::DoNotOptimize(scanRecordObjectRaw(r, names));
      }
    }
    benchmark::DoNotOptimize(stats.JSONObjects);
  }
  state.SetBytesProcessed(state.iterations() * totalBytes(records));
  state.counters["ns/record"] = benchmark::Counter(static_cast<double>(state.iterations() * records.size()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StoreRecords)->ArgNames({"schema", "path"})->ArgsProduct({{0, 1}, {0, 1, 2, 3}});

}  // namespace
