// The host's sample buffer is read within its n_samples, however short: each
// buffer here ends where an inaccessible page begins, so any read past its end
// ends the test with a fault.
#include <gtest/gtest.h>

#include <string>

#include "host.h"
#include "platform.h"
#include "transcripts.h"

namespace {

TEST(BufferBounds, ShortBuffersAreReadOnlyWithinTheirLength) {
    const platform::GuardedPage guard;
    ASSERT_TRUE(guard.ok());
    ASSERT_EQ(murmuro_load(host::model("basic").c_str()), 0) << murmuro_last_error();

    struct Case {
        int32_t n;
        const char *language;
        std::string expected;
    };
    const std::string too_short = transcripts::error_doc("whisper_full failed with code -3");
    const Case cases[] = {
        {1, "en", transcripts::EMPTY},     {1, nullptr, too_short},         {40, nullptr, too_short},
        {41, nullptr, transcripts::EMPTY}, {200, "en", transcripts::EMPTY}, {200, "auto", transcripts::EMPTY},
        {201, "en", transcripts::EMPTY},
    };
    for (const Case &c : cases) {
        float *samples = reinterpret_cast<float *>(guard.end()) - c.n;
        for (int32_t i = 0; i < c.n; i++) samples[i] = (i % 7 - 3) * 0.1f;
        EXPECT_EQ(host::take(murmuro_transcribe_pcm(samples, c.n, c.language, 0)), c.expected)
            << c.n << " samples, language " << (c.language ? c.language : "(null)");
    }
    murmuro_unload();
}

}  // namespace
