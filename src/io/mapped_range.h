// Read-only mappings of part of a store file, safe when the file is cut
// under them.
//
// Touching a mapped page that now lies past the file's end (another process
// cut the file after it was mapped), or that cannot be read from the disk,
// raises SIGBUS. While a MappedRange exists, such a fault inside it is taken
// by a handler that puts a page of zeros in its place and marks the range
// faulted: the code that touched it goes on, reading zeros, and the range's
// owner, seeing faulted(), throws away whatever it made from the range and
// reads those bytes with pread instead, which tells the file's real end or
// error. A fault anywhere else goes on to the handler installed before the
// first mapping (by default the process ends, as it would have anyway).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "file_io.h"

namespace slotfit {

class MappedRange {
 public:
  MappedRange() = default;
  ~MappedRange();
  MappedRange(MappedRange&& other) noexcept;
  MappedRange& operator=(MappedRange&& other) noexcept;
  MappedRange(const MappedRange&) = delete;
  MappedRange& operator=(const MappedRange&) = delete;

  // Maps `length` bytes of `fd` from `offset` (any offset: the mapping
  // starts at the page holding it). A length of 0 maps nothing and
  // succeeds. False, with errno set, when the mapping failed or too many
  // ranges are mapped at once to guard another.
  bool map(FileSystem& fs, int fd, uint64_t offset, size_t length);
  // `length` zero bytes instead, for a stretch of a file that is a hole:
  // a view of zeros mapped once for the process, which never faults and
  // takes no memory of its own. False, with errno set, when it cannot be
  // mapped.
  bool mapZeros(size_t length);

  // The bytes from `offset`; valid until the range is unmapped.
  std::string_view bytes() const { return {data_, length_}; }
  // Whether a page of the range faulted (and now reads as zeros).
  bool faulted() const;
  void unmap();

 private:
  FileSystem* fs_ = nullptr;
  void* base_ = nullptr;
  size_t mappedLength_ = 0;
  const char* data_ = nullptr;
  size_t length_ = 0;
  int slot_ = -1;
};

}  // namespace slotfit
