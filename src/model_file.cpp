#include "model_file.h"

#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>

namespace murmuro {
namespace {

const char FMT_ENDS_EARLY[] = "file ends early at byte %" PRIu64 " of %" PRIu64 ", in %s";
const char FMT_UNREADABLE[] = "cannot read byte %" PRIu64 " of %" PRIu64 ", in %s: the file shrank or could not be read";
const char FMT_CANNOT_OPEN[] = "cannot open: %s";
const char MSG_NOT_REGULAR[] = "not a regular file";
const char FMT_MAGIC[] = "not a whisper.cpp ggml model file (magic 0x%08" PRIx32 ", expected 0x67676d6c)";
const char FMT_VOCAB_SIZE[] = "vocabulary size %d is not 51864, 51865 or 51866";
const char FMT_AUDIO_CTX[] = "audio context %d is not 1500";
const char FMT_WIDTH[] = "audio width %d and text width %d differ or are below 1";
const char FMT_HEADS[] = "head counts %d (audio) and %d (text) are below 1 or do not divide the width %d";
const char FMT_LAYERS[] = "layer counts %d (audio) and %d (text) are below 1";
const char FMT_AUDIO_LAYERS[] = "audio layer count %d is above %d, the most whisper.cpp's encoder graph holds";
const char FMT_TEXT_LAYERS[] = "text layer count %d is above %d, the most whisper.cpp's decoder graph holds";
const char FMT_TEXT_CTX[] = "text context %d is outside 16..448";
const char FMT_MELS[] = "mel band count %d is neither 80 nor 128";
const char FMT_FTYPE[] = "unknown weight type %d";
const char FMT_BLOCK[] = "width %d is not a multiple of %d, the block of %s weights";
const char FMT_TOO_LARGE[] = "the header's tensors need more than the file's %" PRIu64 " bytes (a cut file, or a damaged header)";
const char FMT_FILTERS[] = "mel filters are %d x %d, expected %d x 201";
const char FMT_VOCAB_COUNT[] = "vocabulary count %d is negative or above the vocabulary size %d";
const char MSG_NO_SPACE[] = "vocabulary has no \" \" token";
const char FMT_TENSOR_DIMS[] = "the tensor header at byte %" PRIu64 " gives %d dimensions, not 1 to 4";
const char FMT_NAME_LENGTH[] = "the tensor header at byte %" PRIu64 " gives a name of %d bytes, not 1 to 64";
const char FMT_TENSOR_NAME[] = "unknown tensor name '%s' at byte %" PRIu64;
const char FMT_TENSOR_TWICE[] = "tensor '%s' appears twice";
const char FMT_TENSOR_TYPE[] = "tensor '%s' has type %s, expected %s";
const char FMT_TENSOR_SHAPE[] = "tensor '%s' has shape %s, expected %s";
const char FMT_TENSOR_MISSING[] = "tensor '%s' is missing (%" PRIu64 " of %" PRIu64 " present)";
const char FMT_TRAILING[] = "extra bytes after the last tensor: %" PRIu64;

constexpr uint32_t GGML_MAGIC = 0x67676d6c;
constexpr int32_t N_FFT_BINS = 201;
// whisper.cpp's audio windows are 30 s, 1500 encoder steps.
constexpr int32_t AUDIO_CTX = 1500;
// Below 16 the engine's prompt and its decoding steps overrun the decoder's
// context; 448 is the longest of whisper's models.
constexpr int32_t TEXT_CTX_MIN = 16;
constexpr int32_t TEXT_CTX_MAX = 448;
// whisper.cpp computes each graph through a scheduler that holds at most
// 4099 nodes and leaves together (its 4096-node budget, rounded up to the
// prime size of its hash set) and asserts, ending the process, on a larger
// graph. Without flash attention its encoder graph takes 11 of them plus 48
// per layer, its decoder graph 18 plus 75 per layer; its other graphs are
// smaller. Hence the most layers each stack can have.
constexpr int32_t GRAPH_ROOM = 4099;
constexpr int32_t AUDIO_LAYERS_MAX = (GRAPH_ROOM - 11) / 48;
constexpr int32_t TEXT_LAYERS_MAX = (GRAPH_ROOM - 18) / 75;
// Longer than any name the engine knows: read and compared, never allocated.
constexpr int32_t NAME_MAX_BYTES = 64;
// A name with every byte escaped as \xNN, and its quotes' terminator.
constexpr std::size_t QUOTED_NAME_SIZE = 4 * NAME_MAX_BYTES + 1;

// The ggml types a model's tensors may have: id, elements per block, bytes per
// block, and ggml's name for it.
struct tensor_type {
    int32_t id;
    int32_t block;
    int32_t bytes;
    const char *name;
};
constexpr tensor_type F32{0, 1, 4, "f32"};
constexpr tensor_type F16{1, 1, 2, "f16"};

// ggml's file types (the header's ftype, modulo its quantization-version
// factor of 1000) and the type of the big matrices each means.
struct file_type {
    int32_t ftype;
    tensor_type weights;
};
constexpr file_type FILE_TYPES[] = {
    {0, F32},
    {1, F16},
    {2, {2, 32, 18, "q4_0"}},
    {3, {3, 32, 20, "q4_1"}},
    {7, {8, 32, 34, "q8_0"}},
    {8, {6, 32, 22, "q5_0"}},
    {9, {7, 32, 24, "q5_1"}},
    {10, {10, 256, 84, "q2_K"}},
    {11, {11, 256, 110, "q3_K"}},
    {12, {12, 256, 144, "q4_K"}},
    {13, {13, 256, 176, "q5_K"}},
    {14, {14, 256, 210, "q6_K"}},
    {24, {30, 1, 2, "bf16"}},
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

using fault_text = char[MODEL_FAULT_SIZE];

__attribute__((format(printf, 2, 3))) bool fail(fault_text &fault, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(fault, sizeof fault, format, args);
    va_end(args);
    return false;
}

// Sequential reads through a small buffer. What is read is structure the
// engine parses, and is kept; the tensor data between the headers is only
// placed, never read.
class Cursor {
public:
    Cursor(model_read_fn read, void *source, uint64_t size, model_layout &layout)
        : read_(read), source_(source), size_(size), layout_(layout) {}

    uint64_t pos() const { return pos_; }
    uint64_t left() const { return size_ - pos_; }

    bool take(void *out, std::size_t n) {
        if (!keep(n)) return false;
        std::memcpy(out, layout_.kept.data() + layout_.kept.size() - n, n);
        return true;
    }
    bool i32(int32_t &v) { return take(&v, sizeof v); }

    // Structure that the check needs not look into (mel filters, token texts).
    bool keep(uint64_t n) {
        if (!fits(n)) return false;
        if (n == 0) return true;
        std::vector<unsigned char> &kept = layout_.kept;
        const std::size_t old = kept.size();
        kept.resize(old + static_cast<std::size_t>(n));
        if (!fetch(kept.data() + old, static_cast<std::size_t>(n))) return false;
        if (layout_.spans.empty() || layout_.spans.back().data) {
            layout_.spans.push_back({pos_, n, false});
        } else {
            layout_.spans.back().size += n;
        }
        pos_ += n;
        return true;
    }

    bool data(uint64_t n) {
        if (!fits(n)) return false;
        layout_.spans.push_back({pos_, n, true});
        pos_ += n;
        return true;
    }

    // The fault after a failed read of the part named by where.
    bool ended(fault_text &fault, const char *where) const {
        if (unreadable_) return fail(fault, FMT_UNREADABLE, pos_, size_, where);
        return fail(fault, FMT_ENDS_EARLY, size_, needed_, where);
    }

private:
    bool fits(uint64_t n) {
        if (n <= left()) return true;
        needed_ = pos_ + n;
        return false;
    }

    bool fetch(unsigned char *dst, std::size_t n) {
        uint64_t at = pos_;
        while (n > 0) {
            if (at < buf_at_ || at >= buf_at_ + buf_len_) {
                buf_at_ = at;
                buf_len_ = static_cast<std::size_t>(size_ - at < sizeof buf_ ? size_ - at : sizeof buf_);
                if (!read_(source_, buf_at_, buf_, buf_len_)) {
                    buf_len_ = 0;
                    unreadable_ = true;
                    return false;
                }
            }
            const std::size_t off = static_cast<std::size_t>(at - buf_at_);
            const std::size_t k = n < buf_len_ - off ? n : buf_len_ - off;
            std::memcpy(dst, buf_ + off, k);
            dst += k;
            at += k;
            n -= k;
        }
        return true;
    }

    model_read_fn read_;
    void *source_;
    uint64_t size_;
    model_layout &layout_;
    uint64_t pos_ = 0;
    uint64_t needed_ = 0;
    bool unreadable_ = false;
    unsigned char buf_[4096];
    uint64_t buf_at_ = 0;
    std::size_t buf_len_ = 0;
};

// Tensors before the layers, in each encoder layer, after the encoder, in
// each decoder layer.
constexpr uint64_t ENCODER_TENSORS = 7, ENCODER_LAYER_TENSORS = 15, DECODER_TENSORS = 4, DECODER_LAYER_TENSORS = 24;

// The tensors outside the layers: the encoder's, then the decoder's.
const char *const GLOBAL_NAMES[ENCODER_TENSORS + DECODER_TENSORS] = {
    "encoder.positional_embedding", "encoder.conv1.weight",           "encoder.conv1.bias",
    "encoder.conv2.weight",         "encoder.conv2.bias",             "encoder.ln_post.weight",
    "encoder.ln_post.bias",         "decoder.positional_embedding",   "decoder.token_embedding.weight",
    "decoder.ln.weight",            "decoder.ln.bias",
};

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

// Where the decoder's tensors start among all of them.
uint64_t decoder_index(const hparams &h) {
    return ENCODER_TENSORS + ENCODER_LAYER_TENSORS * static_cast<uint64_t>(h.n_audio_layer);
}

bool lookup(const char *name, const hparams &h, tensor_type w, tensor_spec &out) {
    const int64_t s = h.n_audio_state;
    const tensor_type conv = w.id == F32.id ? F32 : F16;
    const uint64_t dec = decoder_index(h);
    // In the order of GLOBAL_NAMES.
    const tensor_spec globals[] = {
        {F32, {s, h.n_audio_ctx, 1, 1}, 0}, {conv, {3, h.n_mels, s, 1}, 1}, {F32, {1, s, 1, 1}, 2},
        {conv, {3, s, s, 1}, 3},           {F32, {1, s, 1, 1}, 4},         {F32, {s, 1, 1, 1}, 5},
        {F32, {s, 1, 1, 1}, 6},            {F32, {s, h.n_text_ctx, 1, 1}, dec},
        {w, {s, h.n_vocab, 1, 1}, dec + 1}, {F32, {s, 1, 1, 1}, dec + 2}, {F32, {s, 1, 1, 1}, dec + 3},
    };
    for (std::size_t i = 0; i < ENCODER_TENSORS + DECODER_TENSORS; i++) {
        if (std::strcmp(name, GLOBAL_NAMES[i]) == 0) {
            out = globals[i];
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

// The name of the tensor at index: lookup's inverse.
void tensor_name(uint64_t index, const hparams &h, char (&out)[NAME_MAX_BYTES + 1]) {
    const uint64_t dec = decoder_index(h);
    if (index < ENCODER_TENSORS) {
        std::snprintf(out, sizeof out, "%s", GLOBAL_NAMES[index]);
    } else if (index < dec) {
        const uint64_t i = index - ENCODER_TENSORS;
        std::snprintf(out, sizeof out, "encoder.blocks.%" PRIu64 ".%s", i / ENCODER_LAYER_TENSORS,
                      LAYER_NAMES[i % ENCODER_LAYER_TENSORS]);
    } else if (index < dec + DECODER_TENSORS) {
        std::snprintf(out, sizeof out, "%s", GLOBAL_NAMES[ENCODER_TENSORS + index - dec]);
    } else {
        const uint64_t i = index - dec - DECODER_TENSORS;
        std::snprintf(out, sizeof out, "decoder.blocks.%" PRIu64 ".%s", i / DECODER_LAYER_TENSORS,
                      LAYER_NAMES[i % DECODER_LAYER_TENSORS]);
    }
}

// "[64, 1500]": the dimensions up to the last that is not 1.
void shape_text(const int64_t (&ne)[4], char (&out)[64]) {
    int n = 4;
    while (n > 1 && ne[n - 1] == 1) n--;
    int at = std::snprintf(out, sizeof out, "[%" PRId64, ne[0]);
    for (int i = 1; i < n; i++) at += std::snprintf(out + at, sizeof out - static_cast<std::size_t>(at), ", %" PRId64, ne[i]);
    std::snprintf(out + at, sizeof out - static_cast<std::size_t>(at), "]");
}

// ggml's name of a tensor type id, or the id itself.
void type_text(int32_t id, char (&out)[16]) {
    for (const file_type &t : FILE_TYPES) {
        if (t.weights.id == id) {
            std::snprintf(out, sizeof out, "%s", t.weights.name);
            return;
        }
    }
    std::snprintf(out, sizeof out, "%d", id);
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

bool header_sound(const hparams &h, const file_type *&type, fault_text &fault) {
    if (h.n_vocab < 51864 || h.n_vocab > 51866) return fail(fault, FMT_VOCAB_SIZE, h.n_vocab);
    if (h.n_audio_ctx != AUDIO_CTX) return fail(fault, FMT_AUDIO_CTX, h.n_audio_ctx);
    if (h.n_audio_state < 1 || h.n_audio_state != h.n_text_state)
        return fail(fault, FMT_WIDTH, h.n_audio_state, h.n_text_state);
    if (h.n_audio_head < 1 || h.n_text_head < 1 || h.n_audio_state % h.n_audio_head != 0 ||
        h.n_text_state % h.n_text_head != 0)
        return fail(fault, FMT_HEADS, h.n_audio_head, h.n_text_head, h.n_audio_state);
    if (h.n_audio_layer < 1 || h.n_text_layer < 1) return fail(fault, FMT_LAYERS, h.n_audio_layer, h.n_text_layer);
    if (h.n_audio_layer > AUDIO_LAYERS_MAX) return fail(fault, FMT_AUDIO_LAYERS, h.n_audio_layer, AUDIO_LAYERS_MAX);
    if (h.n_text_layer > TEXT_LAYERS_MAX) return fail(fault, FMT_TEXT_LAYERS, h.n_text_layer, TEXT_LAYERS_MAX);
    if (h.n_text_ctx < TEXT_CTX_MIN || h.n_text_ctx > TEXT_CTX_MAX) return fail(fault, FMT_TEXT_CTX, h.n_text_ctx);
    if (h.n_mels != 80 && h.n_mels != 128) return fail(fault, FMT_MELS, h.n_mels);
    type = nullptr;
    if (h.ftype >= 0) {
        for (const file_type &t : FILE_TYPES) {
            if (t.ftype == h.ftype % 1000) type = &t;
        }
    }
    if (!type) return fail(fault, FMT_FTYPE, h.ftype);
    if (h.n_audio_state % type->weights.block != 0)
        return fail(fault, FMT_BLOCK, h.n_audio_state, type->weights.block, type->weights.name);
    return true;
}

// The length of the well-formed UTF-8 sequence at s (of n bytes), or 0.
std::size_t utf8_length(const unsigned char *s, std::size_t n) {
    if (s[0] < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // the second byte's range
    if (s[0] >= 0xc2 && s[0] <= 0xdf) {
        len = 2;
    } else if (s[0] >= 0xe0 && s[0] <= 0xef) {
        len = 3;
        if (s[0] == 0xe0) lo = 0xa0;
        if (s[0] == 0xed) hi = 0x9f;  // no surrogates
    } else if (s[0] >= 0xf0 && s[0] <= 0xf4) {
        len = 4;
        if (s[0] == 0xf0) lo = 0x90;
        if (s[0] == 0xf4) hi = 0x8f;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (n < len || s[1] < lo || s[1] > hi) return 0;
    for (std::size_t i = 2; i < len; i++) {
        if (s[i] < 0x80 || s[i] > 0xbf) return 0;
    }
    return len;
}

}  // namespace

std::size_t escape_text(const char *text, std::size_t n, char *out) {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    char *o = out;
    for (std::size_t i = 0; i < n;) {
        std::size_t len = utf8_length(s + i, n - i);
        // C0 controls and DEL, and C1 controls (U+0080 to U+009F, C2 80 to C2 9F).
        const bool control = len == 1 ? s[i] < 0x20 || s[i] == 0x7f : len == 2 && s[i] == 0xc2 && s[i + 1] < 0xa0;
        if (len == 0 || control || s[i] == '\\' || s[i] == '\'') {
            // An ill-formed byte goes alone: the next may start a sound character.
            if (len == 0) len = 1;
            for (std::size_t k = 0; k < len; k++) {
                std::snprintf(o, 5, "\\x%02x", s[i + k]);
                o += 4;
            }
        } else {
            std::memcpy(o, s + i, len);
            o += len;
        }
        i += len;
    }
    *o = '\0';
    return static_cast<std::size_t>(o - out);
}

bool model_file_check(model_read_fn read, void *source, uint64_t size, model_layout &layout, fault_text &fault) {
    layout = model_layout();
    Cursor in(read, source, size, layout);
    uint32_t magic = 0;
    hparams h;
    static_assert(sizeof h == 11 * sizeof(int32_t), "the header is eleven int32 fields");
    if (!in.take(&magic, sizeof magic)) return in.ended(fault, "the header");
    if (magic != GGML_MAGIC) return fail(fault, FMT_MAGIC, magic);
    if (!in.take(&h, sizeof h)) return in.ended(fault, "the header");
    const file_type *type = nullptr;
    if (!header_sound(h, type, fault)) return false;
    const tensor_type w = type->weights;
    if (!data_fits(h, w, size)) return fail(fault, FMT_TOO_LARGE, size);

    int32_t n_mel = 0, n_fft = 0;
    if (!in.i32(n_mel) || !in.i32(n_fft)) return in.ended(fault, "the mel filters");
    if (n_mel != h.n_mels || n_fft != N_FFT_BINS) return fail(fault, FMT_FILTERS, n_mel, n_fft, h.n_mels);
    if (!in.keep(static_cast<uint64_t>(n_mel) * N_FFT_BINS * sizeof(float))) return in.ended(fault, "the mel filters");

    int32_t n_tokens = 0;
    if (!in.i32(n_tokens)) return in.ended(fault, "the vocabulary");
    if (n_tokens < 0 || n_tokens > h.n_vocab) return fail(fault, FMT_VOCAB_COUNT, n_tokens, h.n_vocab);
    bool has_space = false;
    for (int32_t i = 0; i < n_tokens; i++) {
        uint32_t len = 0;
        if (!in.take(&len, sizeof len)) return in.ended(fault, "the vocabulary");
        if (len == 1) {
            char c = 0;
            if (!in.take(&c, 1)) return in.ended(fault, "the vocabulary");
            has_space = has_space || c == ' ';
        } else if (!in.keep(len)) {
            return in.ended(fault, "the vocabulary");
        }
    }
    // The engine looks this token up at every decoding step and throws without it.
    if (!has_space) return fail(fault, MSG_NO_SPACE);

    // At most 2592 tensors, by the layer limits: a few hundred bytes.
    const uint64_t n_tensors = decoder_index(h) + DECODER_TENSORS + DECODER_LAYER_TENSORS * static_cast<uint64_t>(h.n_text_layer);
    std::vector<bool> seen(n_tensors);
    for (uint64_t n_seen = 0; n_seen < n_tensors; n_seen++) {
        const uint64_t at = in.pos();
        char where[QUOTED_NAME_SIZE + 32];
        std::snprintf(where, sizeof where, "the tensor header at byte %" PRIu64, at);
        if (in.left() == 0) {
            uint64_t first = 0;
            while (seen[first]) first++;
            char name[NAME_MAX_BYTES + 1];
            tensor_name(first, h, name);
            return fail(fault, FMT_TENSOR_MISSING, name, n_seen, n_tensors);
        }
        int32_t n_dims = 0, name_len = 0, ttype = 0;
        if (!in.i32(n_dims) || !in.i32(name_len) || !in.i32(ttype)) return in.ended(fault, where);
        // The engine reads the dimensions into an array of four.
        if (n_dims < 1 || n_dims > 4) return fail(fault, FMT_TENSOR_DIMS, at, n_dims);
        int32_t ne[4] = {1, 1, 1, 1};
        for (int32_t i = 0; i < n_dims; i++) {
            if (!in.i32(ne[i])) return in.ended(fault, where);
        }
        if (name_len < 1 || name_len > NAME_MAX_BYTES) return fail(fault, FMT_NAME_LENGTH, at, name_len);
        char name[NAME_MAX_BYTES + 1] = {};
        if (!in.take(name, static_cast<std::size_t>(name_len))) return in.ended(fault, where);
        char quoted[QUOTED_NAME_SIZE];
        escape_text(name, static_cast<std::size_t>(name_len), quoted);
        tensor_spec spec;
        if (std::strlen(name) != static_cast<std::size_t>(name_len) || !lookup(name, h, w, spec))
            return fail(fault, FMT_TENSOR_NAME, quoted, at);
        if (seen[spec.index]) return fail(fault, FMT_TENSOR_TWICE, quoted);
        seen[spec.index] = true;
        if (ttype != spec.type.id) {
            char got[16], want[16];
            type_text(ttype, got);
            type_text(spec.type.id, want);
            return fail(fault, FMT_TENSOR_TYPE, quoted, got, want);
        }
        const int64_t got_ne[4] = {ne[0], ne[1], ne[2], ne[3]};
        if (std::memcmp(got_ne, spec.ne, sizeof got_ne) != 0) {
            char got[64], want[64];
            shape_text(got_ne, got);
            shape_text(spec.ne, want);
            return fail(fault, FMT_TENSOR_SHAPE, quoted, got, want);
        }
        const uint64_t elements = static_cast<uint64_t>(spec.ne[0] * spec.ne[1] * spec.ne[2] * spec.ne[3]);
        if (!in.data(data_bytes(spec.type, elements))) {
            std::snprintf(where, sizeof where, "the data of tensor '%s'", quoted);
            return in.ended(fault, where);
        }
    }
    if (in.left() > 0) return fail(fault, FMT_TRAILING, in.left());
    // Held while the engine loads the model: what the growth of the kept
    // bytes and spans left spare goes back first. They grew with what was
    // read, never ahead of it on the header's word.
    layout.kept.shrink_to_fit();
    layout.spans.shrink_to_fit();
    return true;
}

std::FILE *model_file_open(const char *path, uint64_t *size, fault_text &fault) {
#ifdef _WIN32
    // Opening a named pipe without a server fails at once here rather than
    // waiting, and a device is refused by its type below. A directory cannot
    // be opened at all ("Permission denied"), so its type is asked apart.
    std::FILE *file = std::fopen(path, "rb");
    struct _stat64 st;
    if (!file) {
        const int error = errno;
        if (_stat64(path, &st) == 0 && (st.st_mode & _S_IFMT) != _S_IFREG) {
            fail(fault, MSG_NOT_REGULAR);
        } else {
            fail(fault, FMT_CANNOT_OPEN, std::strerror(error));
        }
        return nullptr;
    }
    if (_fstat64(_fileno(file), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        std::fclose(file);
        fail(fault, MSG_NOT_REGULAR);
        return nullptr;
    }
#else
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fail(fault, FMT_CANNOT_OPEN, std::strerror(errno));
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        fail(fault, MSG_NOT_REGULAR);
        return nullptr;
    }
    std::FILE *file = fcntl(fd, F_SETFL, 0) == 0 ? fdopen(fd, "rb") : nullptr;
    if (!file) {
        fail(fault, FMT_CANNOT_OPEN, std::strerror(errno));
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

whisper_model_loader model_file_loader(model_feed &feed) {
    whisper_model_loader loader = {};
    loader.context = &feed;
    loader.read = [](void *ctx, void *output, std::size_t read_size) {
        model_feed &f = *static_cast<model_feed *>(ctx);
        const std::vector<model_layout::span> &spans = f.layout->spans;
        auto *out = static_cast<unsigned char *>(output);
        std::size_t n = read_size;
        while (n > 0) {
            if (f.span == spans.size()) {
                std::memset(out, 0, n);
                f.past_end = true;
                break;
            }
            const model_layout::span &s = spans[f.span];
            const std::size_t k = static_cast<std::size_t>(s.size - f.in_span < n ? s.size - f.in_span : n);
            if (!s.data) {
                std::memcpy(out, f.layout->kept.data() + f.kept, k);
                f.kept += k;
            } else if (f.lost || !model_file_read(f.file, s.at + f.in_span, out, k)) {
                // The file changed after the check: the load fails once the
                // engine is done, and until then it reads zeros.
                if (!f.lost) f.lost_at = s.at + f.in_span;
                f.lost = true;
                std::memset(out, 0, k);
            }
            out += k;
            n -= k;
            f.in_span += k;
            if (f.in_span == s.size) {
                f.span++;
                f.in_span = 0;
            }
        }
        return read_size;
    };
    loader.eof = [](void *ctx) { return static_cast<model_feed *>(ctx)->past_end; };
    loader.close = [](void *) {};
    return loader;
}

}  // namespace murmuro
