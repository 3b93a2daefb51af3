// The real worker program as a child process: exact reply bytes and exit codes.
#include <gtest/gtest.h>

#include "child_process.h"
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

TEST(WorkerProcess, AcceptsTheLargestRequest) {
    const auto r = run_process(TOLVA_WORKER_PATH, {}, "{\"cmd\":\"transcribe\",\"samples\":9600000}\n" + pcm(9'600'000));
    EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"model not loaded\"}\n");
    EXPECT_EQ(r.exit_status, 0);
}

} // namespace
