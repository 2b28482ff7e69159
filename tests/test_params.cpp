/*
 * These tests call the helpers from params.h directly, without the library's exported functions.
 * thread_count turns a processor count and the MURMURO_THREADS text into a worker count.
 * wants_auto_language decides which language texts request detection. cgroup_cpu_limit, built only
 * outside Windows, reads the mount table, the process's cgroup file and the quota files below a
 * given root directory, and returns the smallest quota in whole processors, or 0 when none
 * applies. The cgroup cases write their files into a fresh temporary directory per case, so every
 * path in a case is relative to that root.
 */
#include "params.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"

using namespace murmuro;

TEST(ThreadCount, FollowsProcessorsAndEnvironment) {
    struct Case {
        long processors;
        const char *env;
        int32_t expected;
    };
    // Unset or empty means processors capped at 16, and 0 or negative processors give 4. A set
    // value overrides the processor count, even 64 on 8. Its leading integer is used ("12abc"
    // gives 12, " 7" gives 7, "+3" gives 3). Values below 1 or with no digits give 1, values past
    // 512 give MAX_THREADS, and numbers too large to hold clamp by sign to MAX_THREADS or 1.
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

#ifndef _WIN32
namespace {

// A machine's files as cgroup_cpu_limit reads them: paths below the root and
// their contents (a path ending in '/' is a folder).
using Files = std::vector<std::pair<std::string, std::string>>;

// The cgroup2 mount has root "/" at /sys/fs/cgroup. The v1 line lists cpu among its options, which
// marks the hierarchy that holds the cpu controller.
const char V2_MOUNT[] = "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
const char V1_MOUNT[] =
    "33 25 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n";

// Adds the two proc files every case needs, the mount table and the process's cgroup membership,
// to the given quota files.
Files with(Files files, const char *mountinfo, const char *cgroup) {
    files.push_back({"proc/self/mountinfo", mountinfo});
    files.push_back({"proc/self/cgroup", cgroup});
    return files;
}

// cgroup v2 at /sys/fs/cgroup, the process in /a/b.
Files v2(Files files) { return with(std::move(files), V2_MOUNT, "0::/a/b\n"); }

// cgroup v1's cpu controller at /sys/fs/cgroup/cpu,cpuacct, the process in /a/b.
Files v1(Files files) {
    return with(std::move(files), V1_MOUNT, "5:memory:/elsewhere\n4:cpu,cpuacct:/a/b\n0::/\n");
}

// A v1 quota and period in microseconds, in the cgroup at dir.
Files v1_quota(const std::string &dir, const char *quota, const char *period = "100000\n") {
    // An empty dir names the top of the v1 hierarchy.
    const std::string at = "sys/fs/cgroup/cpu,cpuacct" + dir;
    return {{at + "/cpu.cfs_quota_us", quota}, {at + "/cpu.cfs_period_us", period}};
}

// Joins two file lists so quotas for several cgroups can be combined in one case.
Files operator+(Files a, const Files &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(CgroupCpuLimit, SmallestQuotaOfTheCgroupAndItsAncestors) {
    struct Case {
        const char *name;
        Files files;
        long expected;
    };
    const std::string V2_B = "sys/fs/cgroup/a/b/cpu.max", V2_A = "sys/fs/cgroup/a/cpu.max";
    // Quota over period is rounded up to whole processors with a minimum of 1: 150000/100000 gives
    // 2, 1000/100000 gives 1, 250000/100000 gives 3. "max" and -1 mean no limit (0). The smallest
    // value along the path wins: 400000/50000 is 8 for b, but a's 5 is lower.
    const Case cases[] = {
        {"v2, own cgroup", v2({{V2_B, "200000 100000\n"}}), 2},
        {"v2, a part of a processor counts whole", v2({{V2_B, "150000 100000\n"}}), 2},
        {"v2, never below 1", v2({{V2_B, "1000 100000\n"}}), 1},
        {"v2, max", v2({{V2_B, "max 100000\n"}}), 0},
        {"v2, a parent's", v2({{V2_B, "max 100000\n"}, {V2_A, "300000 100000\n"}}), 3},
        {"v2, the root's", v2({{"sys/fs/cgroup/cpu.max", "300000 100000\n"}}), 3},
        {"v2, the smaller of own and parent's", v2({{V2_B, "100000 100000\n"}, {V2_A, "400000 100000\n"}}), 1},
        {"v2, the smaller of parent's and own", v2({{V2_B, "400000 50000\n"}, {V2_A, "500000 100000\n"}}), 5},
        {"v1, own cgroup", v1(v1_quota("/a/b", "250000\n")), 3},
        {"v1, -1", v1(v1_quota("/a/b", "-1\n")), 0},
        {"v1, another period", v1(v1_quota("/a/b", "50000\n", "10000\n")), 5},
        {"v1, nested", v1(v1_quota("/a/b", "-1\n") + v1_quota("/a", "400000\n") + v1_quota("", "-1\n")), 4},
        {"v1, no period", v1({{"sys/fs/cgroup/cpu,cpuacct/a/b/cpu.cfs_quota_us", "200000\n"}}), 0},
        {"v1 and v2 mounted, the v1 controller's quota",
         with(v1_quota("/a/b", "200000\n"), (std::string(V2_MOUNT) + V1_MOUNT).c_str(), "4:cpu,cpuacct:/a/b\n0::/c\n"),
         2},
        {"v1 and v2 quotas, the smaller",
         with(v1_quota("/a/b", "300000\n") + Files{{"sys/fs/cgroup/c/cpu.max", "200000 100000\n"}},
              (std::string(V2_MOUNT) + V1_MOUNT).c_str(), "4:cpu,cpuacct:/a/b\n0::/c\n"),
         2},

        // Malformed values are skipped, and a parent's still counts.
        {"v2, one number", v2({{V2_B, "200000\n"}}), 0},
        {"v2, period 0", v2({{V2_B, "200000 0\n"}}), 0},
        {"v2, quota 0", v2({{V2_B, "0 100000\n"}}), 0},
        {"v2, negative", v2({{V2_B, "-200000 100000\n"}}), 0},
        {"v2, a sign", v2({{V2_B, "+200000 100000\n"}}), 0},
        {"v2, words", v2({{V2_B, "two 100000\n"}}), 0},
        {"v2, more after", v2({{V2_B, "200000 100000 1\n"}}), 0},
        {"v2, empty", v2({{V2_B, ""}}), 0},
        {"v2, a folder", v2({{V2_B + "/", ""}}), 0},
        {"v2, malformed, then a parent's", v2({{V2_B, "200000 x\n"}, {V2_A, "600000 100000\n"}}), 6},
        {"v1, period words", v1(v1_quota("/a/b", "200000\n", "often\n") + v1_quota("/a", "700000\n")), 7},

        // Which mounts and cgroups are read.
        {"no mountinfo", {{"proc/self/cgroup", "0::/a/b\n"}, {V2_B, "200000 100000\n"}}, 0},
        {"no cgroup file", {{"proc/self/mountinfo", V2_MOUNT}, {V2_B, "200000 100000\n"}}, 0},
        {"v1, a hierarchy without the cpu controller is not read",
         with(v1_quota("/a/b", "200000\n") + Files{{"sys/fs/cgroup/cpuset/a/b/cpu.cfs_quota_us", "100000\n"},
                                                    {"sys/fs/cgroup/cpuset/a/b/cpu.cfs_period_us", "100000\n"}},
              (std::string("34 25 0:31 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n") + V1_MOUNT).c_str(),
              "3:cpuset:/a/b\n4:cpu,cpuacct:/a/b\n"),
         2},
        {"malformed mount lines are skipped",
         with(v1_quota("/a/b", "200000\n") + Files{{"sys/fs/cgroup/other/a/b/cpu.max", "100000 100000\n"}},
              (std::string("junk\n\n30 23 0:26 / /sys/fs/cgroup/other rw - cgroup2\n") + V1_MOUNT).c_str(),
              "4:cpu,cpuacct:/a/b\n0::/a/b\n"),
         2},
        {"cgroup lines without their fields are skipped",
         with(Files{{V2_B, "200000 100000\n"}}, V2_MOUNT, "0\n0:\n0::a/b\n0::/a/b\n"), 2},
        // A container's view: the mount shows the cgroup /a at its mount point.
        {"mount of a cgroup, the process below it",
         with(Files{{"sys/fs/cgroup/b/cpu.max", "300000 100000\n"}, {"sys/fs/cgroup/cpu.max", "500000 100000\n"}},
              "30 23 0:26 /a /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", "0::/a/b\n"),
         3},
        {"mount of a cgroup, the process in it",
         with(Files{{"sys/fs/cgroup/cpu.max", "500000 100000\n"}}, "30 23 0:26 /a /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
              "0::/a\n"),
         5},
        {"mount of another cgroup",
         with(Files{{"sys/fs/cgroup/cpu.max", "500000 100000\n"}}, "30 23 0:26 /a /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
              "0::/ab\n"),
         0},
    };
    // Each case gets its own root. A path ending in '/' only has its directories created, which
    // turns cpu.max into a folder.
    for (const Case &c : cases) {
        const std::filesystem::path root = platform::make_temp_dir("murmuro-cgroup");
        ASSERT_FALSE(root.empty());
        for (const auto &[path, text] : c.files) {
            std::filesystem::create_directories((root / path).parent_path());
            // The temporary stream writes the text and closes the file before cgroup_cpu_limit
            // reads it.
            if (path.back() != '/') std::ofstream(root / path) << text;
        }
        EXPECT_EQ(cgroup_cpu_limit(root.c_str()), c.expected) << c.name;
        std::filesystem::remove_all(root);
    }
}
#endif

TEST(Language, AutoDetectionRequests) {
    // Detection is requested only by null, empty, "auto" or "AUTO". Other capitalisations,
    // surrounding spaces and longer words are not.
    for (const char *yes : {static_cast<const char *>(nullptr), "", "auto", "AUTO"})
        EXPECT_TRUE(wants_auto_language(yes)) << (yes ? yes : "(null)");
    for (const char *no : {"Auto", "auto ", " auto", "en", "aUTO", "autox"})
        EXPECT_FALSE(wants_auto_language(no)) << no;
}
