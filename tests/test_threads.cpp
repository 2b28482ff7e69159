// The engine's worker threads as a host meets them, through the built library
// and the real whisper.cpp: a process that forks after transcribing, hosts
// where the threads asked for cannot all be started, how the threads are
// scheduled, and how many there are by default where a container limits the
// processors. Each case runs in a forked child bounded by alarm(), so a crash or
// a hang fails the case, not the run.
#include <dirent.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cpu_limits.h"
#include "host.h"
#include "transcripts.h"

using host::take;

namespace {

// Generous: the generated models transcribe jfk.wav in about a second, but a
// ThreadSanitizer build on a loaded machine took 40 s for a child and its own
// child; a hang still ends in a failure.
constexpr unsigned CHILD_SECONDS = 300;

struct ChildResult {
    int status;          // as from waitpid
    std::string out;     // what the child wrote to stdout
    std::string log;     // what it (and the engine) wrote to stderr
};

std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return s;
}

// Runs body in a forked child whose stdout and stderr come back as texts; the
// child exits 0 after body returns, or dies by SIGALRM after CHILD_SECONDS.
ChildResult in_child(const std::function<void()> &body) {
    int out[2], log[2];
    if (pipe(out) != 0 || pipe(log) != 0) std::abort();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(CHILD_SECONDS);
        dup2(out[1], STDOUT_FILENO);
        dup2(log[1], STDERR_FILENO);
        close(out[0]), close(out[1]), close(log[0]), close(log[1]);
        body();
        std::fflush(nullptr);
        _exit(0);
    }
    close(out[1]), close(log[1]);
    // stderr is read after stdout: the engine's log is small enough for the pipe.
    ChildResult r{0, read_all(out[0]), read_all(log[0])};
    waitpid(pid, &r.status, 0);
    return r;
}

std::string describe(const ChildResult &r) {
    std::string s = WIFSIGNALED(r.status) ? "killed by signal " + std::to_string(WTERMSIG(r.status))
                                          : "exit " + std::to_string(WEXITSTATUS(r.status));
    return s + "\nstdout: " + r.out.substr(0, 600) + "\nstderr tail: " +
           r.log.substr(r.log.size() > 1500 ? r.log.size() - 1500 : 0);
}

bool exited_cleanly(const ChildResult &r) { return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0; }

// The process's threads, by their /proc/self/task paths.
std::set<std::string> tasks() {
    std::set<std::string> paths;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') paths.insert(std::string("/proc/self/task/") + e->d_name);
        closedir(d);
    }
    return paths;
}

class Threads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        jfk_ = host::read_pcm16(MURMURO_JFK_WAV);
        const char *threads = std::getenv("MURMURO_THREADS");
        threads_ = threads ? threads : "";
    }
    void SetUp() override {
        ASSERT_EQ(jfk_.size(), 176000u);
        ASSERT_EQ(murmuro_load(host::model("basic").c_str()), 0) << murmuro_last_error();
    }
    void TearDown() override {
        murmuro_unload();
        setenv("MURMURO_THREADS", threads_.c_str(), 1);
    }
    static std::string pcm(std::size_t n) {
        return take(murmuro_transcribe_pcm(jfk_.data(), static_cast<int32_t>(n), "en", 0));
    }
    // Transcribes jfk.wav while another thread looks every millisecond at the
    // threads started since it began to watch (the engine's workers live only
    // during the call), and passes them to look.
    static std::string pcm_watching(const std::function<void(const std::set<std::string> &)> &look) {
        std::atomic<bool> watching{false}, done{false};
        std::thread watcher([&] {
            // Taken here, so that the caller, the watcher and threads a runtime
            // (a sanitizer) starts beside the first new thread are left out.
            const std::set<std::string> before = tasks();
            watching = true;
            while (!done) {
                std::set<std::string> started;
                for (const std::string &task : tasks())
                    if (before.count(task) == 0) started.insert(task);
                look(started);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        while (!watching) std::this_thread::yield();
        const std::string doc = pcm(jfk_.size());
        done = true;
        watcher.join();
        return doc;
    }
    static void expect_two_engine_threads(const std::function<std::string()> &limit);
    static std::vector<float> jfk_;
    static std::string threads_;
};
std::vector<float> Threads::jfk_;
std::string Threads::threads_;

// Pre-fork servers transcribe, fork workers, and transcribe in them: no engine
// thread or lock of the parent's may be missing or held in the child.
TEST_F(Threads, ForkedChildTranscribesLikeItsParent) {
    for (const char *threads : {"2", "8"}) {
        setenv("MURMURO_THREADS", threads, 1);
        const std::string parent = pcm(jfk_.size());
        ASSERT_EQ(parent, transcripts::BASIC) << threads;
        const ChildResult child = in_child([] {
            std::fputs(pcm(jfk_.size()).c_str(), stdout);
            // and the child's own children, after the child has transcribed
            const ChildResult grandchild = in_child([] { std::fputs(pcm(jfk_.size()).c_str(), stdout); });
            if (!exited_cleanly(grandchild)) std::fputs(describe(grandchild).c_str(), stdout);
            else std::fputs(grandchild.out.c_str(), stdout);
        });
        ASSERT_TRUE(exited_cleanly(child)) << threads << " threads: " << describe(child);
        EXPECT_EQ(child.out, parent + parent) << threads << " threads";
        // The parent is unaffected by its child.
        EXPECT_EQ(pcm(jfk_.size()), parent) << threads;
    }
}

// The engine's threads are started per transcription; where the host cannot
// give them all, the transcription runs on those that started (the engine
// logs how many) and answers as always.
TEST_F(Threads, ThreadsThatCannotStartLeaveTheWorkToTheOthers) {
    struct Case {
        const char *name;
        const char *threads;
        std::function<void()> limit;  // run in the child after the model is loaded
        std::string or_else;          // an answer accepted besides the transcript
    };
    const uid_t nobody = getpwnam("nobody") ? getpwnam("nobody")->pw_uid : 65534;
    // A process limit binds only users without the privilege to exceed it, so
    // root's child becomes nobody first; a limit of 1 leaves no thread to start,
    // 3 leaves two beside the caller (nobody runs nothing else here).
    auto process_limit = [nobody](rlim_t n) {
        return [nobody, n] {
            if (geteuid() == 0 && setuid(nobody) != 0) std::perror("setuid");
            const rlimit lim{n, n};
            if (setrlimit(RLIMIT_NPROC, &lim) != 0) std::perror("setrlimit");
        };
    };
    std::vector<Case> cases = {
        {"process limit 1", "8", process_limit(1), ""},
        {"process limit 3", "8", process_limit(3), ""},
    };
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers reserve terabytes of address space of their own. The
    // threads that start take what is left (8 MiB of stack each), so the run may
    // then find no memory for its buffers: an error document, never an exit.
    cases.push_back({"address space for about 60 thread stacks", "512", [] {
                         // VmSize in pages, then room for what a transcription
                         // allocates and some of the 8 MiB stacks, not 512 of them.
                         long pages = 0;
                         if (FILE *f = std::fopen("/proc/self/statm", "r")) {
                             if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
                             std::fclose(f);
                         }
                         const rlim_t bytes = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (512ul << 20);
                         const rlimit lim{bytes, bytes};
                         if (setrlimit(RLIMIT_AS, &lim) != 0) std::perror("setrlimit");
                     },
                     transcripts::error_doc("whisper_full raised an exception: std::bad_alloc")});
#endif
    for (const Case &c : cases) {
        setenv("MURMURO_THREADS", c.threads, 1);
        const ChildResult child = in_child([&c] {
            c.limit();
            std::fputs(pcm(16000).c_str(), stdout);
        });
        ASSERT_TRUE(exited_cleanly(child)) << c.name << ": " << describe(child);
        EXPECT_TRUE(child.out == transcripts::FIRST_SECOND || (!c.or_else.empty() && child.out == c.or_else))
            << c.name << ": " << describe(child);
        // The limit did bite: the engine's pool started fewer threads than asked.
        EXPECT_NE(child.log.find("ggml_threadpool_new_impl: started "), std::string::npos)
            << c.name << ": " << describe(child);
    }
}

// A thread's scheduling as the kernel reports it: "policy P prio Q slice S",
// prio being 120 + nice and the slice in ns; empty once the thread has ended.
std::string scheduling(const std::string &task_dir) {
    std::map<std::string, long> m;
    if (FILE *f = std::fopen((task_dir + "/sched").c_str(), "r")) {
        char line[256], key[64];
        long value;
        while (std::fgets(line, sizeof line, f)) {
            if (std::sscanf(line, "%63s : %ld", key, &value) == 2) m[key] = value;
        }
        std::fclose(f);
    }
    if (m.empty()) return "";
    return "policy " + std::to_string(m["policy"]) + " prio " + std::to_string(m["prio"]) + " slice " +
           std::to_string(m["se.slice"]);
}

// Engine workers ask for the shortest time slice, so that on a busy host one
// woken in a barrier runs at once; they keep the caller's nice value, a caller
// of another policy leaves them as they are, and the caller's own thread is
// never changed.
TEST_F(Threads, WorkersAskForAShortSliceAndKeepTheCallersPriority) {
    constexpr long SHORT_SLICE = 100000;
    // Kernels before 6.12 accept the request and ignore it: nothing to see there.
    std::string probe;
    std::thread([&probe] {
        struct {
            uint32_t size, policy;
            uint64_t flags;
            int32_t nice;
            uint32_t priority;
            uint64_t runtime, deadline, period;
        } attr{};
        attr.size = sizeof attr;
        attr.runtime = SHORT_SLICE;
        if (syscall(SYS_sched_setattr, 0, &attr, 0) == 0) probe = scheduling("/proc/thread-self");
    }).join();
    if (probe.find(" slice " + std::to_string(SHORT_SLICE)) == std::string::npos) {
        GTEST_SKIP() << "this kernel has no per-thread time slice";
    }

    struct Case {
        const char *name;
        int policy;
        int nice;
        bool short_slice;  // what the engine's workers are expected to get
    };
    const Case cases[] = {
        {"default policy, nice 5", SCHED_OTHER, 5, true},
        {"batch policy", SCHED_BATCH, 0, false},
    };
    setenv("MURMURO_THREADS", "8", 1);
    for (const Case &c : cases) {
        const ChildResult child = in_child([&c] {
            const sched_param none{};
            if (sched_setscheduler(0, c.policy, &none) != 0) std::perror("sched_setscheduler");
            if (setpriority(PRIO_PROCESS, 0, c.nice) != 0) std::perror("setpriority");
            const std::string caller = scheduling("/proc/thread-self");
            // Every other thread seen while the transcription runs, by its scheduling.
            std::set<std::string> seen;
            const std::string doc = pcm_watching([&seen](const std::set<std::string> &started) {
                for (const std::string &task : started) {
                    const std::string s = scheduling(task);
                    if (!s.empty()) seen.insert(s);
                }
            });
            std::printf("%s\n", doc == transcripts::BASIC ? "transcript" : doc.c_str());
            std::printf("caller %s\n", scheduling("/proc/thread-self") == caller ? "unchanged" : "changed");
            for (const std::string &t : seen) std::printf("%s\n", t.c_str());
        });
        ASSERT_TRUE(exited_cleanly(child)) << c.name << ": " << describe(child);
        EXPECT_EQ(child.out.rfind("transcript\ncaller unchanged\n", 0), 0u) << c.name << ": " << child.out;
        // The engine's workers ran with the caller's policy and nice value, with the
        // short slice exactly where the caller had the default policy. (Threads of
        // the runtime's own, such as a sanitizer's, may be seen too.)
        const std::string callers = "policy " + std::to_string(c.policy) + " prio " + std::to_string(120 + c.nice);
        const std::string short_slice = " slice " + std::to_string(SHORT_SLICE);
        bool with_short_slice = false, with_callers = false;
        std::istringstream lines(child.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(callers + " slice ", 0) == 0) with_callers = true;
            if (line.size() > short_slice.size() &&
                line.compare(line.size() - short_slice.size(), short_slice.size(), short_slice) == 0) {
                with_short_slice = true;
                EXPECT_EQ(line, callers + short_slice) << c.name;
            }
        }
        EXPECT_TRUE(with_callers) << c.name << ": " << child.out;
        EXPECT_EQ(with_short_slice, c.short_slice) << c.name << ": " << child.out;
    }
}

// Without MURMURO_THREADS a run has an engine thread for every processor the
// process may use: with limit applied in the child (empty, or what failed), the
// caller and one worker. The engine's pool keeps its workers through the whole
// run, and while it computes the spectrogram as many threads again run beside
// them for a moment, so the count of threads started by the run that is seen
// most often is the pool's.
void Threads::expect_two_engine_threads(const std::function<std::string()> &limit) {
    if (cpu_limits::affinity_count() <= 2) GTEST_SKIP() << "this process may use 2 processors or fewer anyway";
    const ChildResult child = in_child([&limit] {
        unsetenv("MURMURO_THREADS");
        const std::string problem = limit();
        if (!problem.empty()) {
            std::printf("%s\n", problem.c_str());
            return;
        }
        std::map<std::size_t, int> times_seen;
        const std::string doc = pcm_watching([&times_seen](const std::set<std::string> &started) {
            if (!started.empty()) times_seen[started.size()]++;
        });
        std::size_t workers = 0;
        int most = 0;
        for (const auto &[count, times] : times_seen) {
            std::fprintf(stderr, "%zu started threads seen %d times\n", count, times);
            if (times > most) workers = count, most = times;
        }
        std::printf("%s\nengine threads %zu\n", doc == transcripts::BASIC ? "transcript" : doc.c_str(), workers + 1);
    });
    ASSERT_TRUE(exited_cleanly(child)) << describe(child);
    EXPECT_EQ(child.out, "transcript\nengine threads 2\n") << describe(child);
}

TEST_F(Threads, DefaultCountFollowsTheAffinityMask) {
    expect_two_engine_threads([] { return cpu_limits::narrow_affinity(2); });
}

TEST_F(Threads, DefaultCountFollowsTheCpuQuota) {
    const cpu_limits::QuotaCgroup cgroup(2);
    if (!cgroup.problem().empty()) GTEST_SKIP() << "no cgroup with a CPU quota of 2 processors: " << cgroup.problem();
    expect_two_engine_threads([&cgroup] { return cgroup.join(); });
}

}  // namespace
