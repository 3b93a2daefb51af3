// Debug dumps: switched on once per process, so one test walks through every case in order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/backend.h"
#include "core/debug_dump.h"
#include "ggml-backend.h"
#include "temp_dir.h"

namespace {

// Dumps ggml tensors and plain host arrays into a temporary directory, then reads the files back
// and compares the JSON text and the raw floats. The target directory is fixed by the first init,
// so the cases share it and the name prefixes, and their order matters. Stderr is captured from
// before init until the last dump, and the warnings are checked together at the end. Reading in
// binary mode keeps byte counts exact, and a file that cannot be opened reads as an empty string.
std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(DebugDump, WritesFilesAndRefusesBadInput) {
    tolva::test::TempDir dir;
    setenv("TRANSCRIBE_DUMP_DIR", dir.path().c_str(), 1);
    // Capture has to begin before init, since the line naming the dump directory is one of the
    // expected messages.
    testing::internal::CaptureStderr();
    transcribe::debug::init();
    // With the variable gone, dumping must still be enabled after the second init: the first call
    // settled the directory for the process.
    unsetenv("TRANSCRIBE_DUMP_DIR");
    transcribe::debug::init(); // later calls change nothing
    ASSERT_TRUE(transcribe::debug::enabled());
    EXPECT_STREQ(transcribe::debug::dump_dir(), dir.path().c_str());
    // A dump directory alone does not switch on the finer options; all three stay off.
    EXPECT_FALSE(transcribe::debug::dump_all_blocks_requested());
    EXPECT_EQ(transcribe::debug::dump_sub_blocks_spec(), nullptr);
    EXPECT_FALSE(transcribe::debug::validation_hooks_enabled());

    // A graph tensor of extents [80, 3, 1, 1] has the shape [3, 80].
    ggml_init_params ip{ggml_tensor_overhead() * 8 + ggml_graph_overhead() + 1024, nullptr, true};
    // The last field asks ggml not to allocate data, so the context holds only tensor descriptions
    // and its size counts headers, not the floats.
    ggml_context *ctx = ggml_init(ip);
    ggml_tensor *t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 80, 3);
    ggml_tensor *one = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 5);
    ggml_tensor *half = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 5);
    ggml_tensor *loose = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_backend_t cpu = transcribe::new_cpu_backend();
    // Gives memory to the tensors that exist in the context at this point, so it must come after
    // the four are created and before data is copied in.
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    std::vector<float> values(240);
    // Values run from 0 - 10 = -10 to 239 - 10 = 229, with mean (-10 + 229) / 2 = 109.5. These are
    // the statistics expected in the JSON below.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) - 10.0f;
    ggml_backend_tensor_set(t, values.data(), 0, values.size() * 4);
    // JSON cannot express infinity. One infinite element makes both the maximum and the mean
    // infinite, and each must be written as null.
    std::vector<float> inf_values = {1, 2, std::numeric_limits<float>::infinity(), 4, 5};
    ggml_backend_tensor_set(one, inf_values.data(), 0, 20);

    transcribe::debug::dump_tensor("enc_out", t, "encoder");
    EXPECT_EQ(slurp(dir.file("enc_out.json")),
              "{\n  \"name\": \"enc_out\",\n  \"stage\": \"encoder\",\n  \"shape\": [3, 80],\n  \"dtype\": \"f32\",\n"
              "  \"layout\": \"row-major\",\n  \"min\": -10,\n  \"max\": 229,\n  \"mean\": 109.5,\n"
              "  \"source\": { \"kind\": \"cpp\" }\n}\n");
    // The data file is bare floats without a header, 80 * 3 * 4 = 960 bytes; shape and type are
    // found only in the JSON beside it.
    EXPECT_EQ(slurp(dir.file("enc_out.f32")).size(), 240u * 4);

    // With a null stage the key is left out altogether, and the unused extents of 1 are dropped
    // from the shape, giving [5].
    transcribe::debug::dump_tensor("vec", one, nullptr);
    const std::string vec = slurp(dir.file("vec.json"));
    EXPECT_NE(vec.find("\"shape\": [5]"), std::string::npos) << vec;
    EXPECT_NE(vec.find("\"max\": null"), std::string::npos) << vec;
    EXPECT_NE(vec.find("\"mean\": null"), std::string::npos) << vec;
    EXPECT_EQ(vec.find("stage"), std::string::npos) << vec;

    // Prefixes: only the innermost applies, joined without separator.
    transcribe::debug::push_name_prefix("u0_");
    transcribe::debug::push_name_prefix("c1_");
    const float host[6] = {1, 2, 3, 4, 5, 6};
    const int64_t shape[2] = {2, 3};
    // The name becomes c1_feat, not u0_c1_feat. The shape is given outermost first, and its
    // product 2 * 3 must equal the element count 6.
    transcribe::debug::dump_host_f32("feat", host, 6, shape, 2, "");
    EXPECT_TRUE(std::ifstream(dir.file("c1_feat.f32")).good());
    EXPECT_NE(slurp(dir.file("c1_feat.json")).find("\"name\": \"c1_feat\""), std::string::npos);
    transcribe::debug::pop_name_prefix();
    transcribe::debug::dump_host_f32("feat", host, 6, shape, 2, "");
    EXPECT_TRUE(std::ifstream(dir.file("u0_feat.f32")).good());
    transcribe::debug::pop_name_prefix();
    // A third pop after two pushes: popping with no prefix left must do nothing, and the names
    // that follow are written bare.
    transcribe::debug::pop_name_prefix();

    // A host matrix of contiguous rows declares [rows, cols]; one row declares [cols].
    transcribe::debug::dump_host_rows("frames", host, 2, 3, "");
    EXPECT_NE(slurp(dir.file("frames.json")).find("\"shape\": [2, 3]"), std::string::npos);
    transcribe::debug::dump_host_rows("frame", host, 1, 6, "");
    EXPECT_NE(slurp(dir.file("frame.json")).find("\"shape\": [6]"), std::string::npos);

    // A strided view is written in its own order: the transpose of [3, 80] is [80, 3], row i
    // holding column i of the original.
    transcribe::debug::dump_tensor("transposed", ggml_transpose(ctx, t), "");
    EXPECT_NE(slurp(dir.file("transposed.json")).find("\"shape\": [80, 3]"), std::string::npos);
    const std::string tr = slurp(dir.file("transposed.f32"));
    ASSERT_EQ(tr.size(), 240u * 4);
    std::vector<float> got(240);
    std::memcpy(got.data(), tr.data(), tr.size());
    // For r = 1, c = 2 the written element 1 * 3 + 2 = 5 must be source element 2 * 80 + 1 = 161,
    // whose value is 151. Copying the memory straight through would put -5 there.
    for (int r = 0; r < 80; ++r)
        for (int c = 0; c < 3; ++c) ASSERT_EQ(got[static_cast<size_t>(r * 3 + c)], values[static_cast<size_t>(c * 80 + r)]);

    // A tensor in a compute buffer that is not a graph output may have lost its data to a later
    // node: it is written with a warning; once marked it is written without one.
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_COMPUTE);
    transcribe::debug::dump_tensor("loose", loose, "");
    transcribe::debug::mark_tensor_for_dump(loose);
    transcribe::debug::dump_tensor("kept", loose, "");
    EXPECT_TRUE(std::ifstream(dir.file("loose.f32")).good());
    EXPECT_TRUE(std::ifstream(dir.file("kept.f32")).good());

    // Refusals: each prints one warning and writes nothing.
    const int64_t bad_shape[2] = {2, 0};
    const int64_t wrong_shape[2] = {2, 2};
    // The name becomes part of the file path, so separators are refused: this one would land in
    // the parent of the dump directory, which is checked further down.
    transcribe::debug::dump_tensor("../escape", t, "");
    transcribe::debug::dump_tensor("a/b", t, "");
    transcribe::debug::dump_tensor("half", half, "");
    transcribe::debug::dump_tensor("nul", nullptr, "");
    transcribe::debug::dump_host_f32("h", nullptr, 6, shape, 2, "");
    transcribe::debug::dump_host_f32("h", host, 6, nullptr, 0, "");
    transcribe::debug::dump_host_f32("h", host, 6, bad_shape, 2, "");
    transcribe::debug::dump_host_f32("h", host, 6, wrong_shape, 2, "");
    transcribe::debug::dump_host_f32("bad\nname", host, 6, shape, 2, "");

    const std::string err = testing::internal::GetCapturedStderr();
    const char *expected[] = {
        "transcribe-debug: dumping tensors to ",
        "transcribe-debug: dump_tensor: rejecting unsafe name \"../escape\"",
        "transcribe-debug: dump_tensor: rejecting unsafe name \"a/b\"",
        "transcribe-debug: dump_tensor(\"half\"): only fp32 supported, got f16",
        "transcribe-debug: dump_tensor(\"nul\"): null tensor",
        "transcribe-debug: dump_host_f32(\"h\"): null data or zero elements",
        "transcribe-debug: dump_host_f32(\"h\"): missing shape",
        "transcribe-debug: dump_host_f32(\"h\"): non-positive shape[1]=0",
        "transcribe-debug: dump_host_f32(\"h\"): shape product 4 != n_elem 6",
        "transcribe-debug: dump_host_f32: rejecting unsafe name \"bad\nname\"",
        "transcribe-debug: dump_tensor(\"loose\"): not marked for dump; its memory may hold a later stage",
    };
    // Each line is searched for on its own, so the list need not follow the printing order: the
    // "loose" warning was printed before the refusals but stands last.
    for (const char *line : expected) EXPECT_NE(err.find(line), std::string::npos) << line << "\n--\n" << err;
    EXPECT_FALSE(std::ifstream(dir.path().parent_path() / "escape.f32").good());
    EXPECT_FALSE(std::ifstream(dir.file("half.f32")).good());
    EXPECT_FALSE(std::ifstream(dir.file("h.f32")).good());
    EXPECT_EQ(err.find("dump_tensor(\"kept\")"), std::string::npos) << err;
    EXPECT_EQ(err.find("dump_tensor(\"transposed\")"), std::string::npos) << err;

    // The buffer holds the tensor data and goes before the backend that allocated it; the context
    // with the descriptions goes last.
    ggml_backend_buffer_free(buf);
    ggml_backend_free(cpu);
    ggml_free(ctx);
}

} // namespace
