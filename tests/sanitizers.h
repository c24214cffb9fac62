// Which sanitizer the tests are built under, told once for every test:
//   SLOTFIT_THREAD_SANITIZER  ThreadSanitizer: children run many times slower.
//   SLOTFIT_SHADOW_MEMORY     AddressSanitizer or ThreadSanitizer, whose shadow
//                             memory needs the address space: no RLIMIT_AS then,
//                             and no bound on the peak resident size.
#pragma once

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SLOTFIT_THREAD_SANITIZER 1
#endif
#if __has_feature(address_sanitizer)
#define SLOTFIT_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) && !defined(SLOTFIT_THREAD_SANITIZER)
#define SLOTFIT_THREAD_SANITIZER 1
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(SLOTFIT_ADDRESS_SANITIZER)
#define SLOTFIT_ADDRESS_SANITIZER 1
#endif
#if defined(SLOTFIT_THREAD_SANITIZER) || defined(SLOTFIT_ADDRESS_SANITIZER)
#define SLOTFIT_SHADOW_MEMORY 1
#endif
