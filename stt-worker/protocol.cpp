/*
 * Runs the request loop: serve reads a line, finds its fields by text search, and answers with one
 * flushed JSON line. A load replaces the engine's session and stores mode and language in State,
 * where later transcribe requests find them. The samples of a transcribe request follow its line
 * on the same stream as raw floats, so they must be consumed before the next line can be read.
 * When the place of the next line is lost, after an oversized count or line, the loop ends with
 * status 1.
 */
#include "protocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <istream>
#include <ostream>

namespace worker {
namespace {

// Must equal TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE in transcribe.h, which is not included here; the
// retry in handle_transcribe depends on it.
constexpr int kStatusUnsupportedLanguage = 10;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Position just after the colon (and blanks) that follows "key", or npos.
size_t value_start(std::string_view line, std::string_view key) {
    // The quotes are part of the search text, so looking for "mode" does not stop at "model".
    std::string needle;
    needle.reserve(key.size() + 2);
    needle += '"';
    needle += key;
    needle += '"';
    size_t pos = line.find(needle);
    if (pos == std::string_view::npos) return pos;
    pos = line.find(':', pos + needle.size());
    if (pos == std::string_view::npos) return pos;
    ++pos;
    while (pos < line.size() && is_blank(line[pos])) ++pos;
    return pos;
}

char unescape(char c) {
    switch (c) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return c; // \" \\ \/ and even \u are taken literally
    }
}

// FdStreamBuf holds its bytes until a flush; without one the reply would sit in memory while the
// loop waits for the next request.
void write_line(std::ostream &out, const std::string &reply) {
    out << reply << '\n';
    out.flush();
}

} // namespace

std::optional<std::string> extract_json_string(std::string_view line, std::string_view key) {
    size_t pos = value_start(line, key);
    // A value that is not a string, such as a number, counts as not found.
    if (pos == std::string_view::npos || pos >= line.size() || line[pos] != '"') return std::nullopt;
    std::string value;
    for (++pos; pos < line.size(); ++pos) {
        const char c = line[pos];
        if (c == '"') return value;
        // The character after a backslash is consumed here, so an escaped quote joins the value
        // instead of ending it: a\"b gives a"b.
        if (c == '\\') {
            if (++pos >= line.size()) return std::nullopt;
            value += unescape(line[pos]);
        } else {
            value += c;
        }
    }
    return std::nullopt;
}

SampleCount extract_sample_count(std::string_view line) {
    size_t pos = value_start(line, "samples");
    // A negative or quoted number is reported as missing, the default kind, not as zero.
    if (pos == std::string_view::npos || pos >= line.size() || line[pos] < '0' || line[pos] > '9') return {};
    SampleCount count{CountKind::ok, 0};
    for (; pos < line.size() && line[pos] >= '0' && line[pos] <= '9'; ++pos) {
        const uint64_t digit = static_cast<uint64_t>(line[pos] - '0');
        // After an overflow the value has wrapped and means nothing, so the remaining digits are
        // only skipped. Callers must look at kind before value.
        if (count.kind == CountKind::too_large) continue;
        // Digits build the value from the left: 320 goes 3, 32, 320.
        if (__builtin_mul_overflow(count.value, 10u, &count.value) ||
            __builtin_add_overflow(count.value, digit, &count.value)) {
            count.kind = CountKind::too_large;
        }
    }
    return count;
}

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (const char ch : text) {
        // As unsigned, a UTF-8 byte such as 0xC3 is 195 and is copied unchanged; where char is
        // signed it would be negative and be taken for a control character below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        case 0x22: out += "\\\""; break;
        case 0x5C: out += "\\\\"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    return out;
}

LineRead read_request_line(std::istream &in, std::string &line) {
    line.clear();
    // Works on the stream buffer byte by byte so that it stops right after the line feed, leaving
    // the samples that may follow for in.read.
    std::streambuf *buf = in.rdbuf();
    using traits = std::char_traits<char>;
    for (bool any = false;;) {
        const traits::int_type c = buf->sbumpc();
        if (traits::eq_int_type(c, traits::eof())) {
            in.setstate(std::ios::eofbit);
            // A last line without a line feed is still served; the next call then finds nothing
            // and answers end.
            return any ? LineRead::line : LineRead::end;
        }
        any = true;
        if (c == '\n') return LineRead::line;
        // The line is full and one more byte, not a line feed, has arrived. sgetc only peeks at
        // the byte after it, and sbumpc takes the line feed once it is known to be there.
        if (line.size() == kMaxRequestLine) {
            // The carriage return of a CR LF ending does not count against the limit.
            if (c != '\r' || !traits::eq_int_type(buf->sgetc(), '\n')) return LineRead::too_long;
            line.push_back('\r');
            buf->sbumpc();
            return LineRead::line;
        }
        line.push_back(traits::to_char_type(c));
    }
}

std::optional<std::string> model_path_problem(const std::string &path) {
    if (path.find('\0') != std::string::npos) return "model path holds a NUL byte";
    // stat first, so that no device is ever opened; the open that follows never blocks and checks the
    // file that was actually opened, in case the path changed in between.
    struct stat st {};
    // A failed stat is no problem to report here: the engine's open gives the error.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISREG(st.st_mode)) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return std::nullopt;
        const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        ::close(fd);
        if (regular) return std::nullopt;
    }
    return "model path is not a regular file";
}

std::string reply_ok() { return "{\"ok\":true}"; }
std::string reply_text(std::string_view text) { return "{\"ok\":true,\"text\":\"" + json_escape(text) + "\"}"; }
std::string reply_err(std::string_view message) {
    return "{\"ok\":false,\"error\":\"" + json_escape(message) + "\"}";
}

namespace {

// Lives as long as the loop. The sample buffer is reused from one transcribe request to the next.
struct State {
    std::string mode = "clean";
    std::string language = "auto";
    std::vector<float> samples;
};

void handle_load(const std::string &line, State &state, Engine &engine, std::ostream &out) {
    const auto model = extract_json_string(line, "model");
    if (!model || model->empty()) {
        write_line(out, reply_err("missing model path"));
        return;
    }
    const auto problem = model_path_problem(*model);
    const auto mode = extract_json_string(line, "mode");
    state.mode = (mode && !mode->empty()) ? *mode : "clean";
    const auto language = extract_json_string(line, "language");
    state.language = (language && !language->empty()) ? *language : "auto";

    // Comes before the problem check, so a refused load also ends the previous session, and later
    // transcribe requests answer "model not loaded" instead of using the old model.
    engine.free_session();
    if (problem) {
        write_line(out, reply_err("load failed: " + *problem));
        return;
    }
    const int status = engine.open(*model);
    // Status 0 without a session is a failure too.
    if (status != 0 || !engine.has_session()) {
        engine.free_session();
        write_line(out, reply_err("load failed: " + engine.status_text(status)));
        return;
    }
    write_line(out, reply_ok());
}

// What serve does after a transcribe request: read the next line, or return 0 or 1.
enum class Next { read_on, end_ok, end_error };

Next handle_transcribe(const std::string &line, State &state, Engine &engine, std::istream &in, std::ostream &out) {
    const SampleCount count = extract_sample_count(line);
    if (count.kind == CountKind::missing) {
        write_line(out, reply_err("missing samples"));
        return Next::read_on;
    }
    // Checked before the resize, which bounds the buffer at 9,600,000 samples of 4 bytes,
    // 38,400,000 bytes, and lets the count fit the int passed to run.
    if (count.kind == CountKind::too_large || count.value > kMaxSamples) {
        write_line(out, reply_err("samples exceeds maximum"));
        return Next::end_error;
    }
    const uint64_t n = count.value;
    state.samples.resize(n);
    if (n > 0) {
        const auto bytes = static_cast<std::streamsize>(n * sizeof(float));
        in.read(reinterpret_cast<char *>(state.samples.data()), bytes);
        // A short read means the input ended, so there is no next request to wait for.
        if (in.gcount() != bytes) {
            write_line(out, reply_err("unexpected EOF reading PCM"));
            engine.free_session();
            return Next::end_ok;
        }
    }
    // Tested only now, after the samples are consumed; answering earlier would leave them in the
    // stream to be read as request lines.
    if (!engine.has_session()) {
        write_line(out, reply_err("model not loaded"));
        return Next::read_on;
    }
    if (n < kMinSamplesToRun) {
        write_line(out, reply_text(""));
        return Next::read_on;
    }
    // Any mode other than "verbatim" runs as clean.
    const bool verbatim = state.mode == "verbatim";
    const bool auto_language = state.language.empty() || state.language == "auto";
    const std::string language = auto_language ? std::string() : state.language;
    const int samples = static_cast<int>(n);
    int status = engine.run(state.samples.data(), samples, verbatim, language);
    // A language the model refuses gets one more run with automatic detection. When detection was
    // already in use, a second run would be the same, so the status stands.
    if (status == kStatusUnsupportedLanguage && !language.empty()) {
        status = engine.run(state.samples.data(), samples, verbatim, std::string());
    }
    if (status != 0) {
        write_line(out, reply_err("transcribe failed: " + engine.status_text(status)));
    } else {
        write_line(out, reply_text(engine.full_text()));
    }
    return Next::read_on;
}

} // namespace

int serve(std::istream &in, std::ostream &out, Engine &engine) {
    State state;
    std::string line;
    for (;;) {
        const LineRead read = read_request_line(in, line);
        if (read == LineRead::end) break;
        if (read == LineRead::too_long) {
            // What follows cannot be told apart from the rest of the line or from samples: the input is
            // out of step, as after an oversized sample count.
            write_line(out, reply_err("request line too long"));
            return 1;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Blank lines get no reply.
        if (line.empty()) continue;
        const auto cmd = extract_json_string(line, "cmd");
        if (!cmd) {
            write_line(out, reply_err("missing cmd"));
        } else if (*cmd == "load") {
            handle_load(line, state, engine, out);
        } else if (*cmd == "transcribe") {
            switch (handle_transcribe(line, state, engine, in, out)) {
            case Next::read_on: break;
            case Next::end_ok: return 0;
            case Next::end_error: return 1;
            }
        } else if (*cmd == "quit") {
            // Freed before the reply, so the ok arrives when the session is gone.
            engine.free_session();
            write_line(out, reply_ok());
            return 0;
        } else {
            write_line(out, reply_err("unknown cmd"));
        }
    }
    // Input that ends without a quit is a normal end.
    engine.free_session();
    return 0;
}

} // namespace worker
