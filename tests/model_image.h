// Builds whisper.cpp model files (the legacy ggml format) in memory, with
// every weight zero unless asked otherwise: files of any consistent shape for the tests of the model
// file check, and the smallest sound model for tests that need a file to load.
// Written from the format, not from the library's check.
#ifndef MURMURO_TESTS_MODEL_IMAGE_H
#define MURMURO_TESTS_MODEL_IMAGE_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace modeltest {

using bytes = std::vector<unsigned char>;

struct dims {
    int32_t n_vocab = 51865;
    int32_t n_audio_ctx = 1500;
    int32_t n_state = 64;
    int32_t n_head = 1;
    int32_t n_audio_layer = 1;
    int32_t n_text_ctx = 128;
    int32_t n_text_layer = 1;
    int32_t n_mels = 80;
    int32_t ftype = 1;  // 0: all f32, 1: f16 matrices and convolutions
};

inline void put32(bytes &b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

inline void tensor(bytes &b, const std::string &name, bool f32, std::vector<int32_t> ne, unsigned char fill) {
    put32(b, static_cast<uint32_t>(ne.size()));
    put32(b, static_cast<uint32_t>(name.size()));
    put32(b, f32 ? 0 : 1);
    uint64_t n = 1;
    for (int32_t e : ne) {
        put32(b, static_cast<uint32_t>(e));
        n *= static_cast<uint64_t>(e);
    }
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), n * (f32 ? 4 : 2), fill);
}

// The tokens: " " and "a". Every byte of tensor data is fill.
inline bytes image(const dims &d, unsigned char fill = 0) {
    bytes b;
    put32(b, 0x67676d6c);
    for (int32_t v : {d.n_vocab, d.n_audio_ctx, d.n_state, d.n_head, d.n_audio_layer, d.n_text_ctx, d.n_state,
                      d.n_head, d.n_text_layer, d.n_mels, d.ftype})
        put32(b, static_cast<uint32_t>(v));
    put32(b, static_cast<uint32_t>(d.n_mels));
    put32(b, 201);
    b.insert(b.end(), static_cast<std::size_t>(d.n_mels) * 201 * 4, 0);
    put32(b, 2);
    for (const char *token : {" ", "a"}) {
        put32(b, 1);
        b.push_back(static_cast<unsigned char>(token[0]));
    }
    const int32_t s = d.n_state;
    const bool w32 = d.ftype == 0;
    tensor(b, "encoder.positional_embedding", true, {s, d.n_audio_ctx}, fill);
    tensor(b, "encoder.conv1.weight", w32, {3, d.n_mels, s}, fill);
    tensor(b, "encoder.conv1.bias", true, {1, s}, fill);
    tensor(b, "encoder.conv2.weight", w32, {3, s, s}, fill);
    tensor(b, "encoder.conv2.bias", true, {1, s}, fill);
    tensor(b, "encoder.ln_post.weight", true, {s}, fill);
    tensor(b, "encoder.ln_post.bias", true, {s}, fill);
    auto block = [&](const std::string &p, bool cross) {
        tensor(b, p + "mlp_ln.weight", true, {s}, fill);
        tensor(b, p + "mlp_ln.bias", true, {s}, fill);
        tensor(b, p + "mlp.0.weight", w32, {s, 4 * s}, fill);
        tensor(b, p + "mlp.0.bias", true, {4 * s}, fill);
        tensor(b, p + "mlp.2.weight", w32, {4 * s, s}, fill);
        tensor(b, p + "mlp.2.bias", true, {s}, fill);
        for (const char *a : cross ? std::vector<const char *>{"attn", "cross_attn"} : std::vector<const char *>{"attn"}) {
            const std::string q = p + a;
            tensor(b, q + "_ln.weight", true, {s}, fill);
            tensor(b, q + "_ln.bias", true, {s}, fill);
            tensor(b, q + ".query.weight", w32, {s, s}, fill);
            tensor(b, q + ".query.bias", true, {s}, fill);
            tensor(b, q + ".key.weight", w32, {s, s}, fill);
            tensor(b, q + ".value.weight", w32, {s, s}, fill);
            tensor(b, q + ".value.bias", true, {s}, fill);
            tensor(b, q + ".out.weight", w32, {s, s}, fill);
            tensor(b, q + ".out.bias", true, {s}, fill);
        }
    };
    for (int32_t i = 0; i < d.n_audio_layer; i++) block("encoder.blocks." + std::to_string(i) + ".", false);
    tensor(b, "decoder.positional_embedding", true, {s, d.n_text_ctx}, fill);
    tensor(b, "decoder.token_embedding.weight", w32, {s, d.n_vocab}, fill);
    tensor(b, "decoder.ln.weight", true, {s}, fill);
    tensor(b, "decoder.ln.bias", true, {s}, fill);
    for (int32_t i = 0; i < d.n_text_layer; i++) block("decoder.blocks." + std::to_string(i) + ".", true);
    return b;
}

// The smallest model the library loads: width 1, all f32 (about 270 kB).
inline dims smallest() {
    dims d;
    d.n_state = 1;
    d.n_text_ctx = 16;
    d.ftype = 0;
    return d;
}

inline bool write(const std::string &path, const bytes &b) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

inline bytes read(const std::string &path) {
    bytes b;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return b;
    unsigned char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    std::fclose(f);
    return b;
}

}  // namespace modeltest

#endif
