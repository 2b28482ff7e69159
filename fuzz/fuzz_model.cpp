// libFuzzer target over model files: each input is checked by the model file
// check and then given to murmuro_load with the real whisper.cpp. The load
// must succeed exactly when the check found no fault (the engine never sees a
// file the check refuses, and takes every file it accepts), must name the path
// when it fails, and must never crash, abort or leak. Seeded by
// fuzz/make_model_seeds with generated models, whole and cut.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <whisper.h>

#include "model_file.h"
#include "murmuro.h"
#include "scratch_file.h"

namespace {

using scratch_file::g_path;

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    scratch_file::init("model.bin");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    char text[murmuro::MODEL_FAULT_SIZE];
    murmuro::model_layout layout;
    const char *fault =
        murmuro::model_file_check(read_bytes, const_cast<std::string *>(&input), input.size(), layout, text) ? nullptr : text;

    require(scratch_file::write(data, size), "cannot write the input", nullptr);
    const int32_t rc = murmuro_load(g_path.c_str());
    require(rc == (fault ? -1 : 0), "the load's answer differs from the check's", fault);
    require(std::strcmp(murmuro_last_error(), fault ? ("failed to load whisper model: " + g_path).c_str() : "no error") == 0,
            "wrong last error", fault);
    murmuro_unload();
    return 0;
}
