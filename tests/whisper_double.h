// A scriptable stand-in for the whisper.cpp functions the library calls, for the
// cases the real engine cannot be steered into (failure codes, exceptions, null
// texts, language ids outside the table). Link it instead of whisper.cpp.
#ifndef MURMURO_WHISPER_DOUBLE_H
#define MURMURO_WHISPER_DOUBLE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <whisper.h>

struct double_segment {
    int64_t t0;
    int64_t t1;
    const char *text;  // may be null
};

struct whisper_double {
    // What the engine will do.
    bool init_fails = false;
    bool init_throws = false;
    bool state_fails = false;
    bool state_throws = false;
    bool lang_id_throws = false;
    int full_code = 0;
    bool full_throws = false;
    int lang_id = 0;
    int lang_max_id = 99;
    std::vector<double_segment> segments;
    // Run inside whisper_full, with the library's lock held; cleared before it runs.
    std::function<void()> during_full;

    // What the library asked of it.
    int init_calls = 0;
    int free_calls = 0;  // whisper_free of a context
    int state_calls = 0;
    int state_free_calls = 0;  // whisper_free_state of a state
    int full_calls = 0;
    whisper_context_params init_params{};
    whisper_full_params full_params{};
    std::vector<float> full_samples;
};

// The one engine of the process; reset() puts it back to a model that loads and
// a run that succeeds with no segments.
whisper_double &engine();
void reset_engine();

#endif
