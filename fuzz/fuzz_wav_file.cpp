// libFuzzer target over whole transcriptions of WAV files: each input is
// written to a file and given to murmuro_transcribe_file twice, once by an
// instance of the library that has no model (a second copy of src/murmuro.cpp,
// its functions renamed at compile time, so that no load is paid per input)
// and once by the instance that holds the generated "basic" model and runs the
// real whisper.cpp on whatever the file decodes to.
//
// Without a model the answer is always the no-model document. With it, the
// answer is the error document of the reader's own verdict on the bytes (one
// of the messages the header lists), or a result document: exactly the empty
// one for input under 100 ms, and otherwise well-formed, its "text_full" the
// stripped join of its segments where no character was repaired. The
// last-error text names each failure. Runs are single-threaded.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <whisper.h>
#include <yyjson.h>

#include "murmuro.h"
#include "scratch_file.h"
#include "wav.h"

extern "C" char *unloaded_murmuro_transcribe_file(const char *wav_path, const char *language, int32_t translate);
extern "C" const char *unloaded_murmuro_last_error(void);

namespace {

const char NO_MODEL_DOC[] = "{\"error\":\"no model loaded \xE2\x80\x94 call murmuro_load first\"}";
const char EMPTY[] = R"({"language":"english","text_full":"","segments":[]})";

using scratch_file::g_path;

void require(bool ok, const char *what, const char *answer = nullptr) {
    if (!ok) {
        std::fprintf(stderr, "broken: %s\nanswer: %s\n", what, answer ? answer : "(null)");
        std::abort();
    }
}

// Whether s is `before` + decimal digits + `after`.
bool matches(const std::string &s, const std::string &before, const std::string &after) {
    if (s.size() <= before.size() + after.size() || s.compare(0, before.size(), before) != 0 ||
        s.compare(s.size() - after.size(), after.size(), after) != 0)
        return false;
    for (std::size_t i = before.size(); i < s.size() - after.size(); i++)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// The reader's messages as the header lists them (the path is ours and short,
// so the messages quoting it are whole).
bool documented(const std::string &m) {
    for (const char *fixed : {"out of memory reading wav", "short read on wav file", "not a RIFF/WAVE file",
                              "no data chunk in wav", "truncated wav data chunk", "out of memory", "empty wav data",
                              "wav data holds NaN or infinite samples", "wav data holds samples of magnitude above 1e16"})
        if (m == fixed) return true;
    if (m == "cannot open file: " + g_path || m == "cannot stat file: " + g_path) return true;
    if (matches(m, "expected mono wav, got ", " channels (convert with ffmpeg first)")) return true;
    if (matches(m, "expected 16000 Hz wav, got ", " Hz (resample with ffmpeg first)")) return true;
    unsigned tag = 0, bits = 0;
    char again[200];
    const char format[] = "unsupported wav format (fmt=%u bits=%u); need PCM16 mono 16 kHz";
    if (std::sscanf(m.c_str(), format, &tag, &bits) != 2) return false;
    std::snprintf(again, sizeof again, format, tag, bits);
    return m == again;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    scratch_file::init("input.wav");
    if (murmuro_load(MURMURO_MODELS_DIR "/basic.bin") != 0) {
        std::fprintf(stderr, "cannot load %s\n", MURMURO_MODELS_DIR "/basic.bin");
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    require(scratch_file::write(data, size), "cannot write the input");

    char *none = unloaded_murmuro_transcribe_file(g_path.c_str(), "en", 0);
    require(none && std::strcmp(none, NO_MODEL_DOC) == 0, "without a model", none);
    std::free(none);

    // What the reader makes of the bytes, asked directly.
    char msg[murmuro::WAV_MSG_SIZE] = {};
    std::size_t n = 0;
    int32_t n_samples = 0;
    bool readable = false;
    if (unsigned char *bytes = murmuro::wav_load_file(g_path.c_str(), &n, msg)) {
        murmuro::wav_info info;
        if (float *samples = murmuro::wav_parse(bytes, n, &info, msg)
                                 ? murmuro::wav_decode_samples(info, &n_samples, msg)
                                 : nullptr) {
            // Samples unfit for the engine come with the message that refuses them.
            readable = msg[0] == '\0';
            std::free(samples);
        }
        std::free(bytes);
    }

    const std::string before = murmuro_last_error();
    char *answer = murmuro_transcribe_file(g_path.c_str(), "en", 0);
    require(answer != nullptr, "no answer", answer);
    yyjson_doc *doc = yyjson_read(answer, std::strlen(answer), 0);
    require(doc != nullptr, "not valid JSON", answer);
    yyjson_val *root = yyjson_doc_get_root(doc);
    yyjson_val *error = yyjson_obj_get(root, "error");
    if (!readable) {
        require(yyjson_is_str(error) && yyjson_obj_size(root) == 1, "not an error document", answer);
        const std::string message = yyjson_get_str(error);
        require(message == msg, "not the reader's message", answer);
        require(documented(message), "an undocumented message", answer);
        require(message == murmuro_last_error(), "the last-error text differs", answer);
    } else if (error) {
        // The engine may refuse what the reader accepted, by a code.
        require(matches(yyjson_get_str(error), "whisper_full failed with code -", ""), "an unexpected error", answer);
        require(std::string(yyjson_get_str(error)) == murmuro_last_error(), "the last-error text differs", answer);
    } else {
        require(before == murmuro_last_error(), "a success changed the last-error text", answer);
        if (n_samples < 1600) require(std::strcmp(answer, EMPTY) == 0, "under 100 ms", answer);
        require(
            yyjson_obj_size(root) == 3 && std::strcmp(yyjson_get_str(yyjson_obj_get(root, "language")), "english") == 0,
            "result members", answer);
        yyjson_val *segments = yyjson_obj_get(root, "segments");
        require(yyjson_is_arr(segments), "segments", answer);
        std::string joined;
        bool repaired = false;
        yyjson_val *seg;
        yyjson_arr_iter it = yyjson_arr_iter_with(segments);
        while ((seg = yyjson_arr_iter_next(&it))) {
            require(yyjson_obj_size(seg) == 3 && yyjson_is_int(yyjson_obj_get(seg, "t0_ms")) &&
                        yyjson_is_int(yyjson_obj_get(seg, "t1_ms")) && yyjson_is_str(yyjson_obj_get(seg, "text")),
                    "a segment's members", answer);
            const std::string t = yyjson_get_str(yyjson_obj_get(seg, "text"));
            repaired = repaired || t.find("\xEF\xBF\xBD") != std::string::npos;
            joined += t;
        }
        while (!joined.empty() && (joined.back() == ' ' || joined.back() == '\n')) joined.pop_back();
        require(repaired || joined == yyjson_get_str(yyjson_obj_get(root, "text_full")), "text_full", answer);
    }
    yyjson_doc_free(doc);
    std::free(answer);
    return 0;
}
