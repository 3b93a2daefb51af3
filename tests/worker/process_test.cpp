// The real worker program as a child process: exact reply bytes and exit codes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child_process.h"
#include "protocol.h"
#include "temp_dir.h"

namespace {

using tolva::test::run_process;

std::string pcm(size_t n) { return std::string(n * 4, '\0'); }

TEST(WorkerProcess, RepliesAndExitCodes) {
    tolva::test::TempDir dir;
    const std::string not_gguf = dir.write("not.gguf", "this is not a model file");
    const std::string tiny = dir.write("tiny.bin", "abc");
    struct Case {
        const char *name;
        std::string input;
        std::string want;
        int exit_status;
    };
    const Case cases[] = {
        {"end of input", "", "", 0},
        {"empty and carriage-return lines", "\n\r\n\n", "", 0},
        {"missing cmd", "{}\n", "{\"ok\":false,\"error\":\"missing cmd\"}\n", 0},
        {"unknown cmd", "{\"cmd\":\"QUIT\"}\n", "{\"ok\":false,\"error\":\"unknown cmd\"}\n", 0},
        {"quit ends the process", "{\"cmd\":\"quit\"}\n{\"cmd\":\"x\"}\n", "{\"ok\":true}\n", 0},
        {"load of a missing file",
         "{\"cmd\":\"load\",\"model\":\"" + dir.file("absent.gguf") + "\"}\n{\"cmd\":\"transcribe\",\"samples\":0}\n",
         "{\"ok\":false,\"error\":\"load failed: file not found\"}\n{\"ok\":false,\"error\":\"model not loaded\"}\n", 0},
        {"load of a file that is not GGUF", "{\"cmd\":\"load\",\"model\":\"" + not_gguf + "\"}\n",
         "{\"ok\":false,\"error\":\"load failed: gguf load error\"}\n", 0},
        {"load of a three-byte file", "{\"cmd\":\"load\",\"model\":\"" + tiny + "\"}\n",
         "{\"ok\":false,\"error\":\"load failed: gguf load error\"}\n", 0},
        {"load without model", "{\"cmd\":\"load\"}\n", "{\"ok\":false,\"error\":\"missing model path\"}\n", 0},
        {"samples before refusal",
         "{\"cmd\":\"transcribe\",\"samples\":100}\n" + pcm(100) + "{\"cmd\":\"quit\"}\n",
         "{\"ok\":false,\"error\":\"model not loaded\"}\n{\"ok\":true}\n", 0},
        {"negative count", "{\"cmd\":\"transcribe\",\"samples\":-1}\n", "{\"ok\":false,\"error\":\"missing samples\"}\n",
         0},
        {"too many samples", "{\"cmd\":\"transcribe\",\"samples\":9600001}\n",
         "{\"ok\":false,\"error\":\"samples exceeds maximum\"}\n", 1},
        {"truncated samples", "{\"cmd\":\"transcribe\",\"samples\":4}\n" + std::string(15, 'x'),
         "{\"ok\":false,\"error\":\"unexpected EOF reading PCM\"}\n", 0},
    };
    for (const auto &c : cases) {
        const auto r = run_process(TOLVA_WORKER_PATH, {}, c.input);
        EXPECT_EQ(r.out, c.want) << c.name;
        EXPECT_EQ(r.exit_status, c.exit_status) << c.name;
        EXPECT_EQ(r.err, "") << c.name << ": the worker writes nothing but replies";
    }
}

std::string load_line(const std::string &path) { return "{\"cmd\":\"load\",\"model\":\"" + path + "\"}\n"; }

// Paths that name no model file get an answer at once: a FIFO or a device would block the load or feed
// it for ever, and a NUL would load the file named by the part before it.
TEST(WorkerProcess, RefusesModelPathsThatNameNoRegularFile) {
    tolva::test::TempDir dir;
    const std::string lonely_fifo = dir.file("lonely.fifo");
    ASSERT_EQ(::mkfifo(lonely_fifo.c_str(), 0600), 0);
    const std::string fed_fifo = dir.file("fed.fifo");
    ASSERT_EQ(::mkfifo(fed_fifo.c_str(), 0600), 0);
    // A writer that stays for the whole test and never writes.
    const int writer = ::open(fed_fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::string before_nul = dir.write("before", "this is not a model file");
    const std::string not_regular = "{\"ok\":false,\"error\":\"load failed: model path is not a regular file\"}\n";
    const struct {
        const char *name;
        std::string path;
        std::string want;
    } cases[] = {
        {"FIFO without a writer", lonely_fifo, not_regular},
        {"FIFO with a writer", fed_fifo, not_regular},
        {"folder", dir.path().string(), not_regular},
        {"device", "/dev/zero", not_regular},
        {"NUL inside the path", before_nul + std::string(1, '\0') + "more",
         "{\"ok\":false,\"error\":\"load failed: model path holds a NUL byte\"}\n"},
    };
    for (const auto &c : cases) {
        const auto r = run_process(TOLVA_WORKER_PATH, {}, load_line(c.path) + "{\"cmd\":\"transcribe\",\"samples\":0}\n",
                                   {}, 30);
        EXPECT_EQ(r.out, c.want + "{\"ok\":false,\"error\":\"model not loaded\"}\n") << c.name;
        EXPECT_EQ(r.exit_status, 0) << c.name;
    }
    ::close(writer);
}

// A line past the limit ends the worker as soon as the limit is passed: nothing after it can be told
// apart from the rest of the line or from samples.
TEST(WorkerProcess, ARequestLineOverTheLimitIsRefused) {
    std::string longest = "{\"cmd\":\"nothing\"}";
    longest.resize(worker::kMaxRequestLine, ' ');
    // The limit counts the line without its ending, whichever of the two it has.
    for (const char *ending : {"\n", "\r\n"}) {
        const auto r = run_process(TOLVA_WORKER_PATH, {}, longest + ending + "{\"cmd\":\"quit\"}\n");
        EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"unknown cmd\"}\n{\"ok\":true}\n")
            << "the longest line is taken, ending " << (ending[0] == '\r' ? "CR LF" : "LF");
        EXPECT_EQ(r.exit_status, 0);
    }
    for (const char *ending : {" \n", " \r\n", "\r\r\n"}) {
        const auto r = run_process(TOLVA_WORKER_PATH, {}, longest + ending + "{\"cmd\":\"quit\"}\n");
        EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"request line too long\"}\n") << "one byte over the limit";
        EXPECT_EQ(r.exit_status, 1);
    }

    // 64 MiB without a line feed: refused after the first 64 KiB, the rest never read.
    const auto r = run_process(TOLVA_WORKER_PATH, {}, std::string(64u << 20, 'x'));
    EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"request line too long\"}\n");
    EXPECT_EQ(r.exit_status, 1);
}

// Whatever is printed on a fatal path (ggml's backtrace, a library's chatter) goes to standard error:
// the reply stream holds reply lines only, even from a worker that dies in an assertion.
TEST(WorkerProcess, AWorkerThatDiesLeavesOnlyRepliesOnItsReplyStream) {
    const auto r = run_process(DYING_WORKER_PATH, {},
                               load_line("any") + "{\"cmd\":\"transcribe\",\"samples\":320}\n" + pcm(320), {}, 120);
    EXPECT_EQ(r.out, "{\"ok\":true}\n");
    EXPECT_EQ(r.exit_status, 128 + SIGABRT);
    EXPECT_NE(r.err.find("a library's chatter on standard output"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("a check on a hostile model failed"), std::string::npos) << r.err;
}

TEST(WorkerProcess, AcceptsTheLargestRequest) {
    const auto r = run_process(TOLVA_WORKER_PATH, {}, "{\"cmd\":\"transcribe\",\"samples\":9600000}\n" + pcm(9'600'000));
    EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"model not loaded\"}\n");
    EXPECT_EQ(r.exit_status, 0);
}

} // namespace
