// Regions of code compiled for one x86-64 vector level, for the kernels that
// come in several builds (see cpu_features.h). Every function defined
// between SLOTFIT_BEGIN_<LEVEL> and SLOTFIT_END_TARGET, templates included,
// carries the level's target attributes; code outside stays baseline. A
// kernel's shared body lives in a template defined inside each region (in
// a namespace of its own per level), so each level gets its own copy.
#pragma once

// Defining SLOTFIT_PORTABLE_ONLY builds the portable path alone, as on
// other architectures (a check that the fallback builds and passes).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(SLOTFIT_PORTABLE_ONLY)
#define SLOTFIT_X86_KERNELS 1
#include <immintrin.h>

#if defined(__clang__)
// _Pragma takes one string literal, so each stays on one line.
// clang-format off
#define SLOTFIT_BEGIN_SSE42 _Pragma("clang attribute push(__attribute__((target(\"sse4.2,popcnt\"))), apply_to = function)")
#define SLOTFIT_BEGIN_AVX2 _Pragma("clang attribute push(__attribute__((target(\"avx2,bmi,bmi2,lzcnt,popcnt,pclmul\"))), apply_to = function)")
#define SLOTFIT_BEGIN_AVX512 _Pragma("clang attribute push(__attribute__((target(\"avx512f,avx512bw,avx512vl,avx2,bmi,bmi2,lzcnt,popcnt,pclmul\"))), apply_to = function)")
// clang-format on
#define SLOTFIT_END_TARGET _Pragma("clang attribute pop")
#else
#define SLOTFIT_BEGIN_SSE42 _Pragma("GCC push_options") _Pragma("GCC target(\"sse4.2,popcnt\")")
#define SLOTFIT_BEGIN_AVX2 \
  _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,bmi,bmi2,lzcnt,popcnt,pclmul\")")
#define SLOTFIT_BEGIN_AVX512 \
  _Pragma("GCC push_options")  \
      _Pragma("GCC target(\"avx512f,avx512bw,avx512vl,avx2,bmi,bmi2,lzcnt,popcnt,pclmul\")")
#define SLOTFIT_END_TARGET _Pragma("GCC pop_options")
#endif

#endif

// Hides the value of vector `v` (of an x86 vector path) from the compiler:
// a loop then keeps a constant made before it in a register, where one it
// can see is built afresh in every pass.
#define SLOTFIT_OPAQUE_VECTOR(v) asm("" : "+x"(v))
