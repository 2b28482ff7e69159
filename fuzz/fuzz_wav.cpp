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
        return 0;
    }
    require(info.channels == 1 && info.sample_rate == 16000);
    const bool pcm16 = info.format_tag == 1 && info.bits_per_sample == 16;
    const bool float32 = info.format_tag == 3 && info.bits_per_sample == 32;
    require(pcm16 != float32);
    require(n >= 1 && static_cast<uint32_t>(n) == info.data_size / (pcm16 ? 2 : 4));
    if (pcm16) {
        require_untouched(msg);
        for (int32_t i = 0; i < n; ++i) require(samples[i] >= -1.0f && samples[i] < 1.0f);
    } else {
        require(std::memcmp(samples, info.data, static_cast<std::size_t>(n) * 4) == 0);
        // The message that refuses the samples comes with them exactly when
        // they hold such a sample, judged here one sample at a time.
        bool any_non_finite = false, any_too_large = false;
        for (int32_t i = 0; i < n; ++i) {
            any_non_finite |= !std::isfinite(samples[i]);
            any_too_large |= std::isfinite(samples[i]) && std::fabs(samples[i]) > 1e16f;
        }
        if (any_non_finite) {
            require(std::strcmp(msg, "wav data holds NaN or infinite samples") == 0);
        } else if (any_too_large) {
            require(std::strcmp(msg, "wav data holds samples of magnitude above 1e16") == 0);
        } else {
            require_untouched(msg);
        }
    }
    std::free(samples);
    return 0;
}
