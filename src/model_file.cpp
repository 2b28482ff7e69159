#include "model_file.h"

#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstring>
#include <vector>

namespace murmuro {
namespace {

const char MSG_ENDS_EARLY[] = "file ends early";
const char MSG_MAGIC[] = "not a ggml model file";
const char MSG_VOCAB_SIZE[] = "vocabulary size is not 51864, 51865 or 51866";
const char MSG_AUDIO_CTX[] = "audio context is not 1500";
const char MSG_WIDTH[] = "audio and text widths differ or are below 1";
const char MSG_HEADS[] = "a head count is below 1 or does not divide the width";
const char MSG_LAYERS[] = "a layer count is below 1";
const char MSG_TEXT_CTX[] = "text context is outside 16..448";
const char MSG_MELS[] = "mel band count is neither 80 nor 128";
const char MSG_FTYPE[] = "unknown weight type";
const char MSG_BLOCK[] = "width is not a multiple of the weight type's block";
const char MSG_TOO_LARGE[] = "the header's tensors need more bytes than the file has";
const char MSG_FILTERS[] = "mel filters do not match the header";
const char MSG_VOCAB_COUNT[] = "vocabulary count is negative or above the vocabulary size";
const char MSG_NO_SPACE[] = "vocabulary has no \" \" token";
const char MSG_TENSOR_DIMS[] = "a tensor has no dimensions or more than 4";
const char MSG_TENSOR_NAME[] = "unknown tensor name";
const char MSG_TENSOR_TWICE[] = "a tensor appears twice";
const char MSG_TENSOR_TYPE[] = "a tensor's type differs from the header's";
const char MSG_TENSOR_SHAPE[] = "a tensor's shape differs from the header's";
const char MSG_TENSORS_MISSING[] = "tensors are missing";

constexpr uint32_t GGML_MAGIC = 0x67676d6c;
constexpr int32_t N_FFT_BINS = 201;
// whisper.cpp's audio windows are 30 s, 1500 encoder steps.
constexpr int32_t AUDIO_CTX = 1500;
// Below 16 the engine's prompt and its decoding steps overrun the decoder's
// context; 448 is the longest of whisper's models.
constexpr int32_t TEXT_CTX_MIN = 16;
constexpr int32_t TEXT_CTX_MAX = 448;
// Longer than any name the engine knows: read and compared, never allocated.
constexpr int32_t NAME_MAX_BYTES = 64;

// The ggml types a model's tensors may have: id, elements per block, bytes per block.
struct tensor_type {
    int32_t id;
    int32_t block;
    int32_t bytes;
};
constexpr tensor_type F32{0, 1, 4};
constexpr tensor_type F16{1, 1, 2};

// ggml's file types (the header's ftype, modulo its quantization-version
// factor of 1000) and the type of the big matrices each means.
struct file_type {
    int32_t ftype;
    tensor_type weights;
};
constexpr file_type FILE_TYPES[] = {
    {0, F32},           {1, F16},           {2, {2, 32, 18}},    {3, {3, 32, 20}},
    {7, {8, 32, 34}},   {8, {6, 32, 22}},   {9, {7, 32, 24}},    {10, {10, 256, 84}},
    {11, {11, 256, 110}}, {12, {12, 256, 144}}, {13, {13, 256, 176}}, {14, {14, 256, 210}},
    {24, {30, 1, 2}},
};

struct hparams {
    int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
    int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};

// What the engine makes of one tensor name: its type and shape (innermost
// first, 1 past its dimensions) and its index among all the model's tensors.
struct tensor_spec {
    tensor_type type;
    int64_t ne[4];
    uint64_t index;
};

// Sequential reads through a small buffer: the headers between tensors are a
// few bytes each, the tensor data between them is skipped unread.
class Cursor {
public:
    Cursor(model_read_fn read, void *source, uint64_t size) : read_(read), source_(source), size_(size) {}

    uint64_t pos() const { return pos_; }
    uint64_t left() const { return size_ - pos_; }

    bool take(void *out, std::size_t n) {
        if (n > left()) return false;
        auto *dst = static_cast<unsigned char *>(out);
        while (n > 0) {
            if (pos_ < buf_at_ || pos_ >= buf_at_ + buf_len_) {
                buf_at_ = pos_;
                buf_len_ = static_cast<std::size_t>(left() < sizeof buf_ ? left() : sizeof buf_);
                if (!read_(source_, buf_at_, buf_, buf_len_)) {
                    buf_len_ = 0;
                    return false;
                }
            }
            const std::size_t off = static_cast<std::size_t>(pos_ - buf_at_);
            const std::size_t k = n < buf_len_ - off ? n : buf_len_ - off;
            std::memcpy(dst, buf_ + off, k);
            dst += k;
            pos_ += k;
            n -= k;
        }
        return true;
    }

    bool skip(uint64_t n) {
        if (n > left()) return false;
        pos_ += n;
        return true;
    }

    // The file's integers are little-endian, as the engine reads them on the
    // machines it runs on.
    bool i32(int32_t &v) { return take(&v, sizeof v); }

private:
    model_read_fn read_;
    void *source_;
    uint64_t size_;
    uint64_t pos_ = 0;
    unsigned char buf_[4096];
    uint64_t buf_at_ = 0;
    std::size_t buf_len_ = 0;
};

// Tensors before the layers, in each encoder layer, after the encoder, in
// each decoder layer.
constexpr uint64_t ENCODER_TENSORS = 7, ENCODER_LAYER_TENSORS = 15, DECODER_TENSORS = 4, DECODER_LAYER_TENSORS = 24;

// The per-layer tensor names after "<encoder|decoder>.blocks.<i>.", in order;
// the encoder has the first 15, the decoder all 24. Every weight matrix has
// the header's type and is square, but for the MLP's; the biases are F32.
const char *const LAYER_NAMES[DECODER_LAYER_TENSORS] = {
    "mlp_ln.weight",          "mlp_ln.bias",          "mlp.0.weight",           "mlp.0.bias",
    "mlp.2.weight",           "mlp.2.bias",           "attn_ln.weight",         "attn_ln.bias",
    "attn.query.weight",      "attn.query.bias",      "attn.key.weight",        "attn.value.weight",
    "attn.value.bias",        "attn.out.weight",      "attn.out.bias",          "cross_attn_ln.weight",
    "cross_attn_ln.bias",     "cross_attn.query.weight", "cross_attn.query.bias", "cross_attn.key.weight",
    "cross_attn.value.weight", "cross_attn.value.bias", "cross_attn.out.weight", "cross_attn.out.bias",
};

bool ends_with(const char *s, const char *suffix) {
    const std::size_t n = std::strlen(s), k = std::strlen(suffix);
    return n >= k && std::strcmp(s + n - k, suffix) == 0;
}

tensor_spec layer_tensor(const char *name, int64_t s, tensor_type w) {
    if (std::strcmp(name, "mlp.0.weight") == 0) return {w, {s, 4 * s, 1, 1}, 0};
    if (std::strcmp(name, "mlp.0.bias") == 0) return {F32, {4 * s, 1, 1, 1}, 0};
    if (std::strcmp(name, "mlp.2.weight") == 0) return {w, {4 * s, s, 1, 1}, 0};
    if (ends_with(name, "ln.weight") || ends_with(name, "ln.bias") || ends_with(name, ".bias"))
        return {F32, {s, 1, 1, 1}, 0};
    return {w, {s, s, 1, 1}, 0};
}

// Parses "<i>.<rest>" with i in [0, n_layer) written as "%d" writes it.
bool layer_index(const char *&p, int32_t n_layer, int64_t &layer) {
    if (*p < '0' || *p > '9' || (p[0] == '0' && p[1] != '.')) return false;
    layer = 0;
    while (*p >= '0' && *p <= '9') {
        layer = layer * 10 + (*p++ - '0');
        if (layer >= n_layer) return false;
    }
    return *p++ == '.';
}

bool lookup(const char *name, const hparams &h, tensor_type w, tensor_spec &out) {
    const int64_t s = h.n_audio_state;
    const tensor_type conv = w.id == F32.id ? F32 : F16;
    struct fixed {
        const char *name;
        tensor_spec spec;
    };
    const uint64_t dec = ENCODER_TENSORS + ENCODER_LAYER_TENSORS * static_cast<uint64_t>(h.n_audio_layer);
    const fixed globals[] = {
        {"encoder.positional_embedding", {F32, {s, h.n_audio_ctx, 1, 1}, 0}},
        {"encoder.conv1.weight", {conv, {3, h.n_mels, s, 1}, 1}},
        {"encoder.conv1.bias", {F32, {1, s, 1, 1}, 2}},
        {"encoder.conv2.weight", {conv, {3, s, s, 1}, 3}},
        {"encoder.conv2.bias", {F32, {1, s, 1, 1}, 4}},
        {"encoder.ln_post.weight", {F32, {s, 1, 1, 1}, 5}},
        {"encoder.ln_post.bias", {F32, {s, 1, 1, 1}, 6}},
        {"decoder.positional_embedding", {F32, {s, h.n_text_ctx, 1, 1}, dec}},
        {"decoder.token_embedding.weight", {w, {s, h.n_vocab, 1, 1}, dec + 1}},
        {"decoder.ln.weight", {F32, {s, 1, 1, 1}, dec + 2}},
        {"decoder.ln.bias", {F32, {s, 1, 1, 1}, dec + 3}},
    };
    for (const fixed &f : globals) {
        if (std::strcmp(name, f.name) == 0) {
            out = f.spec;
            return true;
        }
    }
    const bool encoder = std::strncmp(name, "encoder.blocks.", 15) == 0;
    if (!encoder && std::strncmp(name, "decoder.blocks.", 15) != 0) return false;
    const char *p = name + 15;
    int64_t layer = 0;
    if (!layer_index(p, encoder ? h.n_audio_layer : h.n_text_layer, layer)) return false;
    const uint64_t per_layer = encoder ? ENCODER_LAYER_TENSORS : DECODER_LAYER_TENSORS;
    for (uint64_t i = 0; i < per_layer; i++) {
        if (std::strcmp(p, LAYER_NAMES[i]) == 0) {
            out = layer_tensor(p, s, w);
            out.index = (encoder ? ENCODER_TENSORS : dec + DECODER_TENSORS) + static_cast<uint64_t>(layer) * per_layer + i;
            return true;
        }
    }
    return false;
}

// The data bytes of a tensor of that type and element count (whole blocks:
// every row length here is a multiple of the block).
uint64_t data_bytes(tensor_type t, uint64_t elements) {
    return elements / static_cast<uint64_t>(t.block) * static_cast<uint64_t>(t.bytes);
}

// The bytes of all the tensors' data the header implies, or false when that
// passes limit (the file's size): the engine allocates this much before it
// reads a tensor, so it must be backed by the file. Every count here is at
// most 2^31 and every product is checked, so nothing overflows.
bool data_fits(const hparams &h, tensor_type w, uint64_t limit) {
    const uint64_t s = static_cast<uint64_t>(h.n_audio_state);
    uint64_t total = 0;
    auto add = [&](tensor_type t, uint64_t a, uint64_t b, uint64_t count) {
        uint64_t elements = 0, bytes = 0;
        if (__builtin_mul_overflow(a, b, &elements) || elements > INT32_MAX) return false;
        if (__builtin_mul_overflow(data_bytes(t, elements), count, &bytes)) return false;
        if (__builtin_add_overflow(total, bytes, &total)) return false;
        return total <= limit;
    };
    const uint64_t la = static_cast<uint64_t>(h.n_audio_layer), lt = static_cast<uint64_t>(h.n_text_layer);
    const tensor_type conv = w.id == F32.id ? F32 : F16;
    // Each part: positional embedding, convolutions, vectors (biases and
    // layer norms, in widths), then per layer the MLP's two matrices, the
    // square ones and the vectors.
    return add(F32, s, static_cast<uint64_t>(h.n_audio_ctx), 1) && add(conv, 3 * s, static_cast<uint64_t>(h.n_mels), 1) &&
           add(conv, 3 * s, s, 1) && add(F32, s, 4, 1) && add(w, s, 4 * s, 2 * la) && add(w, s, s, 4 * la) &&
           add(F32, s, 12, la) && add(F32, s, static_cast<uint64_t>(h.n_text_ctx), 1) &&
           add(w, s, static_cast<uint64_t>(h.n_vocab), 1) && add(F32, s, 2, 1) && add(w, s, 4 * s, 2 * lt) &&
           add(w, s, s, 8 * lt) && add(F32, s, 17, lt);
}

const char *header_fault(const hparams &h, const file_type *&type) {
    if (h.n_vocab < 51864 || h.n_vocab > 51866) return MSG_VOCAB_SIZE;
    if (h.n_audio_ctx != AUDIO_CTX) return MSG_AUDIO_CTX;
    if (h.n_audio_state < 1 || h.n_audio_state != h.n_text_state) return MSG_WIDTH;
    if (h.n_audio_head < 1 || h.n_text_head < 1 || h.n_audio_state % h.n_audio_head != 0 ||
        h.n_text_state % h.n_text_head != 0)
        return MSG_HEADS;
    if (h.n_audio_layer < 1 || h.n_text_layer < 1) return MSG_LAYERS;
    if (h.n_text_ctx < TEXT_CTX_MIN || h.n_text_ctx > TEXT_CTX_MAX) return MSG_TEXT_CTX;
    if (h.n_mels != 80 && h.n_mels != 128) return MSG_MELS;
    type = nullptr;
    if (h.ftype >= 0) {
        for (const file_type &t : FILE_TYPES) {
            if (t.ftype == h.ftype % 1000) type = &t;
        }
    }
    if (!type) return MSG_FTYPE;
    if (h.n_audio_state % type->weights.block != 0) return MSG_BLOCK;
    return nullptr;
}

}  // namespace

const char *model_file_fault(model_read_fn read, void *source, uint64_t size) {
    Cursor in(read, source, size);
    uint32_t magic = 0;
    if (!in.take(&magic, sizeof magic)) return MSG_ENDS_EARLY;
    if (magic != GGML_MAGIC) return MSG_MAGIC;
    hparams h;
    static_assert(sizeof h == 11 * sizeof(int32_t), "the header is eleven int32 fields");
    if (!in.take(&h, sizeof h)) return MSG_ENDS_EARLY;
    const file_type *type = nullptr;
    if (const char *fault = header_fault(h, type)) return fault;
    const tensor_type w = type->weights;
    if (!data_fits(h, w, size)) return MSG_TOO_LARGE;

    int32_t n_mel = 0, n_fft = 0;
    if (!in.i32(n_mel) || !in.i32(n_fft)) return MSG_ENDS_EARLY;
    if (n_mel != h.n_mels || n_fft != N_FFT_BINS) return MSG_FILTERS;
    if (!in.skip(static_cast<uint64_t>(n_mel) * N_FFT_BINS * sizeof(float))) return MSG_ENDS_EARLY;

    int32_t n_tokens = 0;
    if (!in.i32(n_tokens)) return MSG_ENDS_EARLY;
    if (n_tokens < 0 || n_tokens > h.n_vocab) return MSG_VOCAB_COUNT;
    bool has_space = false;
    for (int32_t i = 0; i < n_tokens; i++) {
        uint32_t len = 0;
        if (!in.take(&len, sizeof len)) return MSG_ENDS_EARLY;
        if (len == 1) {
            char c = 0;
            if (!in.take(&c, 1)) return MSG_ENDS_EARLY;
            has_space = has_space || c == ' ';
        } else if (!in.skip(len)) {
            return MSG_ENDS_EARLY;
        }
    }
    // The engine looks this token up at every decoding step and throws without it.
    if (!has_space) return MSG_NO_SPACE;

    // data_fits bounds the layer counts by the file's size, so this is small.
    const uint64_t n_tensors = ENCODER_TENSORS + ENCODER_LAYER_TENSORS * static_cast<uint64_t>(h.n_audio_layer) +
                               DECODER_TENSORS + DECODER_LAYER_TENSORS * static_cast<uint64_t>(h.n_text_layer);
    std::vector<bool> seen(n_tensors);
    uint64_t n_seen = 0;
    while (in.left() > 0) {
        int32_t n_dims = 0, name_len = 0, ttype = 0;
        if (!in.i32(n_dims) || !in.i32(name_len) || !in.i32(ttype)) return MSG_ENDS_EARLY;
        // The engine reads the dimensions into an array of four.
        if (n_dims < 1 || n_dims > 4) return MSG_TENSOR_DIMS;
        int32_t ne[4] = {1, 1, 1, 1};
        for (int32_t i = 0; i < n_dims; i++) {
            if (!in.i32(ne[i])) return MSG_ENDS_EARLY;
        }
        if (name_len < 1 || name_len > NAME_MAX_BYTES) return MSG_TENSOR_NAME;
        char name[NAME_MAX_BYTES + 1] = {};
        if (!in.take(name, static_cast<std::size_t>(name_len))) return MSG_ENDS_EARLY;
        tensor_spec spec;
        if (std::strlen(name) != static_cast<std::size_t>(name_len) || !lookup(name, h, w, spec)) return MSG_TENSOR_NAME;
        if (seen[spec.index]) return MSG_TENSOR_TWICE;
        seen[spec.index] = true;
        n_seen++;
        if (ttype != spec.type.id) return MSG_TENSOR_TYPE;
        uint64_t elements = 1;
        for (int i = 0; i < 4; i++) {
            if (ne[i] != spec.ne[i]) return MSG_TENSOR_SHAPE;
            elements *= static_cast<uint64_t>(spec.ne[i]);
        }
        if (!in.skip(data_bytes(spec.type, elements))) return MSG_ENDS_EARLY;
    }
    if (n_seen != n_tensors) return MSG_TENSORS_MISSING;
    return nullptr;
}

std::FILE *model_file_open(const char *path, uint64_t *size) {
#ifdef _WIN32
    // Opening a named pipe without a server fails at once here rather than
    // waiting, and a device or a directory is refused by its type below.
    std::FILE *file = std::fopen(path, "rb");
    if (!file) return nullptr;
    struct _stat64 st;
    if (_fstat64(_fileno(file), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        std::fclose(file);
        return nullptr;
    }
#else
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    std::FILE *file = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fcntl(fd, F_SETFL, 0) == 0) file = fdopen(fd, "rb");
    if (!file) {
        close(fd);
        return nullptr;
    }
#endif
    *size = static_cast<uint64_t>(st.st_size);
    return file;
}

bool model_file_read(void *file, uint64_t offset, void *out, std::size_t n) {
    auto *f = static_cast<std::FILE *>(file);
#ifdef _WIN32
    const bool at = offset <= INT64_MAX && _fseeki64(f, static_cast<int64_t>(offset), SEEK_SET) == 0;
#else
    const bool at = offset <= INT64_MAX && fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
    return at && std::fread(out, 1, n, f) == n;
}

whisper_model_loader model_file_loader(std::FILE *file) {
    // The check has moved the file's position; the engine reads from the start.
    std::rewind(file);
    whisper_model_loader loader = {};
    loader.context = file;
    loader.read = [](void *ctx, void *output, std::size_t read_size) {
        const std::size_t got = std::fread(output, 1, read_size, static_cast<std::FILE *>(ctx));
        std::memset(static_cast<char *>(output) + got, 0, read_size - got);
        return read_size;
    };
    loader.eof = [](void *ctx) { return std::feof(static_cast<std::FILE *>(ctx)) != 0; };
    loader.close = [](void *) {};
    return loader;
}

}  // namespace murmuro
