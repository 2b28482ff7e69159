// libFuzzer target over model files: each input is checked by the model file
// check and then given to murmuro_load with the real whisper.cpp. The load
// must succeed exactly when the check found no fault (the engine never sees a
// file the check refuses, and takes every file it accepts), must name the path
// when it fails, and must never crash, abort or leak. Seeded by
// fuzz/make_model_seeds with generated models, whole and cut.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <whisper.h>

#include "model_file.h"
#include "murmuro.h"

namespace {

std::string g_dir, g_path;

void require(bool ok, const char *what, const char *fault) {
    if (!ok) {
        std::fprintf(stderr, "broken invariant: %s (check: %s; last error: %s)\n", what, fault ? fault : "none",
                     murmuro_last_error());
        std::abort();
    }
}

bool read_bytes(void *source, uint64_t offset, void *out, std::size_t n) {
    const auto *input = static_cast<const std::string *>(source);
    if (offset > input->size() || n > input->size() - offset) return false;
    std::memcpy(out, input->data() + offset, n);
    return true;
}

void remove_dir() {
    std::remove(g_path.c_str());
    rmdir(g_dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("MURMURO_THREADS", "1", 1);
    whisper_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    char tmpl[] = "/tmp/murmuro-fuzz-model-XXXXXX";
    g_dir = mkdtemp(tmpl);
    g_path = g_dir + "/model.bin";
    std::atexit(remove_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    const char *fault = murmuro::model_file_fault(read_bytes, const_cast<std::string *>(&input), input.size());

    std::FILE *f = std::fopen(g_path.c_str(), "wb");
    require(f && (size == 0 || std::fwrite(data, 1, size, f) == size) && std::fclose(f) == 0, "cannot write the input",
            nullptr);
    const int32_t rc = murmuro_load(g_path.c_str());
    require(rc == (fault ? -1 : 0), "the load's answer differs from the check's", fault);
    require(std::strcmp(murmuro_last_error(), fault ? ("failed to load whisper model: " + g_path).c_str() : "no error") == 0,
            "wrong last error", fault);
    murmuro_unload();
    return 0;
}
