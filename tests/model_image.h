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

// One tensor: its header through out.put, its data of the given type
// through out.data.
template <typename Out>
void emit_tensor(Out &out, const std::string &name, bool f32, std::vector<int32_t> ne) {
    bytes b;
    put32(b, static_cast<uint32_t>(ne.size()));
    put32(b, static_cast<uint32_t>(name.size()));
    put32(b, f32 ? 0 : 1);
    uint64_t n = 1;
    for (int32_t e : ne) {
        put32(b, static_cast<uint32_t>(e));
        n *= static_cast<uint64_t>(e);
    }
    b.insert(b.end(), name.begin(), name.end());
    out.put(b);
    out.data(n * (f32 ? 4 : 2));
}

// The tensors of one layer: an encoder's, or with cross attention a decoder's.
template <typename Out>
void emit_layer(Out &out, const dims &d, const std::string &p, bool cross) {
    const int32_t s = d.n_state;
    const bool w32 = d.ftype == 0;
    emit_tensor(out, p + "mlp_ln.weight", true, {s});
    emit_tensor(out, p + "mlp_ln.bias", true, {s});
    emit_tensor(out, p + "mlp.0.weight", w32, {s, 4 * s});
    emit_tensor(out, p + "mlp.0.bias", true, {4 * s});
    emit_tensor(out, p + "mlp.2.weight", w32, {4 * s, s});
    emit_tensor(out, p + "mlp.2.bias", true, {s});
    for (const char *a : cross ? std::vector<const char *>{"attn", "cross_attn"} : std::vector<const char *>{"attn"}) {
        const std::string q = p + a;
        emit_tensor(out, q + "_ln.weight", true, {s});
        emit_tensor(out, q + "_ln.bias", true, {s});
        emit_tensor(out, q + ".query.weight", w32, {s, s});
        emit_tensor(out, q + ".query.bias", true, {s});
        emit_tensor(out, q + ".key.weight", w32, {s, s});
        emit_tensor(out, q + ".value.weight", w32, {s, s});
        emit_tensor(out, q + ".value.bias", true, {s});
        emit_tensor(out, q + ".out.weight", w32, {s, s});
        emit_tensor(out, q + ".out.bias", true, {s});
    }
}

// The file front to back: out.put(bytes) for what the engine parses,
// out.data(count) for each tensor's data of count bytes.
template <typename Out>
void emit(const dims &d, Out &out) {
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
    out.put(b);
    const int32_t s = d.n_state;
    const bool w32 = d.ftype == 0;
    emit_tensor(out, "encoder.positional_embedding", true, {s, d.n_audio_ctx});
    emit_tensor(out, "encoder.conv1.weight", w32, {3, d.n_mels, s});
    emit_tensor(out, "encoder.conv1.bias", true, {1, s});
    emit_tensor(out, "encoder.conv2.weight", w32, {3, s, s});
    emit_tensor(out, "encoder.conv2.bias", true, {1, s});
    emit_tensor(out, "encoder.ln_post.weight", true, {s});
    emit_tensor(out, "encoder.ln_post.bias", true, {s});
    for (int32_t i = 0; i < d.n_audio_layer; i++) emit_layer(out, d, "encoder.blocks." + std::to_string(i) + ".", false);
    emit_tensor(out, "decoder.positional_embedding", true, {s, d.n_text_ctx});
    emit_tensor(out, "decoder.token_embedding.weight", w32, {s, d.n_vocab});
    emit_tensor(out, "decoder.ln.weight", true, {s});
    emit_tensor(out, "decoder.ln.bias", true, {s});
    for (int32_t i = 0; i < d.n_text_layer; i++) emit_layer(out, d, "decoder.blocks." + std::to_string(i) + ".", true);
}

// Appends to a bytes image; each byte of tensor data is fill.
struct filled {
    bytes b;
    unsigned char fill = 0;
    void put(const bytes &p) { b.insert(b.end(), p.begin(), p.end()); }
    void data(uint64_t n) { b.insert(b.end(), n, fill); }
};

// The tokens: " " and "a". Every byte of tensor data is fill.
inline bytes image(const dims &d, unsigned char fill = 0) {
    filled out{{}, fill};
    emit(d, out);
    return out.b;
}

// A model of any size without its data: the parsed parts at their offsets;
// every other byte, up to size, is zero.
struct sparse {
    std::vector<std::pair<uint64_t, bytes>> parts;
    uint64_t size = 0;

    void put(const bytes &p) {
        parts.emplace_back(size, p);
        size += p.size();
    }
    void data(uint64_t n) { size += n; }

    // n bytes at offset, as a file of it would read.
    bool read(uint64_t offset, void *out, std::size_t n) const {
        if (offset > size || n > size - offset) return false;
        auto *o = static_cast<unsigned char *>(out);
        std::memset(o, 0, n);
        for (const auto &p : parts) {
            const uint64_t from = p.first > offset ? p.first : offset;
            const uint64_t to = p.first + p.second.size() < offset + n ? p.first + p.second.size() : offset + n;
            if (from < to) std::memcpy(o + (from - offset), p.second.data() + (from - p.first), to - from);
        }
        return true;
    }
};

inline sparse sparse_image(const dims &d) {
    sparse out;
    emit(d, out);
    return out;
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
