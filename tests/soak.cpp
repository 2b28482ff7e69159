// Soak: the built library under sustained load from many host threads, with the
// real engine and the generated "basic" model.
//
//   murmuro-soak [seconds]        (default 60; at least 5)
//
// Eight threads draw requests from a fixed mix (buffers and files that succeed,
// bad arguments, bad files, bad languages) while one more thread keeps loading
// and unloading the model. Every answer must be exactly the document expected
// for its request, or "no model loaded" for requests that need the model. The
// resident set is sampled throughout; once warmed up it must not grow by more
// than a small bound (see MEMORY_BOUND). Prints the count of every outcome and
// the memory figures; exits non-zero on any unexpected answer or on growth.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "transcripts.h"
#include "wav_image.h"

using namespace transcripts;

namespace {

using host::take;

// The bound on the peak resident set after warm-up over the warm-up's peak
// (which has seen loads, unloads and every request already). Measured with a
// fixed mmap threshold (see main), the two peaks differ by well under 1 MB.
// 16 MB is a third of one model's compute buffers (46 MB, made anew at every
// load), so a context lost per load shows at the first repeat; a minute holds
// about 700 transcriptions and two million failing calls, so a loss of 25 KB
// per transcription or 8 bytes per failing call shows too, and less in a
// longer run.
constexpr long MEMORY_BOUND = 16L << 20;

// The sanitizers' quarantine and shadow memory grow the resident set on their
// own; their runs leave leaks to LeakSanitizer and only report the figures.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

long resident_bytes() {
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    long size = 0, resident = 0;
    if (!f || std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    if (f) std::fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

struct request {
    const char *name;
    std::function<char *(std::mt19937 &)> call;
    std::string expected;
    bool needs_model;  // "no model loaded" is then an expected answer too
};

struct tally {
    std::atomic<long> expected{0}, no_model{0}, unexpected{0};
};

std::string write_file(const std::string &path, const wavtest::bytes &b) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(b.data(), 1, b.size(), f) != b.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(2);
    }
    return path;
}

}  // namespace

int main(int argc, char **argv) {
    // glibc otherwise raises its mmap threshold to the size of the largest block
    // freed (up to 32 MB), after which the model's freed buffers stay resident in
    // the arenas of whichever threads last used them: the resident set then
    // climbs for minutes (by 50-70 MB here) without a single block lost. Fixed,
    // large blocks go back to the system when freed and the resident set follows
    // the live memory.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    if (seconds < 5) {
        std::fprintf(stderr, "usage: %s [seconds >= 5]\n", argv[0]);
        return 2;
    }
    const std::vector<float> jfk = host::read_pcm16(MURMURO_JFK_WAV);
    if (jfk.size() != 176000u) {
        std::fprintf(stderr, "cannot read %s\n", MURMURO_JFK_WAV);
        return 2;
    }
    const std::string model = host::model("basic");

    char tmpl[] = "/tmp/murmuro-soak-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    std::vector<int16_t> pcm;
    for (std::size_t i = 16000; i < 32000; i++) pcm.push_back(static_cast<int16_t>(jfk[i] * 32768.0f));
    const std::string pcm16_wav = write_file(dir + "/pcm16.wav", wavtest::simple_wav(1, 16, wavtest::pcm16_le(pcm)));
    const std::string float_wav =
        write_file(dir + "/float.wav", wavtest::simple_wav(3, 32, wavtest::f32_le({jfk.begin(), jfk.begin() + 16000})));
    const std::string not_wav = write_file(dir + "/not.wav", wavtest::bytes(100, 'x'));
    const std::string stereo_wav = write_file(
        dir + "/stereo.wav", wavtest::wav_image().fmt(1, 2, 16000, 16).chunk("data", wavtest::pcm16_le(pcm)).build());
    const std::string rate_wav = write_file(
        dir + "/8k.wav", wavtest::wav_image().fmt(1, 1, 8000, 16).chunk("data", wavtest::pcm16_le(pcm)).build());
    const std::string cut_wav =
        write_file(dir + "/cut.wav",
                   wavtest::wav_image().fmt(1, 1, 16000, 16).chunk("data", 64000, wavtest::pcm16_le({1, 2})).build());
    std::vector<float> unfit(jfk.begin(), jfk.begin() + 16000);
    unfit[8000] = std::numeric_limits<float>::quiet_NaN();
    unfit[12000] = 1e17f;
    const std::string unfit_wav = write_file(dir + "/unfit.wav", wavtest::simple_wav(3, 32, wavtest::f32_le(unfit)));
    const std::string missing_wav = dir + "/missing.wav";
    const float *samples = jfk.data();
    const int32_t n_jfk = static_cast<int32_t>(jfk.size());

    const std::vector<request> mix = {
        {"pcm 1 s at a random offset",
         [&](std::mt19937 &rng) {
             const int32_t at = static_cast<int32_t>(rng() % (jfk.size() - 16000));
             return murmuro_transcribe_pcm(samples + at, 16000, "en", 0);
         },
         FIRST_SECOND, true},
        {"pcm 11 s, language detected",
         [&](std::mt19937 &) { return murmuro_transcribe_pcm(samples, n_jfk, nullptr, 0); }, BASIC, true},
        {"pcm 50 ms", [&](std::mt19937 &) { return murmuro_transcribe_pcm(samples + 8000, 800, "english", 0); }, EMPTY,
         true},
        {"pcm 20 samples, detection", [&](std::mt19937 &) { return murmuro_transcribe_pcm(samples, 20, "auto", 0); },
         error_doc("whisper_full failed with code -3"), true},
        {"file jfk.wav", [&](std::mt19937 &) { return murmuro_transcribe_file(MURMURO_JFK_WAV, "en", 0); }, BASIC,
         true},
        {"file 1 s PCM16", [&](std::mt19937 &) { return murmuro_transcribe_file(pcm16_wav.c_str(), "en", 1); },
         FIRST_SECOND, true},
        {"file 1 s float", [&](std::mt19937 &) { return murmuro_transcribe_file(float_wav.c_str(), "en", 0); },
         FIRST_SECOND, true},
        {"pcm NULL", [&](std::mt19937 &) { return murmuro_transcribe_pcm(nullptr, 16000, "en", 0); },
         error_doc("pcm is NULL or n_samples <= 0"), false},
        {"pcm 0 samples", [&](std::mt19937 &) { return murmuro_transcribe_pcm(samples, 0, "en", 0); },
         error_doc("pcm is NULL or n_samples <= 0"), false},
        {"file NULL path", [&](std::mt19937 &) { return murmuro_transcribe_file(nullptr, "en", 0); },
         error_doc("wav_path is NULL or empty"), false},
        {"file missing", [&](std::mt19937 &) { return murmuro_transcribe_file(missing_wav.c_str(), "en", 0); },
         error_doc("cannot open file: " + missing_wav), true},
        {"file not RIFF", [&](std::mt19937 &) { return murmuro_transcribe_file(not_wav.c_str(), "en", 0); },
         error_doc("not a RIFF/WAVE file"), true},
        {"file stereo", [&](std::mt19937 &) { return murmuro_transcribe_file(stereo_wav.c_str(), "en", 0); },
         error_doc("expected mono wav, got 2 channels (convert with ffmpeg first)"), true},
        {"file 8 kHz", [&](std::mt19937 &) { return murmuro_transcribe_file(rate_wav.c_str(), "en", 0); },
         error_doc("expected 16000 Hz wav, got 8000 Hz (resample with ffmpeg first)"), true},
        {"file truncated data", [&](std::mt19937 &) { return murmuro_transcribe_file(cut_wav.c_str(), "en", 0); },
         error_doc("truncated wav data chunk"), true},
        {"pcm NaN", [&](std::mt19937 &) { return murmuro_transcribe_pcm(unfit.data(), 16000, "en", 0); },
         error_doc("pcm holds NaN or infinite samples"), true},
        {"file NaN", [&](std::mt19937 &) { return murmuro_transcribe_file(unfit_wav.c_str(), "en", 0); },
         error_doc("wav data holds NaN or infinite samples"), true},
        {"pcm bad language", [&](std::mt19937 &) { return murmuro_transcribe_pcm(samples, 16000, "EN", 0); },
         unknown_language_doc("EN"), true},
        {"file bad language", [&](std::mt19937 &) { return murmuro_transcribe_file(float_wav.c_str(), "klingon", 0); },
         unknown_language_doc("klingon"), true},
    };

    // The engine logs every load to stderr; thousands of loads say nothing here.
    // Under a sanitizer stderr stays, as its reports go there.
    std::fflush(stderr);
    const int saved_stderr = dup(2);
    if (!SANITIZED) {
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 2);
        close(null_fd);
    }
    std::mutex report_lock;
    auto say = [&](const std::string &line) {
        std::lock_guard<std::mutex> guard(report_lock);
        dprintf(saved_stderr, "%s\n", line.c_str());
    };

    if (murmuro_load(model.c_str()) != 0) {
        say(std::string("cannot load ") + model + ": " + murmuro_last_error());
        return 2;
    }

    std::vector<tally> tallies(mix.size());
    std::atomic<long> loads{0}, failed_loads{0}, loader_unexpected{0};
    std::atomic<bool> stop{false};
    std::atomic<long> printed{0};
    auto unexpected = [&](const std::string &what) {
        if (printed++ < 20) say("unexpected: " + what);
    };

    std::vector<std::thread> workers;
    for (int t = 0; t < 8; t++) {
        workers.emplace_back([&, t] {
            std::mt19937 rng(1234 + t);
            // Every request once per round, in a new order each round.
            std::vector<std::size_t> order(mix.size());
            for (std::size_t k = 0; k < order.size(); k++) order[k] = k;
            for (std::size_t k = 0; !stop.load(); k++) {
                if (k % order.size() == 0) std::shuffle(order.begin(), order.end(), rng);
                const std::size_t i = order[k % order.size()];
                const request &r = mix[i];
                const std::string got = take(r.call(rng));
                if (got == r.expected) {
                    tallies[i].expected++;
                } else if (r.needs_model && got == error_doc(NO_MODEL)) {
                    tallies[i].no_model++;
                } else {
                    tallies[i].unexpected++;
                    unexpected(std::string(r.name) + " answered " + got);
                }
            }
        });
    }
    // Loads and unloads, with the odd load of a file that is not a model
    // (which leaves none loaded until the next good one).
    // How long an unload waited behind the transcriptions queued for the lock
    // (a figure, not a check: the lock promises no order among its waiters).
    std::chrono::steady_clock::duration longest_unload{};
    std::thread loader([&] {
        std::mt19937 rng(99);
        while (!stop.load()) {
            if (rng() % 8 == 0) {
                if (murmuro_load(MURMURO_JFK_WAV) == -1) {
                    failed_loads++;
                } else {
                    loader_unexpected++;
                    unexpected("loading a WAV file as a model succeeded");
                }
            }
            if (murmuro_load(model.c_str()) == 0) {
                loads++;
            } else {
                loader_unexpected++;
                unexpected("loading the model failed");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 800));
            const auto asked = std::chrono::steady_clock::now();
            murmuro_unload();
            longest_unload = std::max(longest_unload, std::chrono::steady_clock::now() - asked);
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
        }
    });

    // The warm-up lasts a fifth of the run and until every request has been
    // answered in full and the model loaded three times; the peak resident set
    // it reaches is the baseline for the rest.
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto warm_min = start + std::chrono::milliseconds(seconds * 200);
    const auto end = start + std::chrono::seconds(seconds);
    bool warm = false;
    double warm_seconds = 0;
    long warm_peak = 0, run_peak = 0, first = resident_bytes(), last = 0;
    // The resident set's course, at every tenth of the run.
    std::string course;
    for (int tick = 1; clock::now() < end; tick++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        last = resident_bytes();
        if (!warm && clock::now() >= warm_min && loads.load() >= 3 &&
            std::all_of(tallies.begin(), tallies.end(), [](const tally &t) { return t.expected.load() > 0; })) {
            warm = true;
            warm_seconds = std::chrono::duration<double>(clock::now() - start).count();
        }
        if (!warm)
            warm_peak = std::max(warm_peak, last);
        else
            run_peak = std::max(run_peak, last);
        if (tick % std::max(1, seconds) == 0) course += " " + std::to_string(last >> 20);
    }
    stop = true;
    for (std::thread &w : workers) w.join();
    loader.join();
    murmuro_unload();

    long total_unexpected = loader_unexpected.load();
    std::printf("%-30s %10s %10s %10s\n", "request", "expected", "no model", "unexpected");
    for (std::size_t i = 0; i < mix.size(); i++) {
        std::printf("%-30s %10ld %10ld %10ld\n", mix[i].name, tallies[i].expected.load(), tallies[i].no_model.load(),
                    tallies[i].unexpected.load());
        total_unexpected += tallies[i].unexpected.load();
    }
    std::printf("%-30s %10ld\n%-30s %10ld\n%-30s %10ld\n", "loads of the model", loads.load(),
                "loads of a WAV file refused", failed_loads.load(), "loader surprises", loader_unexpected.load());
    std::printf("longest unload (waiting for the lock included): %.1f s\n",
                std::chrono::duration<double>(longest_unload).count());
    const long growth = run_peak - warm_peak;
    std::printf("resident set at each tenth of the run (MB):%s\n", course.c_str());
    std::printf(
        "resident set: at start %.1f MB, warm-up (%.0f s) peak %.1f MB, peak after warm-up %.1f MB, at the end %.1f MB;"
        " growth %.1f MB (bound %.0f MB%s)\n",
        first / 1048576.0, warm_seconds, warm_peak / 1048576.0, run_peak / 1048576.0, last / 1048576.0,
        growth / 1048576.0, MEMORY_BOUND / 1048576.0, SANITIZED ? ", not checked under a sanitizer" : "");

    for (const std::string &f : {pcm16_wav, float_wav, unfit_wav, not_wav, stereo_wav, rate_wav, cut_wav})
        std::remove(f.c_str());
    rmdir(dir.c_str());

    // Under a sanitizer a minute holds a few dozen transcriptions, too few to
    // see every request answered; what counts there is what the sanitizer sees.
    const bool all_answered = std::all_of(tallies.begin(), tallies.end(), [](const tally &t) { return t.expected > 0; });
    bool ok = total_unexpected == 0 && (all_answered || SANITIZED);
    if (!ok) std::printf("FAILED: %ld unexpected answers, or a request never answered as expected\n", total_unexpected);
    if (!SANITIZED && !warm) {
        std::printf("FAILED: the run ended before it was warmed up; give it more time\n");
        ok = false;
    } else if (!SANITIZED && growth > MEMORY_BOUND) {
        std::printf("FAILED: the resident set grew by %.1f MB after warm-up\n", growth / 1048576.0);
        ok = false;
    }
    return ok ? 0 : 1;
}
