/*
 * Implements the whisper.cpp C entry points the library calls against one process-wide
 * whisper_double record. Init, state, free and full calls bump their counters and record their
 * arguments, then throw, fail or return what the test scripted. Contexts and states are addresses
 * handed out in turn from fixed char arrays. Tests set fields through engine() before a run and
 * read the counters afterwards.
 */
#include "whisper_double.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace {
whisper_double g_engine;
// Contexts and states are only compared by address.
char g_contexts[1024];
// Index wraps modulo the array size, so after 1024 inits addresses repeat.
int g_next_context = 0;
char g_states[1024];
int g_next_state = 0;

struct language { int id; const char *code; const char *name; };
// Enough of the real table for the library's checks; id 5 has no name so the
// "name missing" path can be reached.
const language g_languages[] = {
    {0, "en", "english"}, {2, "de", "german"}, {99, "yue", "cantonese"}, {5, "xx", nullptr},
};
}  // namespace

whisper_double &engine() { return g_engine; }
// Clears scripted behaviour and counters alike; the context and state cursors keep counting.
void reset_engine() { g_engine = whisper_double{}; }

extern "C" {

whisper_context_params whisper_context_default_params(void) {
    whisper_context_params p{};
    p.use_gpu = true;
    p.flash_attn = true;
    return p;
}

whisper_context *whisper_init_with_params_no_state(whisper_model_loader *, whisper_context_params params) {
    g_engine.init_calls++;
    g_engine.init_params = params;
    // Params are recorded first, and throwing is checked before failing, so init_throws wins when
    // both are set.
    if (g_engine.init_throws) throw std::bad_alloc();
    if (g_engine.init_fails) return nullptr;
    return reinterpret_cast<whisper_context *>(&g_contexts[g_next_context++ % sizeof g_contexts]);
}

whisper_state *whisper_init_state(whisper_context *) {
    g_engine.state_calls++;
    if (g_engine.state_throws) throw std::bad_alloc();
    if (g_engine.state_fails) return nullptr;
    return reinterpret_cast<whisper_state *>(&g_states[g_next_state++ % sizeof g_states]);
}

// Like the engine's, both take null and do nothing with it.
void whisper_free(whisper_context *ctx) { g_engine.free_calls += ctx != nullptr; }
void whisper_free_state(whisper_state *state) { g_engine.state_free_calls += state != nullptr; }

whisper_full_params whisper_full_default_params(whisper_sampling_strategy strategy) {
    whisper_full_params p;
    // Zeroing first leaves every field not set below as zero or null.
    std::memset(&p, 0, sizeof p);
    p.strategy = strategy;
    p.n_threads = 4;
    p.print_progress = true;
    p.print_timestamps = true;
    p.print_realtime = true;
    p.no_timestamps = true;
    p.detect_language = true;
    p.language = "en";
    return p;
}

int whisper_lang_id(const char *lang) {
    if (g_engine.lang_id_throws) throw std::runtime_error("lang table unavailable");
    // Matches by code or full name, e.g. "german" gives 2; an entry with a null name matches only
    // by code, and anything unknown gives -1.
    for (const language &l : g_languages)
        if (std::strcmp(lang, l.code) == 0 || (l.name && std::strcmp(lang, l.name) == 0)) return l.id;
    return -1;
}

int whisper_lang_max_id(void) { return g_engine.lang_max_id; }

// Returns null both for an id outside the table and for id 5.
const char *whisper_lang_str_full(int id) {
    for (const language &l : g_languages)
        if (l.id == id) return l.name;
    return nullptr;
}

int whisper_full_with_state(whisper_context *, whisper_state *, whisper_full_params params, const float *samples,
                            int n_samples) {
    g_engine.full_calls++;
    g_engine.full_params = params;
    g_engine.full_samples.assign(samples, samples + n_samples);
    if (g_engine.during_full) {
        // Moved out and cleared before running, so a hook that re-enters this function does not
        // run itself again.
        const std::function<void()> hook = std::move(g_engine.during_full);
        g_engine.during_full = nullptr;
        hook();
    }
    // Checked after recording and after the hook, so counters and samples reflect a call that
    // throws.
    if (g_engine.full_throws) throw std::bad_alloc();
    return g_engine.full_code;
}

int whisper_full_n_segments_from_state(whisper_state *) { return static_cast<int>(g_engine.segments.size()); }
int whisper_full_lang_id_from_state(whisper_state *) { return g_engine.lang_id; }
// at() throws std::out_of_range for an index past the scripted segments; the text itself may be
// null.
const char *whisper_full_get_segment_text_from_state(whisper_state *, int i) { return g_engine.segments.at(i).text; }
int64_t whisper_full_get_segment_t0_from_state(whisper_state *, int i) { return g_engine.segments.at(i).t0; }
int64_t whisper_full_get_segment_t1_from_state(whisper_state *, int i) { return g_engine.segments.at(i).t1; }

}  // extern "C"
