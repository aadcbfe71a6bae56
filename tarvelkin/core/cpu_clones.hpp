// Marks a function to be compiled for processors with AVX2 and for any other x86-64 processor,
// the version chosen when the library is loaded, so a build for the baseline still uses the
// wider vectors where the machine has them. Elsewhere it marks nothing.
//
// Under ThreadSanitizer it marks nothing either: the clones are chosen by IFUNC resolvers, which
// the dynamic loader runs while relocating the library, before the sanitizer's runtime is set up,
// and their instrumented code then crashes the load.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define TARVELKIN_NO_CPU_CLONES 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARVELKIN_NO_CPU_CLONES 1
#endif
#endif

#if defined(__x86_64__) && !defined(TARVELKIN_NO_CPU_CLONES)
#define TARVELKIN_AVX2_CLONES [[gnu::target_clones("avx2", "default")]]
#else
#define TARVELKIN_AVX2_CLONES
#endif

#if defined(__x86_64__)
namespace tarvelkin {

// Whether the processor runs AVX2, for loops whose four-lane form, compiled with
// [[gnu::target("avx2")]], differs from the baseline's rather than being its clone.
inline bool cpuHasAvx2() {
    // The feature table is set up by a constructor; initialise it here too, in case of a use
    // before constructors have run.
    static const bool present = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return present;
}

}  // namespace tarvelkin
#endif
