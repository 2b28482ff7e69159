#include "samples.h"

#include <cstdint>
#include <cstring>

namespace murmuro {

namespace {

// A float's bits without the sign order magnitudes as the values do, and are at
// least those of infinity exactly for NaN and infinity. Held in an int32 (they
// fit in 31 bits), two comparisons per sample OR'd into flags make a pass with
// no branch on a sample, which -O3 turns into SSE2 code at memory speed; the
// copy, when asked for, rides in the same pass, so a file's samples are read
// from memory once.
template <bool COPY>
sample_check scan(const unsigned char *__restrict bytes, float *__restrict out, std::size_t n) {
    constexpr int32_t LARGEST_FINITE = 0x7F7FFFFF;
    int32_t bound;
    std::memcpy(&bound, &MAX_SAMPLE_MAGNITUDE, sizeof bound);
    int32_t non_finite = 0, too_large = 0;
    for (std::size_t i = 0; i < n; ++i) {
        int32_t bits;
        std::memcpy(&bits, bytes + i * sizeof bits, sizeof bits);
        if constexpr (COPY) std::memcpy(&out[i], &bits, sizeof bits);
        const int32_t magnitude = bits & 0x7FFFFFFF;
        non_finite |= magnitude > LARGEST_FINITE;
        too_large |= magnitude > bound;
    }
    if (non_finite) return sample_check::non_finite;
    return too_large ? sample_check::too_large : sample_check::fit;
}

}  // namespace

sample_check check_samples(const float *samples, std::size_t n) {
    return scan<false>(reinterpret_cast<const unsigned char *>(samples), nullptr, n);
}

sample_check copy_samples(float *out, const unsigned char *bytes, std::size_t n) {
    return scan<true>(bytes, out, n);
}

}  // namespace murmuro
