#include "params.h"

#include <gtest/gtest.h>

using namespace murmuro;

TEST(ThreadCount, FollowsProcessorsAndEnvironment) {
    struct Case {
        long processors;
        const char *env;
        int32_t expected;
    };
    const Case cases[] = {
        {32, nullptr, 16}, {16, nullptr, 16}, {17, nullptr, 16}, {6, nullptr, 6}, {1, nullptr, 1},
        {0, nullptr, 4},   {-1, nullptr, 4},
        {32, "", 16},  // set but empty counts as unset
        {32, "6", 6},   {8, "64", 64},  {8, "12abc", 12}, {8, " 7", 7}, {8, "+3", 3},
        {8, "0", 1},    {8, "-2", 1},   {8, "abc", 1},    {8, " ", 1},   {0, "0", 1},
        // ggml addresses at most MAX_THREADS workers.
        {8, "512", 512}, {8, "513", MAX_THREADS}, {8, "100000", MAX_THREADS},
        {8, "99999999999999999999999", MAX_THREADS}, {8, "-99999999999999999999999", 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(thread_count(c.processors, c.env), c.expected)
            << "processors " << c.processors << ", MURMURO_THREADS " << (c.env ? c.env : "(unset)");
    }
}

TEST(Language, AutoDetectionRequests) {
    for (const char *yes : {static_cast<const char *>(nullptr), "", "auto", "AUTO"})
        EXPECT_TRUE(wants_auto_language(yes)) << (yes ? yes : "(null)");
    for (const char *no : {"Auto", "auto ", " auto", "en", "aUTO", "autox"})
        EXPECT_FALSE(wants_auto_language(no)) << no;
}
