#include "wav.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "samples.h"

namespace murmuro {

namespace {

constexpr char MSG_NOT_RIFF[] = "not a RIFF/WAVE file";
constexpr char MSG_NO_DATA[] = "no data chunk in wav";
constexpr char MSG_TRUNCATED_DATA[] = "truncated wav data chunk";
constexpr char MSG_EMPTY_DATA[] = "empty wav data";
constexpr char MSG_NOT_FINITE[] = "wav data holds NaN or infinite samples";
constexpr char MSG_TOO_LARGE[] = "wav data holds samples of magnitude above 1e16";
constexpr char MSG_OOM[] = "out of memory";
constexpr char MSG_OOM_READING[] = "out of memory reading wav";
constexpr char MSG_SHORT_READ[] = "short read on wav file";

// The fixed messages are far shorter than the buffer, so they are copied whole,
// terminator included; a longer one would not compile.
template <std::size_t N>
void put_msg(char *msg, const char (&text)[N]) {
    static_assert(N <= WAV_MSG_SIZE, "message does not fit the caller's buffer");
    std::memcpy(msg, text, N);
}

// Assembled from bytes: the file is little-endian whatever the host is, and a
// chunk header may sit at any (odd) offset, so no wider load is safe.
uint16_t le16(const unsigned char *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t le32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool has_id(const unsigned char *header, const char (&id)[5]) {
    return std::memcmp(header, id, 4) == 0;
}

// Kept to one plain element-wise pass so that -O3 turns it into vector code: the
// sign is restored arithmetically (no implementation-defined narrowing), and the
// restrict qualifiers spare the compiler a runtime overlap check.
void pcm16_to_float(const unsigned char *__restrict src, float *__restrict dst, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const int v = ((src[2 * i] | src[2 * i + 1] << 8) ^ 0x8000) - 0x8000;
        dst[i] = static_cast<float>(v) * (1.0f / 32768.0f);
    }
}

// The offset of the file's end, or -1. Measured in 64 bits on every C runtime:
// msvcrt's ftell wraps positions modulo 2^32, so a file of 4 GiB plus a small
// WAV would otherwise pass for that small WAV.
int64_t file_size(std::FILE *f) {
#ifdef _WIN32
    return _fseeki64(f, 0, SEEK_END) == 0 ? _ftelli64(f) : -1;
#else
    return fseeko(f, 0, SEEK_END) == 0 ? ftello(f) : -1;
#endif
}

}  // namespace

unsigned char *wav_load_file(const char *path, std::size_t *size, char msg[WAV_MSG_SIZE]) {
    std::FILE *f = std::fopen(path, "rb");
    if (!f) {
        std::snprintf(msg, WAV_MSG_SIZE, "cannot open file: %s", path);
        return nullptr;
    }
    // The cap keeps every count an int32.
    const int64_t end = file_size(f);
    if (end < 1 || end > INT32_MAX || std::fseek(f, 0, SEEK_SET) != 0) {
        std::snprintf(msg, WAV_MSG_SIZE, "cannot stat file: %s", path);
        std::fclose(f);
        return nullptr;
    }
    const std::size_t n = static_cast<std::size_t>(end);
    unsigned char *block = static_cast<unsigned char *>(std::malloc(n));
    if (!block) {
        put_msg(msg, MSG_OOM_READING);
        std::fclose(f);
        return nullptr;
    }
    if (std::fread(block, 1, n, f) != n) {
        put_msg(msg, MSG_SHORT_READ);
        std::free(block);
        std::fclose(f);
        return nullptr;
    }
    // Closed before the bytes are looked at: nothing that follows can leak the handle.
    std::fclose(f);
    *size = n;
    return block;
}

bool wav_parse(const unsigned char *bytes, std::size_t size, wav_info *info, char msg[WAV_MSG_SIZE]) {
    // 44 bytes is the smallest useful file: the RIFF header, a 16-byte fmt chunk
    // and an empty data chunk's header. The RIFF size field is not trusted (writers
    // that stream leave it 0 or stale), so only the chunk walk decides.
    if (size < 44 || !has_id(bytes, "RIFF") || std::memcmp(bytes + 8, "WAVE", 4) != 0) {
        put_msg(msg, MSG_NOT_RIFF);
        return false;
    }

    // A data chunk met before any fmt chunk leaves these at 0, which the decoder
    // then refuses with a specific message.
    uint16_t format_tag = 0, channels = 0, bits_per_sample = 0;
    uint32_t sample_rate = 0;

    // Offsets are 64-bit so that body + a declared size of up to 0xFFFFFFFF (+ pad)
    // cannot wrap. Invariant at the top of the loop: a whole 8-byte header fits.
    uint64_t header = 12;
    for (;;) {
        const unsigned char *h = bytes + header;
        const uint32_t declared = le32(h + 4);
        const uint64_t body = header + 8;

        if (has_id(h, "data")) {
            if (body + declared > size) {
                put_msg(msg, MSG_TRUNCATED_DATA);
                return false;
            }
            info->format_tag = format_tag;
            info->channels = channels;
            info->sample_rate = sample_rate;
            info->bits_per_sample = bits_per_sample;
            info->data = bytes + body;
            info->data_size = declared;
            return true;
        }

        // A later fmt chunk overrides an earlier one; a short one is ignored. One
        // whose first 16 bytes run off the end is not read: the next header would
        // lie past the end too, so the walk fails below regardless.
        if (has_id(h, "fmt ") && declared >= 16 && body + 16 <= size) {
            const unsigned char *p = bytes + body;
            format_tag = le16(p);
            channels = le16(p + 2);
            sample_rate = le32(p + 4);
            bits_per_sample = le16(p + 14);
        }

        // RIFF pads every odd-sized chunk body with one byte to keep headers on
        // even offsets.
        const uint64_t pad = declared & 1u;
        const uint64_t next = body + declared + pad;
        if (next + 8 > size) {
            put_msg(msg, MSG_NO_DATA);
            return false;
        }
        header = next;
    }
}

float *wav_decode_samples(const wav_info &info, int32_t *n_samples, char msg[WAV_MSG_SIZE]) {
    if (info.channels != 1) {
        std::snprintf(msg, WAV_MSG_SIZE, "expected mono wav, got %u channels (convert with ffmpeg first)",
                      static_cast<unsigned>(info.channels));
        return nullptr;
    }
    if (info.sample_rate != 16000) {
        std::snprintf(msg, WAV_MSG_SIZE, "expected 16000 Hz wav, got %u Hz (resample with ffmpeg first)",
                      static_cast<unsigned>(info.sample_rate));
        return nullptr;
    }
    const bool pcm16 = info.format_tag == 1 && info.bits_per_sample == 16;
    const bool float32 = info.format_tag == 3 && info.bits_per_sample == 32;
    if (!pcm16 && !float32) {
        std::snprintf(msg, WAV_MSG_SIZE, "unsupported wav format (fmt=%u bits=%u); need PCM16 mono 16 kHz",
                      static_cast<unsigned>(info.format_tag), static_cast<unsigned>(info.bits_per_sample));
        return nullptr;
    }

    // A partial trailing sample is dropped, as players do.
    const std::size_t width = pcm16 ? 2 : 4;
    const std::size_t n = info.data_size / width;
    if (n == 0) {
        put_msg(msg, MSG_EMPTY_DATA);
        return nullptr;
    }
    float *out = n <= SIZE_MAX / sizeof(float) ? static_cast<float *>(std::malloc(n * sizeof(float))) : nullptr;
    if (!out) {
        put_msg(msg, MSG_OOM);
        return nullptr;
    }
    if (pcm16) {
        pcm16_to_float(info.data, out, n);
    } else {
        // Copied bit for bit (the data may sit at any alignment) and checked in
        // the same pass; 16-bit samples are always fit.
        const sample_check check = copy_samples(out, info.data, n);
        if (check == sample_check::non_finite) put_msg(msg, MSG_NOT_FINITE);
        if (check == sample_check::too_large) put_msg(msg, MSG_TOO_LARGE);
    }
    // Fits whatever the caller passed: a 32-bit size halved is at most INT32_MAX.
    *n_samples = static_cast<int32_t>(n);
    return out;
}

}  // namespace murmuro
