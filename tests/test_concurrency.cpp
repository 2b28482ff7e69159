// Many host threads at once: transcriptions of buffers and files, bad requests,
// a thread that keeps loading and unloading the model, and one that keeps reading
// the last-error text. Every call must answer a result or a documented error.
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"

using host::take;

namespace {

const std::string NO_MODEL = "{\"error\":\"no model loaded \xE2\x80\x94 call murmuro_load first\"}";
const std::string FIRST_SECOND = R"({"language":"english","text_full":" And so my fellow Americans,","segments":[)"
                                 R"({"t0_ms":0,"t1_ms":300,"text":" And so my fellow Americans,"}]})";
const std::string BAD_ARGS = R"({"error":"pcm is NULL or n_samples <= 0"})";
const std::string BAD_LANGUAGE = R"j({"error":"unknown language code: EN (use \"auto\" or e.g. \"en\",\"zh\")"})j";
const std::string MISSING_FILE = R"({"error":"cannot open file: /nonexistent/a.wav"})";

TEST(Concurrency, EveryCallAnswersWhileModelsComeAndGo) {
    const std::vector<float> jfk = host::read_pcm16(MURMURO_JFK_WAV);
    ASSERT_EQ(jfk.size(), 176000u);
    const std::string model = host::model("basic");
    ASSERT_EQ(murmuro_load(model.c_str()), 0);

    std::atomic<bool> done{false};
    std::atomic<int> unexpected{0}, results{0};
    auto expect_one_of = [&](const std::string &got, std::initializer_list<const std::string *> allowed) {
        for (const std::string *a : allowed)
            if (got == *a) return;
        ADD_FAILURE() << "unexpected answer: " << got;
        unexpected++;
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 8; i++) {
                const std::string got = take(murmuro_transcribe_pcm(jfk.data(), 16000, "en", 0));
                expect_one_of(got, {&FIRST_SECOND, &NO_MODEL});
                if (got != NO_MODEL) results++;
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 3; i++) {
            const std::string got = take(murmuro_transcribe_file(MURMURO_JFK_WAV, nullptr, 0));
            if (got != NO_MODEL && got.rfind(R"({"language":"english","text_full":" And so my)", 0) != 0) {
                ADD_FAILURE() << "unexpected answer: " << got;
                unexpected++;
            }
        }
    });
    // Failing calls racing each other: each must get its own message.
    threads.emplace_back([&] {
        // Every sample is read (and checked) before the language is.
        const std::vector<float> silence(1600, 0.0f);
        for (int i = 0; i < 200; i++) {
            expect_one_of(take(murmuro_transcribe_pcm(nullptr, 1, nullptr, 0)), {&BAD_ARGS});
            expect_one_of(take(murmuro_transcribe_pcm(silence.data(), 1600, "EN", 0)), {&BAD_LANGUAGE, &NO_MODEL});
            expect_one_of(take(murmuro_transcribe_file("/nonexistent/a.wav", "en", 0)), {&MISSING_FILE, &NO_MODEL});
        }
    });
    std::thread loader([&] {
        for (int i = 0; i < 6; i++) {
            if (murmuro_load(model.c_str()) != 0) unexpected++;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            murmuro_unload();
        }
        EXPECT_EQ(murmuro_load(model.c_str()), 0);
    });
    std::thread reader([&] {
        const char *text = murmuro_last_error();
        while (!done.load()) {
            // The text changes in place under us; it must stay terminated.
            std::size_t n = 0;
            while (n < 1024 && __atomic_load_n(&text[n], __ATOMIC_RELAXED) != '\0') n++;
            if (n == 1024) {
                ADD_FAILURE() << "last-error text without a terminator";
                unexpected++;
                return;
            }
        }
    });

    for (std::thread &t : threads) t.join();
    loader.join();
    done = true;
    reader.join();

    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(results.load(), 0);
    // The lock is free and the model usable afterwards.
    EXPECT_EQ(take(murmuro_transcribe_pcm(jfk.data(), 16000, "en", 0)), FIRST_SECOND);
    murmuro_unload();
}

}  // namespace
