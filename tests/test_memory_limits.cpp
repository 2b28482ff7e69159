// The engine where memory runs out, through the built library and the real
// whisper.cpp: an address-space limit (RLIMIT_AS) below what a load or a
// transcription needs makes ggml's buffers, its tables and whisper.cpp's
// containers fail to allocate. Every call must still answer (0 or -1, a
// document or an error document), and once the limit is raised the same
// process loads and transcribes in full. Each limit runs in a forked child,
// so a crash fails that limit only.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "transcripts.h"

using host::take;

namespace {

constexpr unsigned CHILD_SECONDS = 300;
constexpr int JOBS = 4;

// "VmSize:" or "VmPeak:" from /proc/self/status, in bytes.
rlim_t vm(const char *field) {
    rlim_t kb = 0;
    if (std::FILE *f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        const std::size_t n = std::strlen(field);
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, field, n) == 0) kb = std::strtoull(line + n, nullptr, 10);
        std::fclose(f);
    }
    return kb << 10;
}

// The soft limit only: the hard one stays, so the child can raise it again.
bool limit_address_space(rlim_t bytes) {
    rlimit lim{};
    if (getrlimit(RLIMIT_AS, &lim) != 0) return false;
    lim.rlim_cur = bytes;
    return setrlimit(RLIMIT_AS, &lim) == 0;
}

bool lift_limit() { return limit_address_space(RLIM_INFINITY); }

struct child {
    pid_t pid;
    int out;  // read end of its stdout
};

// Runs each body in a forked child, JOBS at a time. A body writes one line to
// stdout and answers 0 when all its checks held; a child that crashes, hangs
// (SIGALRM) or answers otherwise fails the test with what it wrote.
std::vector<std::string> in_children(const std::vector<std::function<int()>> &bodies) {
    std::vector<std::string> lines(bodies.size());
    std::vector<std::pair<child, std::size_t>> running;
    auto reap = [&] {
        auto [c, i] = running.front();
        running.erase(running.begin());
        char buf[4096];
        ssize_t n;
        while ((n = read(c.out, buf, sizeof buf)) > 0) lines[i].append(buf, static_cast<std::size_t>(n));
        close(c.out);
        int status = 0;
        waitpid(c.pid, &status, 0);
        if (WIFSIGNALED(status))
            ADD_FAILURE() << lines[i] << ": killed by signal " << WTERMSIG(status);
        else
            EXPECT_EQ(WEXITSTATUS(status), 0) << lines[i];
    };
    for (std::size_t i = 0; i < bodies.size(); i++) {
        if (running.size() == JOBS) reap();
        int fds[2];
        if (pipe(fds) != 0) std::abort();
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(CHILD_SECONDS);
            close(fds[0]);
            dup2(fds[1], STDOUT_FILENO);
            close(fds[1]);
            // whisper.cpp logs every load; the engine's reasons are not what
            // this test reads.
            if (!std::freopen("/dev/null", "w", stderr)) std::_Exit(90);
            const int rc = bodies[i]();
            std::fflush(nullptr);
            std::_Exit(rc);
        }
        close(fds[1]);
        running.push_back({{pid, fds[0]}, i});
    }
    while (!running.empty()) reap();
    return lines;
}

class MemoryLimits : public ::testing::Test {
protected:
    static void SetUpTestSuite() { jfk_ = host::read_pcm16(MURMURO_JFK_WAV); }
    static std::string transcribe() {
        return take(murmuro_transcribe_pcm(jfk_.data(), static_cast<int32_t>(jfk_.size()), "en", 0));
    }
    static std::vector<float> jfk_;
};
std::vector<float> MemoryLimits::jfk_;

// What a transcription may answer when memory runs out: the engine's code or
// its exception, as an error document that the last-error text repeats.
bool out_of_memory_answer(const std::string &doc) {
    const std::string failed = "{\"error\":\"whisper_full failed with code ";
    const std::string message = doc.size() > 12 ? doc.substr(10, doc.size() - 12) : "";
    const bool allowed = doc.rfind(failed, 0) == 0 ||
                         doc == transcripts::error_doc("whisper_full raised an exception: std::bad_alloc");
    return allowed && murmuro_last_error() == message;
}

// Limits from none to more than a load, and then a transcription, takes
// beyond what the process had: each load answers 0 or -1 and each
// transcription a document or an error document, and with the limit lifted
// the model (loaded again where the load failed) transcribes jfk.wav in full.
TEST_F(MemoryLimits, EveryCallAnswersUnderAnAddressSpaceLimitAndRecoversWhenItIsLifted) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's own allocator runs out of memory under the limit and ends the process "
                    "(\"internal allocator is out of memory\") before the engine meets a failure";
#endif
    const std::string model = host::model("basic");
    // What a load and a transcription add to the address space at their
    // peaks, measured here: the steps below are fractions of them.
    const std::vector<std::string> measured = in_children({[&] {
        const rlim_t base = vm("VmSize:");
        if (murmuro_load(model.c_str()) != 0) return 1;
        const rlim_t loaded = vm("VmSize:"), load_peak = vm("VmPeak:");
        if (transcribe() != transcripts::BASIC) return 2;
        std::printf("%llu %llu\n", static_cast<unsigned long long>(load_peak - base),
                    static_cast<unsigned long long>(vm("VmPeak:") - loaded));
        return 0;
    }});
    unsigned long long load_need = 0, run_need = 0;
    ASSERT_EQ(std::sscanf(measured[0].c_str(), "%llu %llu", &load_need, &run_need), 2) << measured[0];
    std::printf("a load adds up to %llu MiB to the address space, a transcription %llu MiB more\n", load_need >> 20,
                run_need >> 20);

    // Up to half as much again as was measured: the largest limits leave the
    // call what it needs, whatever else the child holds.
    const std::vector<int> percents = {0, 10, 20, 35, 50, 65, 80, 100, 150};
    std::vector<std::function<int()>> bodies;
    for (int under_load = 1; under_load >= 0; under_load--) {
        for (int percent : percents) {
            bodies.push_back([&, under_load, percent]() -> int {
                const unsigned long long need = under_load ? load_need : run_need;
                const rlim_t room = static_cast<rlim_t>(need * percent / 100);
                // Written as it goes, so that a crash shows where it happened.
                auto say = [](const std::string &text) {
                    std::fputs(text.c_str(), stdout);
                    std::fflush(stdout);
                };
                say(std::string(under_load ? "load" : "transcription") + " with " + std::to_string(percent) +
                    "% of its room (" + std::to_string(room >> 20) + " MiB): ");
                if (!under_load && murmuro_load(model.c_str()) != 0) return 10;
                if (!limit_address_space(vm("VmSize:") + room)) return 11;
                int32_t rc = 0;
                if (under_load) {
                    rc = murmuro_load(model.c_str());
                    say("load " + std::to_string(rc));
                    if (rc == -1 && murmuro_last_error() != "failed to load whisper model: " + model) return 12;
                    if (rc != 0 && rc != -1) return 13;
                }
                if (rc == 0) {
                    const std::string doc = transcribe();
                    const bool full = doc == transcripts::BASIC;
                    say(std::string(under_load ? ", " : "") + (full ? "transcript" : doc));
                    if (!full && !out_of_memory_answer(doc)) return 14;
                }
                say("\n");
                if (!lift_limit()) return 15;
                if (rc == -1) {
                    // No model was left loaded.
                    if (transcribe() != transcripts::error_doc(transcripts::NO_MODEL)) return 16;
                    if (murmuro_load(model.c_str()) != 0) return 17;
                }
                if (transcribe() != transcripts::BASIC) return 18;
                murmuro_unload();
                return 0;
            });
        }
    }
    const std::vector<std::string> lines = in_children(bodies);
    int refused = 0, failed_runs = 0, full_under_limit = 0;
    for (const std::string &line : lines) {
        std::printf("  %s", line.c_str());
        refused += line.find("load -1") != std::string::npos;
        failed_runs += line.find("{\"error\":") != std::string::npos;
        full_under_limit += line.find("transcript\n") != std::string::npos;
    }
    // The limits did bite, in the load and in the run, and the largest left
    // room enough: otherwise the steps above missed what they are for.
    EXPECT_GT(refused, 0);
    EXPECT_GT(failed_runs, 0);
    EXPECT_GT(full_under_limit, 0);
}

}  // namespace
