// The two limits on processors that containers set, applied to a process of
// the thread tests or of the bench: a narrower CPU affinity mask, and a cgroup
// with a CPU quota. Linux only.
#ifndef MURMURO_TESTS_CPU_LIMITS_H
#define MURMURO_TESTS_CPU_LIMITS_H

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace cpu_limits {

// The processors in the calling thread's affinity mask.
inline int affinity_count() {
    cpu_set_t mask;
    return sched_getaffinity(0, sizeof mask, &mask) == 0 ? CPU_COUNT(&mask) : 0;
}

// Narrows the calling thread's affinity mask, and so that of the threads it
// starts, to its first n processors; empty, or what failed.
inline std::string narrow_affinity(int n) {
    cpu_set_t mask, narrow;
    CPU_ZERO(&narrow);
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) return std::string("sched_getaffinity: ") + std::strerror(errno);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&narrow) < n; cpu++)
        if (CPU_ISSET(cpu, &mask)) CPU_SET(cpu, &narrow);
    if (CPU_COUNT(&narrow) < n) return "the affinity mask holds fewer than " + std::to_string(n) + " processors";
    if (sched_setaffinity(0, sizeof narrow, &narrow) != 0) return std::string("sched_setaffinity: ") + std::strerror(errno);
    return "";
}

// Writes text to a cgroup file at once; empty, or what failed.
inline std::string write_file(const std::string &path, const std::string &text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const std::string problem = written ? "" : path + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return problem;
}

// A cgroup with a quota of n processors, made at the root of the hierarchy
// that holds the cpu controller (cgroup v2, else v1's) when this process may
// write there, and removed with the object; the processes that join it must
// have ended by then.
class QuotaCgroup {
public:
    explicit QuotaCgroup(int n) {
        std::ifstream mounts("/proc/self/mountinfo");
        std::string v1, v2;
        for (std::string line; std::getline(mounts, line);) {
            std::istringstream fields(line);
            std::string skip, point, type, options;
            fields >> skip >> skip >> skip >> skip >> point;
            while (fields >> skip && skip != "-") {
            }
            fields >> type >> skip >> options;
            // v2 lists its controllers in a file, v1 among the mount's options.
            std::ifstream v2_list(type == "cgroup2" ? point + "/cgroup.controllers" : "");
            std::istringstream v1_list(type == "cgroup" ? options : "");
            bool cpu = false;
            for (std::string word; v2_list >> word;) cpu = cpu || word == "cpu";
            for (std::string word; std::getline(v1_list, word, ',');) cpu = cpu || word == "cpu";
            if (cpu) (type == "cgroup2" ? v2 : v1) = point;
        }
        const std::string &top = v2.empty() ? v1 : v2;
        if (top.empty()) {
            problem_ = "no cgroup hierarchy with the cpu controller is mounted";
            return;
        }
        const std::string dir = top + "/murmuro-quota-" + std::to_string(getpid());
        // v2 hands the controller down only where the parent enables it.
        if (!v2.empty()) problem_ = write_file(top + "/cgroup.subtree_control", "+cpu");
        if (problem_.empty() && mkdir(dir.c_str(), 0755) != 0) problem_ = dir + ": " + std::strerror(errno);
        if (!problem_.empty()) return;
        dir_ = dir;
        const std::string quota = std::to_string(n * 100000);
        problem_ = v2.empty() ? write_file(dir + "/cpu.cfs_period_us", "100000") +
                                    write_file(dir + "/cpu.cfs_quota_us", quota)
                              : write_file(dir + "/cpu.max", quota + " 100000");
    }
    ~QuotaCgroup() {
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    QuotaCgroup(const QuotaCgroup &) = delete;
    QuotaCgroup &operator=(const QuotaCgroup &) = delete;

    // Empty when the cgroup and its quota were made; else what failed.
    const std::string &problem() const { return problem_; }

    // Moves the calling process into the cgroup; empty, or what failed.
    std::string join() const { return write_file(dir_ + "/cgroup.procs", std::to_string(getpid())); }

private:
    std::string dir_, problem_;
};

}  // namespace cpu_limits

#endif
