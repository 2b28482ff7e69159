// WAV reader: the whole file in one read, a RIFF chunk walk, and the decoding of
// the data chunk into float samples. No library state; every failure is one
// NUL-terminated message of at most WAV_MSG_SIZE - 1 bytes in the caller's buffer.
#ifndef MURMURO_WAV_H
#define MURMURO_WAV_H

#include <cstddef>
#include <cstdint>

namespace murmuro {

constexpr std::size_t WAV_MSG_SIZE = 512;

// Points into the file bytes and owns nothing.
struct wav_info {
    uint16_t format_tag;
    uint16_t channels;
    uint32_t sample_rate;
    uint16_t bits_per_sample;
    const unsigned char *data;  // first byte of the first "data" chunk's body
    uint32_t data_size;         // as declared; data + data_size never passes the end
};

// Reads the file at `path` whole. On success returns a malloc'd block of exactly
// *size bytes (1 .. INT32_MAX), the file already closed; the caller frees it.
// On failure returns nullptr with a message in msg.
unsigned char *wav_load_file(const char *path, std::size_t *size, char msg[WAV_MSG_SIZE]);

// Checks the RIFF/WAVE header and walks the chunks up to the first "data" chunk.
// Returns false with a message in msg on failure; *info is only filled on success.
bool wav_parse(const unsigned char *bytes, std::size_t size, wav_info *info, char msg[WAV_MSG_SIZE]);

// Decodes mono 16 kHz PCM16 or float32 data into a malloc'd buffer of *n_samples
// (>= 1) floats, which the caller frees. Returns nullptr with a message in msg on
// failure. float32 samples unfit for the engine (see samples.h) are decoded all
// the same, with the message that refuses them in msg; msg is otherwise left
// as it was.
float *wav_decode_samples(const wav_info &info, int32_t *n_samples, char msg[WAV_MSG_SIZE]);

}  // namespace murmuro

#endif
