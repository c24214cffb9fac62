#include "parallel_pass.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace slotfit {

size_t usableProcessors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return std::max<size_t>(std::thread::hardware_concurrency(), 1);
}

size_t defaultChunkCount(size_t contentSize) {
  constexpr size_t kBytesPerChunk = size_t{4} << 20;
  const size_t threads = usableProcessors();
  return std::max<size_t>(std::min(threads, contentSize / kBytesPerChunk), 1);
}

std::vector<std::string_view> splitAtLineFeeds(std::string_view text, size_t chunks) {
  std::vector<std::string_view> parts;
  const size_t wanted = std::max<size_t>(chunks, 1);
  size_t start = 0;
  for (size_t i = 1; i < wanted; ++i) {
    const size_t target = std::max(start, text.size() / wanted * i);
    const size_t cut = text.find('\n', target);
    if (cut == std::string_view::npos) break;
    parts.push_back(text.substr(start, cut - start));
    start = cut + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

void runChunks(const std::vector<std::string_view>& parts,
               const std::function<void(size_t, std::string_view)>& work) {
  std::vector<std::jthread> threads;
  threads.reserve(parts.size());
  for (size_t i = 1; i < parts.size(); ++i) {
    threads.emplace_back([&work, &parts, i] { work(i, parts[i]); });
  }
  if (!parts.empty()) work(0, parts[0]);
}

}  // namespace slotfit
