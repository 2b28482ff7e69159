// Texts of about 1 KiB and more that once reached whisper.cpp's log: model
// paths, unknown languages and tensor names in a model file, at the lengths
// where the engine's logger formatted a long line from a spent argument list and
// crashed the host. Paths and tensor names no longer reach the engine (the
// library opens the file and checks its tensor table itself), but the answers
// at those lengths stay pinned; an unknown language is still logged whole. Each
// call runs in a forked child whose stderr is kept, so a crash fails its case
// rather than the whole run, and the engine's log line can be read back whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "transcripts.h"

using host::take;

namespace {

const std::string LOAD_FAILED = "failed to load whisper model: ";

struct Outcome {
    std::string end;     // "exit 0", or how the child ended otherwise
    std::string answer;  // what the child's body returned
    std::string log;     // the child's stderr: the engine's log
};

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return out;
        }
    }
}

// Runs body in a forked child with its stderr in a file.
Outcome in_child(const std::function<std::string()> &body) {
    char log_path[] = "/tmp/murmuro-log-XXXXXX";
    const int log_fd = mkstemp(log_path);
    int fds[2];
    if (log_fd < 0 || pipe(fds) != 0) return {"no child: " + std::string(std::strerror(errno)), "", ""};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(log_fd, STDERR_FILENO);
        const std::string answer = body();
        for (std::size_t at = 0; at < answer.size();) {
            const ssize_t n = write(fds[1], answer.data() + at, answer.size() - at);
            if (n <= 0) _exit(2);
            at += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    Outcome o;
    o.answer = read_all(fds[0]);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        o.end = "exit " + std::to_string(WEXITSTATUS(status));
    } else {
        o.end = std::string("killed by ") + strsignal(WTERMSIG(status));
    }
    lseek(log_fd, 0, SEEK_SET);
    o.log = read_all(log_fd);
    close(log_fd);
    unlink(log_path);
    return o;
}

// The load's result and last-error text, as one answer.
std::string load_answer(const std::string &path) {
    const int32_t rc = murmuro_load(path.c_str());
    return std::to_string(rc) + " " + murmuro_last_error();
}

// The message is cut to 1023 bytes once the path passes 993.
std::string load_failed(const std::string &path) { return "-1 " + (LOAD_FAILED + path).substr(0, 1023); }

class LongTexts : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/murmuro-long-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        murmuro_unload();
        std::filesystem::remove_all(dir_);
    }

    // A path of exactly `length` bytes (at most 4095, the most a path given to
    // the system may have) that leads to target: directories of long names
    // under the test's directory, then a symbolic link.
    std::string path_to(const std::string &target, std::size_t length) {
        std::string path = dir_;
        while (length - path.size() > 256) {
            path += "/" + std::string(200, 'd');
            if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) ADD_FAILURE() << "mkdir " << path;
        }
        path += "/" + std::string(length - path.size() - 1, 'm');
        if (symlink(target.c_str(), path.c_str()) != 0) ADD_FAILURE() << "symlink " << path;
        return path;
    }

    std::string dir_;
};

TEST_F(LongTexts, FailedLoadsOfLongPaths) {
    // Every length from where the engine's "loading model from" line first
    // passes 1023 bytes to well past it, then past what the system accepts.
    std::vector<std::size_t> lengths;
    for (std::size_t n = 961; n <= 1100; n++) lengths.push_back(n);
    for (std::size_t n : {1500, 2048, 4095, 4096, 5000}) lengths.push_back(n);
    for (std::size_t length : lengths) {
        std::string path = "/nonexistent/";
        path += std::string(length - path.size(), 'p');
        const Outcome o = in_child([&] { return load_answer(path); });
        EXPECT_EQ(o.end, "exit 0") << length << " bytes";
        EXPECT_EQ(o.answer, load_failed(path)) << length << " bytes";
    }
    // A file that is there but is no model.
    for (std::size_t length : {961, 994, 1100, 4095}) {
        const std::string path = path_to(MURMURO_JFK_WAV, length);
        const Outcome o = in_child([&] { return load_answer(path); });
        EXPECT_EQ(o.end, "exit 0") << length << " bytes";
        EXPECT_EQ(o.answer, load_failed(path)) << length << " bytes";
    }
}

TEST_F(LongTexts, LoadThroughALongPathWorks) {
    const std::vector<float> jfk = host::read_pcm16(MURMURO_JFK_WAV);
    ASSERT_EQ(jfk.size(), 176000u);
    for (std::size_t length : {961, 1024, 2000, 4095}) {
        const std::string path = path_to(host::model("basic"), length);
        ASSERT_EQ(path.size(), length);
        const Outcome o = in_child([&] {
            const std::string loaded = load_answer(path);
            return loaded + "\n" + take(murmuro_transcribe_pcm(jfk.data(), 16000, "en", 0));
        });
        EXPECT_EQ(o.end, "exit 0") << length << " bytes";
        EXPECT_EQ(o.answer, "0 no error\n" + transcripts::FIRST_SECOND) << length << " bytes";
    }
}

TEST_F(LongTexts, UnknownLongLanguages) {
    ASSERT_EQ(murmuro_load(host::model("basic").c_str()), 0) << murmuro_last_error();
    const std::vector<float> jfk = host::read_pcm16(MURMURO_JFK_WAV);
    // 969 bytes fill the message to exactly 1023; the engine's own line passes
    // 1023 bytes from 987 on.
    std::vector<std::size_t> lengths = {968, 969, 970, 2000, 5000};
    for (std::size_t n = 986; n <= 1032; n++) lengths.push_back(n);
    for (std::size_t length : lengths) {
        const std::string language(length, 'q');
        const Outcome o = in_child([&] {
            const std::string answer = take(murmuro_transcribe_pcm(jfk.data(), 16000, language.c_str(), 0));
            return answer + "\n" + murmuro_last_error();
        });
        const std::string message =
            ("unknown language code: " + language + " (use \"auto\" or e.g. \"en\",\"zh\")").substr(0, 1023);
        std::string quoted;
        for (char c : message) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
        EXPECT_EQ(o.end, "exit 0") << length << " bytes";
        EXPECT_EQ(o.answer, transcripts::error_doc(quoted) + "\n" + message) << length << " bytes";
        EXPECT_NE(o.log.find("unknown language '" + language + "'\n"), std::string::npos) << length << " bytes";
    }
}

TEST_F(LongTexts, ModelWithALongUnknownTensorName) {
    std::ifstream in(host::model("basic"), std::ios::binary);
    const std::string model((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The first tensor record: n_dims, name length, type, n_dims sizes, name.
    const std::string first = "encoder.positional_embedding";
    const std::size_t name_at = model.find(first);
    ASSERT_NE(name_at, std::string::npos);
    auto i32_at = [&](std::size_t at) {
        int32_t v;
        std::memcpy(&v, model.data() + at, 4);
        return v;
    };
    ASSERT_EQ(i32_at(name_at - 20), 2);
    ASSERT_EQ(i32_at(name_at - 16), static_cast<int32_t>(first.size()));

    // The engine's "unknown tensor" line passes 1023 bytes from 972 on.
    std::vector<std::size_t> lengths = {971, 1100, 4000};
    for (std::size_t n = 972; n <= 1000; n++) lengths.push_back(n);
    for (std::size_t length : lengths) {
        const std::string name(length, 't');
        std::string patched = model.substr(0, name_at - 16);
        const int32_t n = static_cast<int32_t>(length);
        patched.append(reinterpret_cast<const char *>(&n), 4);
        patched += model.substr(name_at - 12, 12) + name + model.substr(name_at + first.size());
        const std::string path = dir_ + "/tensor-" + std::to_string(length) + ".bin";
        std::ofstream(path, std::ios::binary) << patched;

        const Outcome o = in_child([&] { return load_answer(path); });
        std::remove(path.c_str());
        EXPECT_EQ(o.end, "exit 0") << length << " bytes";
        EXPECT_EQ(o.answer, load_failed(path)) << length << " bytes";
    }
}

}  // namespace
