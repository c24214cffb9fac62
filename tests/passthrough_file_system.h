// A test file system that passes every call to the real one; a test derives
// from it and overrides only the calls it counts or fails.
#pragma once

#include "file_io.h"
#include "forwarding_file_system.h"

namespace test_support {

class PassThroughFileSystem : public slotfit::ForwardingFileSystem {
 public:
  PassThroughFileSystem() : ForwardingFileSystem(real()) {}

 protected:
  static slotfit::FileSystem& real() { return slotfit::systemFileSystem(); }
};

}  // namespace test_support
