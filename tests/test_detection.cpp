// whisper.cpp's language detection, through the engine's own API over the
// generated models: the main loop takes over the first window detection has
// encoded when it would encode the very same window, and the result, every
// probability of every token included, is the one the engine gave when it
// encoded that window twice.
//
// The encode count comes from whisper_print_timings, the only public place the
// engine reports it, which is why this test links whisper.cpp itself (the
// patched archive the library is built from) rather than the library.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <whisper.h>

#include "host.h"

namespace {

void quiet(ggml_log_level, const char *, void *) {}

struct Model {
    whisper_context *ctx = nullptr;
    ~Model() { whisper_free(ctx); }
};

whisper_context *model(const char *name) {
    static std::map<std::string, Model> models;
    Model &m = models[name];
    if (!m.ctx) {
        whisper_context_params p = whisper_context_default_params();
        p.use_gpu = false;
        p.flash_attn = false;
        m.ctx = whisper_init_from_file_with_params(host::model(name).c_str(), p);
    }
    return m.ctx;
}

// The encoder runs since the last whisper_reset_timings, as the engine prints
// them ("encode time = ... ms / N runs").
int encodes(whisper_context *ctx) {
    std::string log;
    whisper_log_set([](ggml_log_level, const char *text, void *out) { static_cast<std::string *>(out)->append(text); },
                    &log);
    whisper_print_timings(ctx);
    whisper_log_set(quiet, nullptr);
    const std::size_t at = log.find("encode time = ");
    int n = -1;
    if (at == std::string::npos || std::sscanf(log.c_str() + at, "encode time = %*f ms / %d runs", &n) != 1)
        ADD_FAILURE() << "no encode count in:\n" << log;
    return n;
}

// Everything the run left for a reader: the language, each segment's times,
// text and no-speech probability, each token's data; floats as exact hex.
std::string result(whisper_context *ctx) {
    std::string s = std::string("language ") + whisper_lang_str(whisper_full_lang_id(ctx)) + "\n";
    char line[512];
    for (int i = 0; i < whisper_full_n_segments(ctx); i++) {
        std::snprintf(line, sizeof line, "[%lld %lld] no speech %a ",
                      static_cast<long long>(whisper_full_get_segment_t0(ctx, i)),
                      static_cast<long long>(whisper_full_get_segment_t1(ctx, i)),
                      whisper_full_get_segment_no_speech_prob(ctx, i));
        s += line + std::string(whisper_full_get_segment_text(ctx, i)) + "\n";
        for (int j = 0; j < whisper_full_n_tokens(ctx, i); j++) {
            const whisper_token_data t = whisper_full_get_token_data(ctx, i, j);
            std::snprintf(line, sizeof line, "  %d %d p %a plog %a pt %a ptsum %a vlen %a\n", t.id, t.tid, t.p, t.plog,
                          t.pt, t.ptsum, t.vlen);
            s += line;
        }
    }
    return s;
}

// The transcript as whisper-cli prints it (tests/models/*.cli.txt; the
// generated models answer its beam search as they answer greedy decoding).
std::string cli_text(whisper_context *ctx, bool no_timestamps) {
    auto stamp = [](int64_t t) {
        char buf[32];
        const long long ms = t * 10;
        std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                      ms % 1000);
        return std::string(buf);
    };
    std::string s = "\n";
    for (int i = 0; i < whisper_full_n_segments(ctx); i++) {
        const std::string text = whisper_full_get_segment_text(ctx, i);
        if (no_timestamps) {
            s += text;
        } else {
            s += "[" + stamp(whisper_full_get_segment_t0(ctx, i)) + " --> " + stamp(whisper_full_get_segment_t1(ctx, i)) +
                 "]  " + text + "\n";
        }
    }
    return s;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Case {
    const char *what;
    const char *model;
    const char *language;  // what the model's script speaks
    int seconds;           // of jfk.wav, repeated as needed
    int offset_ms;
    int audio_ctx_before;  // of the run before, on the same state
    int audio_ctx;
    bool no_timestamps;
    int extra_encodes;     // of the run with detection over the one with the language named
    const char *cli;       // unpatched whisper-cli's transcript, or null
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

class Detection : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        whisper_log_set(quiet, nullptr);
        jfk_ = host::read_pcm16(MURMURO_JFK_WAV);
    }
    static std::vector<float> jfk_;
};
std::vector<float> Detection::jfk_;

TEST_P(Detection, EncodesTheFirstWindowOnceForTheSameResult) {
    const Case &c = GetParam();
    ASSERT_EQ(jfk_.size(), 176000u);
    whisper_context *ctx = model(c.model);
    ASSERT_NE(ctx, nullptr) << c.model;
    std::vector<float> audio;
    while (audio.size() < static_cast<std::size_t>(c.seconds) * 16000)
        audio.insert(audio.end(), jfk_.begin(),
                     jfk_.begin() + std::min(jfk_.size(), static_cast<std::size_t>(c.seconds) * 16000 - audio.size()));

    // The host's callbacks around each window: the encoder-begin callback
    // before it, the abort callback after its encode and after each decode.
    struct Calls {
        int encoder_begin = 0, abort = 0;
    };
    auto run = [&](const char *language, int audio_ctx, bool detect_only = false) {
        whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        p.print_progress = false;
        p.print_realtime = false;
        p.print_timestamps = false;
        p.n_threads = 2;
        p.language = language;
        p.offset_ms = c.offset_ms;
        p.audio_ctx = audio_ctx;
        p.no_timestamps = c.no_timestamps;
        p.detect_language = detect_only;
        Calls calls;
        p.encoder_begin_callback = [](whisper_context *, whisper_state *, void *calls) {
            static_cast<Calls *>(calls)->encoder_begin++;
            return true;
        };
        p.encoder_begin_callback_user_data = &calls;
        p.abort_callback = [](void *calls) {
            static_cast<Calls *>(calls)->abort++;
            return false;
        };
        p.abort_callback_user_data = &calls;
        whisper_reset_timings(ctx);
        EXPECT_EQ(whisper_full(ctx, p, audio.data(), static_cast<int>(audio.size())), 0) << language;
        return calls;
    };

    // The reference is what the engine did before it took the window over:
    // detection alone (detect_language stops there), then a run with the
    // language named, which encodes the first window again. A run with the
    // language named and no detection before it is not the same: detection's
    // one-token decode leaves its logits behind, and the first window's
    // no-speech probability reads them (the row of the prompt's first token,
    // which the prompt's decode does not write).
    run(c.language, c.audio_ctx_before);
    run("auto", c.audio_ctx, true);
    const Calls named_calls = run(c.language, c.audio_ctx);
    const int named_encodes = encodes(ctx);
    const std::string named = result(ctx);

    run(c.language, c.audio_ctx_before);
    const Calls calls = run("auto", c.audio_ctx);
    EXPECT_EQ(encodes(ctx), named_encodes + c.extra_encodes);
    EXPECT_EQ(result(ctx), named);
    EXPECT_NE(whisper_full_n_segments(ctx), 0);
    EXPECT_EQ(calls.encoder_begin, named_calls.encoder_begin);
    EXPECT_EQ(calls.abort, named_calls.abort);
    if (c.cli) {
        EXPECT_EQ(cli_text(ctx, c.no_timestamps), read_file(std::string(MURMURO_MODELS_SOURCE "/") + c.cli));
    }
}

// jfk.wav is 11 s: one window, whose transcript unpatched whisper-cli
// (-l auto) wrote; 44 s takes several windows, of which only the first is
// detection's. From an offset, or with an audio context other than the one
// detection ran with (a run's audio_ctx is set after detection, which uses
// the one the state kept from the run before), the first window differs from
// detection's and is encoded again.
const Case CASES[] = {
    {"basic", "basic", "en", 11, 0, 0, 0, false, 0, "basic.cli.txt"},
    {"german", "german", "de", 11, 0, 0, 0, true, 0, "german-nt.cli.txt"},
    {"edge", "edge", "en", 11, 0, 0, 0, false, 0, "edge.cli.txt"},
    {"one_second", "basic", "en", 1, 0, 0, 0, false, 0, nullptr},
    {"several_windows", "basic", "en", 44, 0, 0, 0, false, 0, nullptr},
    {"german_several_windows", "german", "de", 44, 0, 0, 0, false, 0, nullptr},
    {"offset_within_the_first_frame", "basic", "en", 11, 5, 0, 0, false, 0, nullptr},
    {"offset", "basic", "en", 11, 1000, 0, 0, false, 1, nullptr},
    {"audio_ctx_set_by_this_run", "basic", "en", 11, 0, 0, 768, false, 1, nullptr},
    {"audio_ctx_kept_from_the_run_before", "basic", "en", 11, 0, 768, 768, false, 0, nullptr},
    {"audio_ctx_changed_from_the_run_before", "basic", "en", 11, 0, 768, 0, false, 1, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, Detection, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.what); });

}  // namespace
