#include "params.h"

#include <cstdlib>
#include <cstring>

namespace murmuro {

int32_t thread_count(long processors, const char *env) {
    long count;
    if (env && env[0] != '\0') {
        // atoi's reading (leading white space, one sign, digits; 0 when there are
        // none), but defined for numbers of any size.
        count = std::strtol(env, nullptr, 10);
    } else if (processors <= 0) {
        count = 4;
    } else {
        count = processors < 16 ? processors : 16;
    }
    // ggml's CPU backend cannot address more threads than this; a count the host
    // cannot start in full still runs, on the threads that did start.
    if (count > MAX_THREADS) return MAX_THREADS;
    return count < 1 ? 1 : static_cast<int32_t>(count);
}

bool wants_auto_language(const char *language) {
    return !language || language[0] == '\0' || std::strcmp(language, "auto") == 0 ||
           std::strcmp(language, "AUTO") == 0;
}

}  // namespace murmuro
