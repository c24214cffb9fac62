// The first stage of the record-object scanner: classifies 64 bytes of a
// record text at a time into bit masks (bit i for byte i), with wide compares
// on the kernel path of cpu_features.h. Every path gives the same masks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace slotfit {

struct ByteClasses {
  uint64_t quote;      // '"'
  uint64_t backslash;  // '\'
  uint64_t white;      // space, tab, LF, CR: white space between tokens
  uint64_t op;         // , : [ ] { }
  uint64_t control;    // 0x00..0x1F
};

// Fills `classes` for the 64 bytes at p, of which the first `avail` are
// readable (all 64 when avail >= 64): the bytes past them are classified as
// spaces.
using ClassifyBlock = void (*)(const char* p, size_t avail, ByteClasses& classes);

// The classifier of the path the kernels use now; read once per record.
ClassifyBlock blockClassifier();

}  // namespace slotfit
