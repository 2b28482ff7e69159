// The exported functions over the engine double: argument and model checks, the
// run's parameters, every failure the engine can report, and the last-error text.
#include "murmuro.h"

#ifndef _WIN32
#include <sched.h>
#include <sys/stat.h>
#endif

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model_image.h"
#include "params.h"
#include "platform.h"
#include "wav_image.h"
#include "whisper_double.h"

namespace {

const char NO_MODEL[] = "no model loaded \xE2\x80\x94 call murmuro_load first";
const char PCM_ARGS[] = "pcm is NULL or n_samples <= 0";
const std::string EMPTY_RESULT = R"({"language":"english","text_full":"","segments":[]})";

// Copies a string the library returned and then passes it to murmuro_free_string, so each test
// holds a plain std::string and no returned buffer is left unfreed. A null return becomes the text
// "(null)", which lets a test tell "no document at all" apart from an error document.
std::string take(char *text) {
    if (!text) return "(null)";
    std::string s(text);
    murmuro_free_string(text);
    return s;
}

// Builds the expected error document without escaping anything, so callers pass messages whose
// quotes are already written as \" (UnknownLanguage builds both forms).
std::string error_doc(const std::string &message) { return "{\"error\":\"" + message + "\"}"; }

// Each test starts with no model loaded, reset counters in engine(), MURMURO_THREADS unset and a
// new temporary directory holding a model image of the smallest size. TearDown unloads again,
// deletes every path listed in files_ and then the whole directory, so no model, file or counter
// carries over from one test to the next.
class Api : public ::testing::Test {
protected:
    void SetUp() override {
        // Unloading before reset_engine means any release of a model left by an earlier test
        // happens before the counters are reset, so every test reads counts from zero.
        murmuro_unload();
        reset_engine();
        // With the variable unset, the run's thread count falls back to the processor count;
        // RunParameters and DefaultThreadsAreTheProcessorCount depend on this starting state.
        platform::unset_env("MURMURO_THREADS");
        dir_ = platform::make_temp_dir("murmuro-api");
        ASSERT_FALSE(dir_.empty());
        model_ = dir_ + "/model.bin";
        ASSERT_TRUE(modeltest::write(model_, modeltest::image(modeltest::smallest())));
    }
    void TearDown() override {
        murmuro_unload();
        for (const std::string &f : files_) std::remove(f.c_str());
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // An ASSERT inside a void helper only returns from the helper, so a failed load is reported
    // but the calling test keeps running.
    void load() { ASSERT_EQ(murmuro_load(model_.c_str()), 0); }
    std::string pcm(const char *language = "en", int32_t translate = 0) {
        return take(murmuro_transcribe_pcm(samples_, 3, language, translate));
    }
    // An empty byte vector leaves a zero-length file. Every path is recorded for TearDown,
    // including ones written under the same name more than once.
    std::string write_file(const std::string &name, const wavtest::bytes &bytes) {
        const std::string path = dir_ + "/" + name;
        FILE *f = std::fopen(path.c_str(), "wb");
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        files_.push_back(path);
        return path;
    }

    // Three in-range samples; with n_samples 3 all of them reach the engine, and RunParameters
    // compares full_samples against them.
    float samples_[3] = {0.25f, -1.0f, 0.5f};
    std::string dir_;
    std::string model_;  // a sound model file, for the engine double to "load"
    std::vector<std::string> files_;
};

// murmuro_last_error hands out one buffer that is rewritten in place, so a pointer taken before
// the failed load then shows the new message. murmuro_version returns the same pointer on each
// call, and freeing null must be accepted.
TEST_F(Api, InitialTextsAndPointerIdentity) {
    const char *text = murmuro_last_error();
    EXPECT_STREQ(text, "no error");
    EXPECT_STREQ(murmuro_version(), "1.0.1");
    EXPECT_EQ(murmuro_version(), murmuro_version());
    EXPECT_EQ(murmuro_load(""), -1);
    EXPECT_EQ(murmuro_last_error(), text);  // the text changes in place
    EXPECT_STREQ(text, "model_path is NULL or empty");
    murmuro_free_string(nullptr);
}

// A null or empty path is refused before the loaded model is touched: init ran only once, nothing
// was freed, and transcription still works.
TEST_F(Api, LoadRefusedForItsPathKeepsTheModel) {
    load();
    for (const char *path : {static_cast<const char *>(nullptr), ""}) {
        EXPECT_EQ(murmuro_load(path), -1);
        EXPECT_STREQ(murmuro_last_error(), "model_path is NULL or empty");
    }
    EXPECT_EQ(engine().init_calls, 1);
    EXPECT_EQ(engine().free_calls, 0);
    EXPECT_EQ(pcm(), EMPTY_RESULT);
}

TEST_F(Api, LoadAsksForCpuWithoutFlashAttention) {
    load();
    EXPECT_FALSE(engine().init_params.use_gpu);
    EXPECT_FALSE(engine().init_params.flash_attn);
    EXPECT_STREQ(murmuro_last_error(), "no error");
}

TEST_F(Api, FailedLoadLeavesNoModel) {
    // The model fails, or the model loads and its decoding state fails: by a null
    // answer or by an exception.
    // Each logs one line of its own: whisper.cpp's exception, or a pointer to
    // the reasons whisper.cpp logged.
    const std::string refused = "whisper.cpp could not load it (its own messages above say why)";
    const std::string threw = "whisper.cpp raised an exception: std::bad_alloc";
    // Each case switches on one failure flag of engine() through a pointer to member. For the
    // state cases, the freshly loaded model is released as well, so free_calls rises by 2 there
    // and by 1 otherwise. Only the earlier model's state is ever seen released.
    const struct {
        bool whisper_double::*flag;
        int freed;  // models released by the failing load, besides the earlier one
        const std::string &logged;
    } cases[] = {{&whisper_double::init_fails, 0, refused},
                 {&whisper_double::init_throws, 0, threw},
                 {&whisper_double::state_fails, 1, refused},
                 {&whisper_double::state_throws, 1, threw}};
    for (const auto &c : cases) {
        load();
        // Counts are taken after each successful load, so the differences checked below cover only
        // the failing load.
        const int freed_before = engine().free_calls, states_freed_before = engine().state_free_calls;
        engine().*c.flag = true;
        int32_t rc = 0;
        // stderr_of returns what the call wrote to stderr: exactly one line, holding the path and
        // the case's reason.
        EXPECT_EQ(platform::stderr_of([&] { rc = murmuro_load(model_.c_str()); }),
                  "murmuro_load: " + model_ + ": " + c.logged + "\n");
        EXPECT_EQ(rc, -1);
        // The flag is cleared before the next iteration's load(), which must succeed.
        engine().*c.flag = false;
        EXPECT_EQ(std::string(murmuro_last_error()), "failed to load whisper model: " + model_);
        EXPECT_EQ(pcm(), error_doc(NO_MODEL));
        EXPECT_EQ(engine().free_calls - freed_before, 1 + c.freed);
        EXPECT_EQ(engine().state_free_calls - states_freed_before, 1);
    }
    load();
    EXPECT_STREQ(murmuro_last_error(), "no error");
}

TEST_F(Api, FileTheEngineMustNotReadIsRefusedBeforeIt) {
    // A cut model, a directory, a FIFO without a writer (opening it would
    // wait), a missing file: each releases the loaded model, as every failed
    // load does, and never reaches the engine.
    modeltest::bytes cut = modeltest::image(modeltest::smallest());
    // Dropping the last byte leaves the image one byte short of the smallest model.
    cut.resize(cut.size() - 1);
    std::vector<std::string> paths = {write_file("cut.bin", cut), dir_, dir_ + "/missing.bin"};
#ifndef _WIN32
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    files_.push_back(fifo);
    paths.push_back(fifo);
#endif
    // Each path is tried against a freshly loaded model, so the single expected release is that
    // model's. The unchanged init_calls shows the engine never received the path.
    for (const std::string &path : paths) {
        load();
        const int inits = engine().init_calls, freed = engine().free_calls;
        EXPECT_EQ(murmuro_load(path.c_str()), -1);
        EXPECT_EQ(std::string(murmuro_last_error()), "failed to load whisper model: " + path);
        EXPECT_EQ(engine().init_calls, inits) << path;
        EXPECT_EQ(engine().free_calls, freed + 1) << path;
        EXPECT_EQ(pcm(), error_doc(NO_MODEL));
    }
}

// The prefix "failed to load whisper model: " is 30 bytes and the message is cut to 1023 bytes, so
// 993 of the path's 1200 bytes remain.
TEST_F(Api, LoadMessageIsCutAt1023Bytes) {
    engine().init_fails = true;
    const std::string path(1200, 'p');
    EXPECT_EQ(murmuro_load(path.c_str()), -1);
    EXPECT_EQ(std::string(murmuro_last_error()), "failed to load whisper model: " + path.substr(0, 993));
}

// Unloading with nothing loaded, and unloading twice, are both accepted. Only one model and one
// state are released, and unload also clears the message the refused load left behind.
TEST_F(Api, UnloadResetsTheLastError) {
    murmuro_unload();
    EXPECT_STREQ(murmuro_last_error(), "no error");
    load();
    EXPECT_EQ(murmuro_load(nullptr), -1);
    murmuro_unload();
    murmuro_unload();
    EXPECT_STREQ(murmuro_last_error(), "no error");
    EXPECT_EQ(engine().free_calls, 1);
    EXPECT_EQ(engine().state_free_calls, 1);
    EXPECT_EQ(pcm(), error_doc(NO_MODEL));
}

TEST_F(Api, BufferArgumentsAreCheckedBeforeTheModel) {
    const struct {
        const float *pcm;
        int32_t n;
    } cases[] = {{nullptr, 3}, {samples_, 0}, {samples_, -1}, {samples_, INT32_MIN}, {nullptr, 0}};
    for (bool loaded : {false, true}) {
        if (loaded) load();
        for (const auto &c : cases) {
            EXPECT_EQ(take(murmuro_transcribe_pcm(c.pcm, c.n, "en", 0)), error_doc(PCM_ARGS));
            EXPECT_STREQ(murmuro_last_error(), PCM_ARGS);
        }
    }
    EXPECT_EQ(engine().full_calls, 0);
    EXPECT_EQ(pcm(), EMPTY_RESULT);  // the model message only once the buffer passes
}

TEST_F(Api, RunParameters) {
    load();
    // The variable is set after load(), yet it still applies to the run, so it is read when
    // transcribing, not when loading.
    platform::set_env("MURMURO_THREADS", "3");
    EXPECT_EQ(pcm("de", 0), EMPTY_RESULT);
    const whisper_full_params &p = engine().full_params;
    EXPECT_EQ(p.strategy, WHISPER_SAMPLING_GREEDY);
    EXPECT_EQ(p.n_threads, 3);
    EXPECT_FALSE(p.print_progress);
    EXPECT_FALSE(p.print_realtime);
    EXPECT_FALSE(p.print_timestamps);
    EXPECT_FALSE(p.no_timestamps);
    EXPECT_FALSE(p.detect_language);
    EXPECT_FALSE(p.translate);
    EXPECT_STREQ(p.language, "de");
    // The engine receives exactly the caller's three samples, in order.
    EXPECT_EQ(engine().full_samples, std::vector<float>(samples_, samples_ + 3));

    // Read afresh at every run.
    platform::set_env("MURMURO_THREADS", "64");
    pcm();
    EXPECT_EQ(engine().full_params.n_threads, 64);
}

// Without MURMURO_THREADS, the processors this process may use: on Linux those
// of its affinity mask where no CPU quota is lower (quotas have tests of their
// own), on Windows GetSystemInfo's count, cross-checked with the C++ runtime's.
TEST_F(Api, DefaultThreadsAreTheProcessorCount) {
#ifdef _WIN32
    const unsigned processors = std::thread::hardware_concurrency();
    if (processors == 0) GTEST_SKIP() << "the C++ runtime does not know the processor count";
#else
    // CPU_COUNT over the affinity mask counts the processors this process may run on.
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    const unsigned processors = static_cast<unsigned>(CPU_COUNT(&mask));
    // An empty root makes cgroup_cpu_limit read the machine's own files. A positive quota below
    // the processor count would lower the default, so the test skips there.
    const long quota = murmuro::cgroup_cpu_limit("");
    if (quota > 0 && quota < static_cast<long>(processors)) GTEST_SKIP() << "a CPU quota of " << quota << " applies here";
#endif
    load();
    pcm();
    // The default is capped at 16: 32 processors give 16 threads, 6 give 6.
    EXPECT_EQ(engine().full_params.n_threads, static_cast<int32_t>(processors < 16 ? processors : 16));
}

TEST_F(Api, TranslateFlag) {
    load();
    // Any nonzero value, including negative ones and INT32_MIN, turns translation on; 0 comes last
    // and turns it off.
    for (int32_t flag : {1, 2, -1, INT32_MIN, 0}) {
        pcm("en", flag);
        EXPECT_EQ(engine().full_params.translate, flag != 0) << flag;
    }
}

TEST_F(Api, LanguageSelection) {
    load();
    // A null, empty, "auto" or "AUTO" request is passed to the engine as "auto".
    for (const char *automatic : {static_cast<const char *>(nullptr), "", "auto", "AUTO"}) {
        pcm(automatic);
        EXPECT_STREQ(engine().full_params.language, "auto");
    }
    for (const char *known : {"en", "english", "yue", "cantonese"}) {
        pcm(known);
        // EXPECT_EQ on two char pointers compares addresses, so this checks that the engine got
        // the caller's own pointer, not a copy.
        EXPECT_EQ(engine().full_params.language, known);  // the caller's own text
    }
    // The document names the request as given only when the engine has no id.
    engine().lang_id = -1;
    EXPECT_EQ(pcm("AUTO"), R"({"language":"AUTO","text_full":"","segments":[]})");
}

TEST_F(Api, UnknownLanguage) {
    load();
    // Matching is case sensitive and does not trim spaces. The document carries the message with
    // its quotes escaped, while murmuro_last_error returns it unescaped.
    for (const char *bad : {"EN", "English", "Auto", " en", "auto "}) {
        const std::string message =
            std::string("unknown language code: ") + bad + " (use \"auto\" or e.g. \"en\",\"zh\")";
        const std::string quoted = std::string("unknown language code: ") + bad +
                                   R"( (use \"auto\" or e.g. \"en\",\"zh\"))";
        EXPECT_EQ(pcm(bad), error_doc(quoted));
        EXPECT_EQ(murmuro_last_error(), message);
    }
    EXPECT_EQ(engine().full_calls, 0);

    // Cut after 1023 bytes; a cut inside a character leaves only the last-error text.
    const std::string lead = "unknown language code: ";
    // The 23-byte prefix plus 1000 bytes is exactly 1023, so this message arrives whole.
    const std::string long_ascii(1000, 'q');
    pcm(long_ascii.c_str());
    EXPECT_EQ(std::string(murmuro_last_error()), lead + long_ascii);
    std::string long_utf8 = "x";  // puts a lead byte at the 1023rd byte
    while (long_utf8.size() < 1000) long_utf8 += "\xC3\xA9";
    // With the 23-byte prefix and "x", the two-byte pairs start at even offsets, so index 1022,
    // the 1023rd byte, is a lead byte. The cut drops its second byte, no document is returned, and
    // the last error keeps the 1023 cut bytes.
    EXPECT_EQ(pcm(long_utf8.c_str()), "(null)");
    EXPECT_EQ(std::strlen(murmuro_last_error()), 1023u);
    EXPECT_EQ(std::string(murmuro_last_error()), (lead + long_utf8).substr(0, 1023));
}

TEST_F(Api, RunFailureCodes) {
    load();
    // Every nonzero engine code, positive or negative, becomes a message that carries the number.
    for (int code : {-3, -6, -7, -8, -9, -1, 7}) {
        engine().full_code = code;
        const std::string message = "whisper_full failed with code " + std::to_string(code);
        EXPECT_EQ(pcm(), error_doc(message));
        EXPECT_EQ(murmuro_last_error(), message);
    }
    // A later success leaves the failure's message in place.
    engine().full_code = 0;
    EXPECT_EQ(pcm(), EMPTY_RESULT);
    EXPECT_STREQ(murmuro_last_error(), "whisper_full failed with code 7");
}

TEST_F(Api, EngineExceptionsBecomeErrorDocuments) {
    load();
    engine().full_throws = true;
    // The message is built from the exception's own text after a fixed lead.
    EXPECT_EQ(pcm(), error_doc("whisper_full raised an exception: std::bad_alloc"));
    EXPECT_STREQ(murmuro_last_error(), "whisper_full raised an exception: std::bad_alloc");
    engine().full_throws = false;
    engine().lang_id_throws = true;
    // An exception raised while looking up the language id is reported under the same
    // "whisper_full raised an exception" lead.
    EXPECT_EQ(pcm("de"), error_doc("whisper_full raised an exception: lang table unavailable"));
    // The lock was released: the next call runs.
    engine().lang_id_throws = false;
    EXPECT_EQ(pcm(), EMPTY_RESULT);
}

TEST_F(Api, SegmentsReachTheDocument) {
    load();
    // Times are milliseconds. text_full is the segment texts joined as given, with their leading
    // spaces kept.
    engine().segments = {{0, 150, " One."}, {150, 320, " Two."}};
    EXPECT_EQ(pcm(), R"({"language":"english","text_full":" One. Two.","segments":[)"
                     R"({"t0_ms":0,"t1_ms":150,"text":" One."},{"t0_ms":150,"t1_ms":320,"text":" Two."}]})");
}

TEST_F(Api, FilePathAndModelChecks) {
    for (const char *path : {static_cast<const char *>(nullptr), ""}) {
        // An empty or null wav path is refused before the model check.
        EXPECT_EQ(take(murmuro_transcribe_file(path, "EN", 0)), error_doc("wav_path is NULL or empty"));
        EXPECT_STREQ(murmuro_last_error(), "wav_path is NULL or empty");
    }
    // With no model the file is never opened: a missing one is not reported, and
    // opening a FIFO for reading would block until a writer came (Windows has no
    // FIFO in its file system).
    EXPECT_EQ(take(murmuro_transcribe_file((dir_ + "/missing.wav").c_str(), nullptr, 0)), error_doc(NO_MODEL));
#ifndef _WIN32
    const std::string fifo = dir_ + "/fifo.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    files_.push_back(fifo);
    EXPECT_EQ(take(murmuro_transcribe_file(fifo.c_str(), nullptr, 0)), error_doc(NO_MODEL));
    EXPECT_STREQ(murmuro_last_error(), NO_MODEL);
#endif
}

TEST_F(Api, FileSamplesReachTheEngine) {
    load();
    // Format 1 is integer PCM, and each 16-bit value is divided by 32768: -32768 gives -1.0, 16384
    // gives 0.5 and 1 gives 1/32768.
    const std::string path = write_file("a.wav", wavtest::simple_wav(1, 16, wavtest::pcm16_le({-32768, 16384, 1})));
    EXPECT_EQ(take(murmuro_transcribe_file(path.c_str(), "en", 0)), EMPTY_RESULT);
    EXPECT_EQ(engine().full_samples, (std::vector<float>{-1.0f, 0.5f, 1.0f / 32768}));
}

TEST_F(Api, FileStagesAreReportedBeforeTheLanguage) {
    load();
    // Format 3 with 32 bits is IEEE float. The stereo file has a valid header and fails only on
    // its channel count.
    const std::string stereo = write_file("s.wav", wavtest::wav_image().fmt(1, 2, 16000, 16).chunk("data", {0, 0, 0, 0}).build());
    const std::string good = write_file("g.wav", wavtest::simple_wav(3, 32, wavtest::f32_le({0.5f})));
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {dir_ + "/missing.wav", "cannot open file: " + dir_ + "/missing.wav"},
        {write_file("empty.wav", {}), "cannot stat file: " + dir_ + "/empty.wav"},
        {write_file("junk.wav", wavtest::bytes(64, 'j')), "not a RIFF/WAVE file"},
        {stereo, "expected mono wav, got 2 channels (convert with ffmpeg first)"},
        {good, "unknown language code: EN (use \"auto\" or e.g. \"en\",\"zh\")"},
    };
    // Every case asks for "EN", which is refused only once a file passes all earlier stages, so
    // each message shows which stage caught the file: open, stat, the RIFF header, channels, then
    // language.
    for (const auto &c : cases) {
        std::string quoted;
        // Puts a backslash before each quote to get the form the document carries.
        for (char ch : c.message) quoted += ch == '"' ? std::string("\\\"") : std::string(1, ch);
        EXPECT_EQ(take(murmuro_transcribe_file(c.path.c_str(), "EN", 0)), error_doc(quoted));
        EXPECT_EQ(murmuro_last_error(), c.message) << c.path;
    }
    EXPECT_EQ(engine().full_calls, 0);
}

TEST_F(Api, LongPathIsCutAt511Bytes) {
    load();
    const std::string lead = "cannot open file: ";
    const std::string ascii = dir_ + "/" + std::string(600, 'a');
    // "cannot open file: " is 18 bytes, and the message is cut to 511 bytes both in the document
    // and in the last error.
    EXPECT_EQ(take(murmuro_transcribe_file(ascii.c_str(), nullptr, 0)), error_doc((lead + ascii).substr(0, 511)));
    EXPECT_EQ(std::string(murmuro_last_error()), (lead + ascii).substr(0, 511));

    // A cut inside a two-byte character: no document, the cut text in the last error.
    std::string utf8 = dir_ + "/";
    while ((lead + utf8).size() % 2 != 0) utf8 += 'a';  // the 511th byte is then a lead byte
    while (utf8.size() < 600) utf8 += "\xC3\xA9";
    // Because lead plus path padding has even length, the pairs start at even offsets and index
    // 510 is a lead byte. The cut splits that character, so no document comes back.
    EXPECT_EQ(take(murmuro_transcribe_file(utf8.c_str(), nullptr, 0)), "(null)");
    EXPECT_EQ(std::string(murmuro_last_error()), (lead + utf8).substr(0, 511));
}

// Unfit samples are refused only where the engine would otherwise run: after
// the arguments, the model, the file's own faults and the language.
TEST_F(Api, UnfitSamplesAreRefusedAfterEveryOtherCheck) {
    const std::string unknown_zz = R"(unknown language code: zz (use \"auto\" or e.g. \"en\",\"zh\"))";
    const struct {
        float sample;
        std::string pcm_message, wav_message;
    } cases[] = {
        {NAN, "pcm holds NaN or infinite samples", "wav data holds NaN or infinite samples"},
        {-INFINITY, "pcm holds NaN or infinite samples", "wav data holds NaN or infinite samples"},
        {1e17f, "pcm holds samples of magnitude above 1e16", "wav data holds samples of magnitude above 1e16"},
        {-3e38f, "pcm holds samples of magnitude above 1e16", "wav data holds samples of magnitude above 1e16"},
    };
    for (const auto &c : cases) {
        const float unfit[3] = {0.5f, c.sample, 0.25f};
        // Both files are rewritten on every case, with the case's unfit sample in the data.
        const std::string wav = write_file("unfit.wav", wavtest::simple_wav(3, 32, wavtest::f32_le({0.5f, c.sample})));
        const std::string stereo =
            write_file("unfit-stereo.wav", wavtest::wav_image().fmt(3, 2, 16000, 32).chunk("data", wavtest::f32_le({c.sample, 0.0f})).build());
        murmuro_unload();
        // A zero count fails the argument check before the samples are looked at.
        EXPECT_EQ(take(murmuro_transcribe_pcm(unfit, 0, "zz", 0)), error_doc(PCM_ARGS));
        EXPECT_EQ(take(murmuro_transcribe_pcm(unfit, 3, "zz", 0)), error_doc(NO_MODEL));
        EXPECT_EQ(take(murmuro_transcribe_file(wav.c_str(), "zz", 0)), error_doc(NO_MODEL));
        load();
        // The channel check refuses the stereo file before its unfit data are examined.
        EXPECT_EQ(take(murmuro_transcribe_file(stereo.c_str(), "zz", 0)),
                  error_doc("expected mono wav, got 2 channels (convert with ffmpeg first)"));
        // The unknown code "zz" is refused before the samples are checked.
        EXPECT_EQ(take(murmuro_transcribe_pcm(unfit, 3, "zz", 0)), error_doc(unknown_zz));
        EXPECT_EQ(take(murmuro_transcribe_file(wav.c_str(), "zz", 0)), error_doc(unknown_zz));
        EXPECT_EQ(take(murmuro_transcribe_pcm(unfit, 3, "en", 0)), error_doc(c.pcm_message));
        EXPECT_EQ(murmuro_last_error(), c.pcm_message);
        EXPECT_EQ(take(murmuro_transcribe_file(wav.c_str(), nullptr, 0)), error_doc(c.wav_message));
        EXPECT_EQ(murmuro_last_error(), c.wav_message);
        // Samples past n_samples are never looked at.
        EXPECT_EQ(take(murmuro_transcribe_pcm(unfit, 1, "en", 0)), EMPTY_RESULT);
    }
    // The engine ran once per case: only for the one-sample call.
    EXPECT_EQ(engine().full_calls, static_cast<int>(std::size(cases)));
}

}  // namespace
