// The run's tuning, worked out afresh at every transcription: pure functions of
// what the machine and the environment say, so they are tested without either.
#ifndef MURMURO_PARAMS_H
#define MURMURO_PARAMS_H

#include <cstdint>

namespace murmuro {

// ggml's CPU backend addresses at most this many threads.
constexpr int32_t MAX_THREADS = 512;

// Worker threads for a run: the processor count capped at 16 (4 when the count
// is not positive), replaced by the leading integer of MURMURO_THREADS's text
// when that is set and not empty; at least 1 and at most MAX_THREADS.
int32_t thread_count(long processors, const char *env);

// True for the requests that mean automatic detection: null, "", "auto", "AUTO".
bool wants_auto_language(const char *language);

}  // namespace murmuro

#endif
