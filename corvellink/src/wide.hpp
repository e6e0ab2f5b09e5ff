#pragma once
// Whether this processor runs the 32-byte vector paths of the ring and of playback. The
// library is built for the x86-64 baseline (SSE2); the wider paths are compiled for AVX2
// function by function and taken only where the processor has it. The answer is read once,
// while the program loads, so the audio thread only reads a constant.

namespace corvellink::wide {

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__AVX2__)
#define CORVELLINK_WIDE_AVX2 1
inline const bool avx2 = [] {
    // May run before the compiler's own start-up code has looked at the processor.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#else
#define CORVELLINK_WIDE_AVX2 0
#endif

}  // namespace corvellink::wide
