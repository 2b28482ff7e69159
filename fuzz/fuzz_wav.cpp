// libFuzzer target over the RIFF chunk walk and the sample decoding. libFuzzer
// passes each input in a heap block of exactly its size, so AddressSanitizer
// flags any read past the end; the checks below catch results that are wrong
// without being memory errors.
#include "wav.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using murmuro::WAV_MSG_SIZE;

namespace {

constexpr char UNTOUCHED = '\x7f';

void require(bool ok) {
    if (!ok) std::abort();
}

// A failure leaves a non-empty message terminated inside the buffer.
void require_message(const char *msg) {
    const void *nul = std::memchr(msg, '\0', WAV_MSG_SIZE);
    require(nul != nullptr && nul != msg);
}

void require_untouched(const char *msg) {
    for (std::size_t i = 0; i < WAV_MSG_SIZE; ++i) require(msg[i] == UNTOUCHED);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char msg[WAV_MSG_SIZE];
    std::memset(msg, UNTOUCHED, sizeof msg);

    murmuro::wav_info info;
    if (!murmuro::wav_parse(data, size, &info, msg)) {
        require_message(msg);
        return 0;
    }
    require_untouched(msg);
    // The first data body can start no earlier than right after the RIFF header
    // and one chunk header, and it lies wholly inside the input.
    require(size >= 44);
    require(info.data >= data + 20 && info.data <= data + size);
    require(info.data_size <= static_cast<std::size_t>(data + size - info.data));

    int32_t n = -1;
    float *samples = murmuro::wav_decode_samples(info, &n, msg);
    if (!samples) {
        require_message(msg);
        // Refused for its samples only when the float data really holds such a
        // sample, judged here one sample at a time.
        const bool non_finite = std::strcmp(msg, "wav data holds NaN or infinite samples") == 0;
        const bool too_large = std::strcmp(msg, "wav data holds samples of magnitude above 1e16") == 0;
        if (non_finite || too_large) {
            require(info.format_tag == 3 && info.bits_per_sample == 32);
            bool any_non_finite = false, any_too_large = false;
            for (std::size_t i = 0; i + 4 <= info.data_size; i += 4) {
                float v;
                std::memcpy(&v, info.data + i, 4);
                any_non_finite |= !std::isfinite(v);
                any_too_large |= std::isfinite(v) && std::fabs(v) > 1e16f;
            }
            require(non_finite ? any_non_finite : any_too_large && !any_non_finite);
        }
        return 0;
    }
    require_untouched(msg);
    require(info.channels == 1 && info.sample_rate == 16000);
    const bool pcm16 = info.format_tag == 1 && info.bits_per_sample == 16;
    const bool float32 = info.format_tag == 3 && info.bits_per_sample == 32;
    require(pcm16 != float32);
    require(n >= 1 && static_cast<uint32_t>(n) == info.data_size / (pcm16 ? 2 : 4));
    if (pcm16) {
        for (int32_t i = 0; i < n; ++i) require(samples[i] >= -1.0f && samples[i] < 1.0f);
    } else {
        require(std::memcmp(samples, info.data, static_cast<std::size_t>(n) * 4) == 0);
        for (int32_t i = 0; i < n; ++i) require(std::fabs(samples[i]) <= 1e16f);
    }
    std::free(samples);
    return 0;
}
