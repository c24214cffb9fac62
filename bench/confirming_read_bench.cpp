// The plain record pass when no read lease vouches for the store: it reads
// the whole store again to confirm, by its digest, that the store still
// holds the bytes the analysis read. Timed on one core and on every core
// this process may use, over a store in the page cache: the one named by
// SLOTFIT_BENCH_STORE (a plain store, say the bench's 1 GiB one), else a
// 256 MiB store of padded records written to the temporary directory.
#include <benchmark/benchmark.h>

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "record_analysis.h"
#include "slot_layout.h"

namespace {

using namespace slotfit;

std::string writeStore(const std::string& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string line;
  for (size_t i = 0, written = 0; written < bytes; ++i, written += 256) {
    line = "{\"id\":" + std::to_string(i) + ",\"name\":\"n" + std::to_string(i * 7) + "\",\"ok\":true}";
    line.resize(255, ' ');
    line += '\n';
    out << line;
  }
  return path;
}

// The store, analysed once: the record pass confirms against that.
struct Store {
  std::string path;
  bool made = false;
  Result<fileStats> analysed = Error::make("not analysed");

  Store() {
    if (const char* given = std::getenv("SLOTFIT_BENCH_STORE"); given != nullptr && *given != '\0') {
      path = given;
    } else {
      const char* tmp = std::getenv("TMPDIR");
      path = writeStore(std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/slotfit-confirm-bench.jsonl",
                        size_t{256} << 20);
      made = true;
    }
    analysed = analyzeFile(systemFileSystem(), path);
  }
  ~Store() {
    if (made) std::remove(path.c_str());
  }
};

const Store& store() {
  static const Store s;
  return s;
}

// Keeps the calling thread (and so the scan's crew, which inherits its
// mask) on the first `cores` processors of its mask while it lives.
class CoreLimit {
 public:
  explicit CoreLimit(int cores) {
    ok_ = ::sched_getaffinity(0, sizeof saved_, &saved_) == 0;
    if (!ok_) return;
    cpu_set_t limited;
    CPU_ZERO(&limited);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && (cores == 0 || kept < cores); ++cpu) {
      if (!CPU_ISSET(cpu, &saved_)) continue;
      CPU_SET(cpu, &limited);
      ++kept;
    }
    ok_ = ::sched_setaffinity(0, sizeof limited, &limited) == 0;
  }
  ~CoreLimit() { ::sched_setaffinity(0, sizeof saved_, &saved_); }
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

// Argument: the cores to run on; 0 for all of them.
void BM_ConfirmingRead(benchmark::State& state) {
  const Store& s = store();
  if (!s.analysed.ok()) {
    state.SkipWithError(s.analysed.error().message().c_str());
    return;
  }
  CoreLimit limit(static_cast<int>(state.range(0)));
  if (!limit.ok()) {
    state.SkipWithError("cannot set the processor mask");
    return;
  }
  state.SetLabel(std::to_string(usableProcessors()) + " cores");
  for (auto _ : state) {
    fileStats stats = s.analysed.value();
    stats.JSONObjects = -1;  // kept only when the read confirms the bytes
    if (Error e = fillDecryptedJSONStats(systemFileSystem(), s.path, nullptr, stats); e.failed()) {
      state.SkipWithError(e.message().c_str());
      break;
    }
    if (stats.JSONObjects != -1) {
      state.SkipWithError("the store changed since its analysis");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.analysed.value().ScannedSize));
}
BENCHMARK(BM_ConfirmingRead)->ArgName("cores")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
