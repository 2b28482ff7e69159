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

// Writes a model through out, which takes its structure as bytes,
// out.put(bytes), and each tensor's data as a length and the byte that fills
// it, out.data(n, fill): in memory for image(), as holes in a sparse file
// for a test that needs a model of gigabytes.
template <class Out>
void emit(const dims &d, Out &out, unsigned char fill) {
    bytes b;
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    auto tensor = [&](const std::string &name, bool f32, std::vector<int32_t> ne) {
        put32(static_cast<uint32_t>(ne.size()));
        put32(static_cast<uint32_t>(name.size()));
        put32(f32 ? 0 : 1);
        uint64_t n = 1;
        for (int32_t e : ne) {
            put32(static_cast<uint32_t>(e));
            n *= static_cast<uint64_t>(e);
        }
        b.insert(b.end(), name.begin(), name.end());
        out.put(b);
        b.clear();
        out.data(n * (f32 ? 4 : 2), fill);
    };
    put32(0x67676d6c);
    for (int32_t v : {d.n_vocab, d.n_audio_ctx, d.n_state, d.n_head, d.n_audio_layer, d.n_text_ctx, d.n_state,
                      d.n_head, d.n_text_layer, d.n_mels, d.ftype})
        put32(static_cast<uint32_t>(v));
    put32(static_cast<uint32_t>(d.n_mels));
    put32(201);
    b.insert(b.end(), static_cast<std::size_t>(d.n_mels) * 201 * 4, 0);
    // The tokens: " " and "a".
    put32(2);
    for (const char *token : {" ", "a"}) {
        put32(1);
        b.push_back(static_cast<unsigned char>(token[0]));
    }
    const int32_t s = d.n_state;
    const bool w32 = d.ftype == 0;
    tensor("encoder.positional_embedding", true, {s, d.n_audio_ctx});
    tensor("encoder.conv1.weight", w32, {3, d.n_mels, s});
    tensor("encoder.conv1.bias", true, {1, s});
    tensor("encoder.conv2.weight", w32, {3, s, s});
    tensor("encoder.conv2.bias", true, {1, s});
    tensor("encoder.ln_post.weight", true, {s});
    tensor("encoder.ln_post.bias", true, {s});
    auto block = [&](const std::string &p, bool cross) {
        tensor(p + "mlp_ln.weight", true, {s});
        tensor(p + "mlp_ln.bias", true, {s});
        tensor(p + "mlp.0.weight", w32, {s, 4 * s});
        tensor(p + "mlp.0.bias", true, {4 * s});
        tensor(p + "mlp.2.weight", w32, {4 * s, s});
        tensor(p + "mlp.2.bias", true, {s});
        for (const char *a : cross ? std::vector<const char *>{"attn", "cross_attn"} : std::vector<const char *>{"attn"}) {
            const std::string q = p + a;
            tensor(q + "_ln.weight", true, {s});
            tensor(q + "_ln.bias", true, {s});
            tensor(q + ".query.weight", w32, {s, s});
            tensor(q + ".query.bias", true, {s});
            tensor(q + ".key.weight", w32, {s, s});
            tensor(q + ".value.weight", w32, {s, s});
            tensor(q + ".value.bias", true, {s});
            tensor(q + ".out.weight", w32, {s, s});
            tensor(q + ".out.bias", true, {s});
        }
    };
    for (int32_t i = 0; i < d.n_audio_layer; i++) block("encoder.blocks." + std::to_string(i) + ".", false);
    tensor("decoder.positional_embedding", true, {s, d.n_text_ctx});
    tensor("decoder.token_embedding.weight", w32, {s, d.n_vocab});
    tensor("decoder.ln.weight", true, {s});
    tensor("decoder.ln.bias", true, {s});
    for (int32_t i = 0; i < d.n_text_layer; i++) block("decoder.blocks." + std::to_string(i) + ".", true);
}

// Every byte of tensor data is fill.
inline bytes image(const dims &d, unsigned char fill = 0) {
    struct {
        bytes b;
        void put(const bytes &part) { b.insert(b.end(), part.begin(), part.end()); }
        void data(uint64_t n, unsigned char fill) { b.insert(b.end(), n, fill); }
    } out;
    emit(d, out, fill);
    return out.b;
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
