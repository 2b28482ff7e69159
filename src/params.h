// The run's tuning, worked out afresh at every transcription: pure functions of
// what the machine and the environment say, so they are tested without either,
// and processor_count, which asks the machine.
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

// The processors this process may use. On Linux: those in its CPU affinity
// mask (all online ones when the mask cannot be read), lowered to
// cgroup_cpu_limit(""). On Windows: GetSystemInfo's count.
long processor_count();

#ifndef _WIN32
// The CPU quota of the process's cgroup and of each ancestor, in processors:
// the smallest ceil(quota / period) among them (cgroup v2's cpu.max, v1's
// cpu.cfs_quota_us and cpu.cfs_period_us), 0 when none sets one. The cgroup
// mounts and the process's place in them come from <root>/proc/self/mountinfo
// and <root>/proc/self/cgroup, and every mount point is read below root ("" for
// the machine itself). A file that is missing or malformed sets no limit.
long cgroup_cpu_limit(const char *root);
#endif

// True for the requests that mean automatic detection: null, "", "auto", "AUTO".
bool wants_auto_language(const char *language);

}  // namespace murmuro

#endif
