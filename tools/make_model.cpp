// make_model: writes a whisper.cpp model (legacy ggml file) whose decoder
// transcribes any audio as a fixed script, so that tests can assert exact
// transcripts without real weights.
//
//   make_model <output.bin> <fast|tiny> <script.txt>
//
// Script format (UTF-8 or any bytes inside quotes; '#' starts a comment):
//
//   language en                  # must come first; whisper language code
//   0.00 3.00 " And so" " my"    # start, end, one or more quoted tokens
//   3.00 7.60 " ask not"
//
// Times are seconds within the first 30 s window, with at most two decimals,
// and must be multiples of 0.02 s (whisper's timestamp resolution). The first
// segment must start at or before 1.00 s; every segment must end after it
// starts, and no segment may start before the previous one ends.
// Each quoted string becomes one token, the segment text is their
// concatenation. Escapes: \n \t \r \" \' \\ and \xHH (exactly two hex digits),
// so any byte can be scripted except NUL, which the engine would truncate at.
//
// What whisper then makes of it: every 30 s window of audio speaks the whole
// script again (offset by the window start), except that decoding stops at the
// first end timestamp within 0.1 s of the end of the audio; a segment's end
// may lie past the audio (a 1 s input yields only the first segment).
//
// How the model works: the encoder, attention and positional embeddings are
// all zero, so each decoder position sees only its own token. The first
// decoder block's MLP maps every scripted token to the sum of its successors'
// directions, and the output projection (the token embedding again) turns
// that into a large logit for exactly those successors. Successors are chosen
// so that whisper's own decoding rules (timestamp pairing, monotonic
// timestamps, initial timestamp limit) walk the script token by token, both
// with timestamps and with no_timestamps.

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Preset {
    const char *name;
    int32_t n_vocab, n_audio_ctx, n_state, n_head, n_audio_layer, n_text_ctx, n_text_layer, n_mels;
};

// Both presets are multilingual (n_vocab 51865) so that language detection
// runs and its answer can be scripted. n_audio_ctx stays at 1500 because the
// initial-timestamp limit and timestamp precision are measured in its steps.
const Preset kPresets[] = {
    {"fast", 51865, 1500, 64, 1, 1, 128, 1, 80},
    // The real multilingual "tiny" shapes: same compute per window and token.
    {"tiny", 51865, 1500, 384, 6, 4, 448, 4, 80},
};

const int32_t kFtypeF16 = 1;
const int32_t kTypeF32 = 0;
const int32_t kTypeF16 = 1;

// Special token ids of the multilingual vocabulary (99 languages).
const int kEot = 50257;
const int kSot = 50258;
const int kLang0 = 50259;
const int kTranslate = 50358;
const int kTranscribe = 50359;
const int kNoTimestamps = 50363;
const int kTimestamp0 = 50364;  // id kTimestamp0 + k is k * 20 ms
const int kMaxTimestamp = 1500; // 30 s

// Language codes in whisper's id order.
const char *const kLanguages[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv",
    "it", "id", "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no",
    "th", "ur", "hr", "bg", "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr",
    "az", "sl", "kn", "et", "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",
    "gl", "mr", "pa", "si", "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu",
    "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl",
    "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su",
    // "yue" (id 99) is left out: its token id is the translate token's.
};

struct Segment {
    int t0 = 0; // in 20 ms timestamp steps
    int t1 = 0;
    std::vector<std::string> tokens;
};

struct Script {
    int lang_id = -1;
    std::vector<Segment> segments;
};

[[noreturn]] void fail(const std::string &where, const std::string &what) {
    throw std::runtime_error(where + ": " + what);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Seconds with at most two decimals -> 20 ms steps; exact, no float rounding.
int parse_time(const std::string &word, const std::string &where) {
    size_t i = 0;
    long cs = 0;
    while (i < word.size() && word[i] >= '0' && word[i] <= '9') {
        cs = cs * 10 + (word[i++] - '0');
        if (cs > 100000) fail(where, "time out of range: " + word);
    }
    if (i == 0) fail(where, "expected a time in seconds, got '" + word + "'");
    cs *= 100;
    if (i < word.size() && word[i] == '.') {
        ++i;
        int scale = 10;
        while (i < word.size() && word[i] >= '0' && word[i] <= '9') {
            if (scale == 0) fail(where, "more than two decimals: " + word);
            cs += (word[i++] - '0') * scale;
            scale /= 10;
        }
    }
    if (i != word.size()) fail(where, "bad time: " + word);
    if (cs % 2 != 0) fail(where, "time is not a multiple of 0.02 s: " + word);
    if (cs / 2 > kMaxTimestamp) fail(where, "time beyond 30 s: " + word);
    return static_cast<int>(cs / 2);
}

// Splits one line into bare words and quoted strings (kept apart so that a
// quoted "language" is text, not a keyword).
struct Item {
    bool quoted;
    std::string text;
};

std::vector<Item> lex_line(const std::string &line, const std::string &where) {
    std::vector<Item> items;
    size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '#') {
            break;
        } else if (c == '"') {
            std::string s;
            ++i;
            for (;;) {
                if (i >= line.size()) fail(where, "unterminated string");
                const char d = line[i++];
                if (d == '"') break;
                if (d != '\\') {
                    s += d;
                    continue;
                }
                if (i >= line.size()) fail(where, "unterminated string");
                const char e = line[i++];
                switch (e) {
                case 'n': s += '\n'; break;
                case 't': s += '\t'; break;
                case 'r': s += '\r'; break;
                case '"': s += '"'; break;
                case '\'': s += '\''; break;
                case '\\': s += '\\'; break;
                case 'x': {
                    const int hi = i < line.size() ? hex_digit(line[i]) : -1;
                    const int lo = i + 1 < line.size() ? hex_digit(line[i + 1]) : -1;
                    if (hi < 0 || lo < 0) fail(where, "\\x needs exactly two hex digits");
                    s += static_cast<char>(hi * 16 + lo);
                    i += 2;
                    break;
                }
                default: fail(where, std::string("unknown escape \\") + e);
                }
            }
            if (s.empty()) fail(where, "empty token");
            if (s.find('\0') != std::string::npos) fail(where, "NUL byte in token");
            items.push_back({true, s});
        } else {
            const size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '"' &&
                   line[i] != '#')
                ++i;
            items.push_back({false, line.substr(start, i - start)});
        }
    }
    return items;
}

Script parse_script(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(path, std::strerror(errno));
    Script script;
    std::string line;
    int line_no = 0;
    while (std::getline(in, line)) {
        const std::string where = path + ":" + std::to_string(++line_no);
        const std::vector<Item> items = lex_line(line, where);
        if (items.empty()) continue;
        if (!items[0].quoted && items[0].text == "language") {
            if (script.lang_id >= 0) fail(where, "language given twice");
            if (!script.segments.empty()) fail(where, "language must precede the segments");
            if (items.size() != 2 || items[1].quoted) fail(where, "expected: language <code>");
            for (size_t l = 0; l < sizeof kLanguages / sizeof kLanguages[0]; ++l)
                if (items[1].text == kLanguages[l]) script.lang_id = static_cast<int>(l);
            if (script.lang_id < 0) fail(where, "unsupported language code: " + items[1].text);
            continue;
        }
        if (script.lang_id < 0) fail(where, "the script must start with a language line");
        if (items.size() < 3 || items[0].quoted || items[1].quoted)
            fail(where, "expected: <start> <end> \"text\" [\"text\" ...]");
        Segment seg;
        seg.t0 = parse_time(items[0].text, where);
        seg.t1 = parse_time(items[1].text, where);
        for (size_t k = 2; k < items.size(); ++k) {
            if (!items[k].quoted) fail(where, "text must be quoted: " + items[k].text);
            seg.tokens.push_back(items[k].text);
        }
        if (seg.t1 <= seg.t0) fail(where, "segment must end after it starts");
        // whisper's first token may be no later than 1.0 s (max_initial_ts).
        if (script.segments.empty() && seg.t0 > 50) fail(where, "the first segment must start at or before 1.00 s");
        if (!script.segments.empty() && seg.t0 < script.segments.back().t1)
            fail(where, "segment starts before the previous one ends");
        script.segments.push_back(seg);
    }
    if (in.bad()) fail(path, "read error");
    if (script.lang_id < 0) fail(path, "no language line");
    if (script.segments.empty()) fail(path, "no segments");
    return script;
}

// IEEE 754 binary32 -> binary16, round to nearest even.
uint16_t to_f16(float f) {
    uint32_t x;
    std::memcpy(&x, &f, sizeof x);
    const uint32_t sign = (x >> 16) & 0x8000u;
    const uint32_t mag = x & 0x7fffffffu;
    if (mag >= 0x7f800000u) return static_cast<uint16_t>(sign | (mag > 0x7f800000u ? 0x7e00u : 0x7c00u));
    if (mag >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u); // rounds past 65504
    if (mag < 0x33000000u) return static_cast<uint16_t>(sign);           // below half the smallest subnormal
    uint32_t h, rem, half;
    if (mag < 0x38800000u) { // result is subnormal
        const uint32_t shift = 126u - (mag >> 23);
        const uint32_t m = (mag & 0x7fffffu) | 0x800000u;
        h = m >> shift;
        rem = m & ((1u << shift) - 1u);
        half = 1u << (shift - 1u);
    } else {
        h = (mag - 0x38000000u) >> 13;
        rem = mag & 0x1fffu;
        half = 0x1000u;
    }
    if (rem > half || (rem == half && (h & 1u))) ++h; // a carry into the exponent is correct
    return static_cast<uint16_t>(sign | h);
}

class Writer {
  public:
    explicit Writer(const std::string &path) : path_(path), f_(std::fopen(path.c_str(), "wb")) {
        if (!f_) fail(path, std::strerror(errno));
    }
    ~Writer() {
        if (f_) std::fclose(f_);
    }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    void bytes(const void *p, size_t n) {
        if (n && std::fwrite(p, 1, n, f_) != n) fail(path_, "write error");
    }
    // The format is little-endian; spell the bytes out instead of relying on the host.
    void u32(uint32_t v) {
        const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                    static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
        bytes(b, 4);
    }
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void f32(float v) {
        uint32_t x;
        std::memcpy(&x, &v, sizeof x);
        u32(x);
    }
    void close() {
        const bool ok = std::fflush(f_) == 0 && !std::ferror(f_);
        const bool closed = std::fclose(f_) == 0;
        f_ = nullptr;
        if (!ok || !closed) fail(path_, "write error");
    }

  private:
    std::string path_;
    std::FILE *f_;
};

// A tensor given by its nonzero rows only (rows along ne[0]); everything the
// model leaves at zero is streamed out without being held in memory.
struct Tensor {
    std::string name;
    int32_t type = kTypeF32;
    std::vector<int32_t> ne;
    std::map<int64_t, std::vector<float>> rows;

    void set(int64_t row, int64_t col, float v) {
        auto &r = rows[row];
        r.resize(static_cast<size_t>(ne[0]), 0.0f);
        r[static_cast<size_t>(col)] = v;
    }
};

void write_tensor(Writer &w, const Tensor &t) {
    w.i32(static_cast<int32_t>(t.ne.size()));
    w.i32(static_cast<int32_t>(t.name.size()));
    w.i32(t.type);
    int64_t n_rows = 1;
    for (size_t i = 0; i < t.ne.size(); ++i) {
        w.i32(t.ne[i]);
        if (i > 0) n_rows *= t.ne[i];
    }
    w.bytes(t.name.data(), t.name.size());

    const size_t row_len = static_cast<size_t>(t.ne[0]);
    const size_t elem = t.type == kTypeF16 ? 2 : 4;
    const std::vector<unsigned char> zeros(row_len * elem, 0);
    std::vector<unsigned char> buf(row_len * elem);
    for (int64_t r = 0; r < n_rows; ++r) {
        const auto it = t.rows.find(r);
        if (it == t.rows.end()) {
            w.bytes(zeros.data(), zeros.size());
            continue;
        }
        for (size_t i = 0; i < row_len; ++i) {
            uint32_t bits;
            if (t.type == kTypeF16) {
                bits = to_f16(it->second[i]);
            } else {
                std::memcpy(&bits, &it->second[i], sizeof bits);
            }
            for (size_t b = 0; b < elem; ++b) buf[i * elem + b] = static_cast<unsigned char>(bits >> (8 * b));
        }
        w.bytes(buf.data(), buf.size());
    }
}

struct Plan {
    std::vector<std::string> vocab;                       // written vocabulary, id = index
    std::map<int, std::vector<std::pair<int, float>>> next; // token -> weighted successors
    std::vector<int> participants;                         // tokens that get a direction
};

Plan make_plan(const Script &script) {
    Plan plan;
    // The engine looks up the one-byte token " " by text; it must exist.
    plan.vocab.push_back(" ");

    auto add_next = [&](int from, int to, float weight) { plan.next[from].push_back({to, weight}); };
    auto ts = [](int step) { return kTimestamp0 + step; };

    std::vector<std::vector<int>> ids; // vocab id of every token occurrence, per segment
    for (const Segment &seg : script.segments) {
        ids.emplace_back();
        for (const std::string &tok : seg.tokens) {
            ids.back().push_back(static_cast<int>(plan.vocab.size()));
            plan.vocab.push_back(tok);
        }
    }
    if (static_cast<int>(plan.vocab.size()) > kEot) fail("script", "too many tokens");

    const int lang = kLang0 + script.lang_id;
    add_next(kSot, lang, 1.0f); // read by language detection
    const int first_ts = ts(script.segments.front().t0);
    add_next(kTranscribe, first_ts, 1.0f);
    add_next(kTranslate, first_ts, 1.0f);
    add_next(kNoTimestamps, ids.front().front(), 1.0f);

    for (size_t s = 0; s < script.segments.size(); ++s) {
        const Segment &seg = script.segments[s];
        const std::vector<int> &tok = ids[s];
        const bool last = s + 1 == script.segments.size();
        add_next(ts(seg.t0), tok.front(), 1.0f);
        for (size_t k = 0; k + 1 < tok.size(); ++k) add_next(tok[k], tok[k + 1], 1.0f);
        // With timestamps the end timestamp must win; when timestamps are
        // suppressed (no_timestamps) the weaker second choice carries the text
        // straight on. Its logit (~27) still dwarfs the ~51k zero logits.
        add_next(tok.back(), ts(seg.t1), 1.0f);
        add_next(tok.back(), last ? kEot : ids[s + 1].front(), 0.5f);
        // A timestamp shared by two segments is emitted twice (end, start):
        // the self-successor then the text; whisper's pairing rule picks
        // between them, since after text-timestamp only a timestamp may follow
        // and after a timestamp pair only text.
        add_next(ts(seg.t1), last ? kEot : ts(script.segments[s + 1].t0), 1.0f);
    }

    std::map<int, bool> seen;
    auto participate = [&](int id) {
        if (!seen[id]) {
            seen[id] = true;
            plan.participants.push_back(id);
        }
    };
    for (const auto &kv : plan.next) {
        participate(kv.first);
        for (const auto &succ : kv.second) participate(succ.first);
    }
    return plan;
}

void write_model(const std::string &path, const Preset &p, const Script &script) {
    const Plan plan = make_plan(script);
    const int32_t n = p.n_state;

    // Largest power of two that fits: Hadamard rows there are orthogonal, and
    // every row but the first has zero mean, so layer norm only rescales them.
    int32_t m = 1;
    while (m * 2 <= n) m *= 2;
    if (static_cast<int32_t>(plan.participants.size()) > m - 1)
        fail("script", "too many distinct tokens for preset " + std::string(p.name) + ": " +
                           std::to_string(plan.participants.size()) + " > " + std::to_string(m - 1));

    // Decoding stops after n_text_ctx/2 - 4 tokens per window.
    size_t n_steps = 1; // eot
    for (const Segment &seg : script.segments) n_steps += 2 + seg.tokens.size();
    if (n_steps > static_cast<size_t>(p.n_text_ctx / 2 - 4))
        fail("script", "script too long for one decoding window (" + std::to_string(n_steps) + " tokens)");

    std::map<int, int> dir; // token -> Hadamard row
    for (size_t i = 0; i < plan.participants.size(); ++i) dir[plan.participants[i]] = static_cast<int>(i) + 1;
    const float inv_sqrt_m = 1.0f / std::sqrt(static_cast<float>(m));
    auto u = [&](int token, int32_t i) -> float {
        if (i >= m) return 0.0f;
        // Sylvester Hadamard entry: the parity of the bits row and column share.
        unsigned bits = static_cast<unsigned>(dir.at(token) & i), parity = 0;
        for (; bits; bits &= bits - 1) parity ^= 1u;
        return parity ? -inv_sqrt_m : inv_sqrt_m;
    };

    const float sqrt_n = std::sqrt(static_cast<float>(n));
    const float c = 60.0f / sqrt_n; // embedding scale: a lone successor's logit is 60
    const float a = 20.0f / sqrt_n; // hidden pre-activation 20 - 10 = +10 when on, -10 off
    const float g = 2.0f * c;

    // Written under a temporary name so that a failed run never leaves a
    // truncated model that a build would take as up to date.
    const std::string tmp = path + ".tmp";
    try {
        Writer w(tmp);
        w.u32(0x67676d6cu);
        for (int32_t v : {p.n_vocab, p.n_audio_ctx, n, p.n_head, p.n_audio_layer, p.n_text_ctx, n, p.n_head,
                          p.n_text_layer, p.n_mels, kFtypeF16})
            w.i32(v);

        // Mel filters: all zero; the encoder ignores its input anyway.
        w.i32(p.n_mels);
        w.i32(201);
        for (int32_t i = 0; i < p.n_mels * 201; ++i) w.f32(0.0f);

        w.i32(static_cast<int32_t>(plan.vocab.size()));
        for (const std::string &tok : plan.vocab) {
            w.u32(static_cast<uint32_t>(tok.size()));
            w.bytes(tok.data(), tok.size());
        }

        auto zero = [&](const std::string &name, int32_t type, std::vector<int32_t> ne) {
            Tensor t;
            t.name = name;
            t.type = type;
            t.ne = std::move(ne);
            return t;
        };
        auto attention = [&](const std::string &prefix) {
            write_tensor(w, zero(prefix + "_ln.weight", kTypeF32, {n}));
            write_tensor(w, zero(prefix + "_ln.bias", kTypeF32, {n}));
            write_tensor(w, zero(prefix + ".query.weight", kTypeF16, {n, n}));
            write_tensor(w, zero(prefix + ".query.bias", kTypeF32, {n}));
            write_tensor(w, zero(prefix + ".key.weight", kTypeF16, {n, n}));
            write_tensor(w, zero(prefix + ".value.weight", kTypeF16, {n, n}));
            write_tensor(w, zero(prefix + ".value.bias", kTypeF32, {n}));
            write_tensor(w, zero(prefix + ".out.weight", kTypeF16, {n, n}));
            write_tensor(w, zero(prefix + ".out.bias", kTypeF32, {n}));
        };
        auto zero_mlp = [&](const std::string &prefix) {
            write_tensor(w, zero(prefix + "mlp_ln.weight", kTypeF32, {n}));
            write_tensor(w, zero(prefix + "mlp_ln.bias", kTypeF32, {n}));
            write_tensor(w, zero(prefix + "mlp.0.weight", kTypeF16, {n, 4 * n}));
            write_tensor(w, zero(prefix + "mlp.0.bias", kTypeF32, {4 * n}));
            write_tensor(w, zero(prefix + "mlp.2.weight", kTypeF16, {4 * n, n}));
            write_tensor(w, zero(prefix + "mlp.2.bias", kTypeF32, {n}));
        };

        write_tensor(w, zero("encoder.positional_embedding", kTypeF32, {n, p.n_audio_ctx}));
        write_tensor(w, zero("encoder.conv1.weight", kTypeF16, {3, p.n_mels, n}));
        write_tensor(w, zero("encoder.conv1.bias", kTypeF32, {1, n}));
        write_tensor(w, zero("encoder.conv2.weight", kTypeF16, {3, n, n}));
        write_tensor(w, zero("encoder.conv2.bias", kTypeF32, {1, n}));
        write_tensor(w, zero("encoder.ln_post.weight", kTypeF32, {n}));
        write_tensor(w, zero("encoder.ln_post.bias", kTypeF32, {n}));
        for (int32_t l = 0; l < p.n_audio_layer; ++l) {
            const std::string prefix = "encoder.blocks." + std::to_string(l) + ".";
            zero_mlp(prefix);
            attention(prefix + "attn");
        }

        write_tensor(w, zero("decoder.positional_embedding", kTypeF32, {n, p.n_text_ctx}));
        Tensor te = zero("decoder.token_embedding.weight", kTypeF16, {n, p.n_vocab});
        for (int token : plan.participants)
            for (int32_t i = 0; i < m; ++i) te.set(token, i, c * u(token, i));
        write_tensor(w, te);
        Tensor ln = zero("decoder.ln.weight", kTypeF32, {n});
        for (int32_t i = 0; i < n; ++i) ln.set(0, i, 1.0f);
        write_tensor(w, ln);
        write_tensor(w, zero("decoder.ln.bias", kTypeF32, {n}));

        for (int32_t l = 0; l < p.n_text_layer; ++l) {
            const std::string prefix = "decoder.blocks." + std::to_string(l) + ".";
            attention(prefix + "attn");
            attention(prefix + "cross_attn");
            if (l > 0) {
                zero_mlp(prefix);
                continue;
            }
            // One hidden unit per token with successors: it fires only for
            // that input token, cancels the token's own embedding and writes
            // the weighted sum of its successors' directions instead.
            Tensor mlp_ln = zero(prefix + "mlp_ln.weight", kTypeF32, {n});
            for (int32_t i = 0; i < n; ++i) mlp_ln.set(0, i, 1.0f);
            Tensor w0 = zero(prefix + "mlp.0.weight", kTypeF16, {n, 4 * n});
            Tensor b0 = zero(prefix + "mlp.0.bias", kTypeF32, {4 * n});
            Tensor w2 = zero(prefix + "mlp.2.weight", kTypeF16, {4 * n, n});
            b0.rows[0].assign(static_cast<size_t>(4 * n), 0.0f);
            std::vector<std::vector<float>> out(static_cast<size_t>(n), std::vector<float>(4 * n, 0.0f));
            int hidden = 0;
            for (const auto &kv : plan.next) {
                const int from = kv.first;
                for (int32_t i = 0; i < m; ++i) w0.set(hidden, i, a * u(from, i));
                b0.rows[0][static_cast<size_t>(hidden)] = -10.0f;
                for (int32_t i = 0; i < m; ++i) {
                    float v = -c * u(from, i);
                    for (const auto &succ : kv.second) v += g * succ.second * u(succ.first, i);
                    out[static_cast<size_t>(i)][static_cast<size_t>(hidden)] = v / 10.0f;
                }
                ++hidden;
            }
            for (int32_t i = 0; i < m; ++i) w2.rows[i] = out[static_cast<size_t>(i)];
            write_tensor(w, mlp_ln);
            write_tensor(w, zero(prefix + "mlp_ln.bias", kTypeF32, {n}));
            write_tensor(w, w0);
            write_tensor(w, b0);
            write_tensor(w, w2);
            write_tensor(w, zero(prefix + "mlp.2.bias", kTypeF32, {n}));
        }
        w.close();
    } catch (...) {
        std::remove(tmp.c_str());
        throw;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        const std::string err = std::strerror(errno);
        std::remove(tmp.c_str());
        fail(path, err);
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <output.bin> <fast|tiny> <script.txt>\n", argv[0]);
        return 2;
    }
    const Preset *preset = nullptr;
    for (const Preset &p : kPresets)
        if (std::strcmp(argv[2], p.name) == 0) preset = &p;
    if (!preset) {
        std::fprintf(stderr, "make_model: unknown preset '%s' (fast or tiny)\n", argv[2]);
        return 2;
    }
    try {
        write_model(argv[1], *preset, parse_script(argv[3]));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "make_model: %s\n", e.what());
        return 1;
    }
    return 0;
}
