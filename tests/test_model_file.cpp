// The model file check over generated models and damaged copies of them, and
// the opening of a model path (no engine involved).
#include "model_file.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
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

bool read_bytes(void *source, uint64_t offset, void *out, std::size_t n) {
    const bytes &b = *static_cast<const bytes *>(source);
    if (offset > b.size() || n > b.size() - offset) return false;
    std::memcpy(out, b.data() + offset, n);
    return true;
}

// The check's fault, "" for a sound file.
std::string fault(const bytes &b, murmuro::model_layout *layout = nullptr) {
    murmuro::model_layout scratch;
    char text[murmuro::MODEL_FAULT_SIZE];
    return murmuro::model_file_check(read_bytes, const_cast<bytes *>(&b), b.size(), layout ? *layout : scratch, text) ? ""
                                                                                                                 : text;
}

std::string ends_early(uint64_t at, uint64_t of, const std::string &in) {
    return "file ends early at byte " + std::to_string(at) + " of " + std::to_string(of) + ", in " + in;
}
std::string too_large(const bytes &b) {
    return "the header's tensors need more than the file's " + std::to_string(b.size()) + " bytes (a cut file, or a damaged header)";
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

// A layout gives back the file: its kept spans from what the check kept, its
// data spans from the file.
bytes rebuilt(const murmuro::model_layout &layout, const bytes &file) {
    bytes out;
    std::size_t kept = 0;
    for (const auto &span : layout.spans) {
        EXPECT_EQ(span.at, out.size());
        if (span.data) {
            out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(span.at),
                       file.begin() + static_cast<std::ptrdiff_t>(span.at + span.size));
        } else {
            out.insert(out.end(), layout.kept.begin() + static_cast<std::ptrdiff_t>(kept),
                       layout.kept.begin() + static_cast<std::ptrdiff_t>(kept + span.size));
            kept += span.size;
        }
    }
    EXPECT_EQ(kept, layout.kept.size());
    return out;
}

TEST_F(ModelFile, SoundModelsPassAndKeepTheirStructure) {
    for (const char *name : {"basic", "german", "edge"}) {
        const bytes b = modeltest::read(std::string(MURMURO_MODELS_DIR "/") + name + ".bin");
        murmuro::model_layout kept;
        EXPECT_EQ(fault(b, &kept), "") << name;
        // Kept: everything before the first tensor, then each tensor's
        // header; the rest is tensor data, one span each.
        const layout l = walk(b);
        EXPECT_EQ(rebuilt(kept, b), b) << name;
        ASSERT_EQ(kept.spans.size(), 2 * l.headers.size()) << name;
        std::size_t headers = l.tensors;
        for (std::size_t i = 0; i < l.headers.size(); i++) {
            const auto &data = kept.spans[2 * i + 1];
            EXPECT_TRUE(data.data && !kept.spans[2 * i].data) << name << " " << i;
            EXPECT_EQ(data.at, l.headers[i] + 12 + 4 * get32(b, l.headers[i]) + l.names[i].size()) << name << " " << i;
            headers += data.at - l.headers[i];
        }
        EXPECT_EQ(kept.kept.size(), headers) << name;
    }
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

TEST_F(ModelFile, EveryCutIsRefusedAndSaysWhere) {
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
    for (std::size_t at : cuts) {
        if (at >= basic_.size()) continue;
        const bytes cut(basic_.begin(), basic_.begin() + static_cast<std::ptrdiff_t>(at));
        const std::string f = fault(cut);
        const bool early = f.rfind("file ends early at byte " + std::to_string(at) + " of ", 0) == 0;
        const bool missing = f.rfind("tensor '", 0) == 0 && f.find("' is missing (") != std::string::npos;
        EXPECT_TRUE(early || missing || f == too_large(cut)) << "cut at " << at << ": " << f;
    }
    EXPECT_EQ(fault(bytes(basic_.begin(), basic_.begin() + 2)), ends_early(2, 4, "the header"));
    EXPECT_EQ(fault(bytes(basic_.begin(), basic_.begin() + 30)), ends_early(30, 48, "the header"));
    // Late cuts, where the data the header implies still fits: inside the
    // last tensor, inside its header, and before it (a well-formed,
    // incomplete table).
    const std::size_t last = l.headers.back();
    const std::string last_name = l.names.back();
    EXPECT_EQ(fault(bytes(basic_.begin(), basic_.end() - 1)),
              ends_early(basic_.size() - 1, basic_.size(), "the data of tensor '" + last_name + "'"));
    EXPECT_EQ(fault(bytes(basic_.begin(), basic_.begin() + static_cast<std::ptrdiff_t>(last) + 5)),
              ends_early(last + 5, last + 8, "the tensor header at byte " + std::to_string(last)));
    EXPECT_EQ(fault(bytes(basic_.begin(), basic_.begin() + static_cast<std::ptrdiff_t>(last))),
              "tensor '" + last_name + "' is missing (49 of 50 present)");
}

TEST_F(ModelFile, DamagedHeadersAndTablesAreRefusedWithTheirValues) {
    const layout l = walk(basic_);
    ASSERT_EQ(l.headers.size(), 50u);
    ASSERT_EQ(l.names[0], "encoder.positional_embedding");
    ASSERT_NE(l.space, 0u);
    const std::size_t t0 = l.headers[0];
    const std::string at_t0 = " at byte " + std::to_string(t0);
    std::size_t conv2_bias = 0;
    for (std::size_t i = 0; i < l.names.size(); i++)
        if (l.names[i] == "encoder.conv2.bias") conv2_bias = l.headers[i] + 12 + 4 * get32(basic_, l.headers[i]);
    ASSERT_NE(conv2_bias, 0u);
    // The generated model: width 64, one head and one layer each, text
    // context 128, 80 mel bands, f16.
    for (const auto &field : {std::make_pair(12, 64), {16, 1}, {20, 1}, {24, 128}, {36, 1}, {40, 80}, {44, 1}})
        ASSERT_EQ(get32(basic_, field.first), uint32_t(field.second)) << field.first;
    constexpr uint32_t MAX = 0x7fffffff, NEG = 0xffffffff;
    // Header fields: 4 + 4 * index (n_vocab, n_audio_ctx, n_audio_state,
    // n_audio_head, n_audio_layer, n_text_ctx, n_text_state, n_text_head,
    // n_text_layer, n_mels, ftype).
    auto hp = [](int i) { return std::size_t(4 + 4 * i); };
    const std::string vocab = " is not 51864, 51865 or 51866";
    const std::string heads = " are below 1 or do not divide the width 64";
    const std::string pos = "tensor 'encoder.positional_embedding' has ";
    const std::string filters = "mel filters are ";
    const std::string token_count = " is negative or above the vocabulary size 51865";
    const std::string dims = "the tensor header" + at_t0 + " gives ";
    const struct {
        const char *what;
        std::vector<std::pair<std::size_t, uint32_t>> writes;
        std::string fault;  // "": too_large
    } cases[] = {
        {"magic", {{0, 0x67676d6d}}, "not a whisper.cpp ggml model file (magic 0x67676d6d, expected 0x67676d6c)"},
        {"vocab 0", {{hp(0), 0}}, "vocabulary size 0" + vocab},
        {"vocab max", {{hp(0), MAX}}, "vocabulary size 2147483647" + vocab},
        {"vocab 51867", {{hp(0), 51867}}, "vocabulary size 51867" + vocab},
        {"vocab 51864", {{hp(0), 51864}},
         "tensor 'decoder.token_embedding.weight' has shape [64, 51865], expected [64, 51864]"},
        {"audio ctx", {{hp(1), 1499}}, "audio context 1499 is not 1500"},
        {"width 0", {{hp(2), 0}, {hp(6), 0}}, "audio width 0 and text width 0 differ or are below 1"},
        {"widths differ", {{hp(6), 32}}, "audio width 64 and text width 32 differ or are below 1"},
        {"width max", {{hp(2), MAX}, {hp(6), MAX}}, ""},
        {"width huge", {{hp(2), 1 << 30}, {hp(6), 1 << 30}}, ""},
        {"width 128", {{hp(2), 128}, {hp(6), 128}}, ""},
        {"width 32", {{hp(2), 32}, {hp(6), 32}}, pos + "shape [64, 1500], expected [32, 1500]"},
        {"audio heads 0", {{hp(3), 0}}, "head counts 0 (audio) and 1 (text) are below 1 or do not divide the width 64"},
        {"text heads 3", {{hp(7), 3}}, "head counts 1 (audio) and 3 (text)" + heads},
        {"heads negative", {{hp(7), NEG}}, "head counts 1 (audio) and -1 (text)" + heads},
        {"audio layers 0", {{hp(4), 0}}, "layer counts 0 (audio) and 1 (text) are below 1"},
        {"text layers negative", {{hp(8), NEG}}, "layer counts 1 (audio) and -1 (text) are below 1"},
        {"audio layers max", {{hp(4), MAX}}, "audio layer count 2147483647 is above 85, the most whisper.cpp's encoder graph holds"},
        {"text layers max", {{hp(8), MAX}}, "text layer count 2147483647 is above 54, the most whisper.cpp's decoder graph holds"},
        {"text layers 2", {{hp(8), 2}}, ""},
        {"text ctx 1", {{hp(5), 1}}, "text context 1 is outside 16..448"},
        {"text ctx 15", {{hp(5), 15}}, "text context 15 is outside 16..448"},
        {"text ctx 449", {{hp(5), 449}}, "text context 449 is outside 16..448"},
        {"text ctx 64", {{hp(5), 64}},
         "tensor 'decoder.positional_embedding' has shape [64, 128], expected [64, 64]"},
        {"mels 81", {{hp(9), 81}}, "mel band count 81 is neither 80 nor 128"},
        {"mels 128", {{hp(9), 128}}, filters + "80 x 201, expected 128 x 201"},
        {"ftype -1", {{hp(10), NEG}}, "unknown weight type -1"},
        {"ftype max", {{hp(10), MAX}}, "unknown weight type 2147483647"},
        {"ftype 4", {{hp(10), 4}}, "unknown weight type 4"},
        {"ftype f32", {{hp(10), 0}}, ""},
        {"ftype q4_0", {{hp(10), 2002}}, "tensor '" + l.names[9] + "' has type f16, expected q4_0"},
        {"ftype q4_k", {{hp(10), 12}}, "width 64 is not a multiple of 256, the block of q4_K weights"},
        {"filter rows", {{48, 0}}, filters + "0 x 201, expected 80 x 201"},
        {"filter rows max", {{48, MAX}}, filters + "2147483647 x 201, expected 80 x 201"},
        {"filter bins", {{52, 200}}, filters + "80 x 200, expected 80 x 201"},
        {"token count -1", {{l.vocab, NEG}}, "vocabulary count -1" + token_count},
        {"token count max", {{l.vocab, MAX}}, "vocabulary count 2147483647" + token_count},
        {"token count 51866", {{l.vocab, 51866}}, "vocabulary count 51866" + token_count},
        {"token length max", {{l.vocab + 4, MAX}}, ends_early(basic_.size(), l.vocab + 8 + MAX, "the vocabulary")},
        {"token length -1", {{l.vocab + 4, NEG}}, ends_early(basic_.size(), l.vocab + 8 + NEG, "the vocabulary")},
        {"no space token", {{l.space, (get32(basic_, l.space) & ~0xffu) | '!'}}, "vocabulary has no \" \" token"},
        {"dims 0", {{t0, 0}}, dims + "0 dimensions, not 1 to 4"},
        {"dims 5", {{t0, 5}}, dims + "5 dimensions, not 1 to 4"},
        {"dims 64", {{t0, 64}}, dims + "64 dimensions, not 1 to 4"},
        {"dims -1", {{t0, NEG}}, dims + "-1 dimensions, not 1 to 4"},
        // The name's first four bytes are read as a third dimension, and the
        // name runs into the data.
        {"dims 3", {{t0, 3}}, "unknown tensor name 'der.positional_embedding\\x00\\x00\\x00\\x00'" + at_t0},
        {"name length 0", {{t0 + 4, 0}}, dims + "a name of 0 bytes, not 1 to 64"},
        {"name length max", {{t0 + 4, MAX}}, dims + "a name of 2147483647 bytes, not 1 to 64"},
        {"name length 27", {{t0 + 4, 27}}, "unknown tensor name 'encoder.positional_embeddin'" + at_t0},
        {"name bytes", {{t0 + 20, 0x27785c0a}}, "unknown tensor name '\\x0a\\x5cx\\x27der.positional_embedding'" + at_t0},
        {"type 99", {{t0 + 8, 99}}, pos + "type 99, expected f32"},
        {"type -1", {{t0 + 8, NEG}}, pos + "type -1, expected f32"},
        {"type f16", {{t0 + 8, 1}}, pos + "type f16, expected f32"},
        {"shape +1", {{t0 + 12, 65}}, pos + "shape [65, 1500], expected [64, 1500]"},
        {"shape max", {{t0 + 16, MAX}}, pos + "shape [64, 2147483647], expected [64, 1500]"},
        {"shape swapped", {{t0 + 12, 1500}, {t0 + 16, 64}}, pos + "shape [1500, 64], expected [64, 1500]"},
        // encoder.conv2.bias renamed encoder.conv1.bias.
        {"twice", {{conv2_bias + 12, get32(basic_, conv2_bias + 12) - 1}}, "tensor 'encoder.conv1.bias' appears twice"},
    };
    for (const auto &c : cases) {
        bytes b = basic_;
        for (const auto &w : c.writes) set32(b, w.first, w.second);
        EXPECT_EQ(fault(b), c.fault.empty() ? too_large(b) : c.fault) << c.what;
    }
    // Bytes after the last tensor, however many, are named as such.
    bytes b = basic_;
    b.push_back(0);
    EXPECT_EQ(fault(b), "extra bytes after the last tensor: 1");
    b.insert(b.end(), basic_.begin() + static_cast<std::ptrdiff_t>(t0), basic_.begin() + static_cast<std::ptrdiff_t>(l.headers[1]));
    EXPECT_EQ(fault(b), "extra bytes after the last tensor: " + std::to_string(l.headers[1] - t0 + 1));
    // A tensor table left out entirely: whisper.cpp would take it for an empty
    // model for testing.
    const bytes no_table(basic_.begin(), basic_.begin() + static_cast<std::ptrdiff_t>(l.tensors));
    EXPECT_EQ(fault(no_table), too_large(no_table));
}

bool read_sparse(void *source, uint64_t offset, void *out, std::size_t n) {
    return static_cast<const modeltest::sparse *>(source)->read(offset, out, n);
}

std::string fault(const modeltest::sparse &m) {
    murmuro::model_layout layout;
    char text[murmuro::MODEL_FAULT_SIZE];
    return murmuro::model_file_check(read_sparse, const_cast<modeltest::sparse *>(&m), m.size, layout, text) ? "" : text;
}

// Up to the most layers whisper.cpp's graphs hold, on each side of the limit;
// the engine tests show where it stops.
TEST(ModelFileLayers, CountsStopWhereTheEnginesGraphsDo) {
    const struct {
        int32_t audio, text;
        std::string fault;
    } cases[] = {
        {85, 1, ""},
        {86, 1, "audio layer count 86 is above 85, the most whisper.cpp's encoder graph holds"},
        {1, 54, ""},
        {1, 55, "text layer count 55 is above 54, the most whisper.cpp's decoder graph holds"},
        {85, 54, ""},
        {86, 55, "audio layer count 86 is above 85, the most whisper.cpp's encoder graph holds"},
    };
    for (const auto &c : cases) {
        modeltest::dims d = modeltest::smallest();
        d.n_audio_layer = c.audio;
        d.n_text_layer = c.text;
        EXPECT_EQ(fault(modeltest::image(d)), c.fault) << c.audio << " + " << c.text;
    }
}

// Every shape of whisper's released models passes, from "tiny" to "large",
// English-only and distilled (checked without their data).
TEST(ModelFileLayers, TheReleasedShapesPass) {
    const struct {
        const char *name;
        int32_t vocab, width, heads, audio, text, mels;
    } shapes[] = {
        {"tiny.en", 51864, 384, 6, 4, 4, 80},
        {"tiny", 51865, 384, 6, 4, 4, 80},
        {"base", 51865, 512, 8, 6, 6, 80},
        {"small", 51865, 768, 12, 12, 12, 80},
        {"medium", 51865, 1024, 16, 24, 24, 80},
        {"large-v2", 51865, 1280, 20, 32, 32, 80},
        {"large-v3", 51866, 1280, 20, 32, 32, 128},
        {"large-v3-turbo", 51866, 1280, 20, 32, 4, 128},
        {"distil-large-v3", 51866, 1280, 20, 32, 2, 128},
        {"distil-small.en", 51864, 768, 12, 12, 2, 80},
    };
    for (const auto &m : shapes) {
        modeltest::dims d;
        d.n_vocab = m.vocab;
        d.n_state = m.width;
        d.n_head = m.heads;
        d.n_audio_layer = m.audio;
        d.n_text_layer = m.text;
        d.n_text_ctx = 448;
        d.n_mels = m.mels;
        EXPECT_EQ(fault(modeltest::sparse_image(d)), "") << m.name;
    }
}

// Texts from a file or a host, as they are logged: one line, every byte
// accounted for, readable text left readable.
TEST(EscapeText, ControlsAndIllFormedBytesBecomeEscapes) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"models/ggml-base.bin", "models/ggml-base.bin"},
        {"", ""},
        {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x1b[2K\x1b]0;title\x07", "\\x1b[2K\\x1b]0;title\\x07"},
        {"\x7f", "\\x7f"},
        {"C:\\models\\it's.bin", "C:\\x5cmodels\\x5cit\\x27s.bin"},
        // Well-formed characters stay: Latin, CJK, an emoji.
        {"mod\xc3\xa8les/\xe6\xa8\xa1\xe5\x9e\x8b/\xf0\x9f\x8e\xa4.bin", "mod\xc3\xa8les/\xe6\xa8\xa1\xe5\x9e\x8b/\xf0\x9f\x8e\xa4.bin"},
        // C1 controls (NEL, CSI) are controls too; U+00A0 is not.
        {"\xc2\x85\xc2\x9b\xc2\xa0", "\\xc2\\x85\\xc2\\x9b\xc2\xa0"},
        // Ill-formed: a lone continuation, a cut sequence, an overlong form,
        // a surrogate, past U+10FFFF, bytes that never occur.
        {"\x80", "\\x80"},
        {"\xe2\x82", "\\xe2\\x82"},
        {"\xe2\x82z", "\\xe2\\x82z"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"\xff\xfe", "\\xff\\xfe"},
        // A cut sequence before a sound one: only the cut bytes are escaped.
        {"\xe2\xe2\x82\xac", "\\xe2\xe2\x82\xac"},
    };
    for (const auto &c : cases) {
        std::vector<char> out(4 * c.in.size() + 1, 'x');
        const std::size_t n = murmuro::escape_text(c.in.data(), c.in.size(), out.data());
        EXPECT_EQ(std::string(out.data()), c.out) << c.out;
        EXPECT_EQ(n, c.out.size()) << c.out;
    }
    // The worst case fills the room exactly.
    const std::string worst(100, '\n');
    std::vector<char> out(4 * worst.size() + 1);
    EXPECT_EQ(murmuro::escape_text(worst.data(), worst.size(), out.data()), 4 * worst.size());
}

TEST(ModelFileOpen, OnlyRegularFilesAndWithoutWaiting) {
    const std::string dir = platform::make_temp_dir("murmuro-open");
    ASSERT_FALSE(dir.empty());
    const std::string file = dir + "/model.bin";
    ASSERT_TRUE(modeltest::write(file, bytes(1234, 7)));
    uint64_t size = 0;
    char fault[murmuro::MODEL_FAULT_SIZE] = "";
    std::FILE *f = murmuro::model_file_open(file.c_str(), &size, fault);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(size, 1234u);
    unsigned char byte = 0;
    EXPECT_TRUE(murmuro::model_file_read(f, 1233, &byte, 1));
    EXPECT_EQ(byte, 7);
    EXPECT_FALSE(murmuro::model_file_read(f, 1233, &byte, 2));
    std::fclose(f);
    std::vector<std::pair<std::string, std::string>> refused = {
        {dir, "not a regular file"}, {dir + "/missing", "cannot open: " + std::string(std::strerror(ENOENT))}};
#ifndef _WIN32
    // The FIFO has no writer: opening it the usual way would wait for one.
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    refused.emplace_back(fifo, "not a regular file");
    refused.emplace_back("/dev/zero", "not a regular file");
#endif
    for (const auto &path : refused) {
        EXPECT_EQ(murmuro::model_file_open(path.first.c_str(), &size, fault), nullptr) << path.first;
        EXPECT_STREQ(fault, path.second.c_str()) << path.first;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// Reads through the loader as the engine does, in pieces of the given sizes.
bytes load_through(whisper_model_loader &loader, std::size_t total, std::size_t piece) {
    bytes out(total, 0xaa);
    for (std::size_t at = 0; at < total; at += piece) {
        const std::size_t n = std::min(piece, total - at);
        EXPECT_EQ(loader.read(loader.context, out.data() + at, n), n);
    }
    return out;
}

// The engine gets the structure the check saw, however the file changes
// after the check; the data it gets is the file's, or zeros and a lost load
// where the file no longer has it.
TEST(ModelFileLoader, ServesTheCheckedStructureAndTheFilesData) {
    const bytes original = modeltest::image(modeltest::smallest());
    std::FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(original.data(), 1, original.size(), f), original.size());
    std::fflush(f);
    murmuro::model_layout layout;
    char fault[murmuro::MODEL_FAULT_SIZE];
    ASSERT_TRUE(murmuro::model_file_check(murmuro::model_file_read, f, original.size(), layout, fault)) << fault;

    // Another model's bytes over the whole file: every byte changes.
    bytes changed(original.size());
    for (std::size_t i = 0; i < changed.size(); i++) changed[i] = static_cast<unsigned char>(original[i] ^ (i % 251 + 1));
    std::rewind(f);
    ASSERT_EQ(std::fwrite(changed.data(), 1, changed.size(), f), changed.size());
    std::fflush(f);
    bytes expected = changed;
    std::size_t kept = 0;
    for (const auto &span : layout.spans) {
        if (span.data) continue;
        std::copy(layout.kept.begin() + static_cast<std::ptrdiff_t>(kept),
                  layout.kept.begin() + static_cast<std::ptrdiff_t>(kept + span.size),
                  expected.begin() + static_cast<std::ptrdiff_t>(span.at));
        kept += span.size;
    }
    ASSERT_EQ(bytes(expected.begin(), expected.begin() + 48), bytes(original.begin(), original.begin() + 48));
    for (std::size_t piece : {std::size_t(1), std::size_t(4), std::size_t(4099), original.size()}) {
        murmuro::model_feed feed(f, layout);
        whisper_model_loader loader = murmuro::model_file_loader(feed);
        EXPECT_EQ(load_through(loader, original.size(), piece), expected) << piece;
        EXPECT_FALSE(loader.eof(loader.context));
        EXPECT_FALSE(feed.lost);
        // The engine probes for the end with a read of 12 bytes and ignores
        // how many arrived: what it gets there must not be stale memory.
        char probe[12];
        std::memset(probe, 'x', sizeof probe);
        EXPECT_EQ(loader.read(loader.context, probe, sizeof probe), sizeof probe);
        EXPECT_EQ(std::string(probe, sizeof probe), std::string(12, '\0'));
        EXPECT_TRUE(loader.eof(loader.context));
        loader.close(loader.context);
    }

    // The file cut inside the last tensor's data after the check.
    const auto &last = layout.spans.back();
    ASSERT_TRUE(last.data);
    const long cut = static_cast<long>(last.at + 2);
    std::FILE *g = std::tmpfile();
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(std::fwrite(changed.data(), 1, static_cast<std::size_t>(cut), g), static_cast<std::size_t>(cut));
    std::fflush(g);
    murmuro::model_feed feed(g, layout);
    whisper_model_loader loader = murmuro::model_file_loader(feed);
    const bytes got = load_through(loader, original.size(), original.size());
    EXPECT_TRUE(feed.lost);
    EXPECT_EQ(feed.lost_at, last.at);
    EXPECT_EQ(bytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(last.at)),
              bytes(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(last.at)));
    EXPECT_EQ(bytes(got.begin() + static_cast<std::ptrdiff_t>(last.at), got.end()), bytes(last.size, 0));
    std::fclose(g);
    std::fclose(f);
}

}  // namespace
