// Annotations for clang's thread-safety analysis (-Wthread-safety): which
// mutex guards which data, and which functions take, give up or need it.
// Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define SLOTFIT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SLOTFIT_THREAD_ANNOTATION(x)
#endif

// A class whose objects are a capability (a mutex).
#define CAPABILITY(x) SLOTFIT_THREAD_ANNOTATION(capability(x))
// A class that holds a capability while it lives (a scoped lock).
#define SCOPED_CAPABILITY SLOTFIT_THREAD_ANNOTATION(scoped_lockable)
// Data read or written only with the mutex held.
#define GUARDED_BY(x) SLOTFIT_THREAD_ANNOTATION(guarded_by(x))
// Data behind a pointer read or written only with the mutex held.
#define PT_GUARDED_BY(x) SLOTFIT_THREAD_ANNOTATION(pt_guarded_by(x))
// The function is called with the mutex held, and leaves it held.
#define REQUIRES(...) SLOTFIT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function takes the mutex (held when it returns).
#define ACQUIRE(...) SLOTFIT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function gives the mutex up (held when it is called).
#define RELEASE(...) SLOTFIT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function must not be called with the mutex held (it takes it).
#define EXCLUDES(...) SLOTFIT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function checks that the mutex is held; after it, it is.
#define ASSERT_CAPABILITY(x) SLOTFIT_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the mutex.
#define RETURN_CAPABILITY(x) SLOTFIT_THREAD_ANNOTATION(lock_returned(x))
// The analysis is off for this function: what it does is beyond it.
#define NO_THREAD_SAFETY_ANALYSIS SLOTFIT_THREAD_ANNOTATION(no_thread_safety_analysis)
