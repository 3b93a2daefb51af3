// Weight placement: mapped and copied weights hold the same values, the switches that turn mapping
// off, the reasons in the final line, and the shared tensor helpers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "ggml-backend.h"
#include "gguf.h"
#include "child_process.h"
#include "eventually.h"
#include "gguf_fixture.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "test_family.h"
#include "transcribe.h"
#include "core/weights.h"

namespace {

using tolva::test::GgufFixture;
using tolva::test::LogCapture;
using tolva::test::seeded_values;
using tolva::test::TempDir;
using tolva::test::TestModel;
using tolva::test::TestModelRecipe;

std::vector<float> tensor_values(ggml_tensor *t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    // Reads through the backend, so the same code serves mapped and copied weights. The byte count
    // assumes F32: a tensor of a narrower type would be read past its end.
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Writes a model file with two extra tensors before each test. Their values follow from a seed, so
// a test can work out what a tensor should hold without reading the file.
class Weights : public ::testing::Test {
protected:
    void SetUp() override {
        tolva::test::register_test_family();
        recipe.extras = {{"extra.a", {64, 3}, 11u}, {"extra.b", {40}, 12u}};
        path = tolva::test::write_test_model(dir.file("w.gguf"), recipe);
    }
    TestModel *load(bool no_mmap) {
        transcribe_model_load_params p;
        transcribe_model_load_params_init(&p);
        p.no_mmap = no_mmap;
        transcribe_model *m = nullptr;
        // ASSERT cannot be used in a function that returns a value. After a failed load the result
        // is null, so callers that use the model check it first. The caller also has to free it.
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), &p, &m), TRANSCRIBE_OK);
        return static_cast<TestModel *>(m);
    }
    TempDir dir;
    TestModelRecipe recipe;
    std::string path;
};

TEST_F(Weights, MappedAndCopiedWeightsAreIdentical) {
    LogCapture log;
    TestModel *mapped = load(false);
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(log.count_containing("tolva_test: weights memory-mapped: "), 1u);
    ASSERT_NE(mapped->storage.mapped_buffer, nullptr);
    EXPECT_EQ(mapped->storage.copied_buffer, nullptr);
    ggml_tensor *a = ggml_get_tensor(mapped->ctx, "extra.a");
    EXPECT_TRUE(mapped->storage.is_mapped(a));

    // Starts the counts afresh, so the checks below speak of the second load only.
    log.clear();
    TestModel *copied = load(true);
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(log.count_containing("tolva_test: weights copied: "), 1u);
    EXPECT_EQ(log.count_containing("(memory mapping disabled)"), 1u);
    EXPECT_EQ(copied->storage.mapped_buffer, nullptr);
    EXPECT_FALSE(copied->storage.is_mapped(ggml_get_tensor(copied->ctx, "extra.a")));

    // Both models have to be alive here, since their tensors are compared directly.
    for (const char *name : {"proj.weight", "extra.a", "extra.b"}) {
        EXPECT_EQ(tensor_values(ggml_get_tensor(mapped->ctx, name)), tensor_values(ggml_get_tensor(copied->ctx, name)))
            << name;
    }
    // Equal values could still be wrong in the same way, so each model is also held against the
    // values the file was made from.
    EXPECT_EQ(tensor_values(a), seeded_values(11u, 64 * 3));
    EXPECT_EQ(tensor_values(ggml_get_tensor(copied->ctx, "extra.b")), seeded_values(12u, 40));
    transcribe_model_free(mapped);
    transcribe_model_free(copied);
}

// Cutting a mapped file short would fault on the next read of a weight, and writing over it would change
// the weights under a running model: the loaded weights must stay as they were, whatever the file does.
TEST_F(Weights, AFileChangedUnderAMappedModelLeavesItsWeightsAsLoaded) {
    TestModelRecipe other = recipe;
    // Same names and shapes as the loaded model but other seeds. If the mapping still followed the
    // file, the new values would show in the comparison.
    other.extras = {{"extra.a", {64, 3}, 21u}, {"extra.b", {40}, 22u}};
    const std::string replacement = tolva::test::write_test_model(dir.file("other.gguf"), other);
    // The reference is read into memory before the file is touched, so it does not depend on what
    // happens to the file later.
    TestModel *copied = load(true);
    ASSERT_NE(copied, nullptr);
    const uintmax_t half = std::filesystem::file_size(path) / 2;
    const struct {
        const char *name;
        std::string program;
        std::vector<std::string> args;
        uintmax_t size_after;
    } changes[] = {
        {"cut to nothing", "/usr/bin/truncate", {"-s", "0", path}, 0},
        {"cut in half", "/usr/bin/truncate", {"-s", std::to_string(half), path}, half},
        {"another model copied over it in place", "/bin/cp", {replacement, path},
         std::filesystem::file_size(replacement)},
    };
    for (const auto &c : changes) {
        // Each change ruins the file, so each round writes it anew at the same path, which is the
        // one already stored in the arguments above.
        path = tolva::test::write_test_model(dir.file("w.gguf"), recipe);
        TestModel *m = load(false);
        ASSERT_NE(m, nullptr) << c.name;
        ASSERT_TRUE(m->storage.is_mapped(ggml_get_tensor(m->ctx, "extra.a"))) << c.name;
        // Shows that the mapping starts out attached, so that the detached state after the change
        // is due to the writer.
        EXPECT_FALSE(m->storage.file.detached()) << c.name;
        // A writer that opens the file waits until the mapping is detached from it, then goes on; one
        // that opens without blocking (truncate) is told to come back, and then finds the file free.
        tolva::test::ProcessResult r;
        EXPECT_TRUE(tolva::test::eventually([&] {
            r = tolva::test::run_process(c.program, c.args, "", {}, 60);
            return r.exit_status == 0;
        })) << c.name << ": " << r.err;
        EXPECT_TRUE(m->storage.file.detached()) << c.name;
        // Without a real change to the file, the unchanged weights below would prove nothing.
        EXPECT_EQ(std::filesystem::file_size(path), c.size_after) << c.name << ": the file did change";
        for (const char *name : {"proj.weight", "extra.a", "extra.b"}) {
            EXPECT_EQ(tensor_values(ggml_get_tensor(m->ctx, name)), tensor_values(ggml_get_tensor(copied->ctx, name)))
                << c.name << ": " << name;
        }
        transcribe_model_free(m);
    }
    transcribe_model_free(copied);
}

// A file someone holds open for writing may change at any time: its weights are read into memory.
TEST_F(Weights, AFileOpenForWritingIsCopiedInsteadOfMapped) {
    // Has to be open before the load: a read lease cannot be had on a file that someone holds open
    // for writing. The load then falls back to copying instead of failing.
    const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    LogCapture log;
    TestModel *m = load(false);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->storage.mapped_buffer, nullptr);
    EXPECT_EQ(log.count_containing("cannot hold a read lease on the file"), 1u);
    EXPECT_EQ(log.count_containing("tolva_test: weights copied: "), 1u);
    EXPECT_EQ(log.count_containing("(memory mapping failed)"), 1u);
    // Empties the file after the load through the same descriptor. The values read next can only
    // come from memory.
    ASSERT_EQ(::ftruncate(writer, 0), 0);
    ::close(writer);
    EXPECT_EQ(tensor_values(ggml_get_tensor(m->ctx, "extra.a")), seeded_values(11u, 64 * 3));
    transcribe_model_free(m);
}

TEST_F(Weights, NoMmapVariable) {
    LogCapture log;
    // load(false) asks for mapping, so the variable alone must be what turns it off.
    setenv("TRANSCRIBE_NO_MMAP", "1", 1);
    transcribe_model_free(load(false));
    EXPECT_EQ(log.count_containing("(memory mapping disabled)"), 1u);
    log.clear();
    setenv("TRANSCRIBE_NO_MMAP", "0", 1);
    transcribe_model_free(load(false));
    EXPECT_EQ(log.count_containing("weights memory-mapped"), 1u) << "the value 0 leaves mapping on";
    // The environment belongs to the whole process. Left set, it would reach the tests that run
    // after this one.
    unsetenv("TRANSCRIBE_NO_MMAP");
}

TEST_F(Weights, TensorsMisalignedInTheFileAreCopied) {
    // Alignment 1 lets the data section start anywhere. ggml's writer still pads to 32 bytes, so the
    // padding is cut out afterwards; a padding key makes the start odd.
    for (int pad = 0; pad < 64; ++pad) {
        GgufFixture f;
        f.u32("general.alignment", 1);
        f.str("general.architecture", "tolva_test").u32("stt.tolva_test.frame_samples", 1600);
        f.strings("stt.tolva_test.words", {"", "hello", "world"});
        f.str("pad", std::string(static_cast<size_t>(pad), 'x'));
        f.tensor_f32("proj.weight", {8, 3}, 3u);
        ASSERT_TRUE(f.write(dir.file("mis.gguf")));
        // Reads only the metadata, with no tensor data, which is enough to learn where the data
        // section starts.
        gguf_init_params gp{true, nullptr};
        gguf_context *g = gguf_init_from_file(dir.file("mis.gguf").c_str(), gp);
        ASSERT_NE(g, nullptr);
        const size_t data = gguf_get_data_offset(g);
        gguf_free(g);
        if (data % 2 == 0) continue;
        std::ifstream in(dir.file("mis.gguf"), std::ios::binary);
        std::string bytes(std::istreambuf_iterator<char>(in), {});
        // Finds where the writer really put the data by rounding up to 32. If the header says 325,
        // the bytes lie at 352, and the 27 between them are erased so that header and data agree
        // again.
        const size_t written_at = (data + 31) / 32 * 32;
        bytes.erase(data, written_at - data);
        // Keeps exactly the 24 floats of the 8 by 3 tensor and cuts off the padding behind them.
        bytes.resize(data + 24 * sizeof(float));
        dir.write("mis.gguf", bytes);
        break;
    }
    LogCapture log;
    transcribe_model *m = nullptr;
    ASSERT_EQ(transcribe_model_load_file(dir.file("mis.gguf").c_str(), nullptr, &m), TRANSCRIBE_OK);
    EXPECT_EQ(log.count_containing("weights copied:"), 1u);
    EXPECT_EQ(log.count_containing("(tensors misaligned in the file)"), 1u);
    EXPECT_EQ(static_cast<TestModel *>(m)->storage.mapped_buffer, nullptr);
    EXPECT_EQ(static_cast<TestModel *>(m)->storage.file.base(), nullptr) << "an unused mapping is released";
    EXPECT_EQ(tensor_values(static_cast<TestModel *>(m)->proj), seeded_values(3u, 24));
    transcribe_model_free(m);
}

TEST_F(Weights, ATensorOfAnotherTypeThanTheFileIsCopiedBesideMappedOnes) {
    gguf_init_params gp{true, nullptr};
    gguf_context *g = gguf_init_from_file(path.c_str(), gp);
    ASSERT_NE(g, nullptr);
    ggml_init_params ip{ggml_tensor_overhead() * 2, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    // Matches the type in the file, so it can be mapped. The F16 tensor below cannot, as its bytes
    // have to be converted, and both must work side by side in one storage.
    ggml_tensor *same = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 3);
    ggml_set_name(same, "extra.a");
    ggml_tensor *other = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 40); // F32 in the file
    ggml_set_name(other, "extra.b");
    transcribe::BackendPlan plan;
    ASSERT_EQ(transcribe::load_common::init_backends(1, nullptr, "fam", plan), TRANSCRIBE_OK);
    transcribe::load_common::WeightStorage storage;
    LogCapture log;
    ASSERT_EQ(transcribe::load_common::allocate_weights(path, g, ctx, plan, nullptr, "fam", storage), TRANSCRIBE_OK);
    EXPECT_TRUE(storage.is_mapped(same));
    EXPECT_FALSE(storage.is_mapped(other));
    EXPECT_EQ(other->buffer, storage.copied_buffer);
    EXPECT_EQ(log.count_containing("fam: weights memory-mapped: 0.0 MiB in CPU_Mapped; 1 tensors (0.0 MiB) copied "
                                   "(converted at load)"),
              1u)
        << (log.messages().empty() ? "" : log.messages().back().second);
    // Storage goes before the plan: its buffers were allocated on the plan's backends and must be
    // freed while those still exist.
    storage.reset();
    plan.release();
    ggml_free(ctx);
    gguf_free(g);
}

TEST_F(Weights, FindTensorChecks) {
    LogCapture log;
    ggml_init_params ip{ggml_tensor_overhead() * 4, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    ggml_tensor *t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 80, 3, 1, 1);
    ggml_set_name(t, "a");
    ggml_tensor *r = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 80, 3, 2, 1);
    ggml_set_name(r, "b");
    using transcribe::weights::find_tensor;
    // The expected shape may leave out trailing dimensions, but these must then be 1. {80, 3} fits
    // 80x3x1x1, while {80} fails on the 3.
    EXPECT_EQ(find_tensor(ctx, "a", {GGML_TYPE_F32}, {80, 3}, "fam"), t);
    EXPECT_EQ(find_tensor(ctx, "a", {GGML_TYPE_F32}, {80}, "fam"), nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "fam: tensor \"a\" has unexpected non-1 ne[1]=3 (rank too high)"));
    EXPECT_EQ(find_tensor(ctx, "b", {GGML_TYPE_F16}, {80, 3}, "fam"), nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "fam: tensor \"b\" has unexpected non-1 ne[2]=2 (rank too high)"));
    // A ggml tensor has four dimensions, so a list of five is a mistake of the caller and is
    // refused even though the extra sizes are all 1.
    EXPECT_EQ(find_tensor(ctx, "a", {GGML_TYPE_F32}, {80, 3, 1, 1, 1}, "fam"), nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "fam: bad expected_ne size 5 for \"a\""));
    EXPECT_EQ(find_tensor(ctx, "a", {GGML_TYPE_F32}, {81, 3}, "fam"), nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "fam: tensor \"a\" shape mismatch: expected ne[0]=81, got 80"));
    // The shape is right here, so only the type can fail, and the message lists each accepted
    // type.
    EXPECT_EQ(find_tensor(ctx, "b", {GGML_TYPE_F32, GGML_TYPE_Q8_0}, {80, 3, 2}, "fam"), nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "fam: tensor \"b\" type mismatch: expected one of {f32,q8_0}, got f16"));
    EXPECT_EQ(find_tensor(ctx, "c", {GGML_TYPE_F32}, {1}, "fam"), nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "fam: missing tensor \"c\""));
    ggml_free(ctx);
}

// Each outcome has its own number: 0 read, 1 absent, 2 wrong type, 3 wrong element count, 4 file
// not readable. Absent is kept apart because callers may treat a tensor as optional.
TEST_F(Weights, ReadF32TensorChecked) {
    GgufFixture f;
    f.str("general.architecture", "x");
    f.tensor_f32("frontend.window", {400}, 5u);
    f.tensor_f16("half", {4}, 6u);
    ASSERT_TRUE(f.write(dir.file("f.gguf")));
    gguf_init_params gp{true, nullptr};
    gguf_context *g = gguf_init_from_file(dir.file("f.gguf").c_str(), gp);
    ASSERT_NE(g, nullptr);
    LogCapture log;
    using transcribe::load_common::read_f32_tensor_checked;
    // Starts with a value in it, to show that a read replaces the contents and does not append.
    std::vector<float> out{1.0f};
    EXPECT_EQ(read_f32_tensor_checked(g, dir.file("f.gguf"), "frontend.window", 400, "fam", out), 0);
    EXPECT_EQ(out, seeded_values(5u, 400));
    // An expected count of 0 means that any count will do.
    EXPECT_EQ(read_f32_tensor_checked(g, dir.file("f.gguf"), "frontend.window", 0, "fam", out), 0);
    EXPECT_EQ(read_f32_tensor_checked(g, dir.file("f.gguf"), "absent", 0, "fam", out), 1);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.messages().empty()) << "an absent tensor is not an error";
    EXPECT_EQ(read_f32_tensor_checked(g, dir.file("f.gguf"), "half", 0, "fam", out), 2);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "fam: tensor \"half\" has type 1, expected F32 (0)"));
    EXPECT_EQ(read_f32_tensor_checked(g, dir.file("f.gguf"), "frontend.window", 201, "fam", out), 3);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "fam: tensor \"frontend.window\" has 400 elements, expected 201"));
    // The metadata in g still describes the tensor, so the call gets as far as reading the data
    // and fails only on the missing path.
    EXPECT_EQ(read_f32_tensor_checked(g, dir.file("gone.gguf"), "frontend.window", 0, "fam", out), 4);
    gguf_free(g);
}

TEST_F(Weights, StreamingNamesATensorTheFileLacks) {
    LogCapture log;
    gguf_init_params gp{true, nullptr};
    gguf_context *g = gguf_init_from_file(path.c_str(), gp);
    ASSERT_NE(g, nullptr);
    ggml_init_params ip{ggml_tensor_overhead() * 2, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    // Only the name is wrong. The tensor gets its memory first, and the load fails when its data
    // is looked up in the file.
    ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4), "not.there");
    transcribe::BackendPlan plan;
    ASSERT_EQ(transcribe::load_common::init_backends(1, nullptr, "fam", plan), TRANSCRIBE_OK);
    transcribe::load_common::WeightStorage storage;
    EXPECT_EQ(transcribe::load_common::load_weights(path, g, ctx, plan, nullptr, "fam", storage), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "fam: tensor \"not.there\" not in gguf data"));
    // The failed load leaves its buffer in the storage, which is why a new allocation is refused
    // until reset() has been called.
    EXPECT_EQ(transcribe::load_common::allocate_copied_weights(ctx, plan, "fam", storage), TRANSCRIBE_ERR_BACKEND)
        << "a second allocation is refused";
    storage.reset();
    plan.release();
    ggml_free(ctx);
    gguf_free(g);
}

TEST_F(Weights, F16PointwiseWeightsWidenOnCpu) {
    LogCapture log;
    recipe.f16 = true;
    path = tolva::test::write_test_model(dir.file("h.gguf"), recipe);
    TestModel *m = load(false);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->proj->type, GGML_TYPE_F16);
    // Kept so that the original tensor can be put back before the model is freed.
    ggml_tensor *before = m->proj;
    // A slot pairs the address of the model's pointer with the tensor to widen. The call writes
    // the new tensor through that address, so the model uses it from then on.
    std::vector<transcribe::load_common::ConvPwF32Slot> slots{{&m->proj, m->proj}};
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    ASSERT_EQ(transcribe::load_common::promote_conv_pw_f16_to_f32_on_cpu(m->plan, slots, "fam", &ctx, &buf),
              TRANSCRIBE_OK);
    ASSERT_NE(m->proj, before);
    EXPECT_EQ(m->proj->type, GGML_TYPE_F32);
    EXPECT_STREQ(ggml_get_name(m->proj), "proj.weight");
    // Three rows of 8 values: indexes 0 to 7 stay 0, 8 to 15 are 1, and 16 to 23 are -1. F16 holds
    // these values exactly, so widening must give them back unchanged.
    std::vector<float> want(24, 0.0f);
    for (int k = 0; k < 8; ++k) {
        want[8 + k] = 1.0f;
        want[16 + k] = -1.0f;
    }
    EXPECT_EQ(tensor_values(m->proj), want);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_INFO, "fam: promoted 1 conv pointwise weights from F16 → F32 for CPU backend"));
    // The model still runs on the widened weights.
    transcribe_session *s = nullptr;
    ASSERT_EQ(transcribe_session_init(m, nullptr, &s), TRANSCRIBE_OK);
    std::vector<float> audio;
    tolva::test::append_frames(audio, 2, -0.5f);
    ASSERT_EQ(transcribe_run(s, audio.data(), static_cast<int>(audio.size()), nullptr), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(s), "world");
    transcribe_session_free(s);
    // The widened tensor lives in buf and ctx, which belong to this test. The model must point at
    // its own tensor again before they are freed, or it would keep a dangling pointer.
    m->proj = before;
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    transcribe_model_free(m);
}

} // namespace
