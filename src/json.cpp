#include "json.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <whisper.h>
#include <yyjson.h>

namespace murmuro {

namespace {

// Length of the well-formed sequence at p (*ok = true), or of its maximal
// ill-formed prefix (*ok = false, at least 1 byte).
std::size_t utf8_sequence(const unsigned char *p, std::size_t n, bool *ok) {
    const unsigned char b = p[0];
    *ok = true;
    if (b < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        need = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 3;
        if (b == 0xE0) lo = 0xA0;       // no overlong forms
        if (b == 0xED) hi = 0x9F;       // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 4;
        if (b == 0xF0) lo = 0x90;       // no overlong forms
        if (b == 0xF4) hi = 0x8F;       // nothing above U+10FFFF
    } else {
        *ok = false;
        return 1;
    }
    for (std::size_t i = 1; i < need; i++) {
        const unsigned char c = i < n ? p[i] : 0;
        const bool in_range = i == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (i >= n || !in_range) {
            *ok = false;
            return i;
        }
    }
    return need;
}

bool utf8_valid(const char *s, std::size_t len) {
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    std::size_t i = 0;
    while (i < len) {
        bool ok;
        i += utf8_sequence(p + i, len - i, &ok);
        if (!ok) return false;
    }
    return true;
}

// Adds key: s as a string member, repaired to well-formed UTF-8 first when it
// needs it. Like yyjson's own adders, it adds nothing when memory runs out.
void add_text(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *key, const char *s, std::size_t len) {
    if (utf8_valid(s, len)) {
        yyjson_mut_obj_add_strncpy(doc, obj, key, s, len);
        return;
    }
    char *fixed = static_cast<char *>(std::malloc(3 * len));
    if (!fixed) return;
    yyjson_mut_obj_add_strncpy(doc, obj, key, fixed, utf8_repair(s, len, fixed));
    std::free(fixed);
}

char *write_and_free(yyjson_mut_doc *doc) {
    char *text = yyjson_mut_write_opts(doc, YYJSON_WRITE_NOFLAG, nullptr, nullptr, nullptr);
    yyjson_mut_doc_free(doc);
    return text;
}

}  // namespace

std::size_t utf8_repair(const char *s, std::size_t len, char *out) {
    static const char replacement[] = "\xEF\xBF\xBD";
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    std::size_t i = 0, o = 0;
    while (i < len) {
        bool ok;
        const std::size_t n = utf8_sequence(p + i, len - i, &ok);
        if (ok) {
            std::memcpy(out + o, s + i, n);
            o += n;
        } else {
            std::memcpy(out + o, replacement, 3);
            o += 3;
        }
        i += n;
    }
    return o;
}

char *json_result_error(const char *message) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return nullptr;
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    // Error messages are left as they are: one that is not UTF-8 (a caller's
    // path or language in another encoding) makes the write fail, and the caller
    // still finds the message in the last-error text.
    yyjson_mut_obj_add_strcpy(doc, root, "error", message);
    return write_and_free(doc);
}

char *json_result_transcript(whisper_state *state, const char *language) {
    const int n_segments = whisper_full_n_segments_from_state(state);
    const int lang_id = whisper_full_lang_id_from_state(state);

    const char *lang_text;
    if (lang_id >= 0 && lang_id <= whisper_lang_max_id()) {
        lang_text = whisper_lang_str_full(lang_id);
        if (!lang_text) lang_text = "auto";
    } else {
        lang_text = language ? language : "auto";
    }

    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return nullptr;
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    add_text(doc, root, "language", lang_text, std::strlen(lang_text));
    // Made now but attached last, so that "segments" follows "text_full".
    yyjson_mut_val *segments = yyjson_mut_arr(doc);

    // First pass only measures, so the joined text takes one exact allocation.
    std::size_t total = 0;
    for (int i = 0; i < n_segments; i++) {
        const char *text = whisper_full_get_segment_text_from_state(state, i);
        if (text) total += std::strlen(text);
    }
    char *joined = static_cast<char *>(std::malloc(total + 1));
    if (!joined) {
        yyjson_mut_doc_free(doc);
        return nullptr;
    }

    std::size_t used = 0;
    for (int i = 0; i < n_segments; i++) {
        const char *text = whisper_full_get_segment_text_from_state(state, i);
        if (!text) continue;
        const std::size_t len = std::strlen(text);
        // The lock keeps the texts unchanged between the passes; the bound only
        // keeps the copy inside the block whatever the engine does.
        const std::size_t n = std::min(len, total - used);
        std::memcpy(joined + used, text, n);
        used += n;

        yyjson_mut_val *seg = yyjson_mut_obj(doc);
        yyjson_mut_arr_append(segments, seg);
        yyjson_mut_obj_add_int(doc, seg, "t0_ms", whisper_full_get_segment_t0_from_state(state, i));
        yyjson_mut_obj_add_int(doc, seg, "t1_ms", whisper_full_get_segment_t1_from_state(state, i));
        add_text(doc, seg, "text", text, len);
    }
    while (used > 0 && (joined[used - 1] == '\n' || joined[used - 1] == ' ')) used--;
    // Repaired after joining, so a character split across two segments stays whole.
    add_text(doc, root, "text_full", joined, used);
    std::free(joined);

    yyjson_mut_obj_add_val(doc, root, "segments", segments);
    return write_and_free(doc);
}

}  // namespace murmuro
