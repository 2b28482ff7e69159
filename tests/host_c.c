/*
 * A host written in C that finds the library at run time, as a Windows program
 * does with LoadLibrary and GetProcAddress (dlopen and dlsym elsewhere). It
 * transcribes a fixed set of inputs with the generated models at 1 engine
 * thread, and with one of them at 4 and 8, prints one "<label>\t<answer>" line for each, and compares
 * every line byte for byte with host_c.expected.txt, the Linux library's
 * answers: built for both platforms, it shows the DLL answers exactly as the
 * shared object does.
 *
 *   host_c <library> <models-dir> <jfk.wav> <expected-file>
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

typedef int32_t (*load_fn)(const char *);
typedef char *(*file_fn)(const char *, const char *, int32_t);
typedef char *(*pcm_fn)(const float *, int32_t, const char *, int32_t);
typedef void (*free_fn)(char *);
typedef void (*unload_fn)(void);
typedef const char *(*text_fn)(void);

static struct {
    load_fn load;
    file_fn transcribe_file;
    pcm_fn transcribe_pcm;
    free_fn free_string;
    unload_fn unload;
    text_fn last_error;
    text_fn version;
} lib;

static int open_library(const char *path) {
#ifdef _WIN32
    HMODULE h = LoadLibraryA(path);
/* Through void (*)(void), the type that any function pointer converts to without a warning. */
#define SYMBOL(name) (void (*)(void))GetProcAddress(h, name)
#else
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
#define SYMBOL(name) dlsym(h, name)
#endif
    if (!h) return 0;
    lib.load = (load_fn)SYMBOL("murmuro_load");
    lib.transcribe_file = (file_fn)SYMBOL("murmuro_transcribe_file");
    lib.transcribe_pcm = (pcm_fn)SYMBOL("murmuro_transcribe_pcm");
    lib.free_string = (free_fn)SYMBOL("murmuro_free_string");
    lib.unload = (unload_fn)SYMBOL("murmuro_unload");
    lib.last_error = (text_fn)SYMBOL("murmuro_last_error");
    lib.version = (text_fn)SYMBOL("murmuro_version");
#undef SYMBOL
    return lib.load && lib.transcribe_file && lib.transcribe_pcm && lib.free_string && lib.unload && lib.last_error &&
           lib.version;
}

static void set_threads(const char *n) {
#ifdef _WIN32
    _putenv_s("MURMURO_THREADS", n);
#else
    setenv("MURMURO_THREADS", n, 1);
#endif
}

/* The whole file, NUL-terminated; *size excludes the NUL. */
static char *read_all(const char *path, size_t *size) {
    FILE *f = fopen(path, "rb");
    if (!f) return NULL;
    size_t cap = 1 << 16, n = 0, got;
    char *buf = malloc(cap + 1);
    while (buf && (got = fread(buf + n, 1, cap - n, f)) > 0) {
        n += got;
        if (n == cap) {
            char *bigger = realloc(buf, 2 * cap + 1);
            if (!bigger) free(buf);
            buf = bigger;
            cap *= 2;
        }
    }
    fclose(f);
    if (buf) buf[n] = '\0';
    *size = n;
    return buf;
}

/* The samples of the first data chunk of a mono PCM16 WAV, read independently of the library. */
static float *read_pcm16(const char *path, int32_t *n) {
    size_t size = 0;
    unsigned char *b = (unsigned char *)read_all(path, &size);
    float *out = NULL;
    for (size_t at = 12; b && at + 8 <= size;) {
        const uint32_t len = b[at + 4] | b[at + 5] << 8 | b[at + 6] << 16 | (uint32_t)b[at + 7] << 24;
        if (memcmp(b + at, "data", 4) == 0 && at + 8 + len <= size) {
            *n = (int32_t)(len / 2);
            out = malloc(sizeof(float) * (size_t)*n);
            for (int32_t i = 0; out && i < *n; i++) {
                const unsigned char *p = b + at + 8 + 2 * i;
                out[i] = (float)(int16_t)(p[0] | p[1] << 8) / 32768.0f;
            }
            break;
        }
        at += 8 + (size_t)len + (len & 1);
    }
    free(b);
    return out;
}

static char *expected, *expected_at;
static int failures;

/* Prints the line and compares it with the next expected one. */
static void check(const char *label, char *answer) {
    char line[8192];
    snprintf(line, sizeof line, "%s\t%s", label, answer ? answer : "(null)");
    lib.free_string(answer);
    printf("%s\n", line);
    char *end = expected_at ? strchr(expected_at, '\n') : NULL;
    if (!end || (size_t)(end - expected_at) != strlen(line) || memcmp(expected_at, line, strlen(line)) != 0) {
        fprintf(stderr, "differs from the expected line: %.*s\n", end ? (int)(end - expected_at) : 0,
                end ? expected_at : "(none)");
        failures++;
    }
    expected_at = end ? end + 1 : NULL;
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s <library> <models-dir> <jfk.wav> <expected-file>\n", argv[0]);
        return 2;
    }
    if (!open_library(argv[1])) {
        fprintf(stderr, "cannot load %s or find its seven functions\n", argv[1]);
        return 1;
    }
    size_t size = 0;
    expected_at = expected = read_all(argv[4], &size);
    int32_t n = 0;
    float *jfk = read_pcm16(argv[3], &n);
    if (!expected || !jfk || n != 176000) {
        fprintf(stderr, "cannot read %s or %s\n", argv[4], argv[3]);
        return 1;
    }

    char label[256];
    check("no model", lib.transcribe_pcm(jfk, n, "en", 0));
    check("pcm NULL", lib.transcribe_pcm(NULL, 10, "en", 0));

    static const char *const models[] = {"basic", "edge", "german"};
    static const char *const threads[] = {"1", "4", "8"};
    for (size_t t = 0; t < sizeof threads / sizeof *threads; t++) {
        set_threads(threads[t]);
        /* Every model at one thread; more threads with "basic" alone, which keeps
           the run short on a busy machine, where spinning workers crawl. */
        const size_t n_models = t == 0 ? sizeof models / sizeof *models : 1;
        for (size_t m = 0; m < n_models; m++) {
            char model[4096];
            snprintf(model, sizeof model, "%s/%s.bin", argv[2], models[m]);
            if (lib.load(model) != 0) {
                fprintf(stderr, "%s: %s\n", model, lib.last_error());
                return 1;
            }
            static const struct {
                const char *name;
                int32_t samples; /* 0: the whole file through murmuro_transcribe_file */
                const char *language;
                int32_t translate;
            } runs[] = {
                {"file", 0, NULL, 0},          {"pcm all", 176000, "auto", 0}, {"pcm 1 s", 16000, "en", 0},
                {"pcm 50 ms", 800, "en", 0},   {"pcm 20 samples", 20, NULL, 0}, {"translate", 176000, "en", 1},
                {"bad language", 16000, "xx", 0},
            };
            for (size_t r = 0; r < sizeof runs / sizeof *runs; r++) {
                snprintf(label, sizeof label, "threads %s, %s, %s", threads[t], models[m], runs[r].name);
                check(label, runs[r].samples ? lib.transcribe_pcm(jfk, runs[r].samples, runs[r].language,
                                                                  runs[r].translate)
                                             : lib.transcribe_file(argv[3], runs[r].language, runs[r].translate));
            }
        }
    }
    check("missing file", lib.transcribe_file("no-such-folder/missing.wav", "en", 0));
    lib.unload();
    check("after unload", lib.transcribe_pcm(jfk, n, "en", 0));
    if (expected_at && *expected_at) {
        fprintf(stderr, "expected more lines: %s", expected_at);
        failures++;
    }
    free(jfk);
    free(expected);
    return failures ? 1 : 0;
}
