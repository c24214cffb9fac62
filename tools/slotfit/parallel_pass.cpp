/*
 * Cuts a text into views at line feeds and runs one work item per view, mostly on separate
 * threads. The views borrow the text, so it must outlive the run. Items share one error vector,
 * each writing only its own slot, so no lock is needed there.
 */
#include "parallel_pass.h"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <new>
#include <system_error>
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
  // With 8 processors, 10 MiB gives min(8, 2) = 2 chunks.
  return std::max<size_t>(std::min(threads, contentSize / kBytesPerChunk), 1);
}

std::vector<std::string_view> splitAtLineFeeds(std::string_view text, size_t chunks) {
  std::vector<std::string_view> parts;
  const size_t wanted = std::max<size_t>(chunks, 1);
  size_t start = 0;
  for (size_t i = 1; i < wanted; ++i) {
    // A long line can push start past the even share, hence the max. For "aa\nbb\ncc\ndd" in 2,
    // the target is 11 / 2 * 1 = 5, itself a line feed.
    const size_t target = std::max(start, text.size() / wanted * i);
    const size_t cut = text.find('\n', target);
    if (cut == std::string_view::npos) break;
    parts.push_back(text.substr(start, cut - start));
    start = cut + 1;
  }
  // Pushed even when empty, so a cut at the final line feed still leaves its empty last piece.
  parts.push_back(text.substr(start));
  return parts;
}

namespace {

// Runs one item, turning what it throws into the error it is handed back as.
Error guarded(const std::function<void(size_t)>& work, size_t i) {
  try {
    work(i);
    return {};
  } catch (const std::bad_alloc&) {
    return Error::make("out of memory");
  } catch (const std::exception& e) {
    return Error::make(e.what());
  } catch (...) {
    return Error::make("unknown failure");
  }
}

}  // namespace

Error runConcurrently(size_t count, const std::function<void(size_t)>& work) {
  std::vector<Error> errors(count);
  std::vector<size_t> leftOver;
  // Reserved up front so that push_back in the handlers below cannot throw.
  leftOver.reserve(count);
  {
    // Leaving this scope joins the threads, so errors is complete before it is read.
    std::vector<std::jthread> threads;
    threads.reserve(count);
    for (size_t i = 1; i < count; ++i) {
      try {
        threads.emplace_back([&, i] { errors[i] = guarded(work, i); });
      } catch (const std::system_error&) {
        leftOver.push_back(i);
      } catch (const std::bad_alloc&) {  // no room for the thread's own state
        leftOver.push_back(i);
      }
    }
    if (count > 0) errors[0] = guarded(work, 0);
    for (size_t i : leftOver) errors[i] = guarded(work, i);
  }
  for (Error& e : errors) {
    if (e.failed()) return std::move(e);
  }
  return {};
}

Error runChunks(const std::vector<std::string_view>& parts,
                const std::function<void(size_t, std::string_view)>& work) {
  return runConcurrently(parts.size(), [&](size_t i) { work(i, parts[i]); });
}

}  // namespace slotfit
