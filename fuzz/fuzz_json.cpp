// libFuzzer target over the JSON documents, with arbitrary bytes in every text
// they carry. The input is cut at its NUL bytes into pieces (C strings cannot
// hold a NUL): the first piece is an error message and a language request, the
// others are segment texts, given to the library through the engine double
// (a piece that is exactly "\xFF" stands for a segment whose text is null).
//
// Checked against a UTF-8 decoder written here independently of the library's
// (the WHATWG decoding steps, code point by code point):
//  - json_result_error: NULL exactly when the message is not valid UTF-8,
//    otherwise valid JSON whose only member "error" equals the message;
//  - a language that is not a known code answers the unknown-language document
//    (its message cut at 1023 bytes, NULL when the cut leaves invalid UTF-8)
//    and leaves that message in the last-error text;
//  - the result document: valid JSON, each segment's "text" the piece with
//    every ill-formed sequence replaced by U+FFFD, "text_full" the same repair
//    of all pieces joined with trailing spaces and line feeds removed, and
//    "language" the repaired request when the engine names no language.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <yyjson.h>

#include "json.h"
#include "model_image.h"
#include "murmuro.h"
#include "whisper_double.h"

namespace {

void require(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

void put_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The WHATWG "UTF-8 decode" steps: decodes to code points and encodes them
// again, one U+FFFD per error. *valid says whether there was none.
std::string reference_repair(const std::string &in, bool *valid = nullptr) {
    std::string out;
    bool ok = true;
    uint32_t cp = 0;
    int needed = 0, seen = 0;
    unsigned lower = 0x80, upper = 0xBF;
    for (std::size_t i = 0; i < in.size();) {
        const unsigned b = static_cast<unsigned char>(in[i]);
        if (needed == 0) {
            i++;
            if (b <= 0x7F) {
                out += static_cast<char>(b);
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1;
                cp = b & 0x1F;
            } else if (b >= 0xE0 && b <= 0xEF) {
                if (b == 0xE0) lower = 0xA0;
                if (b == 0xED) upper = 0x9F;
                needed = 2;
                cp = b & 0xF;
            } else if (b >= 0xF0 && b <= 0xF4) {
                if (b == 0xF0) lower = 0x90;
                if (b == 0xF4) upper = 0x8F;
                needed = 3;
                cp = b & 0x7;
            } else {
                out += "\xEF\xBF\xBD";
                ok = false;
            }
            continue;
        }
        if (b < lower || b > upper) {
            // The byte is looked at again as the start of what follows.
            cp = 0;
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            out += "\xEF\xBF\xBD";
            ok = false;
            continue;
        }
        i++;
        lower = 0x80;
        upper = 0xBF;
        cp = cp << 6 | (b & 0x3F);
        if (++seen == needed) {
            put_utf8(out, cp);
            cp = 0;
            needed = seen = 0;
        }
    }
    if (needed != 0) {
        out += "\xEF\xBF\xBD";
        ok = false;
    }
    if (valid) *valid = ok;
    return out;
}

bool is_valid_utf8(const std::string &s) {
    bool ok;
    reference_repair(s, &ok);
    return ok;
}

std::string str_of(yyjson_val *v) {
    require(yyjson_is_str(v), "a member that should be a string is not");
    return std::string(yyjson_get_str(v), yyjson_get_len(v));
}

// The one error document's message; the document is freed.
std::string error_message(char *text) {
    yyjson_doc *doc = yyjson_read(text, std::strlen(text), 0);
    require(doc != nullptr, "an error document is not valid JSON");
    yyjson_val *root = yyjson_doc_get_root(doc);
    require(yyjson_is_obj(root) && yyjson_obj_size(root) == 1, "an error document has other members");
    const std::string message = str_of(yyjson_obj_get(root, "error"));
    yyjson_doc_free(doc);
    std::free(text);
    return message;
}

struct piece {
    bool null;
    std::string text;
};

void check_result(char *text, const std::string &language, const std::vector<piece> &segments) {
    require(text != nullptr, "a result document is missing");
    yyjson_doc *doc = yyjson_read(text, std::strlen(text), 0);
    require(doc != nullptr, "a result document is not valid JSON");
    yyjson_val *root = yyjson_doc_get_root(doc);
    require(yyjson_obj_size(root) == 3, "a result document lacks members");
    require(str_of(yyjson_obj_get(root, "language")) == reference_repair(language), "language");

    std::string joined;
    yyjson_val *array = yyjson_obj_get(root, "segments");
    require(yyjson_is_arr(array), "segments");
    yyjson_arr_iter it = yyjson_arr_iter_with(array);
    for (std::size_t i = 0; i < segments.size(); i++) {
        if (segments[i].null) continue;
        joined += segments[i].text;
        yyjson_val *seg = yyjson_arr_iter_next(&it);
        require(yyjson_obj_size(seg) == 3, "a segment lacks members");
        require(yyjson_get_sint(yyjson_obj_get(seg, "t0_ms")) == static_cast<int64_t>(i) * 100, "t0_ms");
        require(
            yyjson_get_sint(yyjson_obj_get(seg, "t1_ms")) == static_cast<int64_t>(i * 100 + segments[i].text.size()),
            "t1_ms");
        require(str_of(yyjson_obj_get(seg, "text")) == reference_repair(segments[i].text), "segment text");
    }
    require(!yyjson_arr_iter_has_next(&it), "more segments than texts");
    while (!joined.empty() && (joined.back() == ' ' || joined.back() == '\n')) joined.pop_back();
    require(str_of(yyjson_obj_get(root, "text_full")) == reference_repair(joined), "text_full");
    yyjson_doc_free(doc);
    std::free(text);
}

bool known_language(const std::string &s) {
    for (const char *code : {"", "auto", "AUTO", "en", "english", "de", "german", "yue", "cantonese", "xx"})
        if (s == code) return true;
    return false;
}

// A sound model file for the engine double to "load": the library checks the
// file's structure before it calls the engine.
const std::string &model_path() {
    static const std::string path = [] {
        std::string p = "/tmp/murmuro-fuzz-json-" + std::to_string(getpid()) + ".bin";
        if (!modeltest::write(p, modeltest::image(modeltest::smallest()))) std::abort();
        std::atexit([] { std::remove(model_path().c_str()); });
        return p;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<piece> pieces;
    std::string current;
    for (std::size_t i = 0; i <= size; i++) {
        if (i == size || data[i] == 0) {
            pieces.push_back({current == "\xFF", current});
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    const std::string &first = pieces[0].text;

    // The message as it is.
    char *doc = murmuro::json_result_error(first.c_str());
    if (!is_valid_utf8(first)) {
        require(doc == nullptr, "an invalid message made a document");
    } else {
        require(doc != nullptr, "a valid message made no document");
        require(error_message(doc) == first, "the error member differs from the message");
    }

    // The first piece as the language of a run.
    reset_engine();
    if (murmuro_load(model_path().c_str()) != 0) std::abort();
    const float samples[3] = {0.0f, 0.5f, -0.5f};
    char *answer = murmuro_transcribe_pcm(samples, 3, first.c_str(), 0);
    if (known_language(first)) {
        check_result(answer, "english", {});
    } else {
        char expected[1024];
        std::snprintf(expected, sizeof expected, "unknown language code: %s (use \"auto\" or e.g. \"en\",\"zh\")",
                      first.c_str());
        require(std::strcmp(murmuro_last_error(), expected) == 0, "the last-error text differs");
        if (is_valid_utf8(expected)) {
            require(answer != nullptr, "a valid language message made no document");
            require(error_message(answer) == expected, "the unknown-language message differs");
        } else {
            require(answer == nullptr, "an invalid language message made a document");
        }
    }

    // The other pieces as segments: through the exported call, with the engine
    // naming English, and straight to the document with no language named,
    // where the request (the first piece) stands in for it.
    const std::vector<piece> segments(pieces.begin() + 1, pieces.end());
    for (const piece &p : segments) engine().segments.push_back({0, 0, p.null ? nullptr : p.text.c_str()});
    for (std::size_t i = 0; i < segments.size(); i++) {
        engine().segments[i].t0 = static_cast<int64_t>(i) * 100;
        engine().segments[i].t1 = static_cast<int64_t>(i * 100 + segments[i].text.size());
    }
    check_result(murmuro_transcribe_pcm(samples, 3, "en", 0), "english", segments);
    engine().lang_id = -1;
    check_result(murmuro::json_result_transcript(nullptr, first.c_str()), first, segments);
    murmuro_unload();
    return 0;
}
