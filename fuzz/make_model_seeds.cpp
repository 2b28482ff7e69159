// Writes the fuzz_model seed corpus: small generated models of several shapes
// (whole; the fuzzer cuts and rewrites them itself). The generated test models
// join them from the build's models directory.
#include "model_image.h"

#include <cstdio>
#include <string>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    modeltest::dims f32 = modeltest::smallest(), f16 = f32, layers = f32, mels = f32;
    f16.ftype = 1;
    layers.n_audio_layer = 2;
    layers.n_text_layer = 2;
    mels.n_mels = 128;
    mels.n_vocab = 51864;
    int i = 0;
    for (const modeltest::dims &d : {f32, f16, layers, mels}) {
        if (!modeltest::write(dir + "/model" + std::to_string(i++), modeltest::image(d))) return 1;
    }
    return 0;
}
