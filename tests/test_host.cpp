// The built library as a host sees it: its exports, and transcriptions through
// the real whisper.cpp with generated models whose speech is known exactly.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "platform.h"
#include "transcripts.h"
#include "wav_image.h"

using host::take;

namespace {

using transcripts::BASIC;
using transcripts::EDGE;
using transcripts::EMPTY;
using transcripts::error_doc;
using transcripts::FIRST_SECOND;
using transcripts::NO_MODEL;

const std::string GERMAN =
    R"({"language":"german","text_full":" Und so, meine amerikanischen Mitbürger, fragt nicht, was euer Land für)"
    R"( euch tun kann, fragt, was ihr für euer Land tun könnt.","segments":[)"
    R"({"t0_ms":0,"t1_ms":400,"text":" Und so, meine amerikanischen Mitbürger,"},)"
    R"({"t0_ms":400,"t1_ms":700,"text":" fragt nicht, was euer Land für euch tun kann,"},)"
    R"({"t0_ms":700,"t1_ms":1000,"text":" fragt, was ihr für euer Land tun könnt."}]})";

class Host : public ::testing::Test {
protected:
    static void SetUpTestSuite() { jfk_ = host::read_pcm16(MURMURO_JFK_WAV); }
    void SetUp() override {
        ASSERT_EQ(jfk_.size(), 176000u);
        murmuro_unload();
    }
    void TearDown() override { murmuro_unload(); }
    static void load(const char *name) { ASSERT_EQ(murmuro_load(host::model(name).c_str()), 0) << murmuro_last_error(); }
    static std::string pcm(std::size_t n, const char *language, int32_t translate = 0) {
        return take(murmuro_transcribe_pcm(jfk_.data(), static_cast<int32_t>(n), language, translate));
    }
    static std::vector<float> jfk_;
};
std::vector<float> Host::jfk_;

TEST(Exports, ExactlyTheSevenFunctions) {
    EXPECT_EQ(platform::exported_names(MURMURO_LIBRARY), (std::set<std::string>{"murmuro_load", "murmuro_unload", "murmuro_transcribe_file",
                                               "murmuro_transcribe_pcm", "murmuro_free_string",
                                               "murmuro_last_error", "murmuro_version"}));
}

#ifdef _WIN32
// The runtimes are linked in: a host needs nothing beside the DLL but what
// every Windows system has.
TEST(Exports, ImportsOnlySystemDlls) {
    HMODULE m = LoadLibraryA(MURMURO_LIBRARY);
    ASSERT_NE(m, nullptr);
    const std::set<std::string> imports = platform::pe_tables(m).imports;
    FreeLibrary(m);
    EXPECT_FALSE(imports.empty());
    char system[MAX_PATH];
    const UINT n = GetSystemDirectoryA(system, sizeof system);
    ASSERT_GT(n, 0u);
    for (const std::string &dll : imports) {
        EXPECT_NE(GetFileAttributesA((std::string(system, n) + "\\" + dll).c_str()), INVALID_FILE_ATTRIBUTES)
            << dll << " is not a system DLL";
    }
}
#endif

TEST_F(Host, KnownTranscriptFromBufferAndFile) {
    load("basic");
    for (const char *language : {"en", "english", "auto", static_cast<const char *>(nullptr)}) {
        EXPECT_EQ(pcm(jfk_.size(), language), BASIC) << (language ? language : "(null)");
    }
    // The file's LIST chunk is skipped and its samples decode to the same buffer.
    EXPECT_EQ(take(murmuro_transcribe_file(MURMURO_JFK_WAV, "AUTO", 0)), BASIC);
    EXPECT_STREQ(murmuro_last_error(), "no error");
}

TEST_F(Host, DetectedLanguageIsTheFullName) {
    load("german");
    EXPECT_EQ(pcm(jfk_.size(), ""), GERMAN);
    EXPECT_EQ(pcm(jfk_.size(), "de"), GERMAN);
    EXPECT_EQ(pcm(jfk_.size(), "german"), GERMAN);
}

// Detection's encode of the first window serves the transcription too; the
// document is the one the language named gives, over one window or several.
TEST_F(Host, DetectionGivesTheDocumentOfTheLanguageNamed) {
    std::vector<float> audio;
    for (int i = 0; i < 4; i++) audio.insert(audio.end(), jfk_.begin(), jfk_.end());
    const struct {
        const char *model, *language;
    } models[] = {{"basic", "en"}, {"german", "de"}, {"edge", "en"}};
    for (const auto &m : models) {
        load(m.model);
        for (std::size_t n : {std::size_t{16000}, jfk_.size(), audio.size()}) {
            const std::string named = take(murmuro_transcribe_pcm(audio.data(), static_cast<int32_t>(n), m.language, 0));
            EXPECT_EQ(named.find("\"error\""), std::string::npos) << named;
            EXPECT_EQ(take(murmuro_transcribe_pcm(audio.data(), static_cast<int32_t>(n), "auto", 0)), named)
                << m.model << ", " << n << " samples";
        }
    }
}

TEST_F(Host, TranslateFlagsRunTheTranslateTask) {
    load("basic");
    // The model answers the translate task with the same script.
    for (int32_t flag : {1, 2, -1}) EXPECT_EQ(pcm(jfk_.size(), "en", flag), BASIC) << flag;
}

TEST_F(Host, EdgeTextsAreCarriedAndRepaired) {
    load("edge");
    EXPECT_EQ(pcm(jfk_.size(), "en"), EDGE);
}

TEST_F(Host, ShortInputs) {
    load("basic");
    EXPECT_EQ(pcm(100, "en"), EMPTY);
    EXPECT_EQ(pcm(20, nullptr), error_doc("whisper_full failed with code -3"));
    EXPECT_STREQ(murmuro_last_error(), "whisper_full failed with code -3");
    EXPECT_EQ(pcm(1000, "auto"), EMPTY);
    // The success left the earlier failure's message in place.
    EXPECT_STREQ(murmuro_last_error(), "whisper_full failed with code -3");
}

TEST_F(Host, ErrorsInTheirOrder) {
    float one = 0.0f;
    EXPECT_EQ(take(murmuro_transcribe_pcm(nullptr, 10, "EN", 0)), error_doc("pcm is NULL or n_samples <= 0"));
    EXPECT_EQ(take(murmuro_transcribe_pcm(&one, 0, "EN", 0)), error_doc("pcm is NULL or n_samples <= 0"));
    EXPECT_EQ(take(murmuro_transcribe_pcm(&one, 1, "EN", 0)), error_doc(NO_MODEL));
    EXPECT_EQ(murmuro_load("/nonexistent/model.bin"), -1);
    EXPECT_STREQ(murmuro_last_error(), "failed to load whisper model: /nonexistent/model.bin");
    EXPECT_EQ(murmuro_load(MURMURO_JFK_WAV), -1);  // a file that is not a model

    load("basic");
    for (const char *bad : {"EN", "Auto", " en"}) {
        EXPECT_EQ(pcm(jfk_.size(), bad), transcripts::unknown_language_doc(bad));
    }
}

// A path reaches fopen as the host gives it (on Windows, in the ANSI code
// page), and a message quoting it escapes its backslashes as JSON requires.
TEST_F(Host, BackslashesInPaths) {
    load("basic");
    const std::string missing = "C:\\no-such-folder\\missing.wav";
    EXPECT_EQ(take(murmuro_transcribe_file(missing.c_str(), "en", 0)),
              R"({"error":"cannot open file: C:\\no-such-folder\\missing.wav"})");
    EXPECT_EQ(murmuro_last_error(), "cannot open file: " + missing);
#ifdef _WIN32
    // The same file by its Windows spelling (Wine maps / to the drive Z:).
    std::string jfk = MURMURO_JFK_WAV;
    for (char &c : jfk) c = c == '/' ? '\\' : c;
    EXPECT_EQ(take(murmuro_transcribe_file(jfk.c_str(), "en", 0)), BASIC) << jfk;
#endif
}

TEST_F(Host, CallersBufferIsOnlyRead) {
    load("basic");
    const std::vector<float> before = jfk_;
    pcm(jfk_.size(), nullptr);
    EXPECT_EQ(std::memcmp(before.data(), jfk_.data(), jfk_.size() * sizeof(float)), 0);
}

TEST_F(Host, ThreadCountsTheMachineCannotStartDoNotEndTheProcess) {
    load("basic");
    const std::string saved = std::getenv("MURMURO_THREADS") ? std::getenv("MURMURO_THREADS") : "";
    // Asking whisper.cpp for this many threads makes it terminate the process.
    platform::set_env("MURMURO_THREADS", "100000");
    EXPECT_EQ(pcm(16000, "en"), FIRST_SECOND);
    platform::set_env("MURMURO_THREADS", saved.c_str());
}

// NaN, infinity, or a magnitude at which the engine's spectrum overflows: each
// kept the engine busy for seconds and came back as a blank "success" with a
// negative time, so they are refused where the engine would run: after every
// other check. The bound is safe for the engine: the spectrum's worst case, a
// constant signal, overflows only from about 9.2e16.
TEST_F(Host, UnfitSamplesAreRefusedAndTheBoundIsSafe) {
    load("basic");
    const std::string dir = platform::make_temp_dir("murmuro-host");
    ASSERT_FALSE(dir.empty());
    const std::string wav = dir + "/float.wav";
    auto transcribe_both = [&](const std::vector<float> &samples, const char *language = "en") {
        FILE *f = std::fopen(wav.c_str(), "wb");
        const wavtest::bytes image = wavtest::simple_wav(3, 32, wavtest::f32_le(samples));
        std::fwrite(image.data(), 1, image.size(), f);
        std::fclose(f);
        return std::make_pair(
            take(murmuro_transcribe_pcm(samples.data(), static_cast<int32_t>(samples.size()), language, 0)),
            take(murmuro_transcribe_file(wav.c_str(), language, 0)));
    };
    float peak = 0;
    for (float x : jfk_) peak = std::fmax(peak, std::fabs(x));
    const std::string non_finite = "NaN or infinite samples", too_large = "samples of magnitude above 1e16";
    const struct {
        const char *name;
        float value;
        std::size_t at;
        std::string message;  // empty: the model's whole answer
    } cases[] = {
        {"NaN", NAN, 88000, non_finite},
        {"+inf last", INFINITY, 175999, non_finite},
        {"-inf first", -INFINITY, 0, non_finite},
        {"largest finite", 3.4e38f, 5000, too_large},
        {"past the bound", std::nextafter(1e16f, 1e17f), 88000, too_large},
        {"at the bound", 1e16f, 88000, ""},
    };
    for (const auto &c : cases) {
        std::vector<float> samples = jfk_;
        samples[c.at] = c.value;
        const auto answers = transcribe_both(samples);
        EXPECT_EQ(answers.first, c.message.empty() ? BASIC : error_doc("pcm holds " + c.message)) << c.name;
        EXPECT_EQ(answers.second, c.message.empty() ? BASIC : error_doc("wav data holds " + c.message)) << c.name;
        // A language whisper.cpp does not know is refused first, as for any input.
        const std::string unknown = error_doc(R"(unknown language code: xx (use \"auto\" or e.g. \"en\",\"zh\"))");
        EXPECT_EQ(transcribe_both(samples, "xx"), std::make_pair(unknown, unknown)) << c.name;
    }
    // Loud as allowed throughout: the speech scaled to the bound, and the
    // bound's constant.
    std::vector<float> scaled = jfk_;
    for (float &x : scaled) x = x / peak * 1e16f;
    const std::vector<float> constant(jfk_.size(), -1e16f);
    EXPECT_EQ(transcribe_both(scaled), std::make_pair(BASIC, BASIC));
    EXPECT_EQ(transcribe_both(constant), std::make_pair(BASIC, BASIC));
    std::remove(wav.c_str());
    rmdir(dir.c_str());
}

}  // namespace
