// The line protocol against a scripted engine: parsing, replies, state across requests.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "protocol.h"

namespace {

using worker::CountKind;

// One recorded engine call. `n` and `verbatim` are filled in only for "run"; `arg` is the path for
// "open" and the language for "run".
struct Call {
    std::string what;
    std::string arg;
    int n = 0;
    bool verbatim = false;
};

// Stands in for the real engine: a test sets the statuses and text beforehand, lets `serve` drive
// it, then reads `calls` to see what was asked and in which order.
class ScriptedEngine : public worker::Engine {
public:
    int open_status = 0;
    std::vector<int> run_statuses; // consumed one per run; 0 when empty
    std::string text = "hello";
    std::vector<Call> calls;
    bool session = false;

    int open(const std::string &path) override {
        calls.push_back({"open", path});
        // A failed open also clears a session left by an earlier load.
        session = open_status == 0;
        return open_status;
    }
    bool has_session() const override { return session; }
    void free_session() override {
        // Freeing without a session is not recorded, so tests that count calls see only frees that
        // had something to release.
        if (session) calls.push_back({"free", ""});
        session = false;
    }
    // The samples themselves are ignored; only their count is recorded.
    int run(const float *, int n, bool verbatim, const std::string &language) override {
        calls.push_back({"run", language, n, verbatim});
        if (run_statuses.empty()) return 0;
        const int st = run_statuses.front();
        run_statuses.erase(run_statuses.begin());
        return st;
    }
    std::string full_text() override { return text; }
    // The number is kept in the text so that a reply shows which status was reported.
    std::string status_text(int status) override { return "status " + std::to_string(status); }
};

// Each sample takes four bytes on the wire, so 100 samples are 400 bytes. Zero bytes would be
// misread as part of the next request if the server left them unread.
std::string samples_bytes(size_t n) { return std::string(n * 4, '\0'); }

struct Served {
    std::string out;
    int exit_status;
};

// Runs the whole input through the server in memory. The engine is passed by reference because
// callers inspect its record afterwards.
Served serve(const std::string &input, ScriptedEngine &engine) {
    std::istringstream in(input);
    std::ostringstream out;
    const int rc = worker::serve(in, out, engine);
    return {out.str(), rc};
}

// The extractor searches text and does not parse JSON, so several rows fix results that a real
// parser would not give. No value comes back when the key is absent, its value is not a string, or
// the closing quote is missing; an empty string is still a value.
TEST(ExtractJsonString, FindsValuesAsTheScannerReadsThem) {
    struct Case {
        const char *line;
        const char *key;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {R"({"cmd":"load"})", "cmd", "load"},
        {R"({"cmd" :	 "load"})", "cmd", "load"},
        {R"({"cmd":""})", "cmd", ""},
        {R"({"cmd":12})", "cmd", std::nullopt},
        {R"({"cmd":)", "cmd", std::nullopt},
        {R"({"cmd":"lo)", "cmd", std::nullopt},
        {R"({"cmd":"lo\)", "cmd", std::nullopt},
        {R"({"x":"cmd"})", "cmd", std::nullopt}, // needle inside a value, then no colon after it
        {R"({"a":"\"cmd\":\"quit\""})", "cmd", std::nullopt},
        {R"({"model":"a\"b\\c\/d"})", "model", "a\"b\\c/d"},
        {R"({"language":"\u00e9"})", "language", "u00e9"},
        {R"({"v":"\b\f\n\r\t\q"})", "v", "\b\f\n\r\tq"},
        {R"({"note":"say \"cmd\" please","cmd":"quit"})", "cmd", "quit"}, // escaped quotes are no needle
        {R"({"a":"cmd","b":"v"})", "cmd", "v"}, // a bare needle inside a value counts: the scan is textual
        {R"(garbage "cmd":"quit" trailing)", "cmd", "quit"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(worker::extract_json_string(c.line, c.key), c.want) << c.line;
    }
}

// Digits are read up to the first other character, so 12abc counts as 12. A quote or minus sign
// before the digits leaves no leading run, and the count is missing, not invalid.
TEST(ExtractSampleCount, AcceptsOnlyALeadingRunOfDigits) {
    struct Case {
        const char *line;
        CountKind kind;
        uint64_t value;
    };
    // 18446744073709551615 is the largest 64-bit value. One more must be reported as too large;
    // wrapping round would turn it into 0, a valid count.
    const Case cases[] = {
        {R"({"samples":12})", CountKind::ok, 12},
        {R"({"samples": 	0})", CountKind::ok, 0},
        {R"({"samples":12abc})", CountKind::ok, 12},
        {R"({"samples":"12"})", CountKind::missing, 0},
        {R"({"samples":-5})", CountKind::missing, 0},
        {R"({"samples":})", CountKind::missing, 0},
        {R"({"count":5})", CountKind::missing, 0},
        {R"({"samples":18446744073709551615})", CountKind::ok, 18446744073709551615ull},
        {R"({"samples":18446744073709551616})", CountKind::too_large, 0},
        {R"({"samples":99999999999999999999999})", CountKind::too_large, 0},
    };
    for (const auto &c : cases) {
        const auto got = worker::extract_sample_count(c.line);
        EXPECT_EQ(got.kind, c.kind) << c.line;
        // The value is compared only for `ok`; the zeros in the other rows are not checked.
        if (c.kind == CountKind::ok) {
            EXPECT_EQ(got.value, c.value) << c.line;
        }
    }
}

// Bytes from 0x20 up pass through unchanged except the quote and backslash, so 0x7f, UTF-8
// sequences and the slash stay as they are. Control bytes with a short escape use it, the others
// the four-digit form.
TEST(JsonEscape, EscapesControlBytesQuotesAndBackslashesOnly) {
    EXPECT_EQ(worker::json_escape("a\nb\"c"), "a\\nb\\\"c");
    EXPECT_EQ(worker::json_escape(std::string("\x01", 1)), "\\u0001");
    EXPECT_EQ(worker::json_escape(std::string("\x1f\x7f", 2)), "\\u001f\x7f");
    EXPECT_EQ(worker::json_escape("\b\t\f\r\\"), "\\b\\t\\f\\r\\\\");
    EXPECT_EQ(worker::json_escape("caf\xc3\xa9 /"), "caf\xc3\xa9 /");
    // The explicit length matters: built from the bare literal, the string would be empty and
    // nothing would be tested.
    EXPECT_EQ(worker::json_escape(std::string("\0", 1)), "\\u0000");
}

// Covers replies and exit codes when no load has succeeded. Most refusals keep the server going; a
// count over the maximum ends it with status 1.
TEST(Serve, RequestsWithoutAModel) {
    struct Case {
        const char *name;
        std::string input;
        std::string want;
        int exit_status;
    };
    // Two rows depend on what follows the request. After 100 refused samples the quit must still
    // be answered, which proves that all 400 bytes were consumed. After 9600001 samples the quit
    // must get no reply. The short row sends 39 of the 40 bytes that 10 samples need.
    const Case cases[] = {
        {"blank lines", "\n\r\n", "", 0},
        {"missing cmd", "{\"x\":1}\n", "{\"ok\":false,\"error\":\"missing cmd\"}\n", 0},
        {"unknown cmd", "{\"cmd\":\"Load\"}\n", "{\"ok\":false,\"error\":\"unknown cmd\"}\n", 0},
        {"quit", "{\"cmd\":\"quit\"}\n{\"cmd\":\"nope\"}\n", "{\"ok\":true}\n", 0},
        {"zero samples", "{\"cmd\":\"transcribe\",\"samples\":0}\n",
         "{\"ok\":false,\"error\":\"model not loaded\"}\n", 0},
        {"samples consumed before refusing",
         "{\"cmd\":\"transcribe\",\"samples\":100}\n" + samples_bytes(100) + "{\"cmd\":\"quit\"}\n",
         "{\"ok\":false,\"error\":\"model not loaded\"}\n{\"ok\":true}\n", 0},
        {"quoted count", "{\"cmd\":\"transcribe\",\"samples\":\"12\"}\n",
         "{\"ok\":false,\"error\":\"missing samples\"}\n", 0},
        {"too many samples", "{\"cmd\":\"transcribe\",\"samples\":9600001}\n{\"cmd\":\"quit\"}\n",
         "{\"ok\":false,\"error\":\"samples exceeds maximum\"}\n", 1},
        {"short pcm", "{\"cmd\":\"transcribe\",\"samples\":10}\n" + std::string(39, '\0'),
         "{\"ok\":false,\"error\":\"unexpected EOF reading PCM\"}\n", 0},
        {"missing model path", "{\"cmd\":\"load\",\"model\":\"\"}\n",
         "{\"ok\":false,\"error\":\"missing model path\"}\n", 0},
        {"line without line feed at end of input", "{\"cmd\":\"bogus\"}", "{\"ok\":false,\"error\":\"unknown cmd\"}\n",
         0},
    };
    for (const auto &c : cases) {
        // A fresh engine for each row, so no session or record carries over.
        ScriptedEngine engine;
        const auto r = serve(c.input, engine);
        EXPECT_EQ(r.out, c.want) << c.name;
        EXPECT_EQ(r.exit_status, c.exit_status) << c.name;
    }
}

// The largest count allowed, one below the refused 9600001. All 38,400,000 bytes are read, and the
// error is about the missing model, not the size.
TEST(Serve, MaximumSampleCountIsAccepted) {
    ScriptedEngine engine;
    const auto r = serve("{\"cmd\":\"transcribe\",\"samples\":9600000}\n" + samples_bytes(9'600'000), engine);
    EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"model not loaded\"}\n");
    EXPECT_EQ(r.exit_status, 0);
}

// Follows one load through two transcriptions on either side of the minimum length: 320 samples
// run the engine, 319 get an empty text without it. The line feed and quotes in the engine's text
// must come back escaped, since a raw line feed would split the reply in two.
TEST(Serve, LoadThenTranscribeUsesModeAndLanguage) {
    ScriptedEngine engine;
    engine.text = "line\none \"q\"";
    const std::string input = "{\"cmd\":\"load\",\"model\":\"/m/a\\\\b.gguf\",\"mode\":\"verbatim\",\"language\":\"de\"}\n"
                              "{\"cmd\":\"transcribe\",\"samples\":320}\n" +
                              samples_bytes(320) + "{\"cmd\":\"transcribe\",\"samples\":319}\n" + samples_bytes(319);
    const auto r = serve(input, engine);
    EXPECT_EQ(r.out, "{\"ok\":true}\n{\"ok\":true,\"text\":\"line\\none \\\"q\\\"\"}\n{\"ok\":true,\"text\":\"\"}\n");
    // Stops the test here if calls are missing, because the checks below index into the vector.
    ASSERT_GE(engine.calls.size(), 2u);
    EXPECT_EQ(engine.calls[0].what, "open");
    // Four backslashes in the C++ source are two in the JSON and one in the path the engine
    // receives.
    EXPECT_EQ(engine.calls[0].arg, "/m/a\\b.gguf");
    EXPECT_EQ(engine.calls[1].what, "run");
    EXPECT_EQ(engine.calls[1].arg, "de");
    EXPECT_EQ(engine.calls[1].n, 320);
    EXPECT_TRUE(engine.calls[1].verbatim);
    // The three calls are open, run and the free at the end of input; a run for the 319 samples
    // would make four.
    EXPECT_EQ(engine.calls.size(), 3u) << "319 samples must not run the engine (last call is the final free)";
}

// Three loads, with a run after the first and the third. "Verbatim" with a capital does not select
// the mode, and "auto" reaches the engine as an empty language. The second load sets verbatim and
// fr without running, so the last run shows whether they leak into the third.
TEST(Serve, ModeIsCaseSensitiveAndLoadResetsModeAndLanguage) {
    ScriptedEngine engine;
    const std::string run = "{\"cmd\":\"transcribe\",\"samples\":320}\n" + samples_bytes(320);
    serve("{\"cmd\":\"load\",\"model\":\"m\",\"mode\":\"Verbatim\",\"language\":\"auto\"}\n" + run +
              "{\"cmd\":\"load\",\"model\":\"m\",\"mode\":\"verbatim\",\"language\":\"fr\"}\n" +
              "{\"cmd\":\"load\",\"model\":\"m\"}\n" + run,
          engine);
    // Opens and frees are mixed in with the runs, so the runs are picked out before indexing.
    std::vector<Call> runs;
    for (const auto &c : engine.calls)
        if (c.what == "run") runs.push_back(c);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_FALSE(runs[0].verbatim);
    EXPECT_EQ(runs[0].arg, "");
    EXPECT_FALSE(runs[1].verbatim) << "a load without mode resets it to clean";
    EXPECT_EQ(runs[1].arg, "") << "a load without language resets it to auto";
}

// The first run returns 10 and the second 0. The client sees one successful reply, and the
// recorded languages show that the retry dropped "xx".
TEST(Serve, UnsupportedLanguageIsRetriedOnceWithoutLanguage) {
    ScriptedEngine engine;
    engine.run_statuses = {10, 0};
    const auto r = serve("{\"cmd\":\"load\",\"model\":\"m\",\"language\":\"xx\"}\n{\"cmd\":\"transcribe\",\"samples\":400}\n" +
                             samples_bytes(400),
                         engine);
    EXPECT_EQ(r.out, "{\"ok\":true}\n{\"ok\":true,\"text\":\"hello\"}\n");
    std::vector<std::string> languages;
    for (const auto &c : engine.calls)
        if (c.what == "run") languages.push_back(c.arg);
    EXPECT_EQ(languages, (std::vector<std::string>{"xx", ""}));
}

// Here the retry fails as well, with 13, and that status is reported, not the 10 of the first
// attempt. A failed open reports its own status and leaves no session for the next request.
TEST(Serve, FailuresReportTheStatusText) {
    ScriptedEngine engine;
    engine.run_statuses = {10, 13};
    auto r = serve("{\"cmd\":\"load\",\"model\":\"m\",\"language\":\"xx\"}\n{\"cmd\":\"transcribe\",\"samples\":400}\n" +
                       samples_bytes(400),
                   engine);
    EXPECT_EQ(r.out, "{\"ok\":true}\n{\"ok\":false,\"error\":\"transcribe failed: status 13\"}\n");

    ScriptedEngine failing;
    failing.open_status = 3;
    r = serve("{\"cmd\":\"load\",\"model\":\"m\"}\n{\"cmd\":\"transcribe\",\"samples\":0}\n", failing);
    EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"load failed: status 3\"}\n{\"ok\":false,\"error\":\"model not loaded\"}\n");
}

// A load without a path is refused before the old session is touched. The zero-sample request
// tells the two outcomes apart: empty text with a session, "model not loaded" without one.
TEST(Serve, MissingModelPathKeepsTheLoadedSession) {
    ScriptedEngine engine;
    const auto r = serve("{\"cmd\":\"load\",\"model\":\"m\"}\n{\"cmd\":\"load\"}\n{\"cmd\":\"transcribe\",\"samples\":0}\n",
                         engine);
    EXPECT_EQ(r.out, "{\"ok\":true}\n{\"ok\":false,\"error\":\"missing model path\"}\n{\"ok\":true,\"text\":\"\"}\n");
}

} // namespace

namespace {

// A load first succeeds, so the last reply shows that the refused path also drops the existing
// session, unlike a missing path.
TEST(Serve, APathWithANulNeverReachesTheEngine) {
    ScriptedEngine engine;
    // The NUL is added as a counted string because a literal passed as a C string would end there.
    const std::string line = "{\"cmd\":\"load\",\"model\":\"m" + std::string(1, '\0') + "x\"}\n";
    const auto r = serve("{\"cmd\":\"load\",\"model\":\"m\"}\n" + line + "{\"cmd\":\"transcribe\",\"samples\":0}\n", engine);
    EXPECT_EQ(r.out, "{\"ok\":true}\n{\"ok\":false,\"error\":\"load failed: model path holds a NUL byte\"}\n"
                     "{\"ok\":false,\"error\":\"model not loaded\"}\n")
        << "a refused load, like a failed one, leaves no session";
    // Exactly one open means that the first load reached the engine and the refused one did not.
    size_t opens = 0;
    for (const auto &c : engine.calls) opens += c.what == "open";
    EXPECT_EQ(opens, 1u);
}

// Reads four lines from one stream: one exactly at the limit, a short one, one at the limit with
// CR LF, and one that is two bytes over. The reader strips the line feed but leaves the CR in
// `line`.
TEST(ReadRequestLine, StopsAtTheLimitWithoutReadingFurther) {
    std::string longest(worker::kMaxRequestLine, 'a');
    std::istringstream in(longest + "\nb\r\n" + longest + "\r\n" + longest + "bc\nlast");
    std::string line;
    EXPECT_EQ(worker::read_request_line(in, line), worker::LineRead::line);
    EXPECT_EQ(line, longest);
    EXPECT_EQ(worker::read_request_line(in, line), worker::LineRead::line);
    EXPECT_EQ(line, "b\r");
    EXPECT_EQ(worker::read_request_line(in, line), worker::LineRead::line);
    EXPECT_EQ(line, longest + "\r") << "a CR LF ending is not counted against the limit";
    EXPECT_EQ(worker::read_request_line(in, line), worker::LineRead::too_long);
    EXPECT_LE(line.size(), worker::kMaxRequestLine);
    // The 'b' is the byte that passes the limit and is consumed; 'c' is still in the stream, so
    // the reader did not skip ahead to the line's end.
    EXPECT_EQ(in.get(), 'c') << "nothing past the first byte over the limit is read";
}

} // namespace
