// The test that float samples are fit for the engine. No library state.
#ifndef MURMURO_SAMPLES_H
#define MURMURO_SAMPLES_H

#include <cstddef>

namespace murmuro {

// whisper.cpp squares each frame's spectrum in floats, and a frame's spectrum
// reaches up to 200 times its largest sample: from a magnitude of about 9.2e16
// on, a spectrum can overflow to infinity. NaN or infinity there (or in the
// samples) keeps the engine busy for seconds to minutes and ends in a blank
// "success" with negative times. The bound leaves a wide margin above any audio
// (nominally -1 to 1, or 32768 for unscaled 16-bit samples).
constexpr float MAX_SAMPLE_MAGNITUDE = 1e16f;

enum class sample_check { fit, non_finite, too_large };

// How n samples (n may be 0) stand: any NaN or infinity makes them non_finite,
// else any magnitude above MAX_SAMPLE_MAGNITUDE makes them too_large.
sample_check check_samples(const float *samples, std::size_t n);

// Copies n samples bit for bit from bytes (4 per sample, at any alignment, in
// the host's float layout) into out and judges them as check_samples does.
sample_check copy_samples(float *out, const unsigned char *bytes, std::size_t n);

}  // namespace murmuro

#endif
