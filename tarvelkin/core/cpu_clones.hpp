// Marks a function to be compiled for processors with AVX2 and for any other x86-64 processor,
// the version chosen when the library is loaded, so a build for the baseline still uses the
// wider vectors where the machine has them. Elsewhere it marks nothing.
#pragma once

#if defined(__x86_64__)
#define TARVELKIN_AVX2_CLONES [[gnu::target_clones("avx2", "default")]]
#else
#define TARVELKIN_AVX2_CLONES
#endif
