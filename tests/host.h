// Helpers for the host-level tests, which use the built library as a host does.
#ifndef MURMURO_TESTS_HOST_H
#define MURMURO_TESTS_HOST_H

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "murmuro.h"

namespace host {

inline std::string model(const char *name) { return std::string(MURMURO_MODELS_DIR "/") + name + ".bin"; }

// The answer as a string, or "(null)" for a null pointer; frees the text.
inline std::string take(char *text) {
    if (!text) return "(null)";
    std::string s(text);
    murmuro_free_string(text);
    return s;
}

// The samples of a mono PCM16 WAV file, read independently of the library.
inline std::vector<float> read_pcm16(const char *path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u32 = [&](std::size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24; };
    std::vector<float> samples;
    for (std::size_t at = 12; at + 8 <= b.size(); at += 8 + u32(at + 4) + (u32(at + 4) & 1)) {
        if (std::memcmp(&b[at], "data", 4) != 0) continue;
        for (std::size_t i = at + 8; i + 1 < at + 8 + u32(at + 4); i += 2)
            samples.push_back(static_cast<int16_t>(b[i] | b[i + 1] << 8) / 32768.0f);
        break;
    }
    return samples;
}

}  // namespace host

#endif
