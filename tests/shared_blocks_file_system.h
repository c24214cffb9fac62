// A file system that shares blocks, over one that cannot: FICLONE and
// FICLONERANGE are carried out by copying the bytes, with the kernel's
// rules for the range (offsets and length in whole blocks, the source
// range inside the source file; EINVAL otherwise), and statvfs tells that
// block. The code under it takes its block-sharing path on any file system.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "file_io.h"
#include "forwarding_file_system.h"

namespace slotfit::test_support {

class SharedBlocksFileSystem : public ForwardingFileSystem {
 public:
  explicit SharedBlocksFileSystem(FileSystem& target = systemFileSystem(), uint64_t blockBytes = 512)
      : ForwardingFileSystem(target), block_(blockBytes) {}

  int cloneFile(int to, int from) override;
  int cloneRange(int to, off_t toOffset, int from, off_t fromOffset, off_t length) override;
  int statvfs(const char* path, struct statvfs* st) override;
  uint64_t blockBytes() const { return block_; }

 private:
  // Copies [fromOffset, fromOffset + length) of `from` to `to` at toOffset.
  int copy(int to, off_t toOffset, int from, off_t fromOffset, off_t length);
  uint64_t block_;
};

}  // namespace slotfit::test_support
