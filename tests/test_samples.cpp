// The test of samples before the engine, alone and with the copy of a file's
// samples: every NaN and infinity pattern and every magnitude past the bound is
// caught wherever it sits, including the tails that a vectorised loop handles apart.
#include "samples.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using murmuro::check_samples;
using murmuro::sample_check;

float float_of_bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

std::vector<uint32_t> bits_of(const std::vector<float> &v, std::size_t n) {
    std::vector<uint32_t> bits(n);
    std::memcpy(bits.data(), v.data(), n * sizeof(float));
    return bits;
}

// copy_samples over the first n of v, read from an odd address; the verdict and
// the bits it wrote.
std::pair<sample_check, std::vector<uint32_t>> copied(const std::vector<float> &v, std::size_t n) {
    std::vector<unsigned char> bytes(1 + n * sizeof(float));
    std::memcpy(bytes.data() + 1, v.data(), n * sizeof(float));
    std::vector<float> out(n);
    const sample_check verdict = murmuro::copy_samples(out.data(), bytes.data() + 1, n);
    return {verdict, bits_of(out, n)};
}

const float LARGEST_FIT = murmuro::MAX_SAMPLE_MAGNITUDE;
const float SMALLEST_TOO_LARGE = std::nextafter(LARGEST_FIT, INFINITY);

TEST(CheckSamples, FitValuesUpToTheBound) {
    EXPECT_EQ(check_samples(nullptr, 0), sample_check::fit);
    // Both zeros, denormals, unscaled 16-bit values and the bound itself.
    std::vector<float> v = {LARGEST_FIT, -LARGEST_FIT, 32768.0f, -1.0f};
    for (uint32_t bits : {0x00000000u, 0x80000000u, 0x00000001u, 0x807FFFFFu}) v.push_back(float_of_bits(bits));
    EXPECT_EQ(check_samples(v.data(), v.size()), sample_check::fit);
}

TEST(CheckSamples, EveryUnfitPatternAtEveryPosition) {
    const struct {
        uint32_t bits;
        sample_check expected;
    } cases[] = {
        {0x7F800000u, sample_check::non_finite},  // +inf
        {0xFF800000u, sample_check::non_finite},  // -inf
        {0x7FC00000u, sample_check::non_finite},  // quiet NaN
        {0x7F800001u, sample_check::non_finite},  // signalling NaN
        {0xFFC12345u, sample_check::non_finite},  // negative NaN with a payload
        {0xFFFFFFFFu, sample_check::non_finite},
        {0x7F7FFFFFu, sample_check::too_large},  // largest finite
        {0xFF7FFFFFu, sample_check::too_large},
    };
    std::vector<float> unfit;
    for (const auto &c : cases) unfit.push_back(float_of_bits(c.bits));
    for (float big : {SMALLEST_TOO_LARGE, -SMALLEST_TOO_LARGE}) unfit.push_back(big);
    for (std::size_t k = 0; k < unfit.size(); ++k) {
        const sample_check expected = k < std::size(cases) ? cases[k].expected : sample_check::too_large;
        for (std::size_t n = 1; n <= 70; ++n) {
            std::vector<float> v(n, LARGEST_FIT);
            for (std::size_t at = 0; at < n; ++at) {
                v[at] = unfit[k];
                EXPECT_EQ(check_samples(v.data(), n), expected) << "case " << k << " at " << at << " of " << n;
                EXPECT_EQ(copied(v, n).first, expected) << "case " << k << " at " << at << " of " << n;
                v[at] = -1.0f;
            }
            // Only the first n samples are looked at.
            v.push_back(unfit[k]);
            EXPECT_EQ(check_samples(v.data(), n), sample_check::fit) << n;
            EXPECT_EQ(copied(v, n), std::make_pair(sample_check::fit, bits_of(v, n))) << n;
        }
    }
}

TEST(CheckSamples, NonFiniteOutranksTooLarge) {
    const float v[] = {SMALLEST_TOO_LARGE, NAN, -SMALLEST_TOO_LARGE};
    EXPECT_EQ(check_samples(v, 3), sample_check::non_finite);
}

}  // namespace
