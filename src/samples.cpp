#include "samples.h"

#include <cstdint>
#include <cstring>

namespace murmuro {

// A sample is NaN or infinite exactly when its bits without the sign are at
// least those of infinity, and above that order magnitudes as the bits do. So
// one pass keeps the largest such bits and never branches on a sample, which
// -O3 turns into vector code: every transcription pays for it before the engine
// runs, and a file's samples are checked at memory speed.
sample_check check_samples(const float *samples, std::size_t n) {
    uint32_t largest = 0;
    for (std::size_t i = 0; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &samples[i], sizeof bits);
        const uint32_t magnitude = bits & 0x7FFFFFFFu;
        largest = magnitude > largest ? magnitude : largest;
    }
    if (largest >= 0x7F800000u) return sample_check::non_finite;
    float value;
    std::memcpy(&value, &largest, sizeof value);
    return value > MAX_SAMPLE_MAGNITUDE ? sample_check::too_large : sample_check::fit;
}

}  // namespace murmuro
