// The file the whole-call fuzz targets write each input to, so that the
// library opens it by path as it would a host's file: one per process, in a
// private temporary folder that is removed at exit.
#ifndef MURMURO_FUZZ_SCRATCH_FILE_H
#define MURMURO_FUZZ_SCRATCH_FILE_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <whisper.h>

namespace scratch_file {

inline std::string g_dir, g_path;

// For LLVMFuzzerInitialize: one engine thread, no engine log on stderr (an
// abort still prints its message), and the file's path, named `name`.
inline void init(const char *name) {
    setenv("MURMURO_THREADS", "1", 1);
    whisper_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    char tmpl[] = "/tmp/murmuro-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    g_dir = tmpl;
    g_path = g_dir + "/" + name;
    std::atexit([] {
        std::remove(g_path.c_str());
        rmdir(g_dir.c_str());
    });
}

// Writes the input as the file's whole content.
inline bool write(const uint8_t *data, size_t size) {
    std::FILE *f = std::fopen(g_path.c_str(), "wb");
    return f && (size == 0 || std::fwrite(data, 1, size, f) == size) && std::fclose(f) == 0;
}

}  // namespace scratch_file

#endif
