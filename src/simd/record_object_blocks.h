// The first stage of the record-object scanner: 64 bytes of a record text at
// a time as bit masks (bit i for byte i). Each kernel path of cpu_features.h
// has its own `classifyBlock` with wide compares (record_object_paths.inc),
// inlined into that path's walk; every path gives the same masks.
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

// classifyBlock(p, avail, classes) fills `classes` for the 64 bytes at p, of
// which the first `avail` are readable (all 64 when avail >= 64): the bytes
// past them are classified as spaces, and never read.

// The bytes of a block escaped by a backslash (bit i for byte i): in each run
// of backslashes the first, third, ... escape the byte after them. `carry`
// is 1 when byte 0 is escaped from the block before, and is set for the
// block after. Without branches: backslashes fall anywhere in a record.
inline uint64_t escapedBytes(uint64_t backslashes, uint64_t& carry) {
  constexpr uint64_t kOddBits = 0xAAAAAAAAAAAAAAAAULL;
  // An escaped byte 0 escapes nothing. Subtracting the runs from themselves
  // shifted up, odd bits set, lets each run's borrow alternate from the
  // run's own start, so that the xor with the odd bits marks the bytes at an
  // odd distance from it, and the byte after an odd run.
  const uint64_t escapers = backslashes & ~carry;
  const uint64_t code = (((escapers << 1) | kOddBits) - escapers) ^ kOddBits;
  const uint64_t escaped = code ^ (backslashes | carry);
  carry = (code & backslashes) >> 63;
  return escaped;
}

}  // namespace slotfit
