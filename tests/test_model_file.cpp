// The model file check over generated models and damaged copies of them, and
// the opening of a model path (no engine involved).
#include "model_file.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_image.h"
#include "platform.h"

using modeltest::bytes;

namespace {

const char ENDS_EARLY[] = "file ends early";
const char MISSING[] = "tensors are missing";

bool read_bytes(void *source, uint64_t offset, void *out, std::size_t n) {
    const bytes &b = *static_cast<const bytes *>(source);
    if (offset > b.size() || n > b.size() - offset) return false;
    std::memcpy(out, b.data() + offset, n);
    return true;
}

std::string fault(const bytes &b) {
    const char *f = murmuro::model_file_fault(read_bytes, const_cast<bytes *>(&b), b.size());
    return f ? f : "";
}

uint32_t get32(const bytes &b, std::size_t at) {
    uint32_t v;
    std::memcpy(&v, &b[at], 4);
    return v;
}
void set32(bytes &b, std::size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

// Where things are in a generated file, found by walking it independently.
struct layout {
    std::size_t vocab = 0;       // the token count
    std::size_t space = 0;       // the byte of the " " token
    std::size_t tensors = 0;     // the first tensor's header
    std::vector<std::size_t> headers;  // every tensor's header
    std::vector<std::string> names;
};

layout walk(const bytes &b) {
    layout l;
    l.vocab = 48 + 8 + std::size_t(get32(b, 48)) * 201 * 4;
    std::size_t at = l.vocab + 4;
    for (uint32_t i = 0, n = get32(b, l.vocab); i < n; i++) {
        const uint32_t len = get32(b, at);
        if (len == 1 && b[at + 4] == ' ') l.space = at + 4;
        at += 4 + len;
    }
    l.tensors = at;
    while (at < b.size()) {
        l.headers.push_back(at);
        const uint32_t dims = get32(b, at), name_len = get32(b, at + 4), type = get32(b, at + 8);
        uint64_t n = 1;
        for (uint32_t d = 0; d < dims; d++) n *= get32(b, at + 12 + 4 * d);
        const std::size_t name_at = at + 12 + 4 * dims;
        l.names.emplace_back(reinterpret_cast<const char *>(&b[name_at]), name_len);
        at = name_at + name_len + n * (type == 0 ? 4 : 2);
    }
    return l;
}

class ModelFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() { basic_ = modeltest::read(MURMURO_MODELS_DIR "/basic.bin"); }
    void SetUp() override { ASSERT_GT(basic_.size(), 7000000u); }
    static bytes basic_;
};
bytes ModelFile::basic_;

TEST_F(ModelFile, SoundModelsPass) {
    for (const char *name : {"basic", "german", "edge"})
        EXPECT_EQ(fault(modeltest::read(std::string(MURMURO_MODELS_DIR "/") + name + ".bin")), "") << name;
    // Consistent shapes at the edges of what the engine takes.
    auto with = [](void (*change)(modeltest::dims &)) {
        modeltest::dims d;
        change(d);
        return d;
    };
    const modeltest::dims shapes[] = {
        modeltest::smallest(),
        with([](modeltest::dims &d) { d.ftype = 0; }),
        with([](modeltest::dims &d) { d.ftype = 2001; }),  // f16 with a quantization version
        with([](modeltest::dims &d) { d.n_audio_layer = 2, d.n_text_layer = 3; }),
        with([](modeltest::dims &d) { d.n_text_ctx = 16; }),
        with([](modeltest::dims &d) { d.n_text_ctx = 448; }),
        with([](modeltest::dims &d) { d.n_mels = 128; }),
        with([](modeltest::dims &d) { d.n_vocab = 51864; }),
        with([](modeltest::dims &d) { d.n_vocab = 51866; }),
        with([](modeltest::dims &d) { d.n_head = 64; }),
    };
    for (const modeltest::dims &d : shapes) {
        EXPECT_EQ(fault(modeltest::image(d)), "") << d.n_state << " " << d.ftype << " " << d.n_text_ctx;
    }
}

TEST_F(ModelFile, EveryCutIsRefused) {
    // Every cut inside the header, the filters' sizes and the first tokens;
    // around every section and tensor boundary; and every 997th byte.
    const layout l = walk(basic_);
    std::set<std::size_t> cuts;
    for (std::size_t at = 0; at < 200; at++) cuts.insert(at);
    std::vector<std::size_t> marks = {l.vocab, l.tensors, basic_.size()};
    marks.insert(marks.end(), l.headers.begin(), l.headers.end());
    for (std::size_t m : marks)
        for (std::size_t d = 0; d < 20; d++) cuts.insert(m - d), cuts.insert(m + d);
    for (std::size_t at = 0; at < basic_.size(); at += 997) cuts.insert(at);
    const std::set<std::string> truncated = {ENDS_EARLY, MISSING, "the header's tensors need more bytes than the file has"};
    for (std::size_t at : cuts) {
        if (at >= basic_.size()) continue;
        const bytes cut(basic_.begin(), basic_.begin() + static_cast<std::ptrdiff_t>(at));
        const std::string f = fault(cut);
        EXPECT_EQ(truncated.count(f), 1u) << "cut at " << at << ": " << f;
        if (at < 48) {
            EXPECT_EQ(f, ENDS_EARLY) << "cut at " << at;
        }
    }
    // Late cuts, where the data the header implies still fits: inside the
    // last tensor, and between the last two (a well-formed, incomplete table).
    const std::size_t last = l.headers.back();
    EXPECT_EQ(fault(bytes(basic_.begin(), basic_.end() - 1)), ENDS_EARLY);
    EXPECT_EQ(fault(bytes(basic_.begin(), basic_.begin() + static_cast<std::ptrdiff_t>(last) + 5)), ENDS_EARLY);
    EXPECT_EQ(fault(bytes(basic_.begin(), basic_.begin() + static_cast<std::ptrdiff_t>(last))), MISSING);
}

TEST_F(ModelFile, DamagedHeadersAndTablesAreRefused) {
    const layout l = walk(basic_);
    ASSERT_EQ(l.headers.size(), 50u);
    ASSERT_EQ(l.names[0], "encoder.positional_embedding");
    ASSERT_NE(l.space, 0u);
    const std::size_t t0 = l.headers[0];
    std::size_t conv2_bias = 0;
    for (std::size_t i = 0; i < l.names.size(); i++)
        if (l.names[i] == "encoder.conv2.bias") conv2_bias = l.headers[i] + 12 + 4 * get32(basic_, l.headers[i]);
    ASSERT_NE(conv2_bias, 0u);
    constexpr uint32_t MAX = 0x7fffffff, NEG = 0xffffffff;
    // Header fields: 4 + 4 * index (n_vocab, n_audio_ctx, n_audio_state,
    // n_audio_head, n_audio_layer, n_text_ctx, n_text_state, n_text_head,
    // n_text_layer, n_mels, ftype).
    auto hp = [](int i) { return std::size_t(4 + 4 * i); };
    const struct {
        const char *what;
        std::vector<std::pair<std::size_t, uint32_t>> writes;
        const char *fault;
    } cases[] = {
        {"magic", {{0, 0x67676d6d}}, "not a ggml model file"},
        {"vocab 0", {{hp(0), 0}}, "vocabulary size is not 51864, 51865 or 51866"},
        {"vocab max", {{hp(0), MAX}}, "vocabulary size is not 51864, 51865 or 51866"},
        {"vocab 51867", {{hp(0), 51867}}, "vocabulary size is not 51864, 51865 or 51866"},
        {"vocab 51864", {{hp(0), 51864}}, "a tensor's shape differs from the header's"},
        {"audio ctx", {{hp(1), 1499}}, "audio context is not 1500"},
        {"width 0", {{hp(2), 0}, {hp(6), 0}}, "audio and text widths differ or are below 1"},
        {"widths differ", {{hp(6), 32}}, "audio and text widths differ or are below 1"},
        {"width max", {{hp(2), MAX}, {hp(6), MAX}}, "the header's tensors need more bytes than the file has"},
        {"width huge", {{hp(2), 1 << 30}, {hp(6), 1 << 30}}, "the header's tensors need more bytes than the file has"},
        {"width 128", {{hp(2), 128}, {hp(6), 128}}, "the header's tensors need more bytes than the file has"},
        {"width 32", {{hp(2), 32}, {hp(6), 32}}, "a tensor's shape differs from the header's"},
        {"audio heads 0", {{hp(3), 0}}, "a head count is below 1 or does not divide the width"},
        {"text heads 3", {{hp(7), 3}}, "a head count is below 1 or does not divide the width"},
        {"heads negative", {{hp(7), NEG}}, "a head count is below 1 or does not divide the width"},
        {"audio layers 0", {{hp(4), 0}}, "a layer count is below 1"},
        {"text layers negative", {{hp(8), NEG}}, "a layer count is below 1"},
        {"audio layers max", {{hp(4), MAX}}, "the header's tensors need more bytes than the file has"},
        {"text layers 2", {{hp(8), 2}}, "the header's tensors need more bytes than the file has"},
        {"text ctx 1", {{hp(5), 1}}, "text context is outside 16..448"},
        {"text ctx 15", {{hp(5), 15}}, "text context is outside 16..448"},
        {"text ctx 449", {{hp(5), 449}}, "text context is outside 16..448"},
        {"text ctx 64", {{hp(5), 64}}, "a tensor's shape differs from the header's"},
        {"mels 81", {{hp(9), 81}}, "mel band count is neither 80 nor 128"},
        {"mels 128", {{hp(9), 128}}, "mel filters do not match the header"},
        {"ftype -1", {{hp(10), NEG}}, "unknown weight type"},
        {"ftype max", {{hp(10), MAX}}, "unknown weight type"},
        {"ftype 4", {{hp(10), 4}}, "unknown weight type"},
        {"ftype f32", {{hp(10), 0}}, "the header's tensors need more bytes than the file has"},
        {"ftype q4_0", {{hp(10), 2002}}, "a tensor's type differs from the header's"},
        {"ftype q4_k", {{hp(10), 12}}, "width is not a multiple of the weight type's block"},
        {"filter rows", {{48, 0}}, "mel filters do not match the header"},
        {"filter rows max", {{48, MAX}}, "mel filters do not match the header"},
        {"filter bins", {{52, 200}}, "mel filters do not match the header"},
        {"token count -1", {{l.vocab, NEG}}, "vocabulary count is negative or above the vocabulary size"},
        {"token count max", {{l.vocab, MAX}}, "vocabulary count is negative or above the vocabulary size"},
        {"token count 51866", {{l.vocab, 51866}}, "vocabulary count is negative or above the vocabulary size"},
        {"token length max", {{l.vocab + 4, MAX}}, ENDS_EARLY},
        {"token length -1", {{l.vocab + 4, NEG}}, ENDS_EARLY},
        {"no space token", {{l.space, (get32(basic_, l.space) & ~0xffu) | '!'}}, "vocabulary has no \" \" token"},
        {"dims 0", {{t0, 0}}, "a tensor has no dimensions or more than 4"},
        {"dims 5", {{t0, 5}}, "a tensor has no dimensions or more than 4"},
        {"dims 64", {{t0, 64}}, "a tensor has no dimensions or more than 4"},
        {"dims -1", {{t0, NEG}}, "a tensor has no dimensions or more than 4"},
        {"dims 3", {{t0, 3}}, "unknown tensor name"},  // the name length is read as a dimension
        {"name length 0", {{t0 + 4, 0}}, "unknown tensor name"},
        {"name length max", {{t0 + 4, MAX}}, "unknown tensor name"},
        {"name length 27", {{t0 + 4, 27}}, "unknown tensor name"},
        {"name byte", {{t0 + 20, 0x78787878}}, "unknown tensor name"},
        {"type 99", {{t0 + 8, 99}}, "a tensor's type differs from the header's"},
        {"type -1", {{t0 + 8, NEG}}, "a tensor's type differs from the header's"},
        {"type f16", {{t0 + 8, 1}}, "a tensor's type differs from the header's"},
        {"shape +1", {{t0 + 12, 65}}, "a tensor's shape differs from the header's"},
        {"shape max", {{t0 + 16, MAX}}, "a tensor's shape differs from the header's"},
        {"shape swapped", {{t0 + 12, 1500}, {t0 + 16, 64}}, "a tensor's shape differs from the header's"},
        // encoder.conv2.bias renamed encoder.conv1.bias.
        {"twice", {{conv2_bias + 12, get32(basic_, conv2_bias + 12) - 1}}, "a tensor appears twice"},
    };
    for (const auto &c : cases) {
        bytes b = basic_;
        for (const auto &w : c.writes) set32(b, w.first, w.second);
        EXPECT_EQ(fault(b), c.fault) << c.what;
    }
    // Bytes after the last tensor: too few for a tensor header, or a header of zeros.
    bytes b = basic_;
    b.push_back(0);
    EXPECT_EQ(fault(b), ENDS_EARLY);
    b.insert(b.end(), 11, 0);
    EXPECT_EQ(fault(b), "a tensor has no dimensions or more than 4");
    // A tensor table left out entirely: whisper.cpp would take it for an empty
    // model for testing.
    EXPECT_EQ(fault(bytes(basic_.begin(), basic_.begin() + static_cast<std::ptrdiff_t>(l.tensors))),
              "the header's tensors need more bytes than the file has");
}

TEST(ModelFileOpen, OnlyRegularFilesAndWithoutWaiting) {
    const std::string dir = platform::make_temp_dir("murmuro-open");
    ASSERT_FALSE(dir.empty());
    const std::string file = dir + "/model.bin";
    ASSERT_TRUE(modeltest::write(file, bytes(1234, 7)));
    uint64_t size = 0;
    std::FILE *f = murmuro::model_file_open(file.c_str(), &size);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(size, 1234u);
    unsigned char byte = 0;
    EXPECT_TRUE(murmuro::model_file_read(f, 1233, &byte, 1));
    EXPECT_EQ(byte, 7);
    EXPECT_FALSE(murmuro::model_file_read(f, 1233, &byte, 2));
    std::fclose(f);
    std::vector<std::string> refused = {dir, dir + "/missing"};
#ifndef _WIN32
    // The FIFO has no writer: opening it the usual way would wait for one.
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    refused.push_back(fifo);
    refused.push_back("/dev/zero");
#endif
    for (const std::string &path : refused)
        EXPECT_EQ(murmuro::model_file_open(path.c_str(), &size), nullptr) << path;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST(ModelFileLoader, ZeroFillsPastTheEnd) {
    // The engine probes for the end with a read of 12 bytes and ignores how
    // many arrived: what it gets past the end must not be stale memory.
    std::FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fputs("abc", f);
    std::rewind(f);
    whisper_model_loader loader = murmuro::model_file_loader(f);
    char out[8];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(loader.read(loader.context, out, 2), 2u);
    EXPECT_FALSE(loader.eof(loader.context));
    EXPECT_EQ(loader.read(loader.context, out, 6), 6u);
    EXPECT_EQ(std::string(out, 6), std::string("c\0\0\0\0\0", 6));
    EXPECT_TRUE(loader.eof(loader.context));
    loader.close(loader.context);
    std::fclose(f);
}

}  // namespace
