// The exported functions and the state they share: the one loaded model, the
// lock that serialises its use, and the process-wide last-error text.
#include "murmuro.h"

#include <pthread.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include <whisper.h>

#include "json.h"
#include "model_file.h"
#include "params.h"
#include "samples.h"
#include "wav.h"

using namespace murmuro;

namespace {

constexpr std::size_t ERROR_SIZE = 1024;

const char MSG_NO_ERROR[] = "no error";
const char MSG_MODEL_PATH[] = "model_path is NULL or empty";
const char MSG_WAV_PATH[] = "wav_path is NULL or empty";
const char MSG_PCM[] = "pcm is NULL or n_samples <= 0";
const char MSG_PCM_NOT_FINITE[] = "pcm holds NaN or infinite samples";
const char MSG_PCM_TOO_LARGE[] = "pcm holds samples of magnitude above 1e16";
const char MSG_NO_MODEL[] = "no model loaded \xE2\x80\x94 call murmuro_load first";
const char FMT_LOAD_FAILED[] = "failed to load whisper model: %s";
const char FMT_LOAD_THREW[] = "whisper.cpp raised an exception: %s";
const char MSG_CHECK_OUT_OF_MEMORY[] = "out of memory while checking the file";
const char MSG_ENGINE_REFUSED[] = "whisper.cpp could not load it (its own messages above say why)";
const char FMT_FILE_CHANGED[] = "cannot read byte %" PRIu64 " while loading: the file shrank or could not be read";
const char FMT_UNKNOWN_LANGUAGE[] = "unknown language code: %s (use \"auto\" or e.g. \"en\",\"zh\")";
const char FMT_RUN_FAILED[] = "whisper_full failed with code %d";
const char FMT_RUN_THREW[] = "whisper_full raised an exception: %s";

// Written only under g_lock. Atomic so that the calls can test for a model
// before they take the lock (the answer may be stale; the lock holder re-tests).
std::atomic<whisper_context *> g_ctx{nullptr};
// The model's decoding state, held apart from the model so that a failure while
// making it can still release the model (see murmuro_load). Set with g_ctx.
whisper_state *g_state = nullptr;
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

// The last-error text is written from many threads, some holding g_lock and some
// not, and read by the host at any moment through a pointer to it. Writers take
// g_error_lock (after g_lock when they hold both), so writes never interleave;
// every byte is stored atomically, and the last byte is only ever 0, so a reader
// always finds a terminator within the array. A failing call builds its error
// document from its own copy of the message, never from this shared text.
char g_last_error[ERROR_SIZE] = "no error";
pthread_mutex_t g_error_lock = PTHREAD_MUTEX_INITIALIZER;

const char g_version[] = "1.0.1";

// The samples whisper.cpp reads from any input: the first and the 200 after it.
constexpr int32_t REFLECT_PAD_SAMPLES = 201;

class Locked {
public:
    explicit Locked(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~Locked() { pthread_mutex_unlock(&m_); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    pthread_mutex_t &m_;
};

void publish_error(const char *message) {
    Locked guard(g_error_lock);
    const std::size_t n = strnlen(message, ERROR_SIZE - 1);
    for (std::size_t i = 0; i < n; i++) __atomic_store_n(&g_last_error[i], message[i], __ATOMIC_RELAXED);
    __atomic_store_n(&g_last_error[n], '\0', __ATOMIC_RELAXED);
}

// Formats into the caller's private buffer (cut after 1023 bytes, also inside a
// multi-byte character) and publishes it.
__attribute__((format(printf, 2, 3))) void set_errorf(char (&out)[ERROR_SIZE], const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(out, ERROR_SIZE, format, args);
    va_end(args);
    publish_error(out);
}

char *fail(const char *message) {
    publish_error(message);
    return json_result_error(message);
}

// Writes all n bytes to stderr's descriptor, behind what stdio holds for it.
void write_stderr(const char *text, std::size_t n) {
    std::fflush(stderr);
    while (n > 0) {
        // Far above any line: a larger one is cut into writes of this size.
        const unsigned chunk = n < (1u << 30) ? static_cast<unsigned>(n) : 1u << 30;
#ifdef _WIN32
        const int k = _write(2, text, chunk);
#else
        const ssize_t k = write(STDERR_FILENO, text, chunk);
#endif
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return;
        text += k;
        n -= static_cast<std::size_t>(k);
    }
}

// Why a load was refused, as one line on stderr, where whisper.cpp logs too:
// "murmuro_load: <path>: <reason>". The path is escaped, so that a host's
// user cannot forge or hide lines with it, and the line goes out in one
// write, so that it cannot interleave with other threads' output.
void log_refusal(const char *path, const char *reason) {
    static const char prefix[] = "murmuro_load: ";
    const std::size_t n = std::strlen(path), r = std::strlen(reason);
    // The line without its path, its terminating NUL included.
    const std::size_t rest = sizeof prefix - 1 + 2 + r + 2;
    char local[2048];
    char *line = local;
    std::size_t shown = n;  // the bytes of the path written
    if (rest + 4 * n > sizeof local) {
        line = static_cast<char *>(std::malloc(rest + 4 * n));
        // Short of memory, the line shows the start of the path, marked as cut.
        if (!line) {
            line = local;
            shown = (sizeof local - rest - 3) / 4;
        }
    }
    std::size_t at = sizeof prefix - 1;
    std::memcpy(line, prefix, at);
    at += escape_text(path, shown, line + at);
    if (shown < n) at += static_cast<std::size_t>(std::snprintf(line + at, 4, "..."));
    at += static_cast<std::size_t>(std::snprintf(line + at, 2 + r + 2, ": %s\n", reason));
    write_stderr(line, at);
    if (line != local) std::free(line);
}

void release_model() {
    whisper_free_state(g_state);
    g_state = nullptr;
    whisper_free(g_ctx.load());
    g_ctx = nullptr;
}

// The transcription proper; the caller holds g_lock and has seen a model.
// unfit, when not null, is why the samples must not reach the engine: it
// answers only once the language has passed, as every other refusal does.
char *transcribe_locked(const float *samples, int32_t n_samples, const char *language, int32_t translate,
                        const char *unfit) {
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.print_timestamps = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.no_timestamps = false;
    params.translate = translate != 0;
    params.detect_language = false;
    params.n_threads = thread_count(processor_count(), std::getenv("MURMURO_THREADS"));

    params.language = "auto";
    if (!wants_auto_language(language)) {
        if (whisper_lang_id(language) < 0) {
            char msg[ERROR_SIZE];
            set_errorf(msg, FMT_UNKNOWN_LANGUAGE, language);
            return json_result_error(msg);
        }
        params.language = language;
    }
    if (unfit) return fail(unfit);

    // whisper.cpp builds its reflective padding from samples[1..200] whatever
    // n_samples is, so it would read past the end of shorter input (the host's
    // buffer, or the file's decoded samples). Such input goes over in a zeroed
    // block of 201 samples; the engine still sees n_samples of them.
    float padded[REFLECT_PAD_SAMPLES] = {};
    if (n_samples < REFLECT_PAD_SAMPLES) {
        std::memcpy(padded, samples, static_cast<std::size_t>(n_samples) * sizeof(float));
        samples = padded;
    }

    const int code = whisper_full_with_state(g_ctx.load(), g_state, params, samples, n_samples);
    if (code != 0) {
        char msg[ERROR_SIZE];
        set_errorf(msg, FMT_RUN_FAILED, code);
        return json_result_error(msg);
    }
    return json_result_transcript(g_state, language);
}

char *run_locked(const float *samples, int32_t n_samples, const char *language, int32_t translate,
                 const char *unfit) {
    Locked guard(g_lock);
    // Another thread may have unloaded the model since the caller looked.
    if (!g_ctx.load()) return fail(MSG_NO_MODEL);
    return transcribe_locked(samples, n_samples, language, translate, unfit);
}

// whisper.cpp reports some failures (memory, threads) by exception; they end
// here, after the unwinding has released the lock, and become an error document.
char *run(const float *samples, int32_t n_samples, const char *language, int32_t translate, const char *unfit) {
    char msg[ERROR_SIZE];
    try {
        return run_locked(samples, n_samples, language, translate, unfit);
    } catch (const std::exception &e) {
        // Formatted here: the exception and its text end with the handler.
        set_errorf(msg, FMT_RUN_THREW, e.what());
    } catch (...) {
        set_errorf(msg, FMT_RUN_THREW, "unknown exception");
    }
    return json_result_error(msg);
}

}  // namespace

extern "C" {

int32_t murmuro_load(const char *model_path) {
    if (!model_path || model_path[0] == '\0') {
        publish_error(MSG_MODEL_PATH);
        return -1;
    }
    // The file is opened and its structure checked before the lock: a FIFO or
    // a slow disk never holds up other calls, and what whisper.cpp would
    // misread (a cut file, a header it would trust into a crash or a huge
    // allocation) never reaches it. The engine then reads the structure from
    // what the check kept, not from the file, which may change meanwhile.
    char fault[MODEL_FAULT_SIZE] = "";
    uint64_t size = 0;
    model_layout layout;
    std::FILE *file = model_file_open(model_path, &size, fault);
    bool sound = false;
    try {
        sound = file && model_file_check(model_file_read, file, size, layout, fault);
    } catch (const std::bad_alloc &) {
        std::snprintf(fault, sizeof fault, "%s", MSG_CHECK_OUT_OF_MEMORY);
    }
    Locked guard(g_lock);
    // The old model goes first, so a failed load leaves none rather than two
    // models' worth of memory in use at the peak.
    release_model();
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    params.flash_attn = false;
    // Loading in two steps, rather than whisper.cpp's one call that does both,
    // lets a failure while making the decoding state (an exception when memory
    // runs out) release the model instead of leaking it.
    whisper_context *ctx = nullptr;
    whisper_state *state = nullptr;
    if (sound) {
        model_feed feed(file, layout);
        whisper_model_loader loader = model_file_loader(feed);
        try {
            ctx = whisper_init_with_params_no_state(&loader, params);
            if (ctx && !feed.lost) state = whisper_init_state(ctx);
        } catch (const std::exception &e) {
            // state is still null: what was made is released below.
            std::snprintf(fault, sizeof fault, FMT_LOAD_THREW, e.what());
        } catch (...) {
            std::snprintf(fault, sizeof fault, FMT_LOAD_THREW, "unknown exception");
        }
        if (feed.lost) std::snprintf(fault, sizeof fault, FMT_FILE_CHANGED, feed.lost_at);
    }
    if (file) std::fclose(file);
    if (!state) {
        whisper_free(ctx);
        log_refusal(model_path, fault[0] ? fault : MSG_ENGINE_REFUSED);
        char msg[ERROR_SIZE];
        set_errorf(msg, FMT_LOAD_FAILED, model_path);
        return -1;
    }
    g_ctx = ctx;
    g_state = state;
    publish_error(MSG_NO_ERROR);
    return 0;
}

void murmuro_unload(void) {
    {
        Locked guard(g_lock);
        release_model();
    }
    publish_error(MSG_NO_ERROR);
}

char *murmuro_transcribe_pcm(const float *pcm, int32_t n_samples, const char *language, int32_t translate) {
    if (!pcm || n_samples <= 0) return fail(MSG_PCM);
    if (!g_ctx.load()) return fail(MSG_NO_MODEL);
    // Scanned before the lock, so that the engine never spends seconds to
    // minutes on unfit samples under it and then answers garbage as a success.
    const sample_check check = check_samples(pcm, static_cast<std::size_t>(n_samples));
    const char *unfit = check == sample_check::non_finite ? MSG_PCM_NOT_FINITE
                        : check == sample_check::too_large ? MSG_PCM_TOO_LARGE
                                                           : nullptr;
    return run(pcm, n_samples, language, translate, unfit);
}

char *murmuro_transcribe_file(const char *wav_path, const char *language, int32_t translate) {
    if (!wav_path || wav_path[0] == '\0') return fail(MSG_WAV_PATH);
    if (!g_ctx.load()) return fail(MSG_NO_MODEL);

    char msg[WAV_MSG_SIZE] = {};
    std::size_t size = 0;
    unsigned char *bytes = wav_load_file(wav_path, &size, msg);
    if (!bytes) return fail(msg);
    wav_info info;
    int32_t n_samples = 0;
    float *samples = wav_parse(bytes, size, &info, msg) ? wav_decode_samples(info, &n_samples, msg) : nullptr;
    // The file bytes go before the wait for the lock: a waiting call holds only
    // its samples.
    std::free(bytes);
    if (!samples) return fail(msg);

    // A message beside samples says why they are unfit for the engine.
    char *result = run(samples, n_samples, language, translate, msg[0] ? msg : nullptr);
    std::free(samples);
    return result;
}

void murmuro_free_string(char *text) { std::free(text); }

const char *murmuro_last_error(void) { return g_last_error; }

const char *murmuro_version(void) { return g_version; }

}  // extern "C"
