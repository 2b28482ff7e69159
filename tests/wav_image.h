// Builds WAV byte images in memory for the WAV reader's tests and the fuzzer's
// seed corpus, so that every odd file is spelled out next to what it exercises
// instead of living as an opaque checked-in binary.
#ifndef MURMURO_TESTS_WAV_IMAGE_H
#define MURMURO_TESTS_WAV_IMAGE_H

#include <cstdint>
#include <cstring>
#include <vector>

namespace wavtest {

using bytes = std::vector<unsigned char>;

inline void put_u16(bytes &b, uint16_t v) {
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
}

inline void put_u32(bytes &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

inline void put_id(bytes &b, const char *id) {
    b.insert(b.end(), id, id + 4);
}

inline bytes concat(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The 16 bytes of a plain fmt chunk body. Block align and byte rate default to
// the values a consistent writer would put there; a reader should not care.
inline bytes fmt_body(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                      int block_align = -1, int64_t byte_rate = -1) {
    const uint16_t align = block_align >= 0 ? static_cast<uint16_t>(block_align)
                                            : static_cast<uint16_t>(channels * (bits / 8));
    bytes b;
    put_u16(b, tag);
    put_u16(b, channels);
    put_u32(b, rate);
    put_u32(b, byte_rate >= 0 ? static_cast<uint32_t>(byte_rate) : rate * align);
    put_u16(b, align);
    put_u16(b, bits);
    return b;
}

inline bytes pcm16_le(const std::vector<int16_t> &samples) {
    bytes b;
    for (int16_t s : samples) put_u16(b, static_cast<uint16_t>(s));
    return b;
}

inline bytes f32_le(const std::vector<float> &samples) {
    bytes b;
    for (float s : samples) {
        uint32_t u;
        std::memcpy(&u, &s, 4);
        put_u32(b, u);
    }
    return b;
}

class wav_image {
public:
    explicit wav_image(const char *riff = "RIFF", const char *wave = "WAVE") {
        put_id(b_, riff);
        put_u32(b_, 0);  // filled in by build()
        put_id(b_, wave);
    }

    // A chunk whose declared size and body are independent: the body may be
    // shorter or longer than declared, and the pad byte is only there if asked for.
    wav_image &chunk(const char *id, uint32_t declared, const bytes &body, bool pad = false) {
        put_id(b_, id);
        put_u32(b_, declared);
        b_.insert(b_.end(), body.begin(), body.end());
        if (pad) b_.push_back(0);
        return *this;
    }

    // A well-formed chunk: declared size = body size, padded when odd.
    wav_image &chunk(const char *id, const bytes &body) {
        return chunk(id, static_cast<uint32_t>(body.size()), body, body.size() % 2 != 0);
    }

    wav_image &fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
        return chunk("fmt ", fmt_body(tag, channels, rate, bits));
    }

    wav_image &raw(const bytes &tail) {
        b_.insert(b_.end(), tail.begin(), tail.end());
        return *this;
    }

    // Overrides the RIFF size field, which otherwise is the true size - 8.
    wav_image &riff_size(uint32_t v) {
        riff_size_ = v;
        riff_size_set_ = true;
        return *this;
    }

    bytes build() const {
        bytes out = b_;
        const uint32_t v = riff_size_set_ ? riff_size_ : static_cast<uint32_t>(out.size() - 8);
        for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<unsigned char>(v >> (8 * i));
        return out;
    }

private:
    bytes b_;
    uint32_t riff_size_ = 0;
    bool riff_size_set_ = false;
};

// The usual file: mono 16 kHz with the given fmt and data.
inline bytes simple_wav(uint16_t tag, uint16_t bits, const bytes &data) {
    return wav_image().fmt(tag, 1, 16000, bits).chunk("data", data).build();
}

}  // namespace wavtest

#endif
