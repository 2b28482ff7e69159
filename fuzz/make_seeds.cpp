// Writes the fuzzer's seed corpus: one small file per layout the reader handles
// differently, so the fuzzer starts from inside every branch of the chunk walk.
#include "wav_image.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

using namespace wavtest;

// Takes the corpus directory as its one argument and writes each seed there as <name>.wav; answers
// 2 on a wrong argument count and 1 at the first file it cannot write, keeping those already
// written.
int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    // Holds both ends of the 16-bit range, so decoding starts from the lowest and the highest
    // sample values.
    const bytes pcm = pcm16_le({-32768, -1, 0, 1, 32767, 1234});
    // -2.0 lies outside the nominal -1..1 yet is neither non-finite nor above 1e16, so it belongs
    // with the accepted samples.
    const bytes flt = f32_le({0.5f, -2.0f, 1e-3f});
    // A whole PCM16 mono 16000 Hz fmt body; short_fmt keeps only its first 14 bytes and huge_chunk
    // embeds it after a LIST header.
    const bytes fmt = fmt_body(1, 1, 16000, 16);
    // 125 ms, past the 100 ms under which the engine decodes nothing.
    std::vector<int16_t> tone16;
    std::vector<float> tone32;
    // A sawtooth of period 40 samples: i % 40 - 20 spans -20..19, so tone16 spans -16000..15200
    // and tone32 spans -0.5..0.475.
    for (int i = 0; i < 2000; i++) {
        tone16.push_back(static_cast<int16_t>((i % 40 - 20) * 800));
        tone32.push_back((i % 40 - 20) / 40.0f);
    }
    const std::vector<std::pair<std::string, bytes>> seeds = {
        {"pcm16", simple_wav(1, 16, pcm)},
        {"pcm16_125ms", simple_wav(1, 16, pcm16_le(tone16))},
        {"float32_125ms", simple_wav(3, 32, f32_le(tone32))},
        {"float32", simple_wav(3, 32, flt)},
        {"float32_nan", simple_wav(3, 32, f32_le({0.5f, NAN, 1e-3f}))},
        {"float32_past_1e16", simple_wav(3, 32, f32_le({0.5f, 1e17f, -2.0f}))},
        {"empty_data", simple_wav(1, 16, {})},
        {"odd_data_at_eof", wav_image().fmt(1, 1, 16000, 16).chunk("data", 3, {1, 2, 3}).build()},
        {"list_before_data",
         wav_image().fmt(1, 1, 16000, 16).chunk("LIST", {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0}).chunk("data", pcm).build()},
        {"odd_chunk_padded", wav_image().chunk("JUNK", {1, 2, 3, 4, 5}).fmt(1, 1, 16000, 16).chunk("data", pcm).build()},
        {"data_before_fmt", wav_image().chunk("data", pcm).fmt(1, 1, 16000, 16).build()},
        {"two_fmt", wav_image().fmt(1, 2, 44100, 16).fmt(3, 1, 16000, 32).chunk("data", flt).build()},
        {"short_fmt", wav_image().chunk("fmt ", 14, bytes(fmt.begin(), fmt.begin() + 14)).chunk("data", pcm).build()},
        {"extensible", wav_image().chunk("fmt ", concat(fmt_body(0xFFFE, 1, 16000, 16), bytes(24))).chunk("data", pcm).build()},
        {"stereo", wav_image().fmt(1, 2, 16000, 16).chunk("data", pcm).build()},
        {"rate_8000", wav_image().fmt(1, 1, 8000, 16).chunk("data", pcm).build()},
        {"truncated_data", wav_image().fmt(1, 1, 16000, 16).chunk("data", 64, pcm).build()},
        {"no_data", wav_image().fmt(1, 1, 16000, 16).chunk("LIST", bytes(8)).raw({'d', 'a', 't'}).build()},
        {"huge_chunk", wav_image().chunk("LIST", 0xFFFFFFFF, concat(fmt, bytes(8))).build()},
    };
    for (const auto &[name, image] : seeds) {
        const std::string path = std::string(argv[1]) + "/" + name + ".wav";
        std::FILE *f = std::fopen(path.c_str(), "wb");
        // fclose is checked too, since a buffered write can fail only when the file is closed.
        if (!f || std::fwrite(image.data(), 1, image.size(), f) != image.size() || std::fclose(f) != 0) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
