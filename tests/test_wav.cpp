#include "wav.h"
#include "platform.h"
#include "wav_image.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#ifndef MURMURO_JFK_WAV
#error "MURMURO_JFK_WAV must name the sample recording (set in tests/CMakeLists.txt)"
#endif

using murmuro::WAV_MSG_SIZE;
using murmuro::wav_info;
using namespace wavtest;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MURMURO_TEST_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MURMURO_TEST_UNDER_SANITIZER 1
#endif
#endif

// Out of memory is forced by capping the address space of a forked child: not
// under the sanitizers, whose allocators abort instead of returning null, and
// not on Windows, which has neither setrlimit nor a per-process address cap.
#if defined(MURMURO_TEST_UNDER_SANITIZER)
#define MURMURO_TEST_NO_ADDRESS_CAP "sanitizer allocators do not return null"
#elif defined(_WIN32)
#define MURMURO_TEST_NO_ADDRESS_CAP "no address-space cap on Windows"
#endif

constexpr char UNTOUCHED = '\x7f';

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T>
using malloced = std::unique_ptr<T, free_deleter>;

// A copy of exactly the image's size on the heap (optionally shifted off malloc's
// alignment), so that AddressSanitizer catches a read one byte past the end.
class heap_bytes {
public:
    explicit heap_bytes(const bytes &b, std::size_t shift = 0)
        : block_(static_cast<unsigned char *>(std::malloc(b.size() + shift + (b.size() + shift == 0)))),
          data_(block_.get() + shift),
          size_(b.size()) {
        if (!b.empty()) std::memcpy(data_, b.data(), b.size());
    }
    const unsigned char *data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    malloced<unsigned char> block_;
    unsigned char *data_;
    std::size_t size_;
};

struct parse_result {
    bool ok;
    wav_info info;
    std::ptrdiff_t data_offset;
    std::string msg;
};

// Also checks the side-effect promises: msg untouched on success, info untouched
// on failure, and a failure message terminated inside the buffer.
parse_result parse(const heap_bytes &image) {
    wav_info info;
    std::memset(&info, 0xA5, sizeof info);
    wav_info sentinel;
    std::memset(&sentinel, 0xA5, sizeof sentinel);
    char msg[WAV_MSG_SIZE];
    std::memset(msg, UNTOUCHED, sizeof msg);

    parse_result r{};
    r.ok = murmuro::wav_parse(image.data(), image.size(), &info, msg);
    r.info = info;
    if (r.ok) {
        r.data_offset = info.data - image.data();
        EXPECT_EQ(std::string(sizeof msg, UNTOUCHED), std::string(msg, sizeof msg)) << "msg written on success";
    } else {
        EXPECT_EQ(0, std::memcmp(&info, &sentinel, sizeof info)) << "info written on failure";
        EXPECT_NE(nullptr, std::memchr(msg, '\0', sizeof msg));
        r.msg = msg;
    }
    return r;
}

// For layout checks only: the copy is gone on return, so data is cleared and
// only data_offset tells where the data was.
parse_result parse(const bytes &image) {
    parse_result r = parse(heap_bytes(image));
    r.info.data = nullptr;
    return r;
}

struct decode_result {
    malloced<float> samples;
    int32_t n;
    std::string msg;
};

decode_result decode(const wav_info &info) {
    char msg[WAV_MSG_SIZE];
    std::memset(msg, UNTOUCHED, sizeof msg);
    decode_result r{nullptr, -1, {}};
    r.samples.reset(murmuro::wav_decode_samples(info, &r.n, msg));
    if (r.samples && msg[0] == UNTOUCHED) {
        EXPECT_EQ(std::string(sizeof msg, UNTOUCHED), std::string(msg, sizeof msg)) << "msg written on success";
    } else {
        EXPECT_NE(nullptr, std::memchr(msg, '\0', sizeof msg));
        r.msg = msg;
    }
    return r;
}

wav_info make_info(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, const unsigned char *data,
                   uint32_t data_size) {
    wav_info info{};
    info.format_tag = tag;
    info.channels = channels;
    info.sample_rate = rate;
    info.bits_per_sample = bits;
    info.data = data;
    info.data_size = data_size;
    return info;
}

uint32_t bits_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

float float_of_bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

bytes data_header(uint32_t declared) {
    bytes b;
    put_id(b, "data");
    put_u32(b, declared);
    return b;
}

const char NOT_RIFF[] = "not a RIFF/WAVE file";
const char NO_DATA[] = "no data chunk in wav";
const char TRUNCATED[] = "truncated wav data chunk";

const bytes FMT16 = fmt_body(1, 1, 16000, 16);
const bytes FOUR = {1, 2, 3, 4};

// ---------------------------------------------------------------------------
// wav_parse: inputs that must be refused, each with its exact message.

struct parse_failure {
    std::string name;
    bytes image;
    std::string msg;
};

std::vector<parse_failure> parse_failures() {
    const bytes minimal = wav_image().fmt(1, 1, 16000, 16).chunk("data", {}).build();
    std::vector<parse_failure> v = {
        {"empty", {}, NOT_RIFF},
        {"header_only", bytes(minimal.begin(), minimal.begin() + 12), NOT_RIFF},
        {"size43", bytes(minimal.begin(), minimal.end() - 1), NOT_RIFF},
        {"RIFX", wav_image("RIFX").fmt(1, 1, 16000, 16).chunk("data", {}).build(), NOT_RIFF},
        {"RF64", wav_image("RF64").fmt(1, 1, 16000, 16).chunk("data", {}).build(), NOT_RIFF},
        {"lowercase_riff", wav_image("riff").fmt(1, 1, 16000, 16).chunk("data", {}).build(), NOT_RIFF},
        {"lowercase_wave", wav_image("RIFF", "wave").fmt(1, 1, 16000, 16).chunk("data", {}).build(), NOT_RIFF},
        {"WAVX", wav_image("RIFF", "WAVX").fmt(1, 1, 16000, 16).chunk("data", {}).build(), NOT_RIFF},
        {"AVI", wav_image("RIFF", "AVI ").fmt(1, 1, 16000, 16).chunk("data", {}).build(), NOT_RIFF},

        {"fmt_but_no_data", wav_image().fmt(1, 1, 16000, 16).chunk("LIST", bytes(8)).build(), NO_DATA},
        // The id is matched exactly: neither spelling is a data chunk.
        {"DATA_uppercase", wav_image().fmt(1, 1, 16000, 16).chunk("DATA", FOUR).build(), NO_DATA},
        // A 32-bit walk would wrap body + 0xFFFFFFFF + pad back onto the body's start,
        // where a data header waits; a 64-bit one runs off the end.
        {"list_size_ffffffff",
         wav_image().chunk("LIST", 0xFFFFFFFF, concat(data_header(0), concat(FMT16, bytes(8)))).build(), NO_DATA},
        {"list_size_fffffffe", wav_image().chunk("LIST", 0xFFFFFFFE, concat(FMT16, bytes(16))).build(), NO_DATA},
        // Its 16 field bytes would lie past the end: body at 40, 6 bytes of it, EOF at 46.
        {"fmt_body_past_end", wav_image().chunk("JUNK", bytes(12)).chunk("fmt ", 16, bytes(FMT16.begin(), FMT16.begin() + 6)).build(),
         NO_DATA},
        // All 16 field bytes are there but the declared body is longer than the file.
        {"fmt_declared_past_end", wav_image().chunk("JUNK", bytes(12)).chunk("fmt ", 40, FMT16).build(), NO_DATA},
        // Without its pad byte the fmt header sits at 25, but the walk looks at 26.
        {"odd_chunk_without_pad",
         wav_image().chunk("JUNK", 5, bytes(5), false).fmt(1, 1, 16000, 16).chunk("data", FOUR).build(), NO_DATA},

        // 44 + 0xFFFFFFFF wraps to 43 in 32 bits, which would look inside the file.
        {"data_size_ffffffff", wav_image().fmt(1, 1, 16000, 16).chunk("data", 0xFFFFFFFF, bytes(8)).build(), TRUNCATED},
        {"data_one_byte_past_end", wav_image().fmt(1, 1, 16000, 16).chunk("data", 5, FOUR).build(), TRUNCATED},
        {"data_after_odd_chunk_past_end",
         wav_image().chunk("JUNK", bytes(3)).fmt(1, 1, 16000, 16).chunk("data", 2, bytes(1)).build(), TRUNCATED},
    };
    // One to seven stray bytes (the start of a data header) where the next header
    // would go: too few to hold one.
    const bytes header = data_header(0);
    for (std::size_t k = 1; k <= 7; ++k) {
        v.push_back({"trailing" + std::to_string(k),
                     wav_image().fmt(1, 1, 16000, 16).chunk("JUNK", bytes(8)).raw(bytes(header.begin(), header.begin() + k)).build(),
                     NO_DATA});
    }
    return v;
}

void PrintTo(const parse_failure &c, std::ostream *os) {
    *os << c.name;
}

class WavParseFails : public testing::TestWithParam<parse_failure> {};

TEST_P(WavParseFails, WithExactMessage) {
    const parse_result r = parse(GetParam().image);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(GetParam().msg, r.msg);
}

INSTANTIATE_TEST_SUITE_P(Cases, WavParseFails, testing::ValuesIn(parse_failures()),
                         [](const testing::TestParamInfo<parse_failure> &p) { return p.param.name; });

// ---------------------------------------------------------------------------
// wav_parse: accepted layouts, with what they must yield.

struct parse_success {
    std::string name;
    bytes image;
    uint16_t tag, channels;
    uint32_t rate;
    uint16_t bits;
    std::ptrdiff_t data_offset;
    uint32_t data_size;
};

std::vector<parse_success> parse_successes() {
    const bytes fmt_3_2_44100_32 = fmt_body(3, 2, 44100, 32);
    return {
        // 12 RIFF + 24 fmt + 8 data header: the smallest acceptable file.
        {"minimal44", wav_image().fmt(1, 1, 16000, 16).chunk("data", {}).build(), 1, 1, 16000, 16, 44, 0},
        {"riff_size_zero", wav_image().fmt(1, 1, 16000, 16).chunk("data", FOUR).riff_size(0).build(), 1, 1, 16000, 16, 44, 4},
        {"riff_size_ffffffff", wav_image().fmt(1, 1, 16000, 16).chunk("data", FOUR).riff_size(0xFFFFFFFF).build(), 1, 1, 16000, 16,
         44, 4},
        {"riff_size_too_small", wav_image().fmt(1, 1, 16000, 16).chunk("data", FOUR).riff_size(4).build(), 1, 1, 16000, 16, 44, 4},
        {"data_before_fmt", wav_image().chunk("data", FOUR).fmt(1, 1, 16000, 16).build(), 0, 0, 0, 0, 20, 4},
        {"second_fmt_wins", wav_image().fmt(1, 1, 16000, 16).fmt(3, 2, 44100, 32).chunk("data", FOUR).build(), 3, 2, 44100, 32,
         68, 4},
        {"short_second_fmt_ignored",
         wav_image().chunk("fmt ", fmt_3_2_44100_32).chunk("fmt ", 14, bytes(FMT16.begin(), FMT16.begin() + 14)).chunk("data", FOUR).build(),
         3, 2, 44100, 32, 66, 4},
        {"single_short_fmt", wav_image().chunk("fmt ", 14, bytes(FMT16.begin(), FMT16.begin() + 14)).chunk("data", FOUR).build(), 0, 0,
         0, 0, 42, 4},
        // Declared 15, so padded: data header at 20 + 16.
        {"odd_short_fmt_padded", wav_image().chunk("fmt ", bytes(FMT16.begin(), FMT16.begin() + 15)).chunk("data", FOUR).build(), 0,
         0, 0, 0, 44, 4},
        // Only the exact id counts.
        {"FMT_uppercase_ignored", wav_image().chunk("FMT ", FMT16).chunk("data", FOUR).build(), 0, 0, 0, 0, 44, 4},
        // WAVEFORMATEX with cbSize: the walk honours the declared 18.
        {"fmt18", wav_image().chunk("fmt ", concat(FMT16, {0, 0})).chunk("data", FOUR).build(), 1, 1, 16000, 16, 46, 4},
        // Odd fmt length: its pad byte is skipped too (20 + 17 + 1 = 38).
        {"fmt17_padded", wav_image().chunk("fmt ", concat(FMT16, {0})).chunk("data", FOUR).build(), 1, 1, 16000, 16, 46, 4},
        // WAVE_FORMAT_EXTENSIBLE is reported as is; the decoder decides.
        {"fmt40_extensible", wav_image().chunk("fmt ", concat(fmt_body(0xFFFE, 1, 16000, 16), bytes(24))).chunk("data", FOUR).build(),
         0xFFFE, 1, 16000, 16, 68, 4},
        {"list_before_fmt",
         wav_image().chunk("LIST", {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 2, 0, 0, 0, 'x', 0}).fmt(1, 1, 16000, 16).chunk("data", FOUR).build(),
         1, 1, 16000, 16, 66, 4},
        // A 5-byte chunk at 12: body 20..24, pad at 25, fmt header at 26, data header at 50.
        {"odd_chunk_padded", wav_image().chunk("JUNK", 5, bytes(5), true).fmt(1, 1, 16000, 16).chunk("data", FOUR).build(), 1, 1,
         16000, 16, 58, 4},
        {"nul_id_skipped", wav_image().chunk(std::string(4, '\0').c_str(), bytes(6)).fmt(1, 1, 16000, 16).chunk("data", FOUR).build(),
         1, 1, 16000, 16, 58, 4},
        // An odd data body that ends at the end of the file needs no pad byte.
        {"odd_data_at_eof", wav_image().fmt(1, 1, 16000, 16).chunk("data", 3, {1, 2, 3}).build(), 1, 1, 16000, 16, 44, 3},
        // Nothing after the first data chunk matters, however broken.
        {"after_data_ignored",
         wav_image().fmt(1, 1, 16000, 16).chunk("data", FOUR).fmt(3, 2, 8000, 32).chunk("data", bytes(8)).chunk("LIST", 0xFFFFFFFF, {}).raw({1, 2, 3}).build(),
         1, 1, 16000, 16, 44, 4},
        {"empty_data_then_more", wav_image().fmt(1, 1, 16000, 16).chunk("data", {}).chunk("data", FOUR).build(), 1, 1, 16000, 16, 44,
         0},
    };
}

void PrintTo(const parse_success &c, std::ostream *os) {
    *os << c.name;
}

class WavParseAccepts : public testing::TestWithParam<parse_success> {};

TEST_P(WavParseAccepts, Fields) {
    const parse_success &c = GetParam();
    const parse_result r = parse(c.image);
    ASSERT_TRUE(r.ok) << r.msg;
    EXPECT_EQ(c.tag, r.info.format_tag);
    EXPECT_EQ(c.channels, r.info.channels);
    EXPECT_EQ(c.rate, r.info.sample_rate);
    EXPECT_EQ(c.bits, r.info.bits_per_sample);
    EXPECT_EQ(c.data_offset, r.data_offset);
    EXPECT_EQ(c.data_size, r.info.data_size);
}

INSTANTIATE_TEST_SUITE_P(Cases, WavParseAccepts, testing::ValuesIn(parse_successes()),
                         [](const testing::TestParamInfo<parse_success> &p) { return p.param.name; });

// ---------------------------------------------------------------------------
// wav_decode_samples

TEST(WavDecode, Pcm16KnownValuesExactly) {
    const bytes data = {0x00, 0x80, 0xFF, 0x7F, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00};
    const float expected[] = {-1.0f, 1.0f - std::ldexp(1.0f, -15), std::ldexp(1.0f, -15), -std::ldexp(1.0f, -15), 0.0f};
    const heap_bytes image(simple_wav(1, 16, data));
    const parse_result p = parse(image);
    ASSERT_TRUE(p.ok) << p.msg;
    const decode_result d = decode(p.info);
    ASSERT_NE(nullptr, d.samples) << d.msg;
    ASSERT_EQ(5, d.n);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(bits_of(expected[i]), bits_of(d.samples.get()[i])) << "sample " << i;
}

// Every 16-bit value once, from an odd address, long enough for any vector width
// and its remainder loop.
TEST(WavDecode, Pcm16EveryValueFromUnalignedData) {
    std::vector<int16_t> all;
    for (int v = -32768; v <= 32767; ++v) all.push_back(static_cast<int16_t>(v));
    all.push_back(123);  // an odd count leaves a remainder for vectorised code
    const heap_bytes image(simple_wav(1, 16, pcm16_le(all)), 1);
    const parse_result p = parse(image);
    ASSERT_TRUE(p.ok) << p.msg;
    ASSERT_NE(0u, reinterpret_cast<std::uintptr_t>(p.info.data) % 2);
    const decode_result d = decode(p.info);
    ASSERT_NE(nullptr, d.samples) << d.msg;
    ASSERT_EQ(static_cast<int32_t>(all.size()), d.n);
    int mismatches = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const float s = d.samples.get()[i];
        if (s != static_cast<float>(all[i] / 32768.0) || !(s >= -1.0f && s < 1.0f)) {
            if (++mismatches <= 5) ADD_FAILURE() << "int16 " << all[i] << " gave " << s;
        }
    }
    EXPECT_EQ(0, mismatches);
}

TEST(WavDecode, Float32CopiedBitForBitFromUnalignedData) {
    const uint32_t words[] = {
        bits_of(2.0f), bits_of(-3.5f),
        0x80000000u,  // -0
        0x00000001u,  // smallest denormal
        bits_of(1e16f), bits_of(-1e16f),  // the largest magnitude the engine is given
        0x3F800000u,  // 1
    };
    std::vector<float> values;
    for (uint32_t w : words) values.push_back(float_of_bits(w));
    const heap_bytes image(simple_wav(3, 32, f32_le(values)), 1);
    const parse_result p = parse(image);
    ASSERT_TRUE(p.ok) << p.msg;
    ASSERT_NE(0u, reinterpret_cast<std::uintptr_t>(p.info.data) % 4);
    const decode_result d = decode(p.info);
    ASSERT_NE(nullptr, d.samples) << d.msg;
    ASSERT_EQ(7, d.n);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(words[i], bits_of(d.samples.get()[i])) << "sample " << i;
}

// One NaN, infinity or huge value anywhere, even in the last whole sample before
// a partial one, gives the message that refuses the whole file, beside samples
// decoded as any others; the data is unaligned as a file may have it.
TEST(WavDecode, Float32UnfitSamplesComeWithTheirRefusal) {
    const std::string non_finite = "wav data holds NaN or infinite samples";
    const std::string too_large = "wav data holds samples of magnitude above 1e16";
    const struct {
        uint32_t word;
        std::string msg;
    } cases[] = {
        {0x7F800000u, non_finite}, {0xFF800000u, non_finite}, {0x7FC12345u, non_finite},
        {0x7F800001u, non_finite}, {0xFFFFFFFFu, non_finite},
        {bits_of(std::nextafter(1e16f, 1e17f)), too_large}, {0xFF7FFFFFu, too_large},
    };
    for (const auto &c : cases) {
        for (std::size_t at : {0, 16, 36}) {
            SCOPED_TRACE("word " + std::to_string(c.word) + " at " + std::to_string(at));
            std::vector<float> values(37, 0.25f);
            values[at] = float_of_bits(c.word);
            bytes data = f32_le(values);
            data.push_back(0x7F);  // a partial sample, dropped
            const heap_bytes image(simple_wav(3, 32, data), 1);
            const parse_result p = parse(image);
            ASSERT_TRUE(p.ok) << p.msg;
            const decode_result d = decode(p.info);
            ASSERT_NE(nullptr, d.samples);
            ASSERT_EQ(37, d.n);
            EXPECT_EQ(c.word, bits_of(d.samples.get()[at]));
            EXPECT_EQ(c.msg, d.msg);
        }
    }
}

// Data sizes 0..7 in both formats: whole samples count, a partial one is dropped,
// and no whole sample at all is an error. The data is an exact-size heap block, so
// reading a dropped byte's neighbour would trip AddressSanitizer.
TEST(WavDecode, DataSizesZeroToSeven) {
    const bytes pattern = {0xFF, 0x7F, 0x01, 0x80, 0x00, 0x40, 0x34, 0x12};  // a finite float first
    struct format {
        uint16_t tag, bits;
        int32_t counts[8];
    };
    const format formats[] = {{1, 16, {0, 0, 1, 1, 2, 2, 3, 3}}, {3, 32, {0, 0, 0, 0, 1, 1, 1, 1}}};
    for (const format &f : formats) {
        for (uint32_t size = 0; size <= 7; ++size) {
            SCOPED_TRACE("tag " + std::to_string(f.tag) + " data size " + std::to_string(size));
            const heap_bytes data(bytes(pattern.begin(), pattern.begin() + size));
            const decode_result d = decode(make_info(f.tag, 1, 16000, f.bits, data.data(), size));
            if (f.counts[size] == 0) {
                EXPECT_EQ(nullptr, d.samples);
                EXPECT_EQ("empty wav data", d.msg);
                continue;
            }
            ASSERT_NE(nullptr, d.samples) << d.msg;
            ASSERT_EQ(f.counts[size], d.n);
            if (f.tag == 3) {
                EXPECT_EQ(0, std::memcmp(d.samples.get(), pattern.data(), 4));
            } else {
                const float expected[] = {32767 / 32768.0f, -32767 / 32768.0f, 0.5f};
                for (int i = 0; i < d.n; ++i) EXPECT_EQ(expected[i], d.samples.get()[i]) << "sample " << i;
            }
        }
    }
}

struct decode_failure {
    std::string name;
    uint16_t channels;
    uint32_t rate;
    uint16_t tag, bits;
    uint32_t data_size;
    std::string msg;
};

std::string mono_msg(unsigned channels) {
    return "expected mono wav, got " + std::to_string(channels) + " channels (convert with ffmpeg first)";
}
std::string rate_msg(unsigned long rate) {
    return "expected 16000 Hz wav, got " + std::to_string(rate) + " Hz (resample with ffmpeg first)";
}
std::string format_msg(unsigned tag, unsigned bits) {
    return "unsupported wav format (fmt=" + std::to_string(tag) + " bits=" + std::to_string(bits) +
           "); need PCM16 mono 16 kHz";
}

// Channels are judged first, then the rate, then the format, then the amount.
const decode_failure decode_failures[] = {
    {"stereo", 2, 16000, 1, 16, 8, mono_msg(2)},
    {"stereo_empty", 2, 16000, 1, 16, 0, mono_msg(2)},
    {"no_channels", 0, 16000, 1, 16, 8, mono_msg(0)},
    {"channels_65535", 65535, 16000, 1, 16, 8, mono_msg(65535)},
    {"stereo_44100_float64", 2, 44100, 3, 64, 8, mono_msg(2)},
    {"rate_44100", 1, 44100, 1, 16, 8, rate_msg(44100)},
    {"rate_8000", 1, 8000, 3, 32, 8, rate_msg(8000)},
    {"rate_0", 1, 0, 1, 16, 8, rate_msg(0)},
    {"rate_max", 1, 0xFFFFFFFF, 1, 16, 8, rate_msg(4294967295ul)},
    {"rate_44100_pcm8_empty", 1, 44100, 1, 8, 0, rate_msg(44100)},
    {"rate_44100_adpcm", 1, 44100, 2, 4, 8, rate_msg(44100)},
    {"pcm8", 1, 16000, 1, 8, 8, format_msg(1, 8)},
    {"pcm24", 1, 16000, 1, 24, 8, format_msg(1, 24)},
    {"pcm32", 1, 16000, 1, 32, 8, format_msg(1, 32)},
    {"float16", 1, 16000, 3, 16, 8, format_msg(3, 16)},
    {"float64", 1, 16000, 3, 64, 8, format_msg(3, 64)},
    {"extensible16", 1, 16000, 0xFFFE, 16, 8, format_msg(65534, 16)},
    {"adpcm", 1, 16000, 2, 4, 8, format_msg(2, 4)},
    {"no_fmt_fields", 1, 16000, 0, 0, 8, format_msg(0, 0)},
    {"pcm8_empty", 1, 16000, 1, 8, 0, format_msg(1, 8)},
    {"pcm16_one_byte", 1, 16000, 1, 16, 1, "empty wav data"},
    {"float_three_bytes", 1, 16000, 3, 32, 3, "empty wav data"},
};

void PrintTo(const decode_failure &c, std::ostream *os) {
    *os << c.name;
}

class WavDecodeFails : public testing::TestWithParam<decode_failure> {};

TEST_P(WavDecodeFails, WithExactMessage) {
    const decode_failure &c = GetParam();
    static const unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const decode_result d = decode(make_info(c.tag, c.channels, c.rate, c.bits, data, c.data_size));
    EXPECT_EQ(nullptr, d.samples);
    EXPECT_EQ(c.msg, d.msg);
}

INSTANTIATE_TEST_SUITE_P(Cases, WavDecodeFails, testing::ValuesIn(decode_failures),
                         [](const testing::TestParamInfo<decode_failure> &p) { return p.param.name; });

// A file whose data precedes its fmt chunk parses, but with nothing known of its
// format the decoder refuses it on the first check.
TEST(WavDecode, DataBeforeFmtIsRefusedAsZeroChannels) {
    const heap_bytes image(wav_image().chunk("data", FOUR).fmt(1, 1, 16000, 16).build());
    const parse_result p = parse(image);
    ASSERT_TRUE(p.ok) << p.msg;
    const decode_result d = decode(p.info);
    EXPECT_EQ(nullptr, d.samples);
    EXPECT_EQ(mono_msg(0), d.msg);
}

// Block align and byte rate are derived fields many writers get wrong; they
// must not change what is decoded.
TEST(WavDecode, InconsistentBlockAlignAndByteRateIgnored) {
    const std::vector<int16_t> samples = {-32768, -1, 0, 1, 1000, 32767};
    const bytes data = pcm16_le(samples);
    const int64_t byte_rates[] = {-1, 0, 1, 0xFFFFFFFF};
    const int block_aligns[] = {-1, 0, 1, 7, 0xFFFF};
    for (int64_t byte_rate : byte_rates) {
        for (int block_align : block_aligns) {
            SCOPED_TRACE("byte rate " + std::to_string(byte_rate) + " block align " + std::to_string(block_align));
            const heap_bytes image(
                wav_image().chunk("fmt ", fmt_body(1, 1, 16000, 16, block_align, byte_rate)).chunk("data", data).build());
            const parse_result p = parse(image);
            ASSERT_TRUE(p.ok) << p.msg;
            const decode_result d = decode(p.info);
            ASSERT_NE(nullptr, d.samples) << d.msg;
            ASSERT_EQ(6, d.n);
            for (int i = 0; i < 6; ++i) EXPECT_EQ(samples[i] / 32768.0f, d.samples.get()[i]);
        }
    }
}

// ---------------------------------------------------------------------------
// Out of memory, forced by capping the address space in a forked child.

#ifndef MURMURO_TEST_NO_ADDRESS_CAP
void cap_address_space() {
    long pages = 0;
    if (std::FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
    const rlimit lim{cap, cap};
    if (pages == 0 || setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(3);
}

// In the child: exit 0 when the call failed with exactly `expected`; otherwise
// show what happened and exit 1.
void child_expect_message(bool failed, const char *msg, const char *expected) {
    if (failed && std::strcmp(msg, expected) == 0) std::_Exit(0);
    std::fprintf(stderr, "%s\n", failed ? msg : "(succeeded)");
    std::_Exit(1);
}
#endif

TEST(WavDecodeDeathTest, OutOfMemory) {
#ifdef MURMURO_TEST_NO_ADDRESS_CAP
    GTEST_SKIP() << MURMURO_TEST_NO_ADDRESS_CAP;
#else
    // The declared sizes are far beyond the 4 bytes behind the pointer: only a
    // refused allocation keeps the copy from reading them.
    static const unsigned char four[4] = {0, 0, 0, 0};
    const wav_info infos[] = {make_info(3, 1, 16000, 32, four, 0xFFFFFFFF), make_info(1, 1, 16000, 16, four, 0xFFFFFFFF)};
    for (const wav_info &info : infos) {
        EXPECT_EXIT(
            {
                cap_address_space();
                char msg[WAV_MSG_SIZE];
                int32_t n = 0;
                float *s = murmuro::wav_decode_samples(info, &n, msg);
                child_expect_message(s == nullptr, msg, "out of memory");
            },
            testing::ExitedWithCode(0), "");
    }
#endif
}

// ---------------------------------------------------------------------------
// wav_load_file on real files.

class WavLoadFile : public testing::Test {
protected:
    void SetUp() override {
        dir_ = platform::make_temp_dir("murmuro-wav");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    // A new file in the temp dir holding `content`.
    std::string make_file(const bytes &content) {
        const std::string path = dir_ + "/file-" + std::to_string(files_++);
        std::FILE *f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(nullptr, f);
        if (!f) return path;
        if (!content.empty()) {
            EXPECT_EQ(content.size(), std::fwrite(content.data(), 1, content.size(), f));
        }
        std::fclose(f);
        return path;
    }

    // A sparse file of `size` bytes that begins with `head`: no disk is used for its zeros.
    std::string make_sparse_file(uint64_t size, const bytes &head = {}) {
        const std::string path = dir_ + "/sparse-" + std::to_string(files_++);
        EXPECT_TRUE(platform::make_sparse_file(path, size, head)) << path;
        return path;
    }

    struct load_result {
        malloced<unsigned char> block;
        std::size_t size;
        std::string msg;
    };

    static load_result load(const std::string &path) {
        char msg[WAV_MSG_SIZE];
        std::memset(msg, UNTOUCHED, sizeof msg);
        load_result r{nullptr, 0, {}};
        r.block.reset(murmuro::wav_load_file(path.c_str(), &r.size, msg));
        if (r.block) {
            EXPECT_EQ(std::string(sizeof msg, UNTOUCHED), std::string(msg, sizeof msg)) << "msg written on success";
        } else {
            EXPECT_NE(nullptr, std::memchr(msg, '\0', sizeof msg));
            r.msg = msg;
        }
        return r;
    }

    std::string dir_;
    int files_ = 0;
};

TEST_F(WavLoadFile, ReturnsTheBytesUnexamined) {
    bytes noise(100003);
    uint32_t x = 12345;
    for (unsigned char &b : noise) b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 24);
    const bytes contents[] = {noise, {0x42}, simple_wav(1, 16, FOUR)};
    for (const bytes &content : contents) {
        SCOPED_TRACE("size " + std::to_string(content.size()));
        const load_result r = load(make_file(content));
        ASSERT_NE(nullptr, r.block) << r.msg;
        ASSERT_EQ(content.size(), r.size);
        EXPECT_EQ(0, std::memcmp(content.data(), r.block.get(), r.size));
    }
}

TEST_F(WavLoadFile, MissingFile) {
    const std::string path = dir_ + "/missing.wav";
    const load_result r = load(path);
    EXPECT_EQ(nullptr, r.block);
    EXPECT_EQ("cannot open file: " + path, r.msg);
}

TEST_F(WavLoadFile, EmptyFile) {
    const std::string path = make_file({});
    const load_result r = load(path);
    EXPECT_EQ(nullptr, r.block);
    EXPECT_EQ("cannot stat file: " + path, r.msg);
}

// Past the int32 range, whatever the C runtime's ftell would make of the size:
// msvcrt's wraps modulo 2^32, which turns 4 GiB + 100 bytes into 100 bytes and
// 4 GiB + a WAV's length into that WAV.
TEST_F(WavLoadFile, LargerThanInt32Max) {
    const bytes wav = simple_wav(1, 16, FOUR);
    const struct {
        const char *name;
        uint64_t size;
        bytes head;
    } cases[] = {
        {"one byte past", uint64_t{1} << 31, {}},
        {"4 GiB + 100", (uint64_t{1} << 32) + 100, {}},
        {"4 GiB + a WAV's length, the WAV first", (uint64_t{1} << 32) + wav.size(), wav},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = make_sparse_file(c.size, c.head);
        const load_result r = load(path);
        EXPECT_EQ(nullptr, r.block);
        EXPECT_EQ("cannot stat file: " + path, r.msg);
        std::remove(path.c_str());
    }
}

// Opening a directory for reading succeeds on Linux; what fails next depends on
// the file system (ext4 reports an end offset of LLONG_MAX, others refuse the seek
// or the read).
TEST_F(WavLoadFile, Directory) {
    const load_result r = load(dir_);
    EXPECT_EQ(nullptr, r.block);
    const std::string allowed[] = {"cannot open file: " + dir_, "cannot stat file: " + dir_, "short read on wav file"};
    bool found = false;
    for (const std::string &a : allowed) found = found || r.msg == a;
    EXPECT_TRUE(found) << r.msg;
}

// sysfs attributes claim 4096 bytes and deliver fewer.
TEST_F(WavLoadFile, ShortRead) {
    const char *path = "/sys/kernel/mm/transparent_hugepage/enabled";
    std::ifstream probe(path, std::ios::binary);
    if (!probe.is_open()) GTEST_SKIP() << path << " is not readable here";
    const std::string content((std::istreambuf_iterator<char>(probe)), std::istreambuf_iterator<char>());
    std::error_code ec;
    const auto claimed = std::filesystem::file_size(path, ec);
    if (ec || claimed <= content.size()) GTEST_SKIP() << path << " reads as long as it claims";
    const load_result r = load(path);
    EXPECT_EQ(nullptr, r.block);
    EXPECT_EQ("short read on wav file", r.msg);
}

TEST_F(WavLoadFile, LongPathCutAt511Bytes) {
    const std::string path = "/no-such-dir-for-murmuro/" + std::string(600, 'a') + ".wav";
    const load_result r = load(path);
    EXPECT_EQ(nullptr, r.block);
    EXPECT_EQ(511u, r.msg.size());
    EXPECT_EQ(("cannot open file: " + path).substr(0, 511), r.msg);
}

// The cut is by bytes, even through a two-byte character: the message ends in
// the lone lead byte of an 'é'.
TEST_F(WavLoadFile, LongPathCutInsideUtf8Character) {
    std::string path = "/no-such-dir-for-murmuro-/";
    ASSERT_EQ(0u, (18 + path.size()) % 2) << "the premise: 'é' pairs start at even message offsets";
    for (int i = 0; i < 300; ++i) path += "\xC3\xA9";
    const load_result r = load(path);
    EXPECT_EQ(nullptr, r.block);
    ASSERT_EQ(511u, r.msg.size());
    EXPECT_EQ('\xC3', r.msg.back());
    EXPECT_EQ(("cannot open file: " + path).substr(0, 511), r.msg);
}

// INT32_MAX bytes is the largest size let through to the allocation; with the
// address space capped that allocation fails.
TEST_F(WavLoadFile, OutOfMemoryAtInt32Max) {
#ifdef MURMURO_TEST_NO_ADDRESS_CAP
    GTEST_SKIP() << MURMURO_TEST_NO_ADDRESS_CAP;
#else
    const std::string path = make_sparse_file(INT32_MAX);
    EXPECT_EXIT(
        {
            cap_address_space();
            char msg[WAV_MSG_SIZE];
            std::size_t size = 0;
            unsigned char *block = murmuro::wav_load_file(path.c_str(), &size, msg);
            child_expect_message(block == nullptr, msg, "out of memory reading wav");
        },
        testing::ExitedWithCode(0), "");
#endif
}

// ---------------------------------------------------------------------------
// A real recording: ffmpeg output with a LIST chunk between fmt and data.

TEST(WavRealFile, Jfk) {
    char msg[WAV_MSG_SIZE];
    std::size_t size = 0;
    malloced<unsigned char> file(murmuro::wav_load_file(MURMURO_JFK_WAV, &size, msg));
    ASSERT_NE(nullptr, file) << msg;
    ASSERT_EQ(352078u, size);
    ASSERT_EQ(0, std::memcmp(file.get() + 36, "LIST", 4));

    wav_info info;
    ASSERT_TRUE(murmuro::wav_parse(file.get(), size, &info, msg)) << msg;
    EXPECT_EQ(1, info.format_tag);
    EXPECT_EQ(1, info.channels);
    EXPECT_EQ(16000u, info.sample_rate);
    EXPECT_EQ(16, info.bits_per_sample);
    EXPECT_EQ(file.get() + 78, info.data);
    EXPECT_EQ(352000u, info.data_size);

    int32_t n = 0;
    malloced<float> samples(murmuro::wav_decode_samples(info, &n, msg));
    ASSERT_NE(nullptr, samples) << msg;
    ASSERT_EQ(176000, n);
    for (int i = 0; i < 1000; ++i) {
        int16_t raw;
        std::memcpy(&raw, file.get() + 78 + 2 * i, 2);  // the test host is little-endian
        ASSERT_EQ(raw / 32768.0f, samples.get()[i]) << "sample " << i;
    }
}

}  // namespace
