// The exact answers of the generated models (tests/models/*.txt) to jfk.wav and
// its slices, for the programs that check many answers at once: the
// allocation-failure walk, the soak and the fuzz targets.
#ifndef MURMURO_TESTS_TRANSCRIPTS_H
#define MURMURO_TESTS_TRANSCRIPTS_H

#include <string>

namespace transcripts {

const std::string FFFD = "\xEF\xBF\xBD";
const char NO_MODEL[] = "no model loaded \xE2\x80\x94 call murmuro_load first";

// "basic" over any input of 1 s (the first segment only).
const std::string FIRST_SECOND = R"({"language":"english","text_full":" And so my fellow Americans,","segments":[)"
                                 R"({"t0_ms":0,"t1_ms":300,"text":" And so my fellow Americans,"}]})";

// "basic" over the whole of jfk.wav (11 s).
const std::string BASIC =
    R"({"language":"english","text_full":" And so my fellow Americans, ask not what your country can do for you,)"
    R"( ask what you can do for your country.","segments":[)"
    R"({"t0_ms":0,"t1_ms":300,"text":" And so my fellow Americans,"},)"
    R"({"t0_ms":300,"t1_ms":760,"text":" ask not what your country can do for you,"},)"
    R"({"t0_ms":800,"t1_ms":1100,"text":" ask what you can do for your country."}]})";

// Any model over less than 100 ms with a language given.
const std::string EMPTY = R"({"language":"english","text_full":"","segments":[]})";

// "edge" over the whole of jfk.wav: split characters, trailing blanks, escapes.
const std::string EDGE =
    "{\"language\":\"english\",\"text_full\":\" Split \xE4\xB8\xAD rejoined Trailing  \\n    "
    "\\\"quoted\\\" back\\\\slash\\\\\\ttab\\u0001 The end.\",\"segments\":["
    "{\"t0_ms\":0,\"t1_ms\":100,\"text\":\" Split " + FFFD + "\"},"
    "{\"t0_ms\":100,\"t1_ms\":200,\"text\":\"" + FFFD + " rejoined\"},"
    "{\"t0_ms\":200,\"t1_ms\":300,\"text\":\" Trailing  \\n\"},"
    "{\"t0_ms\":300,\"t1_ms\":400,\"text\":\"   \"},"
    "{\"t0_ms\":400,\"t1_ms\":500,\"text\":\" \\\"quoted\\\" back\\\\slash\\\\\\ttab\\u0001\"},"
    "{\"t0_ms\":500,\"t1_ms\":600,\"text\":\" The end. \\n\"}]}";

// The error document of a message with nothing to escape.
inline std::string error_doc(const std::string &message) { return "{\"error\":\"" + message + "\"}"; }

inline std::string unknown_language_doc(const std::string &language) {
    return "{\"error\":\"unknown language code: " + language + R"j( (use \"auto\" or e.g. \"en\",\"zh\")"})j";
}

}  // namespace transcripts

#endif
