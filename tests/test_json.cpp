/*
 * Tests the library's JSON builders directly. json_result_error wraps a message as an error
 * document and answers null when the message is not well-formed UTF-8. utf8_repair replaces
 * ill-formed bytes with U+FFFD. json_result_transcript builds a transcript from the segments and
 * language id that each test puts into engine() after reset_engine. Every answer is compared as
 * exact text, and the local take frees what each builder returns.
 */
#include "json.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "whisper_double.h"

using namespace murmuro;

namespace {

// The answer as a string, or "(null)" for a null pointer; frees the text.
std::string take(char *text) {
    // A refused message becomes the text "(null)", so a null answer compares like any other string
    // instead of being passed to std::string's constructor.
    if (!text) return "(null)";
    std::string s(text);
    std::free(text);
    return s;
}

// The UTF-8 bytes of U+FFFD, the replacement character that repair writes in place of ill-formed
// input.
const std::string FFFD = "\xEF\xBF\xBD";

}  // namespace

TEST(ErrorDocument, TextForm) {
    struct Case {
        const char *name;
        std::string message;
        std::string expected;
    };
    const Case cases[] = {
        {"run failure", "whisper_full failed with code -6", R"({"error":"whisper_full failed with code -6"})"},
        {"empty", "", R"({"error":""})"},
        {"quotes", "unknown language code: EN (use \"auto\" or e.g. \"en\",\"zh\")",
         R"j({"error":"unknown language code: EN (use \"auto\" or e.g. \"en\",\"zh\")"})j"},
        {"named escapes", "a\nb\tc\bd\fe\rf", R"({"error":"a\nb\tc\bd\fe\rf"})"},
        {"other control bytes", "\x01|\x0B|\x1B|\x1F", R"({"error":"\u0001|\u000B|\u001B|\u001F"})"},
        {"backslash and solidus", "cannot open file: C:\\audio\\a/b.wav",
         R"({"error":"cannot open file: C:\\audio\\a/b.wav"})"},
        {"DEL stays", "a\x7F" "b", "{\"error\":\"a\x7F" "b\"}"},
        {"em dash stays UTF-8", "no model loaded \xE2\x80\x94 call murmuro_load first",
         "{\"error\":\"no model loaded \xE2\x80\x94 call murmuro_load first\"}"},
        {"four-byte character", "\xF0\x9F\x8E\xA4 \xF4\x8F\xBF\xBF", "{\"error\":\"\xF0\x9F\x8E\xA4 \xF4\x8F\xBF\xBF\"}"},
        {"Latin-1 byte inside", "caf\xE9 au lait", "(null)"},
        {"Latin-1 byte at end", "caf\xE9", "(null)"},
        {"cut after one byte of three", "x\xE2", "(null)"},
        {"cut after two bytes of three", "x\xE2\x80", "(null)"},
        {"encoded surrogate", "\xED\xA0\x80", "(null)"},
        {"overlong", "\xC0\xAF", "(null)"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "(null)"},
        {"lone continuation", "\x80", "(null)"},
        {"byte F5", "\xF5\x80\x80\x80", "(null)"},
    };
    for (const Case &c : cases) EXPECT_EQ(take(json_result_error(c.message.c_str())), c.expected) << c.name;
}

TEST(ErrorDocument, LongestLastErrorTextIsWrittenWhole) {
    // 1023 bytes is one short of the 1024 bytes the concurrency test's reader scans for the
    // last-error terminator. The document must carry all of them, with no truncation.
    const std::string message(1023, 'm');
    EXPECT_EQ(take(json_result_error(message.c_str())), "{\"error\":\"" + message + "\"}");
}

// A lead byte whose sequence is cut short counts as one subpart, so "\xE4\xB8z" gives one FFFD
// before z. A byte that can begin no valid sequence stands alone: C0 and the continuation byte
// after it each give their own FFFD.
TEST(Utf8Repair, ReplacesEachMaximalIllFormedSubpart) {
    struct Case {
        const char *name;
        std::string in;
        std::string expected;
    };
    const Case cases[] = {
        {"ASCII", "plain text", "plain text"},
        {"well-formed multi-byte", "\xE4\xB8\xAD \xE2\x80\x94 \xF0\x9F\x8E\xA4", "\xE4\xB8\xAD \xE2\x80\x94 \xF0\x9F\x8E\xA4"},
        {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"truncated three-byte at end", "a\xE4\xB8", "a" + FFFD},
        {"truncated three-byte before ASCII", "\xE4\xB8z", FFFD + "z"},
        {"truncated four-byte", "\xF0\x9F\x8E", FFFD},
        {"lone continuations", "\x80\xBF", FFFD + FFFD},
        {"invalid bytes", "\xFF\xFE\xC0\xC1\xF5", FFFD + FFFD + FFFD + FFFD + FFFD},
        {"overlong two-byte", "\xC0\xAF", FFFD + FFFD},
        {"overlong three-byte", "\xE0\x80\xAF", FFFD + FFFD + FFFD},
        {"surrogate", "\xED\xA0\x80", FFFD + FFFD + FFFD},
        {"above U+10FFFF", "\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
        {"lead byte followed by a new lead", "\xE4\xE4\xB8\xAD", FFFD + "\xE4\xB8\xAD"},
    };
    for (const Case &c : cases) {
        // Each input byte produces at most one three-byte FFFD, so three times the input length
        // always fits. The returned length trims the string to what was actually written.
        std::string out(3 * c.in.size(), '\0');
        out.resize(utf8_repair(c.in.data(), c.in.size(), &out[0]));
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

class ResultDocument : public ::testing::Test {
protected:
    void SetUp() override { reset_engine(); }
    std::string transcript(const char *language = "en") {
        return take(json_result_transcript(reinterpret_cast<whisper_state *>(this), language));
    }
};

// Segment texts are joined in order, with nothing added between them, to form text_full. Each
// segment's times are written as its own object.
TEST_F(ResultDocument, SegmentsInTenMillisecondUnits) {
    engine().segments = {{0, 150, " One."}, {150, 320, " Two."}};
    EXPECT_EQ(transcript(),
              R"({"language":"english","text_full":" One. Two.","segments":[)"
              R"({"t0_ms":0,"t1_ms":150,"text":" One."},{"t0_ms":150,"t1_ms":320,"text":" Two."}]})");
}

TEST_F(ResultDocument, NoSegments) {
    // After reset_engine the engine's language id names english, so the requested "de" does not
    // appear in the document.
    EXPECT_EQ(transcript("de"), R"({"language":"english","text_full":"","segments":[]})");
}

TEST_F(ResultDocument, TimesAreWrittenAsGiven) {
    engine().segments = {{-5, INT64_MAX, "x"}};
    EXPECT_EQ(transcript(), R"({"language":"english","text_full":"x","segments":[{"t0_ms":-5,"t1_ms":9223372036854775807,"text":"x"}]})");
}

TEST_F(ResultDocument, LanguageText) {
    struct Case {
        int id;
        const char *request;
        const char *expected;
    };
    // An id the table names wins over the request. An id the table lacks gives "auto". An id
    // outside the table falls back to the request, and a null request becomes "auto".
    const Case cases[] = {
        {2, "en", "german"},      // the engine's id wins over the request
        {99, nullptr, "cantonese"},
        {5, "en", "auto"},        // an id whose name the table lacks
        {-1, "", ""},             // outside the table: the request as given
        {-1, "AUTO", "AUTO"},
        {-1, "auto", "auto"},
        {-1, "en", "en"},
        {-1, nullptr, "auto"},
        {100, "de", "de"},
    };
    for (const Case &c : cases) {
        engine().lang_id = c.id;
        EXPECT_EQ(transcript(c.request), std::string(R"({"language":")") + c.expected + R"(","text_full":"","segments":[]})")
            << "id " << c.id;
    }
}

TEST_F(ResultDocument, TrailingLineFeedsAndSpacesLeaveOnlyTheJoinedText) {
    struct Case {
        const char *name;
        std::vector<double_segment> segments;
        std::string text_full;  // as written in the document
    };
    // Only trailing spaces and line feeds are stripped, and only from the joined text. A tab or
    // carriage return ends the strip and is then escaped.
    const Case cases[] = {
        {"trailing spaces and line feeds", {{0, 100, " Hi"}, {100, 200, " there \n \n"}}, " Hi there"},
        {"only a space", {{0, 100, " "}}, ""},
        {"whitespace-only last segment", {{0, 100, " Hi."}, {100, 200, "  \n"}}, " Hi."},
        {"tab stops the strip", {{0, 100, " a \t"}}, " a \\t"},
        {"carriage return stops the strip", {{0, 100, " a \r"}}, " a \\r"},
        {"null text adds nothing", {{0, 100, " a"}, {100, 200, nullptr}, {200, 300, " b"}}, " a b"},
    };
    for (const Case &c : cases) {
        engine().segments = c.segments;
        const std::string doc = transcript();
        EXPECT_NE(doc.find("\"text_full\":\"" + c.text_full + "\""), std::string::npos) << c.name << ": " << doc;
    }
    // Segment texts are never stripped, and a null text gets no object.
    engine().segments = {{0, 100, " a \n"}, {100, 200, nullptr}, {200, 300, "  "}};
    // The null text gets no segment object and adds nothing to text_full. The other texts keep
    // their trailing whitespace inside their segments.
    EXPECT_EQ(transcript(), R"({"language":"english","text_full":" a","segments":[)"
                            R"({"t0_ms":0,"t1_ms":100,"text":" a \n"},{"t0_ms":200,"t1_ms":300,"text":"  "}]})");
}

TEST_F(ResultDocument, IllFormedUtf8IsRepairedNotLost) {
    // A character split across two segments stays whole in the joined text.
    engine().segments = {{0, 100, " \xE4\xB8"}, {100, 200, "\xAD\xE6\x96\x87"}, {200, 300, "\xFF ok"}};
    // Repair runs on the joined text and on each segment separately. The two bytes that end the
    // first segment and the byte that begins the second form one character in text_full, but each
    // segment alone gets FFFD for its partial bytes.
    EXPECT_EQ(transcript(), "{\"language\":\"english\",\"text_full\":\" \xE4\xB8\xAD\xE6\x96\x87" + FFFD +
                                " ok\",\"segments\":[{\"t0_ms\":0,\"t1_ms\":100,\"text\":\" " + FFFD +
                                "\"},{\"t0_ms\":100,\"t1_ms\":200,\"text\":\"" + FFFD +
                                "\xE6\x96\x87\"},{\"t0_ms\":200,\"t1_ms\":300,\"text\":\"" + FFFD + " ok\"}]}");
    // The request is quoted only when the engine gives no language id.
    engine().segments.clear();
    engine().lang_id = -1;
    // The lone request byte is repaired to FFFD before it is quoted as the language.
    EXPECT_EQ(transcript("\xE9"), "{\"language\":\"" + FFFD + R"(","text_full":"","segments":[]})");
}

TEST_F(ResultDocument, EscapesInTexts) {
    engine().segments = {{0, 100, " \"q\" \\ \t\x01"}};
    EXPECT_EQ(transcript(), R"({"language":"english","text_full":" \"q\" \\ \t\u0001","segments":[)"
                            R"({"t0_ms":0,"t1_ms":100,"text":" \"q\" \\ \t\u0001"}]})");
}
