#include "params.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sched.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#endif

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

#ifndef _WIN32
namespace {

// The cgroup files are read with fixed buffers and C streams: a transcription
// reads them every time, and nothing here may throw or fail it. A path too long
// for PATH_MAX is one the kernel could not open either.

// The first line of dir/name without its line feed; false when the file cannot
// be read.
bool read_line(const char *dir, const char *name, char *line, int size) {
    char path[PATH_MAX];
    if (std::snprintf(path, sizeof path, "%s/%s", dir, name) >= static_cast<int>(sizeof path)) return false;
    std::FILE *f = std::fopen(path, "re");
    if (!f) return false;
    const bool read = std::fgets(line, size, f) != nullptr;
    std::fclose(f);
    if (read) line[std::strcspn(line, "\n")] = '\0';
    return read;
}

// "<quota> <period>", as cgroup v2's cpu.max holds them: ceil(quota / period)
// processors, or 0 for "max", v1's -1, and anything but two positive numbers.
long quota_processors(const char *text) {
    if (!std::isdigit(static_cast<unsigned char>(text[0]))) return 0;
    char *end;
    const long quota = std::strtol(text, &end, 10);
    if (end[0] != ' ' || !std::isdigit(static_cast<unsigned char>(end[1]))) return 0;
    const long period = std::strtol(end + 1, &end, 10);
    if (end[0] != '\0' || quota <= 0 || period <= 0) return 0;
    return quota / period + (quota % period != 0);
}

// The quota set on one cgroup, in processors; 0 for none.
long cgroup_dir_limit(const char *dir, bool v2) {
    char text[64];
    if (v2) return read_line(dir, "cpu.max", text, sizeof text) ? quota_processors(text) : 0;
    // v1 keeps the two numbers in two files; joined, they read as v2's.
    if (!read_line(dir, "cpu.cfs_quota_us", text, sizeof text / 2)) return 0;
    const std::size_t n = std::strlen(text);
    text[n] = ' ';
    return read_line(dir, "cpu.cfs_period_us", text + n + 1, static_cast<int>(sizeof text - n - 1))
               ? quota_processors(text)
               : 0;
}

// Keeps the smaller of the two, 0 meaning no limit.
void lower(long &limit, long found) {
    if (found > 0 && (limit == 0 || found < limit)) limit = found;
}

// Whether the comma-separated list holds item.
bool has_item(const char *list, const char *item) {
    const std::size_t n = std::strlen(item);
    for (const char *p = list; p; p = std::strchr(p, ',')) {
        if (*p == ',') p++;
        if (std::strncmp(p, item, n) == 0 && (p[n] == ',' || p[n] == '\0')) return true;
    }
    return false;
}

// The process's cgroup in the v2 hierarchy ("0::/path" in /proc/self/cgroup)
// or in v1's with the cpu controller ("4:cpu,cpuacct:/path").
bool own_cgroup(const char *root, bool v2, char *out, std::size_t size) {
    char path[PATH_MAX];
    if (std::snprintf(path, sizeof path, "%s/proc/self/cgroup", root) >= static_cast<int>(sizeof path)) return false;
    std::FILE *f = std::fopen(path, "re");
    if (!f) return false;
    bool found = false;
    char *line = nullptr;
    std::size_t capacity = 0;
    while (!found && getline(&line, &capacity, f) > 0) {
        char *controllers = std::strchr(line, ':');
        char *cgroup = controllers ? std::strchr(controllers + 1, ':') : nullptr;
        if (!cgroup) continue;
        *cgroup++ = '\0';
        cgroup[std::strcspn(cgroup, "\n")] = '\0';
        controllers++;
        found = (v2 ? controllers[0] == '\0' : has_item(controllers, "cpu")) && cgroup[0] == '/' &&
                std::snprintf(out, size, "%s", cgroup) < static_cast<int>(size);
    }
    std::free(line);
    std::fclose(f);
    return found;
}

// Lowers limit to the quotas of the process's cgroup and its ancestors in the
// hierarchy mounted at mount_point, as far up as the mount shows them.
void lower_to_hierarchy(long &limit, const char *root, const char *mount_root, const char *mount_point, bool v2) {
    char cgroup[PATH_MAX];
    if (!own_cgroup(root, v2, cgroup, sizeof cgroup)) return;
    // A mount of a cgroup below the hierarchy's root (as a container may have)
    // shows that cgroup at its mount point, and none outside it.
    const char *below = cgroup;
    if (std::strcmp(mount_root, "/") != 0) {
        const std::size_t n = std::strlen(mount_root);
        if (std::strncmp(cgroup, mount_root, n) != 0 || (cgroup[n] != '/' && cgroup[n] != '\0')) return;
        below += n;
    }
    if (std::strcmp(below, "/") == 0) below = "";  // the mount point, read once
    char dir[PATH_MAX];
    const int top = std::snprintf(dir, sizeof dir, "%s%s", root, mount_point);
    if (std::snprintf(dir, sizeof dir, "%s%s%s", root, mount_point, below) >= static_cast<int>(sizeof dir)) return;
    for (;;) {
        lower(limit, cgroup_dir_limit(dir, v2));
        char *slash = std::strrchr(dir + top, '/');
        if (!slash) return;
        *slash = '\0';
    }
}

// The processors in the process's CPU affinity mask; 0 when it cannot be read.
long affinity_count() {
    // The kernel refuses a mask smaller than its own, which is larger than a
    // cpu_set_t's 1024 processors on larger machines.
    for (int size = CPU_SETSIZE; size <= (1 << 20); size *= 2) {
        cpu_set_t *set = CPU_ALLOC(size);
        if (!set) return 0;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        const bool read = sched_getaffinity(0, bytes, set) == 0;
        const int error = errno;
        const long count = read ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (read || error != EINVAL) return count;
    }
    return 0;
}

}  // namespace

long cgroup_cpu_limit(const char *root) {
    char path[PATH_MAX];
    if (std::snprintf(path, sizeof path, "%s/proc/self/mountinfo", root) >= static_cast<int>(sizeof path)) return 0;
    std::FILE *f = std::fopen(path, "re");
    if (!f) return 0;
    long limit = 0;
    char *line = nullptr;
    std::size_t capacity = 0;
    while (getline(&line, &capacity, f) > 0) {
        // "36 25 0:31 <root> <mount point> <options> [optional fields] - <type> <source> <super options>"
        constexpr int MAX_FIELDS = 16;
        char *field[MAX_FIELDS];
        int n = 0;
        char *save = nullptr;
        for (char *t = strtok_r(line, " \n", &save); t && n < MAX_FIELDS; t = strtok_r(nullptr, " \n", &save))
            field[n++] = t;
        int dash = 6;
        while (dash < n && std::strcmp(field[dash], "-") != 0) dash++;
        if (dash + 3 >= n) continue;
        const char *type = field[dash + 1];
        const bool v2 = std::strcmp(type, "cgroup2") == 0;
        if (v2 || (std::strcmp(type, "cgroup") == 0 && has_item(field[dash + 3], "cpu")))
            lower_to_hierarchy(limit, root, field[3], field[4], v2);
    }
    std::free(line);
    std::fclose(f);
    return limit;
}
#endif

long processor_count() {
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<long>(info.dwNumberOfProcessors);
#else
    long count = affinity_count();
    if (count <= 0) count = sysconf(_SC_NPROCESSORS_ONLN);
    lower(count, cgroup_cpu_limit(""));
    return count;
#endif
}

bool wants_auto_language(const char *language) {
    return !language || language[0] == '\0' || std::strcmp(language, "auto") == 0 ||
           std::strcmp(language, "AUTO") == 0;
}

}  // namespace murmuro
