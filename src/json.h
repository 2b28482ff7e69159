// The two JSON documents every transcription call answers with, in one text form:
// compact, members in insertion order, written by yyjson into a malloc'd text.
#ifndef MURMURO_JSON_H
#define MURMURO_JSON_H

#include <cstddef>

struct whisper_state;

namespace murmuro {

// {"error":"<message>"}. nullptr when memory runs out before the text exists or
// when the message is not well-formed UTF-8; "{}" when memory runs out after the
// document was made but before the member was added.
char *json_result_error(const char *message);

// {"language":...,"text_full":...,"segments":[{"t0_ms":..,"t1_ms":..,"text":..}]}
// from the last run on state. language is the caller's request as given
// (named only if whisper.cpp reports no language id). Members that cannot get
// memory are left out; nullptr when the document or the text cannot be made.
char *json_result_transcript(whisper_state *state, const char *language);

// Writes len bytes of s to out with every ill-formed UTF-8 sequence (each
// maximal subpart, as Unicode recommends) replaced by U+FFFD; returns the bytes
// written. out must hold 3 * len bytes. Well-formed input is copied unchanged.
std::size_t utf8_repair(const char *s, std::size_t len, char *out);

}  // namespace murmuro

#endif
