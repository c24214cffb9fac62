// Cutting one pass over a store file into chunks that run on their own
// threads. Chunks end at line feeds, so a piece (or a line) never straddles
// two chunks; the line feed between two chunks belongs to neither, which
// keeps the pieces of the chunks, taken in order, exactly the pieces of the
// whole text. Callers keep one partial result per chunk and merge them in
// file order.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "error.h"

namespace slotfit {

// Processors this process may run on (its affinity mask, so a run under
// taskset or a container's CPU set gets no more threads than it has cores).
size_t usableProcessors();

// Chunks worth using for `contentSize` bytes: one per 4 MiB, at most one per
// usable processor, at least 1 (1 means: run the single-threaded pass).
size_t defaultChunkCount(size_t contentSize);

// `text` cut into at most `chunks` parts of about equal size, each cut made
// at a line feed that is then dropped. Fewer parts when the text has too few
// line feeds; always at least one.
std::vector<std::string_view> splitAtLineFeeds(std::string_view text, size_t chunks);

// Calls work(i) for every i below `count`: 0 on the calling thread, each
// other one on a thread of its own; returns when all are done. An item whose
// thread cannot be started (std::system_error) runs on the calling thread
// after item 0. Whatever an item throws is caught where it runs and handed
// back: the first failed item, in index order, gives the error, "out of
// memory" for std::bad_alloc and the exception's text otherwise; the other
// items still run to their end.
Error runConcurrently(size_t count, const std::function<void(size_t)>& work);

// runConcurrently over the parts: work(i, parts[i]) for every part.
Error runChunks(const std::vector<std::string_view>& parts,
                const std::function<void(size_t, std::string_view)>& work);

}  // namespace slotfit
