// The worker program, built with the test-only family, loads a model file and transcribes through the
// line protocol.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "child_process.h"
#include "temp_dir.h"
#include "test_family.h"

namespace {

// Drives the worker as a separate process with JSON command lines and raw audio on its standard
// input, then compares its reply lines and exit status. Each test writes a small model into its
// own temporary directory, and the audio is synthetic frames whose values decide the expected
// words. Most tests hand over the whole input at once, while the one that changes the model file
// mid-run talks to a live worker line by line.
std::string pcm(const std::vector<float> &samples) {
    std::string bytes(samples.size() * 4, '\0');
    std::memcpy(bytes.data(), samples.data(), bytes.size()); // little-endian host
    return bytes;
}

// Audio the test family reads as "hello world".
std::vector<float> worker_hello_world() {
    std::vector<float> audio;
    tolva::test::append_frames(audio, 3, 0.5f);
    tolva::test::append_frames(audio, 1, 0.0f);
    tolva::test::append_frames(audio, 2, -0.5f);
    return audio;
}

TEST(WorkerWithTestFamily, LoadsAndTranscribes) {
    tolva::test::TempDir dir;
    const std::string model = tolva::test::write_test_model(dir.file("m.gguf"));
    const std::vector<float> audio = worker_hello_world();
    std::vector<float> world;
    tolva::test::append_frames(world, 2, -0.25f);
    // The samples field counts floats, while the payload after the newline is four bytes per float
    // with no terminator, so the next command starts right after the last audio byte. A count that
    // disagreed with the payload would make the worker read audio as a command, or a command as
    // audio.
    const std::string input = "{\"cmd\":\"load\",\"model\":\"" + model + "\"}\n" +
                              "{\"cmd\":\"transcribe\",\"samples\":" + std::to_string(audio.size()) + "}\n" +
                              pcm(audio) +
                              "{\"cmd\":\"transcribe\",\"samples\":" + std::to_string(world.size()) + "}\n" +
                              pcm(world) + "{\"cmd\":\"quit\"}\n";
    const auto r = tolva::test::run_process(TOLVA_TEST_FAMILY_WORKER, {}, input);
    // One reply per command, in order: load, two transcriptions, quit. Two frames at -0.25 give
    // the same word as two at -0.5.
    EXPECT_EQ(r.out, "{\"ok\":true}\n{\"ok\":true,\"text\":\"hello world\"}\n{\"ok\":true,\"text\":\"world\"}\n"
                     "{\"ok\":true}\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "") << "the worker writes nothing but replies";
}

// The loaded model's file emptied in place (as copying a file over it does) while the worker holds it:
// the worker goes on with the weights it loaded instead of dying on a fault.
TEST(WorkerWithTestFamily, AModelFileEmptiedUnderTheWorkerKeepsItTranscribing) {
    tolva::test::TempDir dir;
    const std::string model = tolva::test::write_test_model(dir.file("m.gguf"));
    const std::vector<float> audio = worker_hello_world();
    tolva::test::LineProcess worker(TOLVA_TEST_FAMILY_WORKER);
    ASSERT_TRUE(worker.write("{\"cmd\":\"load\",\"model\":\"" + model + "\"}\n"));
    // Waiting for this reply proves the load has finished before the file is emptied.
    ASSERT_EQ(worker.read_line(), "{\"ok\":true}");
    // cp truncates the existing file and keeps its inode, so a mapping of it would lose its pages.
    // Deleting or renaming the file would leave the old contents reachable and prove nothing.
    const auto emptied = tolva::test::run_process("/usr/bin/cp", {"/dev/null", model}, "", {}, 60);
    ASSERT_EQ(emptied.exit_status, 0) << emptied.err;
    ASSERT_EQ(std::filesystem::file_size(model), 0u);
    ASSERT_TRUE(worker.write("{\"cmd\":\"transcribe\",\"samples\":" + std::to_string(audio.size()) + "}\n" +
                             pcm(audio)));
    EXPECT_EQ(worker.read_line(), "{\"ok\":true,\"text\":\"hello world\"}");
    EXPECT_EQ(worker.finish(), 0);
}

TEST(WorkerWithTestFamily, EngineStatusesReachTheReplies) {
    tolva::test::TempDir dir;
    tolva::test::TestModelRecipe recipe;
    recipe.languages = {"en"};
    const std::string model = tolva::test::write_test_model(dir.file("m.gguf"), recipe);
    std::vector<float> audio;
    tolva::test::append_frames(audio, 1, 0.5f);
    // A model file whose family is unknown, then a good one.
    const std::string unknown = dir.write("u.gguf", "");
    // The failed load comes first to show that the worker survives it and accepts another.
    const std::string input = "{\"cmd\":\"load\",\"model\":\"" + dir.file("absent.gguf") + "\"}\n" +
                              "{\"cmd\":\"load\",\"model\":\"" + model + "\"}\n" +
                              "{\"cmd\":\"transcribe\",\"samples\":" + std::to_string(audio.size()) + "}\n" +
                              pcm(audio);
    const auto r = tolva::test::run_process(TOLVA_TEST_FAMILY_WORKER, {}, input);
    // No quit is sent here, so the end of input closes the worker, with status 0 and no extra
    // reply.
    EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"load failed: file not found\"}\n{\"ok\":true}\n"
                     "{\"ok\":true,\"text\":\"hello\"}\n");
    EXPECT_EQ(r.exit_status, 0);
}

TEST(WorkerWithTestFamily, TheShippedWorkerDoesNotKnowTheTestFamily) {
    tolva::test::TempDir dir;
    const std::string model = tolva::test::write_test_model(dir.file("m.gguf"));
    const auto r = tolva::test::run_process(TOLVA_WORKER_PATH, {}, "{\"cmd\":\"load\",\"model\":\"" + model + "\"}\n");
    // The same recipe loads in the test-family build above, so the refusal comes from the
    // architecture and not from a damaged file.
    EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"load failed: unsupported architecture\"}\n");
}

} // namespace
