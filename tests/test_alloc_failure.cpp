// Allocation-failure injection over the built library with the real engine.
//
// This executable replaces malloc and its relatives. Around one exported call it
// counts the heap allocations made on the calling thread and makes the N-th one
// fail, for N = 1, 2, ... up to the number the call makes when nothing fails
// (for loads, whose 250 000 allocations come from 450 call stacks, mostly the
// vocabulary's loop, the first and the last allocation of every distinct call
// stack instead: each N there costs a load and a transcription, so every N would
// take a day; MURMURO_ALLOC_WALK=full asks for it anyway).
// Each N runs in a forked child, so that an engine which aborts or faults on a
// failed allocation is observed and reported instead of ending the harness.
//
// Each child checks:
//  - the answer is one the header allows when memory runs out: NULL, "{}", the
//    error document, an out-of-memory error, the engine's exception or the
//    failure code of the stage that ran out turned into a document, or (for
//    results) the full document with some members missing;
//  - the last-error text is terminated within 1024 bytes and names this call's
//    failure when there was one;
//  - the same call made again answers in full (the lock was released and the
//    engine's state survived);
//  - every block allocated during the call was released by the end of it, or by
//    the model's release for what whisper.cpp keeps in its state (its segments,
//    its grown buffers), so the leak check runs after unloading.
//
// Set MURMURO_ALLOC_REPORT=<file> to get one line per attempt (the call, N, the
// outcome, the stack of the failed allocation, the blocks and bytes left over),
// MURMURO_ALLOC_JOBS for the number of children at once.
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <yyjson.h>

#include "host.h"
#include "transcripts.h"
#include "wav_image.h"

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *__libc_memalign(size_t, size_t);
void *__libc_valloc(size_t);
void *__libc_pvalloc(size_t);
}

namespace inject {

constexpr int MAX_FRAMES = 24;
constexpr int MAX_TRACED = 8;

struct stack {
    int n;
    void *pc[MAX_FRAMES];
};

// One child's account, in memory shared with the parent so that what it wrote
// before a crash survives it.
struct attempt {
    long fail_at;                // N (0: none fails)
    long trace_seq[MAX_TRACED];  // allocations whose stacks the parent asks for
    stack traced[MAX_TRACED];
    bool injected;  // the N-th allocation happened and failed
    stack injected_at;
    int stage;         // 1 called, 2 answer checked, 3 called again, 4 unloaded
    long allocations;  // counted during the call
    int rc;
    bool answer_null;
    char answer[1536];
    char outcome[160];
    char problem[512];  // the first broken rule; empty when none
    long leaked;
    std::size_t leaked_bytes;
    long leaked_seq[MAX_TRACED];
};

// The counting run's record of every allocation's call stack.
constexpr long MAX_COUNTED = 1 << 20;
constexpr int MAX_SITES = 8192;
struct sites {
    long n_alloc;
    int n_sites;
    int site_of[MAX_COUNTED];  // distinct-stack index per allocation
    uint64_t hash[MAX_SITES];
    long first[MAX_SITES];
    long last[MAX_SITES];
    stack where[MAX_SITES];
};

thread_local bool t_armed = false;
thread_local bool t_in_hook = false;
long g_count = 0;
long g_fail_at = 0;
bool g_tracking = false;
attempt *g_attempt = nullptr;
sites *g_sites = nullptr;

// Blocks allocated during the call, by address: open addressing, linear
// probing, deletion by backward shift. Static, so it never allocates.
struct block {
    uintptr_t key;
    long seq;
    std::size_t size;
};
constexpr std::size_t TABLE_SIZE = std::size_t{1} << 20;
block g_table[TABLE_SIZE];
long g_live = 0;

std::size_t slot_of(uintptr_t key) { return (key >> 4) * 0x9E3779B97F4A7C15ull >> 44; }

void table_insert(void *p, long seq, std::size_t size) {
    const uintptr_t key = reinterpret_cast<uintptr_t>(p);
    std::size_t i = slot_of(key);
    while (g_table[i].key != 0 && g_table[i].key != key) i = (i + 1) & (TABLE_SIZE - 1);
    if (g_table[i].key == 0) g_live++;
    g_table[i] = {key, seq, size};
}

void table_erase(void *p) {
    const uintptr_t key = reinterpret_cast<uintptr_t>(p);
    std::size_t i = slot_of(key);
    while (g_table[i].key != key) {
        if (g_table[i].key == 0) return;
        i = (i + 1) & (TABLE_SIZE - 1);
    }
    g_live--;
    // Pull later members of the probe run back over the hole.
    std::size_t hole = i;
    for (std::size_t j = (i + 1) & (TABLE_SIZE - 1); g_table[j].key != 0; j = (j + 1) & (TABLE_SIZE - 1)) {
        const std::size_t home = slot_of(g_table[j].key);
        const bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
        if (movable) {
            g_table[hole] = g_table[j];
            hole = j;
        }
    }
    g_table[hole] = {0, 0, 0};
}

void capture(stack &s) { s.n = backtrace(s.pc, MAX_FRAMES); }

uint64_t hash_of(const stack &s) {
    uint64_t h = 1469598103934665603ull;
    for (int i = 0; i < s.n; i++) h = (h ^ reinterpret_cast<uintptr_t>(s.pc[i])) * 1099511628211ull;
    return h;
}

void record_site() {
    stack s;
    capture(s);
    const uint64_t h = hash_of(s);
    int i = 0;
    while (i < g_sites->n_sites && g_sites->hash[i] != h) i++;
    if (i == g_sites->n_sites && i < MAX_SITES) {
        g_sites->n_sites++;
        g_sites->hash[i] = h;
        g_sites->first[i] = g_count;
        g_sites->where[i] = s;
    }
    if (i < MAX_SITES) g_sites->last[i] = g_count;
    g_sites->n_alloc = g_count;
    if (g_count <= MAX_COUNTED) g_sites->site_of[g_count - 1] = i;
}

// Called before every allocation; true when this one is to fail.
bool before_alloc() {
    if (!t_armed || t_in_hook) return false;
    t_in_hook = true;
    const long seq = ++g_count;
    bool fail = false;
    if (g_sites) record_site();
    if (g_attempt) {
        for (int i = 0; i < MAX_TRACED; i++)
            if (g_attempt->trace_seq[i] == seq) capture(g_attempt->traced[i]);
        if (seq == g_fail_at) {
            capture(g_attempt->injected_at);
            g_attempt->injected = true;
            fail = true;
        }
    }
    t_in_hook = false;
    return fail;
}

void after_alloc(void *p, std::size_t size) {
    if (p && t_armed && g_tracking && !t_in_hook) table_insert(p, g_count, size);
}

void on_free(void *p) {
    if (p && g_live > 0) table_erase(p);
}

void arm(long fail_at) {
    g_count = 0;
    g_fail_at = fail_at;
    g_tracking = true;
    t_armed = true;
}

void disarm() {
    t_armed = false;
    g_tracking = false;
}

}  // namespace inject

extern "C" {

void *malloc(size_t n) {
    if (inject::before_alloc()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __libc_malloc(n);
    inject::after_alloc(p, n);
    return p;
}

void *calloc(size_t count, size_t n) {
    if (inject::before_alloc()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __libc_calloc(count, n);
    inject::after_alloc(p, count * n);
    return p;
}

void *realloc(void *old, size_t n) {
    if (!old) return malloc(n);
    if (n == 0) {
        free(old);
        return nullptr;
    }
    if (inject::before_alloc()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __libc_realloc(old, n);
    if (p) {
        inject::on_free(old);
        inject::after_alloc(p, n);
    }
    return p;
}

void free(void *p) {
    inject::on_free(p);
    __libc_free(p);
}

void *memalign(size_t alignment, size_t n) {
    if (inject::before_alloc()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __libc_memalign(alignment, n);
    inject::after_alloc(p, n);
    return p;
}

void *aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }

int posix_memalign(void **out, size_t alignment, size_t n) {
    if (alignment == 0 || alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void *p = memalign(alignment, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

void *valloc(size_t n) {
    if (inject::before_alloc()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __libc_valloc(n);
    inject::after_alloc(p, n);
    return p;
}

void *pvalloc(size_t n) {
    if (inject::before_alloc()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __libc_pvalloc(n);
    inject::after_alloc(p, n);
    return p;
}

}  // extern "C"

namespace {

using host::take;

using transcripts::BASIC;
using transcripts::EDGE;
using transcripts::error_doc;
using transcripts::FIRST_SECOND;
using transcripts::NO_MODEL;

const char ENGINE_THREW[] = "whisper_full raised an exception: std::bad_alloc";
// The engine's stages that could not get their memory (a graph, its buffers,
// its threads): the encoder, the prompt's decode, a sampled token's decode,
// and the encoder of language detection.
const char ENCODE_FAILED[] = "whisper_full failed with code -6";
const char PROMPT_FAILED[] = "whisper_full failed with code -8";
const char TOKEN_FAILED[] = "whisper_full failed with code -9";
const char DETECTION_FAILED[] = "whisper_full failed with code -3";
const char OOM_READING[] = "out of memory reading wav";
const char OOM_SAMPLES[] = "out of memory";
const char NO_ERROR[] = "no error";

// What a call gave back: a JSON text (or NULL), or a load's return code.
struct answer {
    bool is_rc = false;
    int rc = 0;
    char *text = nullptr;
};

struct scenario {
    const char *name;
    const char *model;  // loaded before the walk; nullptr for none
    std::function<answer()> call;
    std::string full;              // the answer when nothing fails
    std::vector<std::string> oom;  // further error messages memory exhaustion may give
    bool by_site = false;          // the first and last N of each call stack unless MURMURO_ALLOC_WALK=full
    bool loads_basic = false;      // the model loaded again is then made to transcribe
};

struct fixture_data {
    std::vector<float> jfk;
    std::string dir, pcm16_wav, float_wav, not_wav;
};

fixture_data &data() {
    static fixture_data *d = [] {
        auto *d = new fixture_data;
        d->jfk = host::read_pcm16(MURMURO_JFK_WAV);
        char tmpl[] = "/tmp/murmuro-alloc-XXXXXX";
        d->dir = mkdtemp(tmpl);
        auto write = [&](const char *name, const wavtest::bytes &b) {
            const std::string path = d->dir + "/" + name;
            std::FILE *f = std::fopen(path.c_str(), "wb");
            std::fwrite(b.data(), 1, b.size(), f);
            std::fclose(f);
            return path;
        };
        std::vector<int16_t> pcm;
        for (float x : d->jfk) pcm.push_back(static_cast<int16_t>(x * 32768.0f));
        d->pcm16_wav = write("pcm16.wav", wavtest::simple_wav(1, 16, wavtest::pcm16_le(pcm)));
        d->float_wav =
            write("float.wav", wavtest::simple_wav(3, 32, wavtest::f32_le({d->jfk.begin(), d->jfk.begin() + 16000})));
        d->not_wav = write("not.wav", wavtest::bytes(64, 'x'));
        // Removed when the harness exits (its children leave by _exit).
        std::atexit([] {
            fixture_data &d = data();
            for (const std::string &f : {d.pcm16_wav, d.float_wav, d.not_wav}) std::remove(f.c_str());
            rmdir(d.dir.c_str());
        });
        return d;
    }();
    return *d;
}

answer text(char *t) { return {false, 0, t}; }

const std::vector<scenario> &scenarios() {
    static const std::vector<scenario> table = [] {
        fixture_data &d = data();
        const float *jfk = d.jfk.data();
        static const std::string basic = host::model("basic");
        static const std::string missing_model = "/nonexistent/model.bin";
        static const std::string missing_wav = d.dir + "/missing.wav";
        const std::string load_failed = "failed to load whisper model: ";
        std::vector<scenario> t = {
            // Error documents.
            {"PcmArguments",
             nullptr,
             [] { return text(murmuro_transcribe_pcm(nullptr, 10, "en", 0)); },
             error_doc("pcm is NULL or n_samples <= 0"),
             {}},
            {"FileArguments",
             nullptr,
             [] { return text(murmuro_transcribe_file(nullptr, "en", 0)); },
             error_doc("wav_path is NULL or empty"),
             {}},
            {"PcmNoModel",
             nullptr,
             [jfk] { return text(murmuro_transcribe_pcm(jfk, 16000, "en", 0)); },
             error_doc(NO_MODEL),
             {}},
            {"FileNoModel",
             nullptr,
             [&d] { return text(murmuro_transcribe_file(d.pcm16_wav.c_str(), "en", 0)); },
             error_doc(NO_MODEL),
             {}},
            {"PcmBadLanguage",
             "basic",
             [jfk] { return text(murmuro_transcribe_pcm(jfk, 16000, "EN", 0)); },
             transcripts::unknown_language_doc("EN"),
             {ENGINE_THREW}},
            {"FileBadLanguage",
             "basic",
             [&d] { return text(murmuro_transcribe_file(d.float_wav.c_str(), "xx", 0)); },
             transcripts::unknown_language_doc("xx"),
             {"cannot open file: " + d.float_wav, OOM_READING, OOM_SAMPLES, ENGINE_THREW}},
            {"FileMissing",
             "basic",
             [] { return text(murmuro_transcribe_file(missing_wav.c_str(), "en", 0)); },
             error_doc("cannot open file: " + missing_wav),
             {}},
            {"FileNotWav",
             "basic",
             [&d] { return text(murmuro_transcribe_file(d.not_wav.c_str(), "en", 0)); },
             error_doc("not a RIFF/WAVE file"),
             {"cannot open file: " + d.not_wav, OOM_READING}},
            {"PcmEngineCode",
             "basic",
             [jfk] { return text(murmuro_transcribe_pcm(jfk, 20, nullptr, 0)); },
             error_doc("whisper_full failed with code -3"),
             {ENGINE_THREW}},
            // Result documents.
            {"PcmBasicOneSecond",
             "basic",
             [jfk] { return text(murmuro_transcribe_pcm(jfk, 16000, "en", 0)); },
             FIRST_SECOND,
             {ENGINE_THREW, ENCODE_FAILED, PROMPT_FAILED, TOKEN_FAILED}},
            {"PcmBasicDetected",
             "basic",
             [&d] {
                 return text(murmuro_transcribe_pcm(d.jfk.data(), static_cast<int32_t>(d.jfk.size()), nullptr, 0));
             },
             BASIC,
             {ENGINE_THREW, DETECTION_FAILED, ENCODE_FAILED, PROMPT_FAILED, TOKEN_FAILED}},
            {"PcmEdge",
             "edge",
             [&d] { return text(murmuro_transcribe_pcm(d.jfk.data(), static_cast<int32_t>(d.jfk.size()), "en", 0)); },
             EDGE,
             {ENGINE_THREW, ENCODE_FAILED, PROMPT_FAILED, TOKEN_FAILED}},
            {"FilePcm16Basic",
             "basic",
             [&d] { return text(murmuro_transcribe_file(d.pcm16_wav.c_str(), "english", 0)); },
             BASIC,
             {"cannot open file: " + d.pcm16_wav, OOM_READING, OOM_SAMPLES, ENGINE_THREW, ENCODE_FAILED,
              PROMPT_FAILED, TOKEN_FAILED}},
            {"FileFloatBasic",
             "basic",
             [&d] { return text(murmuro_transcribe_file(d.float_wav.c_str(), "en", 1)); },
             FIRST_SECOND,
             {"cannot open file: " + d.float_wav, OOM_READING, OOM_SAMPLES, ENGINE_THREW, ENCODE_FAILED,
              PROMPT_FAILED, TOKEN_FAILED}},
            {"FilePcm16Edge",
             "edge",
             [&d] { return text(murmuro_transcribe_file(d.pcm16_wav.c_str(), "en", 0)); },
             EDGE,
             {"cannot open file: " + d.pcm16_wav, OOM_READING, OOM_SAMPLES, ENGINE_THREW, ENCODE_FAILED,
              PROMPT_FAILED, TOKEN_FAILED}},
        };
        // Loads: the full answer is the return code with its last-error text.
        t.push_back({"LoadModel",
                     nullptr,
                     [] {
                         return answer{true, murmuro_load(basic.c_str()), nullptr};
                     },
                     NO_ERROR,
                     {load_failed + basic},
                     true,
                     true});
        t.push_back({"LoadMissingFile",
                     nullptr,
                     [] {
                         return answer{true, murmuro_load(missing_model.c_str()), nullptr};
                     },
                     load_failed + missing_model,
                     {}});
        t.push_back({"LoadNotAModel",
                     nullptr,
                     [] {
                         return answer{true, murmuro_load(MURMURO_JFK_WAV), nullptr};
                     },
                     load_failed + MURMURO_JFK_WAV,
                     {}});
        t.push_back({"LoadNoPath",
                     "basic",
                     [] {
                         return answer{true, murmuro_load(nullptr), nullptr};
                     },
                     "model_path is NULL or empty",
                     {}});
        return t;
    }();
    return table;
}

const scenario &find_scenario(const std::string &name) {
    for (const scenario &s : scenarios())
        if (name == s.name) return s;
    std::abort();
}

// --- the child's checks: plain functions over yyjson's read-only API.

bool is_member_subset(yyjson_val *got, yyjson_val *want);

// got's segments are a subsequence of want's, each a member subset of its match.
bool is_segment_subsequence(yyjson_val *got, yyjson_val *want) {
    if (!yyjson_is_arr(got) || !yyjson_is_arr(want)) return false;
    std::size_t j = 0;
    const std::size_t n_want = yyjson_arr_size(want);
    for (std::size_t i = 0; i < yyjson_arr_size(got); i++) {
        yyjson_val *g = yyjson_arr_get(got, i);
        while (j < n_want && !is_member_subset(g, yyjson_arr_get(want, j))) j++;
        if (j == n_want) return false;
        j++;
    }
    return true;
}

// Every member of got is in want, in want's order, with an equal value;
// "segments" may lose segments and each segment may lose members.
bool is_member_subset(yyjson_val *got, yyjson_val *want) {
    if (!yyjson_is_obj(got) || !yyjson_is_obj(want)) return false;
    yyjson_obj_iter gi = yyjson_obj_iter_with(got);
    yyjson_obj_iter wi = yyjson_obj_iter_with(want);
    yyjson_val *key;
    while ((key = yyjson_obj_iter_next(&gi))) {
        yyjson_val *wkey;
        while ((wkey = yyjson_obj_iter_next(&wi)) && !yyjson_equals(key, wkey)) {
        }
        if (!wkey) return false;
        yyjson_val *g = yyjson_obj_iter_get_val(key), *w = yyjson_obj_iter_get_val(wkey);
        const bool ok = yyjson_equals_str(key, "segments") ? is_segment_subsequence(g, w) : yyjson_equals(g, w);
        if (!ok) return false;
    }
    return true;
}

struct verdict {
    std::string outcome;  // short class of the answer
    std::string problem;  // empty when the answer is allowed
    std::string message;  // the error message the answer carries, if any
};

verdict judge_text(const scenario &s, const char *got) {
    if (!got) return {"null", "", ""};
    if (s.full == got) return {"complete", "", ""};
    if (std::strcmp(got, "{}") == 0) return {"empty-object", "", ""};
    yyjson_doc *doc = yyjson_read(got, std::strlen(got), 0);
    yyjson_doc *want = yyjson_read(s.full.data(), s.full.size(), 0);
    verdict v;
    yyjson_val *root = yyjson_doc_get_root(doc);
    yyjson_val *error = yyjson_obj_get(root, "error");
    if (!doc) {
        v = {"invalid-json", "not valid JSON", ""};
    } else if (yyjson_is_str(error) && yyjson_obj_size(root) == 1) {
        v.message = yyjson_get_str(error);
        const bool allowed = std::find(s.oom.begin(), s.oom.end(), v.message) != s.oom.end();
        v.outcome = v.message == ENGINE_THREW ? "exception-document" : "error:" + v.message;
        if (!allowed) v.problem = "error not allowed here";
    } else if (yyjson_obj_get(yyjson_doc_get_root(want), "error")) {
        v = {"other", "not the error document", ""};
    } else if (is_member_subset(root, yyjson_doc_get_root(want))) {
        v = {"partial", "", ""};
    } else {
        v = {"other", "not a part of the result document", ""};
    }
    yyjson_doc_free(doc);
    yyjson_doc_free(want);
    return v;
}

std::string full_message(const scenario &s) {
    if (s.full.rfind("{\"error\":", 0) != 0) return "";
    yyjson_doc *doc = yyjson_read(s.full.data(), s.full.size(), 0);
    std::string m = yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(doc), "error"));
    yyjson_doc_free(doc);
    return m;
}

void put(char *out, std::size_t size, const std::string &s) { std::snprintf(out, size, "%s", s.c_str()); }

// The last-error text after the call: terminated, and naming this call's
// failure when the answer carries one.
std::string judge_last_error(const scenario &s, const answer &got, const verdict &v, const std::string &before) {
    const char *text = murmuro_last_error();
    if (strnlen(text, 1024) == 1024) return "last-error text not terminated within 1024 bytes";
    const std::string last = text;
    const bool oom_message = std::find(s.oom.begin(), s.oom.end(), last) != s.oom.end();
    if (got.is_rc) {
        const bool ok = got.rc == 0 ? last == NO_ERROR : (last == s.full || oom_message);
        return ok ? "" : "last error \"" + last + "\" after return code " + std::to_string(got.rc);
    }
    if (!v.message.empty()) return last == v.message ? "" : "last error \"" + last + "\" differs from the document";
    const std::string own = full_message(s);
    if (v.outcome == "complete" && !own.empty()) return last == own ? "" : "last error differs from the document";
    if (v.outcome == "complete" || v.outcome == "partial")
        return last == before ? "" : "a success changed the last error";
    // NULL or "{}": a failing call's message is in the last-error text, and a
    // result that could not be written leaves it as it was.
    const bool known = last == before || last == own || oom_message;
    return known ? "" : "last error \"" + last + "\" is not this call's";
}

[[noreturn]] void child_main(const scenario &s, inject::attempt *a) {
    const std::string before = murmuro_last_error();
    inject::g_attempt = a;
    inject::arm(a->fail_at);
    answer got = s.call();
    inject::disarm();
    a->stage = 1;
    a->allocations = inject::g_count;
    a->rc = got.rc;
    a->answer_null = !got.is_rc && !got.text;
    if (got.text) put(a->answer, sizeof a->answer, got.text);

    verdict v;
    if (got.is_rc) {
        const bool allowed = got.rc == 0 ? s.full == NO_ERROR : got.rc == -1;
        v.outcome = got.rc == 0 ? "loaded" : "load-failed";
        if (!allowed) v.problem = "return code " + std::to_string(got.rc);
    } else {
        v = judge_text(s, got.text);
    }
    std::string problem = v.problem;
    if (problem.empty()) problem = judge_last_error(s, got, v, before);
    put(a->outcome, sizeof a->outcome, v.outcome);
    murmuro_free_string(got.text);
    a->stage = 2;

    // The same call again, with nothing failing, answers in full.
    answer again = s.call();
    a->stage = 3;
    if (problem.empty()) {
        if (again.is_rc) {
            if ((again.rc == 0) != (s.full == NO_ERROR) || murmuro_last_error() != std::string(s.full))
                problem = "the call made again returned " + std::to_string(again.rc) + ": " + murmuro_last_error();
            else if (s.loads_basic && take(murmuro_transcribe_pcm(data().jfk.data(), 16000, "en", 0)) != FIRST_SECOND)
                problem = "the model loaded again does not transcribe";
        } else {
            const std::string t = again.text ? again.text : "(null)";
            if (t != s.full) problem = "the call made again answered " + t;
        }
    }
    murmuro_free_string(again.text);
    put(a->problem, sizeof a->problem, problem);

    murmuro_unload();
    a->stage = 4;
    a->leaked = inject::g_live;
    int k = 0;
    for (const inject::block &b : inject::g_table) {
        if (b.key == 0) continue;
        a->leaked_bytes += b.size;
        if (k < inject::MAX_TRACED) a->leaked_seq[k++] = b.seq;
    }
    std::sort(a->leaked_seq, a->leaked_seq + k);
    _exit(0);
}

// --- the parent's side: forking, waiting, reading the children's accounts.

template <class T>
T *shared() {
    void *p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    return new (p) T();
}

template <class T>
void unshare(T *p) {
    munmap(p, sizeof(T));
}

struct finished {
    inject::attempt a;
    int status;  // as waitpid gives it
    bool timed_out;
    std::string stderr_tail;
};

bool crashed(const finished &f) { return f.timed_out || !WIFEXITED(f.status) || WEXITSTATUS(f.status) != 0; }

std::string describe_end(const finished &f) {
    if (f.timed_out) return "hung (killed after 300 s)";
    if (WIFSIGNALED(f.status)) return std::string("signal ") + strsignal(WTERMSIG(f.status));
    if (WIFEXITED(f.status) && WEXITSTATUS(f.status) != 0) return "exit " + std::to_string(WEXITSTATUS(f.status));
    return "exit 0";
}

int jobs() {
    const char *env = std::getenv("MURMURO_ALLOC_JOBS");
    const int n = env ? std::atoi(env) : 2;
    return n < 1 ? 1 : n;
}

std::string read_tail(const std::string &path, std::size_t max) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return "";
    std::string s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        s.append(buf, n);
        if (s.size() > 4 * max) s.erase(0, s.size() - max);
    }
    std::fclose(f);
    return s.size() > max ? s.substr(s.size() - max) : s;
}

// Runs one child per entry of `plans` (only fail_at and trace_seq are read),
// at most jobs() at a time, and returns their accounts in the same order.
std::vector<finished> run_children(const scenario &s, const std::vector<inject::attempt> &plans) {
    const int max_jobs = jobs();
    std::vector<finished> out(plans.size());
    struct running {
        pid_t pid;
        std::size_t index;
        inject::attempt *slot;
        std::string err;
        std::chrono::steady_clock::time_point start;
    };
    std::vector<running> live;
    std::size_t next = 0;
    const std::string err_base = data().dir + "/child-" + std::to_string(getpid()) + "-";
    while (next < plans.size() || !live.empty()) {
        while (next < plans.size() && static_cast<int>(live.size()) < max_jobs) {
            running r{0, next, shared<inject::attempt>(), err_base + std::to_string(next) + ".err",
                      std::chrono::steady_clock::now()};
            r.slot->fail_at = plans[next].fail_at;
            std::copy(std::begin(plans[next].trace_seq), std::end(plans[next].trace_seq), r.slot->trace_seq);
            std::fflush(nullptr);
            r.pid = fork();
            if (r.pid == 0) {
                const int fd = open(r.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                dup2(fd, 1);
                dup2(fd, 2);
                close(fd);
                child_main(s, r.slot);
            }
            live.push_back(r);
            next++;
        }
        bool any = false;
        for (std::size_t i = 0; i < live.size();) {
            running &r = live[i];
            int status = 0;
            const bool late = std::chrono::steady_clock::now() - r.start > std::chrono::seconds(300);
            if (late) kill(r.pid, SIGKILL);
            if (waitpid(r.pid, &status, late ? 0 : WNOHANG) == r.pid) {
                finished &f = out[r.index];
                f.a = *r.slot;
                f.status = status;
                f.timed_out = late;
                if (crashed(f)) f.stderr_tail = read_tail(r.err, 16384);
                unlink(r.err.c_str());
                unshare(r.slot);
                live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
                any = true;
            } else {
                i++;
            }
        }
        if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return out;
}

// --- symbols, for the findings: module-relative addresses through addr2line.

struct frame_info {
    std::string module;    // file name only
    std::string function;  // demangled, or module+offset when the module has no symbol for it
};

std::map<void *, frame_info> symbolize(const std::set<void *> &pcs) {
    std::map<std::string, std::vector<std::pair<void *, uintptr_t>>> by_module;
    std::map<void *, frame_info> out;
    for (void *pc : pcs) {
        Dl_info info{};
        if (!dladdr(pc, &info) || !info.dli_fname) {
            out[pc] = {"?", "?"};
            continue;
        }
        const uintptr_t offset = reinterpret_cast<uintptr_t>(pc) - reinterpret_cast<uintptr_t>(info.dli_fbase) - 1;
        by_module[info.dli_fname].push_back({pc, offset});
    }
    for (const auto &[module, list] : by_module) {
        std::string command = "addr2line -C -f -e '" + module + "'";
        for (const auto &[pc, offset] : list) {
            char hex[32];
            std::snprintf(hex, sizeof hex, " 0x%lx", static_cast<unsigned long>(offset));
            command += hex;
        }
        std::FILE *p = popen(command.c_str(), "r");
        const std::string base = module.substr(module.rfind('/') + 1);
        char line[4096];
        for (const auto &[pc, offset] : list) {
            std::string function = p && std::fgets(line, sizeof line, p) ? line : "??\n";
            function.pop_back();
            if (p && !std::fgets(line, sizeof line, p)) line[0] = '\0';  // file:line
            if (function == "??") {
                char hex[32];
                std::snprintf(hex, sizeof hex, "+0x%lx", static_cast<unsigned long>(offset));
                function = base + hex;
            }
            out[pc] = {base, function};
        }
        if (p) pclose(p);
    }
    return out;
}

// A demangled name without its parameter list or anonymous-namespace prefix.
std::string short_name(std::string name) {
    const std::string anonymous = "(anonymous namespace)::";
    for (std::size_t at; (at = name.find(anonymous)) != std::string::npos;) name.erase(at, anonymous.size());
    int depth = 0;
    for (std::size_t i = 0; i < name.size(); i++) {
        if (name[i] == '<') depth++;
        if (name[i] == '>') depth--;
        if (name[i] == '(' && depth == 0 && i > 0) return name.substr(0, i);
    }
    return name;
}

// The library frames of a stack, innermost first: who asked for the memory,
// below the allocator and the C++ runtime and above this harness.
std::vector<std::string> requesters(const inject::stack &s, std::map<void *, frame_info> &names, int keep) {
    Dl_info self{};
    dladdr(reinterpret_cast<void *>(&short_name), &self);
    const std::string harness = std::string(self.dli_fname).substr(std::string(self.dli_fname).rfind('/') + 1);
    std::vector<std::string> out;
    for (int i = 0; i < s.n && static_cast<int>(out.size()) < keep; i++) {
        const frame_info &f = names[s.pc[i]];
        if (f.module == harness) {
            if (!out.empty()) break;
            continue;
        }
        const bool runtime = f.module.rfind("libc.so", 0) == 0 || f.module.rfind("libstdc++", 0) == 0 ||
                             f.module.rfind("libgcc", 0) == 0;
        if (!runtime || !out.empty()) out.push_back(short_name(f.function));
    }
    return out;
}

// Whether the allocation was the engine's (whisper.cpp or ggml, whatever C++
// library code it went through) rather than murmuro's own or yyjson's on its behalf.
bool engine_site(const std::vector<std::string> &chain) {
    for (const std::string &name : chain) {
        if (name.rfind("murmuro", 0) == 0) return false;
        if (name.rfind("whisper", 0) == 0 || name.rfind("ggml", 0) == 0) return true;
    }
    return false;
}

std::string join(const std::vector<std::string> &parts, const char *sep) {
    std::string s;
    for (const std::string &p : parts) s += (s.empty() ? "" : sep) + p;
    return s;
}

bool walk_everything() {
    const char *env = std::getenv("MURMURO_ALLOC_WALK");
    return env && std::strcmp(env, "full") == 0;
}

// whisper.cpp logs every load and run to stderr; the walk's own report is
// what this test has to say.
class quiet_stderr {
public:
    quiet_stderr() : saved_(dup(2)) {
        std::fflush(stderr);
        const int fd = open("/dev/null", O_WRONLY);
        dup2(fd, 2);
        close(fd);
    }
    ~quiet_stderr() {
        dup2(saved_, 2);
        close(saved_);
    }
    quiet_stderr(const quiet_stderr &) = delete;
    quiet_stderr &operator=(const quiet_stderr &) = delete;

private:
    int saved_;
};

class AllocFailure : public ::testing::TestWithParam<const char *> {
protected:
    static void SetUpTestSuite() {
        // Every run is one thread, so the order of allocations is the same in
        // every child; and backtrace's own first-use loading is done here.
        setenv("MURMURO_THREADS", "1", 1);
        // ggml's abort otherwise attaches gdb to the dying child for a backtrace.
        setenv("GGML_NO_BACKTRACE", "1", 1);
        void *pcs[4];
        backtrace(pcs, 4);
        data();
    }
};

TEST_P(AllocFailure, EveryFailedAllocationEndsInAnAllowedAnswer) {
    const scenario &s = find_scenario(GetParam());
    quiet_stderr quiet;
    murmuro_unload();
    if (s.model) {
        ASSERT_EQ(murmuro_load(host::model(s.model).c_str()), 0);
    }
    // Twice, so that the engine's state has grown to what this call needs and
    // its one-time caches exist before anything is counted.
    for (int i = 0; i < 2; i++) {
        answer warm = s.call();
        murmuro_free_string(warm.text);
        if (warm.is_rc && warm.rc == 0) {
            murmuro_unload();
            if (s.model) {
                ASSERT_EQ(murmuro_load(host::model(s.model).c_str()), 0);
            }
        }
    }

    // The counting run: how many allocations, from how many call stacks.
    inject::sites *sites = shared<inject::sites>();
    inject::g_sites = sites;
    std::vector<finished> count = run_children(s, {inject::attempt{}});
    inject::g_sites = nullptr;
    ASSERT_FALSE(crashed(count[0])) << describe_end(count[0]) << "\n" << count[0].stderr_tail;
    ASSERT_STREQ(count[0].a.problem, "") << "with nothing failing";
    ASSERT_EQ(count[0].a.leaked, 0) << "with nothing failing";
    const long total = count[0].a.allocations;
    ASSERT_EQ(sites->n_alloc == 0 ? total : sites->n_alloc, total);
    ASSERT_LE(total, inject::MAX_COUNTED);
    ASSERT_LT(sites->n_sites, inject::MAX_SITES);

    std::vector<inject::attempt> plans;
    const bool by_site = s.by_site && !walk_everything();
    for (long n = 1; n <= total; n++) {
        const int site = sites->site_of[n - 1];
        if (by_site && sites->first[site] != n && sites->last[site] != n) continue;
        plans.push_back(inject::attempt{});
        plans.back().fail_at = n;
    }
    std::vector<finished> results = run_children(s, plans);

    // Leaked blocks are named by replaying their child with their stacks traced.
    std::vector<inject::attempt> replays;
    std::map<long, std::size_t> replay_of;  // N -> index in replays
    for (const finished &f : results) {
        if (crashed(f) || f.a.leaked == 0) continue;
        replay_of[f.a.fail_at] = replays.size();
        replays.push_back(inject::attempt{});
        replays.back().fail_at = f.a.fail_at;
        std::copy(std::begin(f.a.leaked_seq), std::end(f.a.leaked_seq), replays.back().trace_seq);
    }
    const std::vector<finished> traces = run_children(s, replays);

    std::set<void *> pcs;
    auto add_pcs = [&](const inject::stack &st) { pcs.insert(st.pc, st.pc + st.n); };
    for (const finished &f : results) add_pcs(f.a.injected_at);
    for (const finished &f : traces)
        for (const inject::stack &st : f.a.traced) add_pcs(st);
    std::map<void *, frame_info> names = symbolize(pcs);

    // ggml's C code ends the process when its own allocations fail, and
    // whisper.cpp's failed loads leave blocks behind: both are the engine's and
    // are reported as findings, failing the test only with MURMURO_ALLOC_STRICT
    // set. A crash or leak from murmuro's own allocations, a crash after the
    // call returned, and every answer outside the allowed set always fail.
    const bool strict = std::getenv("MURMURO_ALLOC_STRICT") != nullptr;
    std::map<std::string, int> outcomes;
    std::map<std::string, std::vector<long>> findings;  // grouped by what happened where
    std::map<std::string, std::pair<long, std::size_t>> largest_leak;  // of each leak finding: blocks, bytes
    std::FILE *report = nullptr;
    if (const char *path = std::getenv("MURMURO_ALLOC_REPORT")) report = std::fopen(path, "a");
    for (const finished &f : results) {
        const inject::attempt &a = f.a;
        const std::vector<std::string> chain = requesters(a.injected_at, names, 8);
        const std::string who = join({chain.begin(), chain.begin() + std::min<std::size_t>(chain.size(), 4)}, " < ");
        const std::string at =
            s.name + std::string(" N=") + std::to_string(a.fail_at) + " (failed allocation from " + who + "): ";
        std::string outcome = crashed(f) ? describe_end(f) : a.outcome;
        if (crashed(f)) {
            // The line that says why: a sanitizer's report where there is one
            // (UBSan under MURMURO_SANITIZE=undefined), else the last line.
            std::string tail = f.stderr_tail;
            while (!tail.empty() && tail.back() == '\n') tail.pop_back();
            const std::size_t report = tail.rfind(": runtime error:");
            const std::size_t line = tail.rfind('\n', report == std::string::npos ? std::string::npos : report);
            tail = tail.substr(line == std::string::npos ? 0 : line + 1);
            tail = tail.substr(0, tail.find('\n'));
            // A sanitizer's report counts as the engine's crash only when it
            // is about the engine's own source.
            const bool sanitizer_elsewhere =
                report != std::string::npos && tail.substr(0, tail.find(':')).find("/whisper.cpp/") == std::string::npos;
            const bool engine = engine_site(chain) && a.stage == 0 && !sanitizer_elsewhere;
            findings[std::string(engine ? "engine crash: " : "crash: ") + outcome + " at stage " +
                     std::to_string(a.stage) + "\n    " + tail + "\n    failed allocation from " + who]
                .push_back(a.fail_at);
            if (!engine || strict) ADD_FAILURE() << at << outcome << " at stage " << a.stage << "\n  " << tail;
        } else {
            if (!a.injected) ADD_FAILURE() << at << "that allocation never happened: the call is not repeatable";
            if (a.problem[0])
                ADD_FAILURE() << at << a.problem << "\n  answer: " << (a.answer_null ? "(null)" : a.answer);
        }
        if (!crashed(f) && a.leaked) {
            outcome += " +leak";
            const finished &trace = traces[replay_of[a.fail_at]];
            bool engine = true;
            std::string blocks;
            for (int k = 0; k < inject::MAX_TRACED && trace.a.trace_seq[k]; k++) {
                const std::vector<std::string> origin = requesters(trace.a.traced[k], names, 8);
                engine = engine && engine_site(origin);
                blocks += "\n    block from " +
                          join({origin.begin(), origin.begin() + std::min<std::size_t>(origin.size(), 4)}, " < ");
            }
            const std::string what = std::string(engine ? "engine leak after " : "leak after ") + a.outcome + blocks +
                                     "\n    failed allocation from " + who;
            findings[what].push_back(a.fail_at);
            largest_leak[what] = std::max(largest_leak[what], std::make_pair(a.leaked, a.leaked_bytes));
            if (!engine || strict)
                ADD_FAILURE() << at << a.leaked << " blocks (" << a.leaked_bytes
                              << " bytes) allocated during the call were never released" << blocks;
        }
        outcomes[outcome]++;
        if (report)
            std::fprintf(report, "%s\t%ld\t%s\t%s\t%ld\t%zu\n", s.name, a.fail_at, outcome.c_str(),
                         join(chain, " < ").c_str(), a.leaked, a.leaked_bytes);
    }
    if (report) std::fclose(report);

    std::printf("[ summary  ] %s: %ld allocations from %d call stacks; %zu walked%s\n", s.name, total, sites->n_sites,
                results.size(), by_site ? " (the first and last of each stack)" : "");
    for (const auto &[name, n] : outcomes) std::printf("    %5d  %s\n", n, name.c_str());
    for (const auto &[what, ns] : findings) {
        std::string list;
        for (std::size_t i = 0; i < ns.size() && i < 12; i++) list += (i ? "," : "") + std::to_string(ns[i]);
        if (ns.size() > 12) list += ",... (" + std::to_string(ns.size()) + ")";
        std::printf("[ finding  ] %s %s\n    N=%s\n", s.name, what.c_str(), list.c_str());
        if (largest_leak.count(what))
            std::printf("    largest: %ld blocks, %zu bytes\n", largest_leak[what].first, largest_leak[what].second);
    }
    unshare(sites);
    murmuro_unload();
}

// The harness itself: it must see each allocation, a leak on the path where
// one fails, and a crash, or the walks above could pass without looking.
void *volatile g_sink;

TEST_F(AllocFailure, HarnessSeesEachAllocationItsLeaksAndCrashes) {
    murmuro_unload();
    const scenario fake{"Fake",
                        nullptr,
                        [] {
                            void *a = std::malloc(8);
                            g_sink = a;
                            void *b = std::malloc(24);
                            if (!a) std::abort();
                            if (b) std::free(a);  // when b failed, a is lost
                            g_sink = b;
                            std::free(g_sink);
                            return answer{true, 0, nullptr};
                        },
                        NO_ERROR,
                        {}};
    std::vector<inject::attempt> plans(3);
    for (int i = 0; i < 3; i++) plans[i].fail_at = i + 1;
    const std::vector<finished> r = run_children(fake, plans);
    EXPECT_TRUE(r[0].a.injected);
    EXPECT_TRUE(WIFSIGNALED(r[0].status) && WTERMSIG(r[0].status) == SIGABRT) << describe_end(r[0]);
    ASSERT_FALSE(crashed(r[1])) << describe_end(r[1]);
    EXPECT_TRUE(r[1].a.injected);
    EXPECT_EQ(r[1].a.leaked, 1);
    EXPECT_EQ(r[1].a.leaked_bytes, 8u);
    EXPECT_EQ(r[1].a.leaked_seq[0], 1);
    ASSERT_FALSE(crashed(r[2])) << describe_end(r[2]);
    EXPECT_FALSE(r[2].a.injected);
    EXPECT_EQ(r[2].a.allocations, 2);
    EXPECT_EQ(r[2].a.leaked, 0);
}

// The calls with nothing to allocate cannot fail for memory.
TEST_F(AllocFailure, TheOtherExportsAllocateNothing) {
    ASSERT_EQ(murmuro_load(host::model("basic").c_str()), 0);
    char *text = murmuro_transcribe_pcm(data().jfk.data(), 16000, "en", 0);
    ASSERT_NE(text, nullptr);
    inject::arm(0);
    inject::g_tracking = false;
    murmuro_free_string(text);
    murmuro_free_string(nullptr);
    murmuro_unload();
    murmuro_unload();
    const bool texts = murmuro_last_error()[0] != '\0' && murmuro_version()[0] != '\0';
    inject::disarm();
    EXPECT_TRUE(texts);
    EXPECT_EQ(inject::g_count, 0);
}

std::vector<const char *> scenario_names() {
    return {"PcmArguments",     "FileArguments",   "PcmNoModel",     "FileNoModel",    "PcmBadLanguage",
            "FileBadLanguage",  "FileMissing",     "FileNotWav",     "PcmEngineCode",  "PcmBasicOneSecond",
            "PcmBasicDetected", "PcmEdge",         "FilePcm16Basic", "FileFloatBasic", "FilePcm16Edge",
            "LoadModel",        "LoadMissingFile", "LoadNotAModel",  "LoadNoPath"};
}

INSTANTIATE_TEST_SUITE_P(Calls, AllocFailure, ::testing::ValuesIn(scenario_names()),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

}  // namespace
