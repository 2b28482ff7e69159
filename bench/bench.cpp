// murmuro-bench: what the library's layer costs over whisper.cpp, measured side
// by side in one run, and what a user gains or loses against whisper.cpp as
// they would build it themselves. Every comparison runs its two sides
// alternately (the first side swaps at every pair), so that load from
// elsewhere on the machine, warm-up and frequency drift fall on both alike,
// and reports the paired ratios.
//
//   murmuro-bench --upstream-cli PATH [--quick] [--threads N] [--reps N] [--sections 12345678] [--model PATH]
//                 [--verbose]
//
// --upstream-cli is whisper-cli built from the unpatched whisper.cpp tree with
// its default options (bench/run builds it); sections 2, 6 and 8 race it.
// --verbose prints every pair's two measurements as it goes.
//
// It prints and never judges times: the exit status is 0 unless something
// fails functionally (an error document, an engine failure, transcripts that
// differ, a child process that fails).
//
// The library is the built libmurmuro.so, linked as a host links it. The engine
// "alone" is the same whisper.cpp/ggml archive linked statically into this
// program: a second copy, since the library keeps its engine's symbols to itself.
// The WAV reader's internals come from the library's own object file.
#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <whisper.h>
#include <yyjson.h>

#include "cpu_limits.h"
#include "json.h"
#include "murmuro.h"
#include "params.h"
#include "samples.h"
#include "wav.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

const char LANGUAGE[] = "en";

struct Options {
    bool quick = false;
    int threads = 0;
    int reps = 0;  // 0: each section's own default
    std::string sections = "12345678";
    std::string model = MURMURO_BENCH_MODEL;
    std::string jfk = MURMURO_BENCH_JFK;
    std::string whisper_cli = MURMURO_BENCH_WHISPER_CLI;
    std::string upstream_cli;
    std::string transcribe = MURMURO_BENCH_TRANSCRIBE;
};

// Our own messages keep the terminal; the engines' logs (both copies write to
// fd 2 by default) go to /dev/null, so both pay for their logging alike.
FILE *g_err = stderr;

// Everything the bench writes into its temporary directory (up to 200 MiB),
// listed so that every way out, a signal included, can remove it with
// async-signal-safe calls only.
const char *const TMP_FILES[] = {"pcm16.wav", "float32.wav", "long.wav", "samples.f32", "lib.json",
                                 "lib.log",   "cli.txt",     "cli.log",  "child.log"};
char g_tmp_dir[2048];

void remove_tmp_dir() {
    if (!g_tmp_dir[0]) return;
    char path[sizeof g_tmp_dir + 32];
    for (const char *name : TMP_FILES) {
        std::strcpy(path, g_tmp_dir);
        std::strcat(path, "/");
        std::strcat(path, name);
        unlink(path);
    }
    rmdir(g_tmp_dir);
    g_tmp_dir[0] = '\0';
}

void on_signal(int sig) {
    remove_tmp_dir();
    _exit(128 + sig);
}

[[noreturn]] __attribute__((format(printf, 1, 2))) void die(const char *format, ...) {
    std::fprintf(g_err, "murmuro-bench: FAILED: ");
    va_list args;
    va_start(args, format);
    std::vfprintf(g_err, format, args);
    va_end(args);
    std::fprintf(g_err, "\n");
    std::fflush(g_err);
    remove_tmp_dir();
    std::exit(1);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string load_average() {
    char text[128] = "?";
    if (FILE *f = std::fopen("/proc/loadavg", "r")) {
        if (!std::fgets(text, sizeof text, f)) std::strcpy(text, "?");
        std::fclose(f);
    }
    std::string s(text);
    // "0.52 0.40 0.33 1/234 5678": the three averages only.
    std::size_t cut = 0;
    for (int spaces = 0; cut < s.size() && spaces < 3; cut++)
        if (s[cut] == ' ') spaces++;
    return s.substr(0, cut > 0 ? cut - 1 : 0);
}

// Keeps the compiler from dropping work whose result is never read (a malloc,
// memcpy, free sequence can otherwise vanish altogether).
void escape(const void *p) { asm volatile("" : : "g"(p) : "memory"); }

struct Stats {
    double median, min, max;
};

Stats stats_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

bool g_verbose = false;

// Runs a and b alternately; each returns the seconds its timed part took.
void interleave(int reps, const std::function<double()> &a, const std::function<double()> &b,
                std::vector<double> &ta, std::vector<double> &tb) {
    for (int i = 0; i < reps; i++) {
        if (i % 2 == 0) {
            ta.push_back(a());
            tb.push_back(b());
        } else {
            tb.push_back(b());
            ta.push_back(a());
        }
        if (g_verbose)
            std::printf("      pair %2d (%s first): %12.6f %12.6f  ratio %.4f\n", i + 1, i % 2 ? "B" : "A", ta.back(),
                        tb.back(), ta.back() / tb.back());
    }
}

void print_times(const char *label, const std::vector<double> &t, double scale, const char *unit) {
    const Stats s = stats_of(t);
    std::printf("    %-34s median %10.2f  min %10.2f  max %10.2f  %s\n", label, s.median * scale, s.min * scale,
                s.max * scale, unit);
}

// Per-pair ratios num[i] / den[i]: their median, min and max; then the ratio of
// the two sides' fastest runs, the ones least disturbed by the rest of the
// machine, which is the steadier figure when the machine is busy.
std::vector<std::string> g_summary;

void add_summary(const char *what, double median, const char *goal, bool met) {
    char line[256];
    std::snprintf(line, sizeof line, "  %-54s %9.4f   (goal %s: %s)", what, median, goal, met ? "met" : "NOT MET");
    g_summary.push_back(line);
}

void print_ratio(const char *summary, const char *label, const std::vector<double> &num,
                 const std::vector<double> &den, const char *goal, bool lower_is_better, double goal_value) {
    std::vector<double> r;
    for (std::size_t i = 0; i < num.size(); i++) r.push_back(num[i] / den[i]);
    const Stats s = stats_of(r);
    const bool met = lower_is_better ? s.median <= goal_value : s.median >= goal_value;
    std::printf("    %-34s median %10.4f  min %10.4f  max %10.4f", label, s.median, s.min, s.max);
    if (goal) {
        std::printf("  (goal %s: %s)", goal, met ? "met" : "NOT MET");
    }
    std::printf("\n");
    const double best = stats_of(num).min / stats_of(den).min;
    std::printf("    %-34s %17.4f\n", "  ratio of the fastest runs", best);
    if (summary) add_summary(summary, s.median, goal, met);
}

// --- files ------------------------------------------------------------------

struct TempDir {
    std::string path;
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        const std::string templ = std::string(base && base[0] ? base : "/tmp") + "/murmuro-bench.XXXXXX";
        if (templ.size() >= sizeof g_tmp_dir) die("TMPDIR is too long");
        std::strcpy(g_tmp_dir, templ.c_str());
        if (!mkdtemp(g_tmp_dir)) {
            g_tmp_dir[0] = '\0';
            die("cannot create a temporary directory from %s", templ.c_str());
        }
        path = g_tmp_dir;
        std::signal(SIGINT, on_signal);
        std::signal(SIGTERM, on_signal);
        std::signal(SIGHUP, on_signal);
    }
    ~TempDir() { remove_tmp_dir(); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const char *name) const {
        if (std::find_if(std::begin(TMP_FILES), std::end(TMP_FILES),
                         [&](const char *f) { return std::strcmp(f, name) == 0; }) == std::end(TMP_FILES))
            die("%s is not among the temporary files", name);
        return path + "/" + name;
    }
};

void put16(std::string &s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}

void put32(std::string &s, uint32_t v) {
    put16(s, static_cast<uint16_t>(v & 0xFFFF));
    put16(s, static_cast<uint16_t>(v >> 16));
}

// A canonical 44-byte-header mono 16 kHz WAV file.
void write_wav(const std::string &path, bool float32, const void *data, uint32_t bytes) {
    const uint16_t bits = float32 ? 32 : 16;
    std::string h = "RIFF";
    put32(h, 36 + bytes);
    h += "WAVEfmt ";
    put32(h, 16);
    put16(h, float32 ? 3 : 1);
    put16(h, 1);
    put32(h, 16000);
    put32(h, 16000 * bits / 8);
    put16(h, bits / 8);
    put16(h, bits);
    h += "data";
    put32(h, bytes);
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(h.data(), 1, h.size(), f) != h.size() || std::fwrite(data, 1, bytes, f) != bytes ||
        std::fclose(f) != 0)
        die("cannot write %s", path.c_str());
}

void write_file(const std::string &path, const void *data, std::size_t bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(data, 1, bytes, f) != bytes || std::fclose(f) != 0) die("cannot write %s", path.c_str());
}

std::string read_text(const std::string &path) {
    std::string s;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

long file_size(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// The file's bytes and its decoded samples, through the library's own reader.
struct Wav {
    std::vector<unsigned char> bytes;
    murmuro::wav_info info{};
    std::vector<float> samples;
};

Wav read_wav(const std::string &path) {
    char msg[murmuro::WAV_MSG_SIZE] = {};
    std::size_t size = 0;
    unsigned char *bytes = murmuro::wav_load_file(path.c_str(), &size, msg);
    if (!bytes) die("%s", msg);
    Wav w;
    w.bytes.assign(bytes, bytes + size);
    std::free(bytes);
    int32_t n = 0;
    float *samples = nullptr;
    if (murmuro::wav_parse(w.bytes.data(), w.bytes.size(), &w.info, msg))
        samples = murmuro::wav_decode_samples(w.info, &n, msg);
    if (!samples) die("%s: %s", path.c_str(), msg);
    w.samples.assign(samples, samples + n);
    std::free(samples);
    return w;
}

// --- transcripts ---------------------------------------------------------------

struct Segment {
    std::string text;
    int64_t t0, t1;
};

struct Transcript {
    std::string language;
    std::vector<Segment> segments;
};

// What the library reads back from the engine after a run.
Transcript read_segments(whisper_context *ctx) {
    Transcript t;
    const int n = whisper_full_n_segments(ctx);
    const int lang = whisper_full_lang_id(ctx);
    const char *full = lang >= 0 && lang <= whisper_lang_max_id() ? whisper_lang_str_full(lang) : nullptr;
    t.language = full ? full : LANGUAGE;
    t.segments.reserve(n);
    for (int i = 0; i < n; i++) {
        const char *text = whisper_full_get_segment_text(ctx, i);
        t.segments.push_back({text ? text : "", whisper_full_get_segment_t0(ctx, i), whisper_full_get_segment_t1(ctx, i)});
    }
    return t;
}

Transcript parse_json(const char *json, const char *what) {
    if (!json) die("%s returned NULL: %s", what, murmuro_last_error());
    yyjson_doc *doc = yyjson_read(json, std::strlen(json), 0);
    yyjson_val *root = doc ? yyjson_doc_get_root(doc) : nullptr;
    if (!yyjson_is_obj(root)) die("%s: not a JSON object: %.200s", what, json);
    if (yyjson_val *error = yyjson_obj_get(root, "error")) die("%s: %s", what, yyjson_get_str(error));
    Transcript t;
    const char *language = yyjson_get_str(yyjson_obj_get(root, "language"));
    yyjson_val *segments = yyjson_obj_get(root, "segments");
    if (!language || !yyjson_is_arr(segments)) die("%s: unexpected document: %.200s", what, json);
    t.language = language;
    std::size_t i, max;
    yyjson_val *seg;
    yyjson_arr_foreach(segments, i, max, seg) {
        const char *text = yyjson_get_str(yyjson_obj_get(seg, "text"));
        t.segments.push_back({text ? text : "", yyjson_get_sint(yyjson_obj_get(seg, "t0_ms")),
                              yyjson_get_sint(yyjson_obj_get(seg, "t1_ms"))});
    }
    yyjson_doc_free(doc);
    return t;
}

bool same(const Transcript &a, const Transcript &b) {
    if (a.language != b.language || a.segments.size() != b.segments.size()) return false;
    for (std::size_t i = 0; i < a.segments.size(); i++) {
        const Segment &x = a.segments[i], &y = b.segments[i];
        if (x.text != y.text || x.t0 != y.t0 || x.t1 != y.t1) return false;
    }
    return !a.segments.empty();
}

whisper_context_params context_params() {
    whisper_context_params p = whisper_context_default_params();
    p.use_gpu = false;
    p.flash_attn = false;
    return p;
}

// The library's run parameters, thread count fixed.
whisper_full_params full_params(int threads) {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.print_timestamps = false;
    p.print_progress = false;
    p.print_realtime = false;
    p.print_special = false;
    p.no_timestamps = false;
    p.translate = false;
    p.detect_language = false;
    p.language = LANGUAGE;
    p.n_threads = threads;
    return p;
}

void set_thread_env(int threads) {
    setenv("MURMURO_THREADS", std::to_string(threads).c_str(), 1);
}

// --- child processes -------------------------------------------------------------

struct ChildResult {
    double seconds;
    int status;
    long maxrss_kb;
};

ChildResult spawn_wait(const std::vector<std::string> &args, const std::string &out, const std::string &err) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    const Clock::time_point t0 = Clock::now();
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) die("cannot start %s: %s", argv[0], std::strerror(rc));
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid) die("wait4 failed for %s", argv[0]);
    return {seconds_since(t0), status, ru.ru_maxrss};
}

void require_success(const ChildResult &r, const std::vector<std::string> &args, const std::string &err) {
    if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) return;
    std::string log = read_text(err);
    if (log.size() > 2000) log = log.substr(log.size() - 2000);
    die("%s exited with status 0x%x; its stderr ends:\n%s", args[0].c_str(), r.status, log.c_str());
}

std::string self_exe() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) die("cannot read /proc/self/exe");
    return std::string(buf, static_cast<std::size_t>(n));
}

long peak_rss_kb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

int count_threads() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

std::string mapped_library(const char *name) {
    std::string maps = read_text("/proc/self/maps");
    const std::size_t at = maps.find(name);
    if (at == std::string::npos) return "";
    const std::size_t begin = maps.rfind(' ', at) + 1, end = maps.find('\n', at);
    return maps.substr(begin, end - begin);
}

// --- 1. murmuro_transcribe_pcm against whisper_full --------------------------------

// The library's own work around the engine call, timed alone: what a side-by-side
// ratio cannot resolve below the machine's noise. Its code (from the library's
// object files) runs here against this program's engine copy and a state that
// holds the library's result, so it builds the very document the library did.
void layer_work(whisper_state *state, const std::vector<float> &samples, double engine_seconds) {
    const int runs = 2000;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    std::vector<double> before, after;
    for (int i = 0; i < runs; i++) {
        // As the library does before whisper_full: the check of every sample,
        // lock, parameters, thread count (the affinity mask and the cgroup
        // files), language check.
        Clock::time_point t0 = Clock::now();
        if (murmuro::check_samples(samples.data(), samples.size()) != murmuro::sample_check::fit) die("unfit samples");
        pthread_mutex_lock(&lock);
        whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        p.n_threads = murmuro::thread_count(murmuro::processor_count(), std::getenv("MURMURO_THREADS"));
        if (!murmuro::wants_auto_language(LANGUAGE) && whisper_lang_id(LANGUAGE) < 0) die("unknown language");
        p.language = LANGUAGE;
        escape(&p);
        before.push_back(seconds_since(t0));
        // And after it: the result document, its release, the unlock.
        t0 = Clock::now();
        char *doc = murmuro::json_result_transcript(state, LANGUAGE);
        if (!doc) die("json_result_transcript failed");
        escape(doc);
        std::free(doc);
        pthread_mutex_unlock(&lock);
        after.push_back(seconds_since(t0));
    }
    const double b = stats_of(before).median, a = stats_of(after).median;
    std::printf("    the layer's own work, timed alone (median of %d): before the engine %.1f us, after it %.1f us;\n"
                "      together %.6f of whisper_full's median\n",
                runs, b * 1e6, a * 1e6, (a + b) / engine_seconds);
}

void bench_pcm(const Options &o, const std::vector<float> &samples) {
    const int reps = o.reps ? o.reps : o.quick ? 2 : 21;
    std::printf("\n1. murmuro_transcribe_pcm against whisper_full, %zu samples, language %s, %d threads\n",
                samples.size(), LANGUAGE, o.threads);

    whisper_context *ctx = whisper_init_from_file_with_params(o.model.c_str(), context_params());
    if (!ctx) die("whisper_init_from_file_with_params failed for %s", o.model.c_str());
    if (murmuro_load(o.model.c_str()) != 0) die("murmuro_load: %s", murmuro_last_error());
    const whisper_full_params params = full_params(o.threads);
    const int n = static_cast<int>(samples.size());

    Transcript direct, library;
    double cpu_direct = 0, cpu_library = 0, wall_direct = 0, wall_library = 0;
    auto run_direct = [&]() {
        const double c0 = cpu_seconds();
        const Clock::time_point t0 = Clock::now();
        const int code = whisper_full(ctx, params, samples.data(), n);
        direct = read_segments(ctx);
        const double t = seconds_since(t0);
        if (code != 0) die("whisper_full failed with code %d", code);
        cpu_direct += cpu_seconds() - c0;
        wall_direct += t;
        return t;
    };
    auto run_library = [&]() {
        const double c0 = cpu_seconds();
        Clock::time_point t0 = Clock::now();
        char *json = murmuro_transcribe_pcm(samples.data(), n, LANGUAGE, 0);
        double t = seconds_since(t0);
        library = parse_json(json, "murmuro_transcribe_pcm");
        t0 = Clock::now();
        murmuro_free_string(json);
        t += seconds_since(t0);
        cpu_library += cpu_seconds() - c0;
        wall_library += t;
        return t;
    };

    // Warm-up, untimed: first-run allocations, page faults, the thread pool.
    run_library();
    const int threads_seen = count_threads();
    run_direct();
    if (!same(direct, library)) die("the library's transcript differs from whisper_full's");
    // The library's text, byte for byte, from its own code over the engine's
    // result (in a state of its own, as the library keeps it).
    whisper_state *state = whisper_init_state(ctx);
    if (!state || whisper_full_with_state(ctx, state, params, samples.data(), n) != 0)
        die("whisper_full_with_state failed");
    {
        char *json = murmuro_transcribe_pcm(samples.data(), n, LANGUAGE, 0);
        char *mine = murmuro::json_result_transcript(state, LANGUAGE);
        if (!json || !mine || std::strcmp(json, mine) != 0)
            die("the library's document differs from its JSON code's over whisper_full's result");
        murmuro_free_string(json);
        std::free(mine);
    }
    cpu_direct = cpu_library = wall_direct = wall_library = 0;

    std::vector<double> ta, tb;
    interleave(
        reps,
        [&]() {
            const double t = run_library();
            if (!same(direct, library)) die("the library's transcript differs from whisper_full's");
            return t;
        },
        run_direct, ta, tb);

    std::printf("    transcript: %zu segments, language %s, \"%s\"...\n", direct.segments.size(),
                direct.language.c_str(), direct.segments[0].text.c_str());
    std::printf("    threads in the process after a transcription: %d; CPU time per wall second: library %.2f, "
                "whisper_full %.2f\n",
                threads_seen, cpu_library / wall_library, cpu_direct / wall_direct);
    print_times("murmuro_transcribe_pcm", ta, 1e3, "ms");
    print_times("whisper_full + reading segments", tb, 1e3, "ms");
    print_ratio("1. murmuro_transcribe_pcm / whisper_full", "ratio library / engine", ta, tb, "<= 1.01", true,
                1.01);
    layer_work(state, samples, stats_of(tb).median);
    murmuro_unload();
    whisper_free_state(state);
    whisper_free(ctx);
}

// --- 2. murmuro_transcribe_file in a process against whisper-cli -------------------

// Whole processes on jfk.wav: murmuro-transcribe, and a whisper-cli with the
// library's decoding, both with the same language ("auto" detects it). Each
// keeps its last transcript in the temporary directory for check() to compare.
class FileRuns {
public:
    FileRuns(const Options &o, const TempDir &tmp, const char *language = LANGUAGE)
        : o_(o), tmp_(tmp), language_(language), lib_{o.transcribe, o.model, o.jfk, language},
          lib_out_(tmp.file("lib.json")), lib_err_(tmp.file("lib.log")), cli_txt_(tmp.file("cli.txt")),
          cli_err_(tmp.file("cli.log")) {}

    double library() const {
        const ChildResult r = spawn_wait(lib_, lib_out_, lib_err_);
        require_success(r, lib_, lib_err_);
        return r.seconds;
    }

    // Greedy, best of 5 for the temperature fallback, as
    // whisper_full_default_params(GREEDY) and so the library.
    double cli(const std::string &exe) const {
        const std::vector<std::string> args = {exe, "-m", o_.model, "-f", o_.jfk, "-l", language_,
                                               "-t", std::to_string(o_.threads), "-bs", "1", "-bo", "5",
                                               "-ng", "-nfa", "-otxt", "-of", tmp_.path + "/cli"};
        unlink(cli_txt_.c_str());
        const ChildResult r = spawn_wait(args, "/dev/null", cli_err_);
        require_success(r, args, cli_err_);
        return r.seconds;
    }

    void check() const {
        const Transcript tr = parse_json(read_text(lib_out_).c_str(), "murmuro-transcribe");
        std::string expected;
        for (const Segment &s : tr.segments) expected += s.text + "\n";
        if (tr.segments.empty() || read_text(cli_txt_) != expected)
            die("whisper-cli's transcript differs from the library's:\n%s---\n%s", read_text(cli_txt_).c_str(),
                expected.c_str());
    }

    // What the last whisper-cli says of its engine's build (OPENMP = 1 or not).
    std::string cli_build() const {
        const std::string log = read_text(cli_err_);
        const std::size_t at = log.find("system_info: ");
        if (at == std::string::npos) return "?";
        return log.substr(at, log.find('\n', at) - at);
    }

    // Starting and ending each process alone (dynamic linking, static
    // initialisers, exit): the part of the difference that is not the run.
    double library_start() const {
        const std::vector<std::string> args = {o_.transcribe};
        const ChildResult r = spawn_wait(args, "/dev/null", lib_err_);
        if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 2) require_success(r, args, lib_err_);
        return r.seconds;
    }

    double cli_start(const std::string &exe) const {
        const std::vector<std::string> args = {exe, "--version"};
        const ChildResult r = spawn_wait(args, "/dev/null", cli_err_);
        require_success(r, args, cli_err_);
        return r.seconds;
    }

private:
    const Options &o_;
    const TempDir &tmp_;
    const std::string language_;
    const std::vector<std::string> lib_;
    const std::string lib_out_, lib_err_, cli_txt_, cli_err_;
};

void bench_cli(const Options &o, const TempDir &tmp) {
    const int reps = o.reps ? o.reps : o.quick ? 2 : 21;
    std::printf("\n2. process wall time: murmuro-transcribe (load + murmuro_transcribe_file) against whisper-cli,\n"
                "   jfk.wav, %d threads; whisper-cli -l %s -t %d -bs 1 -bo 5 -ng -nfa -otxt (greedy, best of 5\n"
                "   for the temperature fallback, as whisper_full_default_params(GREEDY)), built from the patched\n"
                "   tree the library is built from, and from the unpatched tree as its users build it\n",
                o.threads, LANGUAGE, o.threads);
    struct Cli {
        const char *name, *summary;
        const std::string &exe;
    };
    const Cli clis[] = {
        {"whisper-cli, patched tree", "2. murmuro-transcribe / whisper-cli, patched tree", o.whisper_cli},
        {"whisper-cli, unpatched 1.9.1", "2. murmuro-transcribe / whisper-cli, unpatched 1.9.1", o.upstream_cli},
    };
    const FileRuns runs(o, tmp);
    for (const Cli &c : clis) {
        runs.library();
        runs.cli(c.exe);
        runs.check();
        std::printf("  against %s: %s\n    %s\n", c.name, c.exe.c_str(), runs.cli_build().c_str());
        std::vector<double> ta, tb;
        interleave(reps, [&]() { return runs.library(); }, [&]() { return runs.cli(c.exe); }, ta, tb);
        runs.check();
        print_times("murmuro-transcribe", ta, 1e3, "ms");
        print_times(c.name, tb, 1e3, "ms");
        print_ratio(c.summary, "ratio library / whisper-cli", ta, tb, "<= 1.00", true, 1.00);

        std::vector<double> sa, sb;
        interleave(
            o.quick ? 3 : 41, [&]() { return runs.library_start(); }, [&]() { return runs.cli_start(c.exe); }, sa,
            sb);
        std::printf("    start and exit alone (murmuro-transcribe with no arguments, whisper-cli --version)\n");
        print_times("murmuro-transcribe", sa, 1e3, "ms");
        print_times(c.name, sb, 1e3, "ms");
    }
}

// --- 3. WAV reading and decoding against reading and copying ---------------------

double decode_once(const std::string &path, std::size_t n_expected, float expected_last) {
    const Clock::time_point t0 = Clock::now();
    char msg[murmuro::WAV_MSG_SIZE] = {};
    std::size_t size = 0;
    unsigned char *bytes = murmuro::wav_load_file(path.c_str(), &size, msg);
    if (!bytes) die("%s", msg);
    murmuro::wav_info info;
    int32_t n = 0;
    float *samples = murmuro::wav_parse(bytes, size, &info, msg) ? murmuro::wav_decode_samples(info, &n, msg) : nullptr;
    std::free(bytes);
    if (!samples) die("%s: %s", path.c_str(), msg);
    escape(samples);
    const float last = samples[n - 1];
    std::free(samples);
    const double t = seconds_since(t0);
    if (static_cast<std::size_t>(n) != n_expected || std::memcmp(&last, &expected_last, 4) != 0)
        die("%s decoded to %d samples, expected %zu, or to a different last sample", path.c_str(), n, n_expected);
    return t;
}

double copy_once(const std::string &path) {
    const Clock::time_point t0 = Clock::now();
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) die("cannot open %s", path.c_str());
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    const std::size_t n = static_cast<std::size_t>(size);
    unsigned char *a = static_cast<unsigned char *>(std::malloc(n));
    if (!a || std::fread(a, 1, n, f) != n) die("cannot read %s", path.c_str());
    std::fclose(f);
    unsigned char *b = static_cast<unsigned char *>(std::malloc(n));
    if (!b) die("out of memory");
    std::memcpy(b, a, n);
    escape(b);
    std::free(a);
    std::free(b);
    return seconds_since(t0);
}

void bench_wav(const Options &o, const TempDir &tmp) {
    const int reps = o.reps ? o.reps : o.quick ? 2 : 21;
    const uint32_t data_bytes = 100u << 20;
    std::printf("\n3. WAV reading and decoding (wav_load_file + wav_parse + wav_decode_samples) against reading\n"
                "   the file whole and copying it (fopen/fread + memcpy), %u MiB of sample data, page cache warm\n",
                data_bytes >> 20);

    // Noise, so that no value pattern flatters either side.
    std::vector<uint32_t> words(data_bytes / 4);
    uint32_t x = 2463534242u;
    for (uint32_t &w : words) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        w = x;
    }
    const std::string pcm16 = tmp.file("pcm16.wav"), f32 = tmp.file("float32.wav");
    write_wav(pcm16, false, words.data(), data_bytes);
    const uint32_t pcm16_last = words.back();
    // Floats in [-1, 1): a 23-bit mantissa under the exponent of 1.0, shifted down.
    for (uint32_t &w : words) {
        float v;
        const uint32_t bits = 0x40000000u | (w >> 9);  // [2, 4)
        std::memcpy(&v, &bits, 4);
        v -= 3.0f;
        std::memcpy(&w, &v, 4);
    }
    write_wav(f32, true, words.data(), data_bytes);
    const uint32_t f32_last = words.back();
    std::vector<uint32_t>().swap(words);

    for (int k = 0; k < 2; k++) {
        const bool is_f32 = k == 1;
        const std::string &path = is_f32 ? f32 : pcm16;
        const std::size_t n = data_bytes / (is_f32 ? 4 : 2);
        // The last sample as the file holds it; every timed run must agree.
        // (Little-endian host: the high half of the last word is the last sample.)
        float last;
        if (is_f32) {
            std::memcpy(&last, &f32_last, 4);
        } else {
            last = static_cast<float>(static_cast<int16_t>(pcm16_last >> 16)) / 32768.0f;
        }
        const double mib = static_cast<double>(file_size(path)) / (1 << 20);
        copy_once(path);
        decode_once(path, n, last);
        std::vector<double> ta, tb;
        interleave(reps, [&]() { return decode_once(path, n, last); }, [&]() { return copy_once(path); }, ta, tb);
        std::printf("  %s (%.1f MiB file, %zu samples)\n", is_f32 ? "32-bit float" : "16-bit PCM", mib, n);
        std::vector<double> rate_a, rate_b;
        for (double t : ta) rate_a.push_back(mib / t);
        for (double t : tb) rate_b.push_back(mib / t);
        print_times("read + decode", rate_a, 1, "MiB/s");
        print_times("read + copy", rate_b, 1, "MiB/s");
        const std::string what =
            std::string("3. WAV decode / read+copy throughput, ") + (is_f32 ? "32-bit float" : "16-bit PCM");
        print_ratio(what.c_str(), "throughput ratio decode / copy", tb, ta, ">= 0.5", false, 0.5);
    }
    unlink(pcm16.c_str());
    unlink(f32.c_str());
}

// --- 4. murmuro_load against whisper_init_from_file_with_params -----------------

void bench_load(const Options &o) {
    const int reps = o.reps ? o.reps : o.quick ? 3 : 61;
    std::printf("\n4. murmuro_load against whisper_init_from_file_with_params (use_gpu false, flash_attn false)\n");
    auto run_lib = [&]() {
        const Clock::time_point t0 = Clock::now();
        const int rc = murmuro_load(o.model.c_str());
        const double t = seconds_since(t0);
        if (rc != 0) die("murmuro_load: %s", murmuro_last_error());
        murmuro_unload();
        return t;
    };
    auto run_engine = [&]() {
        const Clock::time_point t0 = Clock::now();
        whisper_context *ctx = whisper_init_from_file_with_params(o.model.c_str(), context_params());
        const double t = seconds_since(t0);
        if (!ctx) die("whisper_init_from_file_with_params failed for %s", o.model.c_str());
        whisper_free(ctx);
        return t;
    };
    run_lib();
    run_engine();
    std::vector<double> ta, tb;
    interleave(reps, run_lib, run_engine, ta, tb);
    print_times("murmuro_load", ta, 1e3, "ms");
    print_times("whisper_init_from_file_with_params", tb, 1e3, "ms");
    print_ratio("4. murmuro_load / whisper_init_from_file_with_params", "ratio library / engine", ta, tb, "<= 1.01",
                true, 1.01);
}

// --- 5. peak resident memory of a file transcription ------------------------------

// Child: the library loads the model and transcribes the file.
int child_library(const char *model, const char *wav) {
    if (murmuro_load(model) != 0) {
        std::fprintf(stderr, "murmuro_load: %s\n", murmuro_last_error());
        return 1;
    }
    char *json = murmuro_transcribe_file(wav, LANGUAGE, 0);
    const bool ok = json && std::strncmp(json, "{\"error\"", 8) != 0;
    std::fprintf(stderr, "%s\n", json ? json : murmuro_last_error());
    murmuro_free_string(json);
    murmuro_unload();
    return ok ? 0 : 1;
}

// Child: the engine alone loads the model, takes the same samples (raw floats,
// read into one exact buffer, as a host would hold them) and runs.
int child_engine(const char *model, const char *raw, int threads) {
    whisper_context *ctx = whisper_init_from_file_with_params(model, context_params());
    if (!ctx) return 1;
    std::vector<float> samples(static_cast<std::size_t>(file_size(raw)) / sizeof(float));
    FILE *f = std::fopen(raw, "rb");
    if (!f || std::fread(samples.data(), sizeof(float), samples.size(), f) != samples.size()) return 1;
    std::fclose(f);
    const int code = whisper_full(ctx, full_params(threads), samples.data(), static_cast<int>(samples.size()));
    const Transcript t = read_segments(ctx);
    whisper_free(ctx);
    return code == 0 && !t.segments.empty() ? 0 : 1;
}

void bench_memory(const Options &o, const TempDir &tmp) {
    const int reps = o.reps ? std::min(o.reps, 5) : o.quick ? 1 : 3;
    std::printf("\n5. peak resident memory (ru_maxrss of a child process): load + murmuro_transcribe_file against\n"
                "   the engine alone (load + whisper_full on the same samples, held in one buffer)\n");
    const std::string exe = self_exe();
    const Wav jfk = read_wav(o.jfk);
    std::printf("   (this process's own peak, below which no child's reading can fall: %.1f MiB)\n",
                peak_rss_kb() / 1024.0);

    struct Case {
        std::string name, short_name, wav;
    };
    std::vector<Case> cases = {{"jfk.wav (11 s, 16-bit PCM)", "jfk.wav", o.jfk}};
    if (!o.quick) {
        // jfk.wav's speech repeated to five minutes: a file whose buffers are not
        // lost in the engine's own memory.
        const std::size_t n = 300 * 16000;
        std::vector<unsigned char> data;
        while (data.size() < 2 * n) {
            const std::size_t take = std::min<std::size_t>(jfk.info.data_size, 2 * n - data.size());
            data.insert(data.end(), jfk.info.data, jfk.info.data + take);
        }
        write_wav(tmp.file("long.wav"), false, data.data(), static_cast<uint32_t>(data.size()));
        cases.push_back({"jfk.wav repeated to 5 min (16-bit PCM)", "5 min", tmp.file("long.wav")});
    }

    for (const Case &c : cases) {
        const Wav w = read_wav(c.wav);
        const std::string raw = tmp.file("samples.f32");
        write_file(raw, w.samples.data(), w.samples.size() * sizeof(float));
        const std::vector<std::string> lib = {exe, "--child-library", o.model, c.wav};
        const std::vector<std::string> eng = {exe, "--child-engine", o.model, raw, std::to_string(o.threads)};
        const std::string err = tmp.file("child.log");
        std::vector<double> ka, kb;
        interleave(
            reps,
            [&]() {
                const ChildResult r = spawn_wait(lib, "/dev/null", err);
                require_success(r, lib, err);
                return static_cast<double>(r.maxrss_kb);
            },
            [&]() {
                const ChildResult r = spawn_wait(eng, "/dev/null", err);
                require_success(r, eng, err);
                return static_cast<double>(r.maxrss_kb);
            },
            ka, kb);
        const double file_mib = static_cast<double>(file_size(c.wav)) / (1 << 20);
        std::printf("  %s: file %.2f MiB\n", c.name.c_str(), file_mib);
        print_times("library peak", ka, 1.0 / 1024, "MiB");
        print_times("engine peak", kb, 1.0 / 1024, "MiB");
        std::vector<double> excess;
        for (std::size_t i = 0; i < ka.size(); i++) excess.push_back((ka[i] - kb[i]) / 1024 / file_mib);
        const Stats s = stats_of(excess);
        std::printf("    %-34s median %10.2f  min %10.2f  max %10.2f  (goal <= 3: %s)\n",
                    "(library - engine) / file size", s.median, s.min, s.max, s.median <= 3 ? "met" : "NOT MET");
        add_summary(("5. (peak RSS - engine's) / file size, " + c.short_name).c_str(), s.median, "<= 3", s.median <= 3);
        unlink(raw.c_str());
    }
}

// --- 6. a busy host: as many busy processes as processors ---------------------------

// Processes that only burn CPU, one per processor, standing for a host that does
// other work while it transcribes; the engine's threads get a fair share of the
// machine at best, half of it with as many engine threads as processors.
struct BusyLoops {
    std::vector<pid_t> pids;
    explicit BusyLoops(long n) {
        for (long i = 0; i < n; i++) {
            const pid_t pid = fork();
            if (pid < 0) die("fork failed: %s", std::strerror(errno));
            if (pid == 0) {
                for (volatile unsigned long x = 0;; x = x + 1) {
                }
            }
            pids.push_back(pid);
        }
    }
    ~BusyLoops() {
        for (pid_t pid : pids) kill(pid, SIGKILL);
        for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    }
    BusyLoops(const BusyLoops &) = delete;
    BusyLoops &operator=(const BusyLoops &) = delete;
};

void bench_busy(const Options &o, const TempDir &tmp, const std::vector<float> &samples) {
    const int reps = o.reps ? o.reps : o.quick ? 1 : 7;
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    std::printf("\n6. busy host: murmuro_transcribe_pcm with %ld busy processes beside it against the same\n"
                "   call without them, %zu samples, %d threads; then murmuro-transcribe against whisper-cli\n"
                "   unpatched 1.9.1 as in 2, both with %ld busy processes beside them (each run starts and\n"
                "   stops its own)\n",
                cores, samples.size(), o.threads, cores);
    if (murmuro_load(o.model.c_str()) != 0) die("murmuro_load: %s", murmuro_last_error());
    const int n = static_cast<int>(samples.size());
    std::string first;
    auto run = [&]() {
        const Clock::time_point t0 = Clock::now();
        char *json = murmuro_transcribe_pcm(samples.data(), n, LANGUAGE, 0);
        const double t = seconds_since(t0);
        parse_json(json, "murmuro_transcribe_pcm");
        if (first.empty()) first = json;
        if (first != json) die("a busy host changed the library's document");
        murmuro_free_string(json);
        return t;
    };
    run();  // warm-up
    std::vector<double> busy, idle;
    interleave(
        reps,
        [&]() {
            BusyLoops loops(cores);
            return run();
        },
        run, busy, idle);
    murmuro_unload();
    print_times("busy host", busy, 1e3, "ms");
    print_times("idle (as the machine is)", idle, 1e3, "ms");
    const std::string summary = "6. busy host / idle, " + std::to_string(o.threads) + " threads";
    print_ratio(summary.c_str(), "ratio busy / idle", busy, idle, "<= 2.5 (fair share 2)", true, 2.5);

    // What a user on a busy host gains or loses against whisper.cpp as they
    // would build it, whose OpenMP threads spin while they wait.
    const FileRuns runs(o, tmp);
    runs.library();
    runs.cli(o.upstream_cli);
    runs.check();
    std::vector<double> lib_busy, cli_busy;
    interleave(
        reps,
        [&]() {
            BusyLoops loops(cores);
            return runs.library();
        },
        [&]() {
            BusyLoops loops(cores);
            return runs.cli(o.upstream_cli);
        },
        lib_busy, cli_busy);
    runs.check();
    print_times("murmuro-transcribe, busy", lib_busy, 1e3, "ms");
    print_times("whisper-cli unpatched 1.9.1, busy", cli_busy, 1e3, "ms");
    print_ratio("6. busy: murmuro-transcribe / whisper-cli unpatched", "ratio library / unpatched", lib_busy,
                cli_busy, "<= 1.00 (no worse than unpatched)", true, 1.00);
}

// --- 7. processor limits as containers set them -----------------------------------

// Median seconds of one murmuro::processor_count(): the affinity mask and the
// cgroup files, read as the library reads them at every transcription.
double processor_count_seconds() {
    std::vector<double> t;
    for (int i = 0; i < 2000; i++) {
        const Clock::time_point t0 = Clock::now();
        const long n = murmuro::processor_count();
        t.push_back(seconds_since(t0));
        escape(&n);
    }
    return stats_of(t).median;
}

// What a child limited to some processors measured, in memory it shares with
// the bench.
constexpr int MAX_LIMITED_PAIRS = 101;
struct LimitedRace {
    char problem[512];  // empty unless the limit could not be applied
    int threads;        // the default count under the limit
    double count_seconds;
    int pairs;
    double by_default[MAX_LIMITED_PAIRS], two[MAX_LIMITED_PAIRS];
};

// In a child process, with limit applied (it answers what failed, or nothing):
// murmuro_transcribe_pcm with the default thread count against
// MURMURO_THREADS=2, alternately. The child leaves the bench's own process,
// its mask and its cgroup as they were.
void race_limited(const Options &o, const std::vector<float> &samples, const char *what,
                  const std::function<std::string()> &limit) {
    const int reps = std::min(o.reps ? o.reps : o.quick ? 1 : 9, MAX_LIMITED_PAIRS);
    void *shared = mmap(nullptr, sizeof(LimitedRace), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) die("mmap failed: %s", std::strerror(errno));
    LimitedRace &race = *new (shared) LimitedRace{};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) die("fork failed: %s", std::strerror(errno));
    if (pid == 0) {
        g_tmp_dir[0] = '\0';  // the bench's to remove, not this child's
        const std::string problem = limit();
        if (!problem.empty()) {
            std::snprintf(race.problem, sizeof race.problem, "%s", problem.c_str());
            _exit(0);
        }
        race.threads = murmuro::thread_count(murmuro::processor_count(), nullptr);
        race.count_seconds = processor_count_seconds();
        if (murmuro_load(o.model.c_str()) != 0) die("murmuro_load: %s", murmuro_last_error());
        const int n = static_cast<int>(samples.size());
        auto run = [&](const char *threads) {
            if (threads) setenv("MURMURO_THREADS", threads, 1);
            else unsetenv("MURMURO_THREADS");
            const Clock::time_point t0 = Clock::now();
            char *json = murmuro_transcribe_pcm(samples.data(), n, LANGUAGE, 0);
            const double t = seconds_since(t0);
            parse_json(json, "murmuro_transcribe_pcm");
            murmuro_free_string(json);
            return t;
        };
        run(nullptr);  // warm-up
        std::vector<double> ta, tb;
        interleave(reps, [&]() { return run(nullptr); }, [&]() { return run("2"); }, ta, tb);
        murmuro_unload();
        std::copy(ta.begin(), ta.end(), race.by_default);
        std::copy(tb.begin(), tb.end(), race.two);
        race.pairs = reps;
        std::fflush(nullptr);
        _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("the child limited to %s failed (status 0x%x)", what, status);
    if (race.problem[0]) {
        std::printf("  %s: skipped, %s\n", what, race.problem);
    } else {
        const std::vector<double> ta(race.by_default, race.by_default + race.pairs), tb(race.two, race.two + race.pairs);
        std::printf("  %s: default count %d threads\n", what, race.threads);
        print_times("default count", ta, 1e3, "ms");
        print_times("MURMURO_THREADS=2", tb, 1e3, "ms");
        const std::string summary = std::string("7. default count / 2 threads, ") + what;
        print_ratio(summary.c_str(), "ratio default / 2 threads", ta, tb, "<= 1.1", true, 1.1);
        std::printf("    %-34s %10.1f us, %.6f of a transcription\n", "finding the processor count alone",
                    race.count_seconds * 1e6, race.count_seconds / stats_of(tb).median);
    }
    munmap(shared, sizeof(LimitedRace));
}

void bench_limits(const Options &o, const std::vector<float> &samples) {
    std::printf("\n7. processor limits as containers set them: murmuro_transcribe_pcm with the default thread\n"
                "   count against MURMURO_THREADS=2, %zu samples, in a child process limited to 2 processors\n",
                samples.size());
    std::printf("   (finding the processor count alone, without a limit: %.1f us, median of 2000)\n",
                processor_count_seconds() * 1e6);
    race_limited(o, samples, "CPU set of 2", [] { return cpu_limits::narrow_affinity(2); });
    const cpu_limits::QuotaCgroup cgroup(2);
    race_limited(o, samples, "CPU quota of 2", [&cgroup] {
        return cgroup.problem().empty() ? cgroup.join() : "no cgroup with a CPU quota: " + cgroup.problem();
    });
}

// --- 8. language detection ---------------------------------------------------------

// Detection encodes the first window and decodes one token; the transcription
// then takes that encode over, so detecting should cost about one decode more
// than naming the language. Then what a user who detects gains against
// whisper.cpp as they would build it, which encodes the first window twice.
void bench_detection(const Options &o, const TempDir &tmp, const std::vector<float> &samples) {
    const int reps = o.reps ? o.reps : o.quick ? 2 : 21;
    std::printf("\n8. language detection: murmuro_transcribe_pcm with \"auto\" against \"%s\", %zu samples, %d threads;\n"
                "   then murmuro-transcribe with \"auto\" against whisper-cli -l auto, unpatched 1.9.1, options as in 2\n",
                LANGUAGE, samples.size(), o.threads);
    if (murmuro_load(o.model.c_str()) != 0) die("murmuro_load: %s", murmuro_last_error());
    const int n = static_cast<int>(samples.size());
    std::string detected, named;
    auto run = [&](const char *language, std::string &doc) {
        const Clock::time_point t0 = Clock::now();
        char *json = murmuro_transcribe_pcm(samples.data(), n, language, 0);
        const double t = seconds_since(t0);
        parse_json(json, "murmuro_transcribe_pcm");
        doc = json;
        murmuro_free_string(json);
        return t;
    };
    // Warm-up, untimed.
    run("auto", detected);
    run(LANGUAGE, named);
    std::vector<double> ta, tb;
    interleave(
        reps,
        [&]() {
            const double t = run("auto", detected);
            if (detected != named) die("the document with detection differs from the one with the language named");
            return t;
        },
        [&]() { return run(LANGUAGE, named); }, ta, tb);
    murmuro_unload();
    print_times("murmuro_transcribe_pcm, \"auto\"", ta, 1e3, "ms");
    print_times((std::string("murmuro_transcribe_pcm, \"") + LANGUAGE + "\"").c_str(), tb, 1e3, "ms");
    print_ratio("8. detection / language named, murmuro_transcribe_pcm", "ratio auto / named", ta, tb, "<= 1.05",
                true, 1.05);

    const FileRuns runs(o, tmp, "auto");
    runs.library();
    runs.cli(o.upstream_cli);
    runs.check();
    std::vector<double> la, lb;
    interleave(reps, [&]() { return runs.library(); }, [&]() { return runs.cli(o.upstream_cli); }, la, lb);
    runs.check();
    print_times("murmuro-transcribe, auto", la, 1e3, "ms");
    print_times("whisper-cli unpatched 1.9.1, auto", lb, 1e3, "ms");
    print_ratio("8. auto: murmuro-transcribe / whisper-cli, unpatched", "ratio library / unpatched", la, lb,
                "<= 0.75", true, 0.75);
}

// --- main ------------------------------------------------------------------------

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: murmuro-bench --upstream-cli PATH [--quick] [--threads N] [--reps N] [--sections 12345678]\n"
                 "                     [--model PATH] [--verbose]\n");
    std::exit(2);
}

Options parse_options(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--quick") {
            o.quick = true;
        } else if (a == "--threads") {
            o.threads = std::atoi(value().c_str());
        } else if (a == "--reps") {
            o.reps = std::atoi(value().c_str());
        } else if (a == "--sections") {
            o.sections = value();
        } else if (a == "--model") {
            o.model = value();
        } else if (a == "--upstream-cli") {
            o.upstream_cli = value();
        } else if (a == "--verbose") {
            g_verbose = true;
        } else {
            usage();
        }
    }
    if (o.threads <= 0) {
        // Four, as whisper.cpp's own default: on a shared machine, more spinning
        // workers than idle cores turn small load into large noise.
        const long cores = sysconf(_SC_NPROCESSORS_ONLN);
        o.threads = static_cast<int>(std::max(1L, std::min(4L, cores)));
    }
    if (o.reps < 0 || o.sections.find_first_not_of("12345678") != std::string::npos) usage();
    if (o.upstream_cli.empty() && o.sections.find_first_of("268") != std::string::npos) {
        std::fprintf(stderr, "murmuro-bench: sections 2, 6 and 8 race whisper-cli as whisper.cpp's users build it: "
                             "give it with --upstream-cli PATH (bench/run builds it)\n");
        std::exit(2);
    }
    return o;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "--child-library") == 0) return child_library(argv[2], argv[3]);
    if (argc == 5 && std::strcmp(argv[1], "--child-engine") == 0)
        return child_engine(argv[2], argv[3], std::atoi(argv[4]));

    const Options o = parse_options(argc, argv);
    set_thread_env(o.threads);

    std::printf("murmuro-bench%s: model %s, %d threads, load average %s\n", o.quick ? " --quick" : "",
                o.model.c_str(), o.threads, load_average().c_str());
    std::printf("engine build: %s\n", whisper_print_system_info());
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // From here the engines' logs go to /dev/null; ours keep the old stderr.
    const int saved = dup(2);
    const int devnull = open("/dev/null", O_WRONLY);
    if (saved < 0 || devnull < 0 || dup2(devnull, 2) < 0) die("cannot redirect stderr");
    close(devnull);
    g_err = fdopen(saved, "w");
    if (!g_err) die("fdopen failed");

    TempDir tmp;
    const Wav jfk = read_wav(o.jfk);
    // A child's ru_maxrss is never below the spawning process's own peak (the
    // child starts out as a copy of it), so the memory section runs first,
    // while this process is still small.
    for (char s : std::string("51234678")) {
        if (o.sections.find(s) == std::string::npos) continue;
        switch (s) {
            case '1': bench_pcm(o, jfk.samples); break;
            case '2': bench_cli(o, tmp); break;
            case '3': bench_wav(o, tmp); break;
            case '4': bench_load(o); break;
            case '5': bench_memory(o, tmp); break;
            case '6': bench_busy(o, tmp, jfk.samples); break;
            case '7': bench_limits(o, jfk.samples); break;
            case '8': bench_detection(o, tmp, jfk.samples); break;
        }
    }
    std::printf("\nsummary, medians over the pairs (%d threads):\n", o.threads);
    for (const std::string &line : g_summary) std::printf("%s\n", line.c_str());
    const std::string gomp = mapped_library("libgomp");
    std::printf("\nOpenMP runtime mapped: %s\nload average at the end: %s\n", gomp.empty() ? "none" : gomp.c_str(),
                load_average().c_str());
    return 0;
}
