// Model files a hostile host might hand over, through the built library and
// the real engine: damaged copies of a generated model, paths that are not
// regular files, odd but consistent shapes, and every weight type whisper.cpp
// quantizes to. Each load that could crash runs in a forked child, so a crash
// fails that case only.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "model_image.h"
#include "platform.h"
#include "transcripts.h"

using host::take;
using modeltest::bytes;

// The sanitizer's allocator otherwise reports an allocation too large for the
// host and ends the process where the C library's malloc returns NULL, which
// is what the engine must meet here.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

std::string load_failed(const std::string &path) { return "failed to load whisper model: " + path; }

void set32(bytes &b, std::size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

// Writes a and b in turn over the 4 bytes at offset, for ever.
void flip(const std::string &path, off_t offset, uint32_t a, uint32_t b) {
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return;
    for (;;) {
        if (pwrite(fd, &a, 4, offset) != 4 || pwrite(fd, &b, 4, offset) != 4) return;
    }
}

// Runs body in a child with alarm(seconds); the child's exit code is body's
// result (0: all its checks held). A crash, a hang or a sanitizer report
// fails the case and names it.
void in_child(const std::string &what, unsigned seconds, const std::function<int()> &body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(seconds);
        std::_Exit(body());
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) {
        ADD_FAILURE() << what << ": killed by signal " << WTERMSIG(status)
                      << (WTERMSIG(status) == SIGALRM ? " (hung)" : "");
    } else {
        EXPECT_EQ(WEXITSTATUS(status), 0) << what;
    }
}

class ModelLoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        basic_ = modeltest::read(host::model("basic"));
        jfk_ = host::read_pcm16(MURMURO_JFK_WAV);
    }
    void SetUp() override {
        ASSERT_GT(basic_.size(), 7000000u);
        char tmpl[] = "/tmp/murmuro-model-load-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override {
        for (const std::string &f : files_) std::remove(f.c_str());
        rmdir(dir_.c_str());
    }
    std::string file(const std::string &name, const bytes &b) {
        const std::string path = dir_ + "/" + name;
        EXPECT_TRUE(modeltest::write(path, b));
        files_.push_back(path);
        return path;
    }
    static std::string transcribe() {
        return take(murmuro_transcribe_pcm(jfk_.data(), static_cast<int32_t>(jfk_.size()), "en", 0));
    }
    static bytes basic_;
    static std::vector<float> jfk_;
    std::string dir_;
    std::vector<std::string> files_;
};
bytes ModelLoad::basic_;
std::vector<float> ModelLoad::jfk_;

// The cases that crashed, hung, took gigabytes or loaded as success before the
// file was checked: each gives -1 and the usual message, leaves no model, and
// the process can load and transcribe with a sound model afterwards.
TEST_F(ModelLoad, DamagedModelsAreRefused) {
    constexpr uint32_t MAX = 0x7fffffff, NEG = 0xffffffff;
    const std::size_t vocab = 48 + 8 + 80 * 201 * 4;
    struct damage {
        std::string what;
        std::size_t cut;  // 0: whole file
        std::vector<std::pair<std::size_t, uint32_t>> writes;
    };
    std::vector<damage> cases = {
        {"empty", 1, {}},
        {"head count 0", 0, {{16, 0}}},
        {"ftype -1", 0, {{44, NEG}}},
        {"ftype max", 0, {{44, MAX}}},
        {"state 0", 0, {{12, 0}, {28, 0}}},
        {"dimensions max", 0, {{12, MAX}, {28, MAX}}},
        {"text ctx 1", 0, {{24, 1}}},
        {"vocabulary count max", 0, {{vocab, MAX}}},
        {"token length max", 0, {{vocab + 4, MAX}}},
        {"cut inside the last tensor", basic_.size() - 100, {}},
        {"cut before the tensor table", vocab + 4, {}},
    };
    for (std::size_t at : {13, 20, 32, 48, 52, 55, 64380, 64383, 1000000}) cases.push_back({"cut at " + std::to_string(at), at, {}});
    // The first tensor's header follows the vocabulary; find it.
    std::size_t t0 = vocab + 4;
    for (uint32_t i = 0, n = [&] { uint32_t v; std::memcpy(&v, &basic_[vocab], 4); return v; }(); i < n; i++) {
        uint32_t len;
        std::memcpy(&len, &basic_[t0], 4);
        t0 += 4 + len;
    }
    cases.push_back({"tensor with 64 dimensions", 0, {{t0, 64}}});
    cases.push_back({"tensor type out of range", 0, {{t0 + 8, 1000}}});
    cases.push_back({"tensor name of 980 bytes", 0, {{t0 + 4, 980}}});

    const std::string good = host::model("basic");
    for (std::size_t i = 0; i < cases.size(); i++) {
        const damage &c = cases[i];
        bytes b = basic_;
        if (c.cut) b.resize(c.cut == 1 ? 0 : c.cut);
        for (const auto &w : c.writes) set32(b, w.first, w.second);
        const std::string path = file("damaged-" + std::to_string(i) + ".bin", b);
        in_child(c.what, 60, [&] {
            if (murmuro_load(good.c_str()) != 0) return 1;
            if (murmuro_load(path.c_str()) != -1) return 2;
            if (murmuro_last_error() != load_failed(path)) return 3;
            if (transcribe() != transcripts::error_doc(transcripts::NO_MODEL)) return 4;
            if (murmuro_load(good.c_str()) != 0 || transcribe() != transcripts::BASIC) return 5;
            murmuro_unload();
            return 0;
        });
    }
}

// Not a regular file: refused at once, and never holding up the other calls
// (a FIFO without a writer used to block inside the engine under the lock).
TEST_F(ModelLoad, NonRegularFilesAreRefusedAtOnce) {
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    files_.push_back(fifo);
    for (const std::string &path : {fifo, dir_, std::string("/dev/zero")}) {
        in_child(path, 30, [&] {
            if (murmuro_load(host::model("basic").c_str()) != 0) return 1;
            // One thread loads the path again and again while this one
            // transcribes and unloads: every answer is one of the allowed ones.
            std::atomic<int> bad{0};
            std::thread loader([&] {
                for (int i = 0; i < 20; i++) {
                    if (murmuro_load(path.c_str()) != -1) bad++;
                }
            });
            for (int i = 0; i < 5; i++) {
                const std::string answer = transcribe();
                if (answer != transcripts::BASIC && answer != transcripts::error_doc(transcripts::NO_MODEL)) bad++;
                murmuro_unload();
            }
            loader.join();
            if (murmuro_load(path.c_str()) != -1 || murmuro_last_error() != load_failed(path)) return 2;
            return bad.load() == 0 ? 0 : 3;
        });
    }
}

// Shapes that are odd but consistent load, and transcription answers without
// crashing (the weights are zero: what it says does not matter).
TEST_F(ModelLoad, ConsistentOddShapesLoadAndRun) {
    auto with = [](void (*change)(modeltest::dims &)) {
        modeltest::dims d;
        change(d);
        return d;
    };
    const struct {
        const char *what;
        modeltest::dims d;
    } cases[] = {
        {"smallest", modeltest::smallest()},
        {"text ctx 16", with([](modeltest::dims &d) { d.n_text_ctx = 16; })},
        {"two layers each, f32", with([](modeltest::dims &d) { d.n_audio_layer = d.n_text_layer = 2, d.ftype = 0; })},
        {"128 mel bands", with([](modeltest::dims &d) { d.n_mels = 128; })},
        {"english-only vocabulary", with([](modeltest::dims &d) { d.n_vocab = 51864; })},
        {"100 languages", with([](modeltest::dims &d) { d.n_vocab = 51866; })},
        {"64 heads", with([](modeltest::dims &d) { d.n_head = 64; })},
    };
    for (const auto &c : cases) {
        const std::string path = file(std::string(c.what) + ".bin", modeltest::image(c.d));
        in_child(c.what, 120, [&] {
            if (murmuro_load(path.c_str()) != 0) return 1;
            // Half a second: zero weights decode no timestamp, so the engine
            // runs every temperature fallback to the end of the text context.
            const std::string answer = take(murmuro_transcribe_pcm(jfk_.data(), 8000, "en", 0));
            if (answer.rfind("{\"language\":\"english\",", 0) != 0) return 2;
            murmuro_unload();
            return 0;
        });
    }
}

// The generated f16 model with every f16 tensor widened to f32 (ftype 0):
// whisper.cpp's quantize only narrows.
bytes widened(const bytes &f16) {
    auto get = [&](std::size_t at) {
        uint32_t v;
        std::memcpy(&v, &f16[at], 4);
        return v;
    };
    auto half = [](uint16_t h) {
        const int exp = (h >> 10) & 0x1f, man = h & 0x3ff;
        const float f = exp == 0 ? std::ldexp(static_cast<float>(man), -24)
                                 : std::ldexp(static_cast<float>(man | 0x400), exp - 25);
        return (h & 0x8000) ? -f : f;  // the generator writes no infinities or NaNs
    };
    std::size_t at = 48 + 8 + std::size_t(get(48)) * 201 * 4;
    const uint32_t n_tokens = get(at);
    at += 4;
    for (uint32_t i = 0; i < n_tokens; i++) at += 4 + get(at);
    bytes out(f16.begin(), f16.begin() + static_cast<std::ptrdiff_t>(at));
    set32(out, 44, 0);
    while (at < f16.size()) {
        const uint32_t dims = get(at), name_len = get(at + 4), type = get(at + 8);
        uint64_t n = 1;
        for (uint32_t d = 0; d < dims; d++) n *= get(at + 12 + 4 * d);
        const std::size_t data = at + 12 + 4 * dims + name_len;
        const std::size_t head = out.size();
        out.insert(out.end(), f16.begin() + static_cast<std::ptrdiff_t>(at), f16.begin() + static_cast<std::ptrdiff_t>(data));
        if (type == 1) {
            set32(out, head + 8, 0);
            for (uint64_t i = 0; i < n; i++) {
                const float f = half(static_cast<uint16_t>(f16[data + 2 * i] | f16[data + 2 * i + 1] << 8));
                const auto *p = reinterpret_cast<const unsigned char *>(&f);
                out.insert(out.end(), p, p + 4);
            }
            at = data + 2 * n;
        } else {
            out.insert(out.end(), f16.begin() + static_cast<std::ptrdiff_t>(data), f16.begin() + static_cast<std::ptrdiff_t>(data + 4 * n));
            at = data + 4 * n;
        }
    }
    return out;
}

// What whisper.cpp's own command-line program answers for the model, greedy
// like the library, as the library's document: "[00:00:03.000 --> 00:00:07.600]  text"
// lines become segments in units of 10 ms.
std::string whisper_cli_document(const std::string &model) {
    const std::string cmd = std::string(MURMURO_WHISPER_CLI) + " -m '" + model + "' -f " MURMURO_JFK_WAV
                            " -l en -t 2 -bs 1 -bo 1 -ng -nfa 2>/dev/null";
    FILE *cli = popen(cmd.c_str(), "r");
    if (!cli) return "popen failed";
    std::string full, segments;
    char line[4096];
    while (std::fgets(line, sizeof line, cli)) {
        int h0, m0, s0, ms0, h1, m1, s1, ms1, end = 0;
        if (std::sscanf(line, "[%d:%d:%d.%d --> %d:%d:%d.%d]%n", &h0, &m0, &s0, &ms0, &h1, &m1, &s1, &ms1, &end) != 8 || !end ||
            std::strncmp(line + end, "  ", 2) != 0)
            continue;
        std::string text(line + end + 2);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        const long t0 = ((h0 * 60L + m0) * 60 + s0) * 100 + ms0 / 10, t1 = ((h1 * 60L + m1) * 60 + s1) * 100 + ms1 / 10;
        segments += std::string(segments.empty() ? "" : ",") + "{\"t0_ms\":" + std::to_string(t0) + ",\"t1_ms\":" +
                    std::to_string(t1) + ",\"text\":\"" + text + "\"}";
        full += text;
    }
    if (pclose(cli) != 0) return "whisper-cli failed";
    return "{\"language\":\"english\",\"text_full\":\"" + full + "\",\"segments\":[" + segments + "]}";
}

// Every weight type: f32 (widened here), f16 (generated), and whisper.cpp's
// own quantizations of the generated model load and answer exactly what
// whisper.cpp itself answers for the same file.
TEST_F(ModelLoad, EveryWeightTypeAnswersAsTheEngineDoes) {
    std::vector<std::pair<std::string, std::string>> models = {
        {"f32", file("f32.bin", widened(basic_))}, {"f16", host::model("basic")}};
    for (const char *type : {"q4_0", "q4_1", "q5_0", "q5_1", "q8_0"}) {
        const std::string path = dir_ + "/" + type + ".bin";
        files_.push_back(path);
        const std::string cmd = std::string(MURMURO_WHISPER_QUANTIZE) + " " + host::model("basic") + " " + path + " " +
                                type + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        models.emplace_back(type, path);
    }
    for (const auto &m : models) {
        const std::string expected = whisper_cli_document(m.second);
        // The scripted speech survives every type; were it lost, the equality
        // below would compare two failures.
        EXPECT_NE(expected.find("ask what you can do for your country."), std::string::npos) << m.first << ": " << expected;
        in_child(m.first, 120, [&] {
            if (murmuro_load(m.second.c_str()) != 0) return 1;
            const std::string answer = take(murmuro_transcribe_file(MURMURO_JFK_WAV, "en", 0));
            if (answer != expected) {
                std::fprintf(stderr, "%s\n  library: %s\n  engine:  %s\n", m.first.c_str(), answer.c_str(), expected.c_str());
                return 2;
            }
            murmuro_unload();
            return 0;
        });
    }
}

// Every refusal logs one line naming the path and the fault, whatever the
// path's length, while the answer stays "failed to load whisper model: <path>".
TEST_F(ModelLoad, EveryRefusalLogsItsReason) {
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    files_.push_back(fifo);
    bytes cut(basic_.begin(), basic_.begin() + 1000);
    bytes cut_late(basic_.begin(), basic_.end() - 100);
    bytes magic = basic_;
    set32(magic, 0, 0x46554747);  // "GGUF": the newer format
    bytes heads = basic_;
    set32(heads, 16, 0);
    bytes trailing = basic_;
    trailing.insert(trailing.end(), 100, 0);
    // Longer than whisper.cpp's log line and than the last-error text.
    std::string deep = dir_;
    while (deep.size() < 3000) deep += "/" + std::string(200, 'd');
    const struct {
        std::string path, logged;
    } cases[] = {
        {dir_ + "/missing.bin", "cannot open: No such file or directory"},
        {dir_, "not a regular file"},
        {fifo, "not a regular file"},
        {file("cut.bin", cut), "the header's tensors need more than the file's 1000 bytes (a cut file, or a damaged header)"},
        {file("cut-late.bin", cut_late), "file ends early at byte " + std::to_string(basic_.size() - 100) + " of " +
                                             std::to_string(basic_.size()) + ", in the data of tensor 'decoder.blocks.0.mlp.2.bias'"},
        {file("gguf.bin", magic), "not a whisper.cpp ggml model file (magic 0x46554747, expected 0x67676d6c)"},
        {file("heads.bin", heads), "head counts 0 (audio) and 1 (text) are below 1 or do not divide the width 64"},
        {file("trailing.bin", trailing), "extra bytes after the last tensor: 100"},
        {deep + "/model.bin", "cannot open: No such file or directory"},
    };
    ASSERT_EQ(murmuro_load(host::model("basic").c_str()), 0);
    for (const auto &c : cases) {
        int rc = 0;
        EXPECT_EQ(platform::stderr_of([&] { rc = murmuro_load(c.path.c_str()); }), "murmuro_load: " + c.path + ": " + c.logged + "\n");
        EXPECT_EQ(rc, -1);
        // The last-error text holds 1023 bytes.
        EXPECT_EQ(murmuro_last_error(), load_failed(c.path).substr(0, 1023)) << c.path;
        EXPECT_EQ(transcribe(), transcripts::error_doc(transcripts::NO_MODEL));
    }
    // A sound load logs nothing of the library's own.
    std::string log = platform::stderr_of([&] { ASSERT_EQ(murmuro_load(host::model("basic").c_str()), 0); });
    EXPECT_EQ(log.find("murmuro_load"), std::string::npos) << log;
    murmuro_unload();
}

// The process's resident memory and its peak in kB, from /proc/self/status.
long status_kb(const char *field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// Model headers at and past what whisper.cpp's graphs hold, through the real
// engine, each in a child: whisper.cpp's own program ends past the limit;
// the library refuses there, with its reason and without the memory the
// header asks for, and loads and transcribes up to it.
TEST_F(ModelLoad, LayerCountsStopWhereTheEnginesGraphsDo) {
    // The generated model's script spoken through extra layers of zeros,
    // which pass the residual on unchanged.
    auto deeper = [&](int32_t audio, int32_t text) {
        modeltest::filled out{basic_, 0};
        const modeltest::dims d;  // the generated model's width and type
        for (int32_t i = 1; i < audio; i++) modeltest::emit_layer(out, d, "encoder.blocks." + std::to_string(i) + ".", false);
        for (int32_t i = 1; i < text; i++) modeltest::emit_layer(out, d, "decoder.blocks." + std::to_string(i) + ".", true);
        set32(out.b, 20, static_cast<uint32_t>(audio));
        set32(out.b, 36, static_cast<uint32_t>(text));
        return out.b;
    };
    // A width of 1 keeps 85 encoder layers fast; it speaks no script.
    auto narrow = [&](int32_t audio) {
        modeltest::dims d = modeltest::smallest();
        d.n_audio_layer = audio;
        return modeltest::image(d);
    };
    // At a width of 1, 2^31 - 1 layers need less data than the file holds.
    const bytes smallest = modeltest::image(modeltest::smallest());
    bytes huge(smallest.begin(), smallest.begin() + 65536);
    set32(huge, 20, 0x7fffffff);
    const std::string sparse = dir_ + "/sparse.bin";
    ASSERT_TRUE(platform::make_sparse_file(sparse, 300ull << 30, huge));
    files_.push_back(sparse);
    const std::string past = " is above 85, the most whisper.cpp's encoder graph holds";
    const struct {
        std::string what, path, refusal;  // refusal: "" when it loads
        std::string answer;  // to the first second of jfk.wav; "": any document
    } cases[] = {
        {"85 audio layers", file("audio85.bin", narrow(85)), "", ""},
        {"86 audio layers", file("audio86.bin", narrow(86)), "audio layer count 86" + past, ""},
        {"54 text layers", file("text54.bin", deeper(1, 54)), "", transcripts::FIRST_SECOND},
        {"55 text layers", file("text55.bin", deeper(1, 55)),
         "text layer count 55 is above 54, the most whisper.cpp's decoder graph holds", ""},
        {"2147483647 audio layers in a sparse file of 300 GB", sparse, "audio layer count 2147483647" + past, ""},
        {"32 + 32 layers, as the largest real models", file("layers32.bin", deeper(32, 32)), "", transcripts::FIRST_SECOND},
    };
    for (const auto &c : cases) {
        // whisper.cpp's own program, with the library's attention and
        // decoding, ends where the library refuses. (Given 2^31 - 1 layers
        // it would only show how it dies.)
        if (!c.refusal.empty() && c.path != sparse) {
            EXPECT_EQ(whisper_cli_document(c.path), "whisper-cli failed") << c.what;
        }
        in_child(c.what, 240, [&] {
            platform::set_env("MURMURO_THREADS", "2");
            // The peak from here on: what the load itself takes.
            std::ofstream("/proc/self/clear_refs") << "5";
            const long before = status_kb("VmRSS:");
            int32_t rc = 0;
            const std::string log = platform::stderr_of([&] { rc = murmuro_load(c.path.c_str()); });
            const long peak = status_kb("VmHWM:") - before;
            if (!c.refusal.empty()) {
                if (rc != -1 || murmuro_last_error() != load_failed(c.path)) return 1;
                if (log != "murmuro_load: " + c.path + ": " + c.refusal + "\n") {
                    std::fprintf(stderr, "logged: %s", log.c_str());
                    return 2;
                }
                if (peak > 16384) {
                    std::fprintf(stderr, "the refused load took %ld kB at its peak\n", peak);
                    return 3;
                }
                return 0;
            }
            if (rc != 0) return 4;
            const std::string answer = take(murmuro_transcribe_pcm(jfk_.data(), 16000, "en", 0));
            if (c.answer.empty() ? answer.rfind("{\"language\":\"english\"", 0) != 0 : answer != c.answer) {
                std::fprintf(stderr, "answered: %s\n", answer.c_str());
                return 5;
            }
            return 0;
        });
    }
}

// A model file whose tensor data are holes: gigabytes long, kilobytes on disk.
bool write_sparse(const std::string &path, const modeltest::dims &d) {
    const modeltest::sparse m = modeltest::sparse_image(d);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    for (const auto &part : m.parts)
        ok = ok && pwrite(fd, part.second.data(), part.second.size(), static_cast<off_t>(part.first)) ==
                       static_cast<ssize_t>(part.second.size());
    ok = ok && ftruncate(fd, static_cast<off_t>(m.size)) == 0;
    return close(fd) == 0 && ok;
}

// Headers that are sound in every part but describe a model the host has not
// the memory to run: the load is refused like any other, leaves no model, and
// the log says in one line what could not be allocated. Each child's address
// space is capped at 8 GiB above what it holds, so that the host's memory
// does not decide the case.
TEST_F(ModelLoad, ModelsTooLargeForTheHostAreRefused) {
    modeltest::dims wide;
    wide.n_state = 4096;
    wide.n_head = 4096;
    const struct {
        const char *what;
        modeltest::dims d;
        std::string logged;  // what the one line that says why begins with
    } cases[] = {
        // 1.5 GB of weights, then 37 GB of buffers for the encoder's graph
        {"width 4096 with 4096 heads", wide, "ggml_gallocr_reserve_n_impl: failed to allocate CPU buffer of size "},
    };
    const std::string good = host::model("basic");
    for (const auto &c : cases) {
        const std::string path = dir_ + "/too-large.bin";
        ASSERT_TRUE(write_sparse(path, c.d)) << c.what;
        files_.push_back(path);
        in_child(c.what, 120, [&] {
            long pages = 0;
            if (std::FILE *f = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
                std::fclose(f);
            }
            const rlim_t room = 8ull << 30;
            const rlimit lim{static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + room, RLIM_INFINITY};
            if (setrlimit(RLIMIT_AS, &lim) != 0) return 1;
            int32_t rc = 0;
            const std::string log = platform::stderr_of([&] { rc = murmuro_load(path.c_str()); });
            if (rc != -1 || murmuro_last_error() != load_failed(path)) return 2;
            if (log.find("murmuro_load: " + path + ": whisper.cpp could not load it (its own messages above say why)\n") ==
                std::string::npos) {
                std::printf("%s: no line of the library's:\n%s", c.what, log.c_str());
                std::fflush(stdout);
                return 6;
            }
            // ggml's scheduler tries the reservation twice, so the line may
            // come twice; it names a size the room left could not hold.
            std::set<std::string> lines;
            for (std::size_t at = 0; (at = log.find("\n" + c.logged, at)) != std::string::npos; at++)
                lines.insert(log.substr(at + 1, log.find('\n', at + 1) - at - 1));
            if (lines.size() != 1 || std::stoull(lines.begin()->substr(c.logged.size())) <= room) {
                std::printf("%s: the reason is not in one line:\n%s", c.what, log.c_str());
                std::fflush(stdout);
                return 3;
            }
            std::printf("%s: %s\n", c.what, lines.begin()->c_str());
            std::fflush(stdout);
            if (transcribe() != transcripts::error_doc(transcripts::NO_MODEL)) return 4;
            if (murmuro_load(good.c_str()) != 0 || transcribe() != transcripts::BASIC) return 5;
            murmuro_unload();
            return 0;
        });
    }
}

// What body writes to stderr, one element for each write.
std::vector<std::string> writes_of(const std::function<void()> &body) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) return {"(no socket pair)"};
    std::fflush(stderr);
    const int saved = dup(2);
    dup2(pair[0], 2);
    body();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(pair[0]);
    std::vector<std::string> writes;
    std::vector<char> buf(1 << 16);
    ssize_t n;
    while ((n = recv(pair[1], buf.data(), buf.size(), MSG_DONTWAIT)) > 0) writes.emplace_back(buf.data(), static_cast<std::size_t>(n));
    close(pair[1]);
    return writes;
}

// A path cannot forge, split or hide the line that names it: its control
// bytes and ill-formed UTF-8 are escaped in the line, the line goes out in
// one write whatever its length, and the answer keeps the path as given.
TEST_F(ModelLoad, RefusalLinesShowThePathEscapedInOneWrite) {
    std::string deep = dir_;
    while (deep.size() < 9000) deep += "/" + std::string(200, 'd');
    const std::string missing = "cannot open: " + std::string(std::strerror(ENOENT));
    const struct {
        std::string path, shown, reason;
    } cases[] = {
        {dir_ + "/a.bin\nmurmuro_load: models/x.bin: forged", dir_ + "/a.bin\\x0amurmuro_load: models/x.bin: forged", missing},
        {dir_ + "/a\rb.bin", dir_ + "/a\\x0db.bin", missing},
        {dir_ + "/\x1b[2K\x1b[1Ax.bin", dir_ + "/\\x1b[2K\\x1b[1Ax.bin", missing},
        {dir_ + "/\xff\xc3(\xc3\xa9.bin", dir_ + "/\\xff\\xc3(\xc3\xa9.bin", missing},
        {dir_ + "/back\\slash.bin", dir_ + "/back\\x5cslash.bin", missing},
        {deep, deep, "cannot open: " + std::string(std::strerror(ENAMETOOLONG))},
    };
    for (const auto &c : cases) {
        int32_t rc = 0;
        const std::vector<std::string> writes = writes_of([&] { rc = murmuro_load(c.path.c_str()); });
        EXPECT_EQ(rc, -1);
        ASSERT_EQ(writes.size(), 1u) << c.shown;
        EXPECT_EQ(writes[0], "murmuro_load: " + c.shown + ": " + c.reason + "\n");
        EXPECT_EQ(murmuro_last_error(), load_failed(c.path).substr(0, 1023));
    }
}

// Another process rewrites the model file while a host loads it in a loop: a
// copy of one model over another (truncate, then write, as cp does), and a
// header field flipped in place between a value the engine takes and one
// that would crash it or ask for terabytes. The engine reads only structure
// the check saw: every load answers 0 or -1, every model that loaded
// transcribes, and the host lives.
TEST_F(ModelLoad, AModelRewrittenDuringTheLoadNeverReachesTheEngineUnchecked) {
    // Two models whose tensor tables part after the first tensor, their data
    // all 0x05 bytes: where the engine took data for a tensor header, it
    // would read 84 million dimensions into its array of four.
    modeltest::dims wider = modeltest::smallest();
    wider.n_state = 2;
    const bytes small = modeltest::image(modeltest::smallest()), narrow = modeltest::image(modeltest::smallest(), 5),
                wide = modeltest::image(wider, 5);
    const struct {
        const char *what;
        std::function<void(const std::string &)> rewrite;  // runs until killed
    } cases[] = {
        {"two models copied over it in turn",
         [&](const std::string &path) {
             // Pauses of 0 to 5 ms between copies let some loads check a
             // whole file and then meet the next copy.
             for (unsigned i = 0;; i++) {
                 modeltest::write(path, i % 2 ? wide : narrow);
                 usleep(i * 7919 % 5000);
             }
         }},
        // The audio head count (1: sound, 0: a division by zero), and the
        // audio layer count (1, or 2^31 - 1 layers to allocate).
        {"head count flipped", [&](const std::string &path) { flip(path, 16, 1, 0); }},
        {"layer count flipped", [&](const std::string &path) { flip(path, 20, 1, 0x7fffffff); }},
    };
    for (const auto &c : cases) {
        const std::string path = file("rewritten.bin", small);
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            alarm(300);
            c.rewrite(path);
            std::_Exit(0);
        }
        int loaded = 0, refused = 0;
        in_child(c.what, 240, [&] {
            for (int round = 0; round < 100; round++) {
                // Paced, so that the rounds meet the writer at every stage.
                usleep(static_cast<useconds_t>(round * 3571 % 10000));
                const int32_t rc = murmuro_load(path.c_str());
                if (rc == 0) {
                    if (std::string(murmuro_last_error()) != "no error") return 1;
                    // A few samples run the whole model; a run costs many
                    // loads, hence one in five.
                    if (loaded++ % 5 == 0) {
                        const std::string answer = take(murmuro_transcribe_pcm(jfk_.data(), 4000, "en", 0));
                        if (answer.rfind("{\"language\":", 0) != 0 && answer.rfind("{\"error\":", 0) != 0) return 2;
                    }
                } else {
                    refused++;
                    if (rc != -1 || murmuro_last_error() != load_failed(path)) return 3;
                }
            }
            murmuro_unload();
            std::printf("%s: %d loaded, %d refused\n", c.what, loaded, refused);
            std::fflush(stdout);
            return 0;
        });
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
    }
}

// Failed loads keep nothing: resident memory stays flat over 200 of them (a
// failed load that reached the weights used to keep the whole model).
TEST_F(ModelLoad, FailedLoadsKeepNothing) {
    bytes last_cut(basic_.begin(), basic_.end() - 1);
    bytes bad_header = basic_;
    set32(bad_header, 16, 0);
    const std::string paths[] = {file("last.bin", last_cut), file("header.bin", bad_header), dir_};
    const std::string good = host::model("basic");
    auto round = [&](int n) {
        for (int i = 0; i < n; i++) ASSERT_EQ(murmuro_load(paths[i % 3].c_str()), -1);
    };
    ASSERT_EQ(murmuro_load(good.c_str()), 0);
    round(20);
    const long before = status_kb("VmRSS:");
    round(200);
    const long after = status_kb("VmRSS:");
    std::printf("resident memory over 200 failed loads: %ld kB -> %ld kB\n", before, after);
    ASSERT_GT(before, 0);
    // One leaked model would be 7,400 kB.
    EXPECT_LT(after - before, 2048);
}

}  // namespace
