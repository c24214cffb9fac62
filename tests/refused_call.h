// For a child about to exec the command: one system call made to fail with
// a chosen errno, for the child and every program it runs (a seccomp filter
// under no_new_privs), so a test can see what the command does when the
// kernel refuses a call that cannot be failed through the FileSystem seam.
#pragma once

#include <cstdint>

namespace slotfit::test_support {

// Whether refuseCall works on this architecture.
bool callsCanBeRefused();

// From here on, system call `number` fails with `errnum` whenever the low 32
// bits of its argument `argIndex` (0-5) equal `value`; other calls are
// untouched. Filters add up. False when the filter could not be installed.
bool refuseCall(long number, unsigned argIndex, uint32_t value, int errnum);

}  // namespace slotfit::test_support
