// Legacy whisper.cpp ".bin" files made at test time: the parser's checks and messages, binding the
// tensor directory to a weight context, and streaming the data.
#include <gtest/gtest.h>

#include "core/bin_loader.h"
#include "ggml-backend.h"
#include "legacy_bin.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "transcribe.h"
#include "core/backend.h"

namespace {

using tolva::test::LegacyBin;
using tolva::test::LogCapture;
using tolva::test::TempDir;
namespace bl = transcribe::bin_loader;

// The smallest complete model the tests use: a valid header, a 3 by 4 tensor of the default type
// (12 values in 48 bytes) and a type 1 tensor of 5 values in 10 bytes. The order matters, because
// other cases count on the bias payload being the last ten bytes of the file.
LegacyBin good_file() {
    LegacyBin b = LegacyBin::header();
    b.tensor("encoder.conv1.weight", {3, 4}).tensor("decoder.ln.bias", {5}, 1);
    return b;
}

TEST(LegacyBin, ParsesAGoodFile) {
    TempDir dir;
    const std::string path = dir.write("good.bin", good_file().bytes);
    bl::WhisperBinModel m;
    ASSERT_EQ(bl::parse_whisper_bin(path.c_str(), m), TRANSCRIBE_OK);
    EXPECT_EQ(m.path, path);
    EXPECT_EQ(m.hparams.n_vocab, 51865);
    EXPECT_EQ(m.hparams.n_mels, 80);
    EXPECT_TRUE(m.is_multilingual);
    EXPECT_EQ(m.num_languages, 99);
    EXPECT_EQ(m.filter_n_fft, 201);
    ASSERT_EQ(m.mel_filters.size(), 80u * 201u);
    // The filter values are multiples of 0.125, which a float holds exactly, so plain equality is
    // enough here.
    EXPECT_EQ(m.mel_filters[3], 3 * 0.125f);
    EXPECT_EQ(m.vocab, (std::vector<std::string>{"!", "hello", ""}));
    ASSERT_EQ(m.tensors.size(), 2u);
    EXPECT_EQ(m.tensors[0].name, "encoder.conv1.weight");
    EXPECT_EQ(m.tensors[0].ne[0], 3);
    EXPECT_EQ(m.tensors[0].ne[1], 4);
    // Extents beyond the declared dimensions read as 1, not 0, so a product over all of them still
    // gives the element count.
    EXPECT_EQ(m.tensors[0].ne[2], 1);
    EXPECT_EQ(m.tensors[0].nbytes, 48u);
    EXPECT_EQ(m.tensors[1].type, 1);
    EXPECT_EQ(m.tensors[1].nbytes, 10u);
    // The last payload has to end exactly at the end of the file, which ties the recorded offset
    // to the true layout and not just to a plausible number.
    EXPECT_EQ(m.tensors[1].offset + 10, good_file().bytes.size());

    // Moving hands the directory over and must leave the source empty, so the old object cannot be
    // taken for a loaded model.
    bl::WhisperBinModel moved(std::move(m));
    EXPECT_EQ(moved.tensors.size(), 2u);
    EXPECT_TRUE(m.tensors.empty());
    EXPECT_TRUE(m.path.empty());
}

// The vocabulary size alone decides both results: 51864 is not multilingual yet still reports 99
// languages, and only 51866 raises the count to 100.
TEST(LegacyBin, LanguageCountsOfTheVocabularySizes) {
    TempDir dir;
    const struct {
        int32_t n_vocab;
        bool multilingual;
        int32_t languages;
    } cases[] = {{51864, false, 99}, {51865, true, 99}, {51866, true, 100}};
    for (const auto &c : cases) {
        LegacyBin b = LegacyBin::header(c.n_vocab);
        // One tensor is needed because the parser refuses a file that ends right after the
        // vocabulary.
        b.tensor("t", {2});
        bl::WhisperBinModel m;
        ASSERT_EQ(bl::parse_whisper_bin(dir.write("v.bin", b.bytes).c_str(), m), TRANSCRIBE_OK) << c.n_vocab;
        EXPECT_EQ(m.is_multilingual, c.multilingual);
        EXPECT_EQ(m.num_languages, c.languages);
    }
}

TEST(LegacyBin, EveryFaultHasItsMessage) {
    TempDir dir;
    const std::string good = good_file().bytes;
    // Length of everything before the first tensor entry. Cutting the good file two bytes past it
    // leaves a partial entry, while cutting exactly there would give the "declares no tensors"
    // case.
    const size_t header_end = LegacyBin::header().bytes.size();
    // Appends a hand-written tensor entry to a valid header, so parsing gets as far as that entry.
    // Its fields go in the order dimension count, name length, type, extents, name bytes; an entry
    // can stop right after the field that is meant to be refused.
    auto with_tensor = [](std::function<void(LegacyBin &)> f) {
        LegacyBin b = LegacyBin::header();
        f(b);
        return b.bytes;
    };
    LegacyBin bad_geometry;
    bad_geometry.u32(0x67676D6Cu);
    // The eleven hparams, with 70 in the audio layer position. Nothing follows them, so the
    // expected message also shows that the geometry is checked before the mel filter header is
    // read.
    for (int32_t v : {51865, 1500, 64, 2, 70, 448, 64, 2, 2, 80, 1}) bad_geometry.i32(v);
    std::string wrong_magic = good;
    // The magic is stored little-endian, so a valid file begins with the bytes "lmgg". The text
    // "ggml" therefore reads back as 0x6c6d6767.
    wrong_magic.replace(0, 4, "ggml");
    std::string n_mel_disagrees = LegacyBin::header().bytes;
    // Skips the 4 magic bytes and 44 bytes of hparams (eleven 32-bit values) to reach the low byte
    // of the filter bank's own mel count, turning 80 into 81.
    n_mel_disagrees[4 + 44] = 81; // the filter header's n_mel

    // Each row breaks one thing and gives the exact status and log text. The cuts follow the
    // layout: 20 bytes leave 16 of the 44 hparams bytes, and dropping the final byte leaves 9 of
    // the last tensor's 10. A row with an empty message checks the status alone.
    const struct {
        const char *name;
        std::string bytes;
        int status;
        std::string message;
    } cases[] = {
        {"short magic", "lm", 4, "whisper-bin: short read on magic"},
        {"magic read as text", wrong_magic, 4,
         "whisper-bin: bad magic 0x6c6d6767 (expected 0x67676d6c for legacy whisper.cpp .bin)"},
        {"short hparams", good.substr(0, 20), 4, "whisper-bin: short read on hparams"},
        {"not a whisper geometry", bad_geometry.bytes, 5,
         "whisper-bin: hparams do not match a known Whisper geometry (n_audio_layer=70 n_text_layer=2 n_mels=80 "
         "n_vocab=51865) — refusing to load as Whisper"},
        {"n_fft 400", LegacyBin::header(51865, 400).bytes, 4,
         "whisper-bin: mel filter n_fft=400 is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load"},
        {"n_mel disagrees", n_mel_disagrees, 4, "whisper-bin: mel filter n_mel=81 disagrees with hparams n_mels=80"},
        {"short filter bank", good.substr(0, 4 + 44 + 8 + 100), 4,
         "whisper-bin: short read on mel filterbank (16080 floats)"},
        {"ends after the vocabulary", LegacyBin::header().bytes, 4, "whisper-bin: file declares no tensors"},
        {"payload runs past the end", good.substr(0, good.size() - 1), 4,
         "whisper-bin: tensor \"decoder.ln.bias\" payload runs past end of file (offset=" +
             std::to_string(good.size() - 10) + " nbytes=10) — file is truncated"},
        {"partial tensor header", good.substr(0, header_end + 2), 4,
         "whisper-bin: truncated tensor header (after 0 tensors)"},
        {"bad n_dims", with_tensor([](LegacyBin &b) { b.i32(5).i32(1).i32(0); }), 4,
         "whisper-bin: tensor n_dims=5 out of range"},
        {"bad name length", with_tensor([](LegacyBin &b) { b.i32(1).i32(300).i32(0); }), 4,
         "whisper-bin: tensor name_len=300 out of range"},
        {"Q8_1 refused", with_tensor([](LegacyBin &b) { b.i32(1).i32(1).i32(9); }), 4, "whisper-bin: unknown ttype 9"},
        {"non-positive extent", with_tensor([](LegacyBin &b) { b.i32(2).i32(1).i32(0).i32(4).i32(0); }), 4,
         "whisper-bin: tensor dim ne[1]=0 non-positive"},
        {"Q4_0 with 33 columns", with_tensor([](LegacyBin &b) { b.i32(1).i32(1).i32(2).i32(33).raw("q"); }), 4,
         "whisper-bin: tensor \"q\" has 0 nbytes (type=q4_0, ne=[33,1,1,1] not a multiple of block size)"},
        {"huge extents", with_tensor([](LegacyBin &b) {
             // Every extent is positive, so the check on single extents lets them through, but
             // their product is near 2 to the 124th and cannot fit in 64 bits. The file must still
             // be refused.
             b.i32(4).i32(1).i32(0).i32(0x7fffffff).i32(0x7fffffff).i32(0x7fffffff).i32(0x7fffffff).raw("h");
         }),
         4, ""},
    };
    LogCapture log;
    for (const auto &c : cases) {
        // Without this, a message left by an earlier row could satisfy the check for this one.
        log.clear();
        bl::WhisperBinModel m;
        EXPECT_EQ(bl::parse_whisper_bin(dir.write("bad.bin", c.bytes).c_str(), m), c.status) << c.name;
        if (!c.message.empty()) {
            EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << c.name;
        }
    }
    bl::WhisperBinModel m;
    // A null path and a file that does not exist have their own statuses, apart from those for
    // malformed content.
    EXPECT_EQ(bl::parse_whisper_bin(nullptr, m), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(bl::parse_whisper_bin(dir.file("none.bin").c_str(), m), TRANSCRIBE_ERR_FILE_NOT_FOUND);
}

TEST(LegacyBin, TensorSizes) {
    // The zero extent counts as 1, so F32 gives 32 * 2 * 4 = 256 bytes. Q4_0 packs 32 values into
    // an 18-byte block, which makes one block per row and 36 bytes for two rows.
    const int64_t ne[4] = {32, 2, 0, 1};
    EXPECT_EQ(bl::tensor_nbytes(GGML_TYPE_F32, ne), 256u) << "extents below 2 count as 1";
    EXPECT_EQ(bl::tensor_nbytes(GGML_TYPE_Q4_0, ne), 2u * 18u);
    // A row of 33 does not divide into blocks of 32. Zero is the failure result, and the parser
    // reports it as "has 0 nbytes".
    const int64_t odd[4] = {33, 1, 1, 1};
    EXPECT_EQ(bl::tensor_nbytes(GGML_TYPE_Q4_0, odd), 0u);
    const int64_t huge[4] = {INT64_MAX, INT64_MAX, 2, 2};
    EXPECT_EQ(bl::tensor_nbytes(GGML_TYPE_F32, huge), 0u) << "an overflowing size is no size";
}

// Holds a weight context whose two tensors match good_file() in name, shape and type, so a test
// makes a binding fail by changing only the file.
class LegacyBind : public ::testing::Test {
protected:
    void SetUp() override {
        // The final true is no_alloc: the context holds tensor descriptions without data, and
        // storage must come from a backend buffer before anything is streamed.
        ggml_init_params ip{ggml_tensor_overhead() * 4, nullptr, true};
        ctx = ggml_init(ip);
        ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 4), "encoder.conv1.weight");
        ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 5), "decoder.ln.bias");
    }
    void TearDown() override { ggml_free(ctx); }
    // Writes, parses and binds in one step, leaving the results in model and slots for the caller.
    // It may be called repeatedly in one test; the missing-tensor case relies on the new parse
    // replacing the entries of the duplicate case before it.
    int bind(const LegacyBin &b) {
        const std::string path = dir.write("b.bin", b.bytes);
        EXPECT_EQ(bl::parse_whisper_bin(path.c_str(), model), TRANSCRIBE_OK);
        return bl::bind_bin_tensors(model, ctx, "whisper", slots);
    }
    TempDir dir;
    ggml_context *ctx = nullptr;
    bl::WhisperBinModel model;
    std::vector<bl::BinStreamSlot> slots;
};

TEST_F(LegacyBind, GoodFileStreamsItsData) {
    ASSERT_EQ(bind(good_file()), TRANSCRIBE_OK);
    ASSERT_EQ(slots.size(), 2u);
    transcribe::BackendPlan plan;
    ASSERT_EQ(transcribe::load_common::init_backends(1, nullptr, "whisper", plan), TRANSCRIBE_OK);
    // Gives the context's tensors their storage. It has to come after binding has succeeded and
    // before streaming, which writes into these tensors.
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, plan.primary);
    ASSERT_NE(buf, nullptr);
    ASSERT_EQ(bl::stream_tensor_data_from_bin(model.path, slots, "whisper"), TRANSCRIBE_OK);
    std::vector<float> got(12);
    ggml_backend_tensor_get(ggml_get_tensor(ctx, "encoder.conv1.weight"), got.data(), 0, 48);
    // The payload holds i * 0.5, exact in a float, so a wrong offset or a partial copy would show
    // up as a mismatch.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], i * 0.5f);

    LogCapture log;
    // A slot is destination, file offset and byte count. Here the count says 12 while the 3 by 4
    // F32 tensor takes 48, and the two must agree.
    std::vector<bl::BinStreamSlot> wrong = {{slots[0].dst, slots[0].offset, 12}};
    EXPECT_EQ(bl::stream_tensor_data_from_bin(model.path, wrong, "whisper"), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                             "whisper: tensor \"encoder.conv1.weight\" byte-size mismatch (.bin says 12, ggml expects 48)"));
    // The size is right this time, but only 4 of the 48 bytes lie between this offset and the end
    // of the file.
    std::vector<bl::BinStreamSlot> past = {{slots[0].dst, good_file().bytes.size() - 4, 48}};
    EXPECT_EQ(bl::stream_tensor_data_from_bin(model.path, past, "whisper"), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "whisper: short read for tensor \"encoder.conv1.weight\""));
    std::vector<bl::BinStreamSlot> null_dst = {{nullptr, 0, 0}};
    EXPECT_EQ(bl::stream_tensor_data_from_bin(model.path, null_dst, "whisper"), TRANSCRIBE_ERR_GGUF);
    // A file that cannot be found gives the general GGUF error here, unlike in the parser, which
    // has a separate status for it. An empty slot list, by contrast, succeeds.
    EXPECT_EQ(bl::stream_tensor_data_from_bin(dir.file("gone.bin"), slots, "whisper"), TRANSCRIBE_ERR_GGUF);
    EXPECT_EQ(bl::stream_tensor_data_from_bin(model.path, {}, "whisper"), TRANSCRIBE_OK);
    ggml_backend_buffer_free(buf);
}

TEST_F(LegacyBind, DuplicateMissingAndUnconsumedTensors) {
    LogCapture log;
    LegacyBin dup = LegacyBin::header();
    dup.tensor("encoder.conv1.weight", {3, 4}).tensor("decoder.ln.bias", {5}, 1).tensor("decoder.ln.bias", {5}, 1);
    EXPECT_EQ(bind(dup), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "whisper: duplicate tensor \"decoder.ln.bias\" in .bin"));

    LegacyBin missing = LegacyBin::header();
    missing.tensor("encoder.conv1.weight", {3, 4});
    EXPECT_EQ(bind(missing), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "whisper: missing tensor \"decoder.ln.bias\" (canonical "
                                                   "\"decoder.ln.bias\") — .bin is incomplete or not a whisper model"));

    // The surplus tensor is logged at info level only, yet the bind still fails, so callers have
    // to go by the status and not by the log level.
    LegacyBin extra = good_file();
    extra.tensor("decoder.unused", {2});
    EXPECT_EQ(bind(extra), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_INFO,
                             "whisper: unconsumed .bin tensor \"decoder.unused\" — this loader does not yet support it"));
}

TEST(LegacyLoad, ThroughTheCInterface) {
    TempDir dir;
    LogCapture log;
    LegacyBin silero;
    // The Silero file opens with the same magic as a whisper file, so the magic cannot tell them
    // apart; the name length of 10 and the name after it have to.
    silero.u32(0x67676D6Cu).u32(10).raw("silero-16k");
    LegacyBin silero_other_length;
    silero_other_length.u32(0x67676D6Cu).u32(11).raw("silero-16k");
    const struct {
        const char *name;
        std::string bytes;
        int status;
    } cases[] = {
        // A sound file of two tensors reaches the whisper loader, which misses the rest of the model.
        {"two-tensor whisper", good_file().bytes, TRANSCRIBE_ERR_GGUF},
        {"truncated whisper", good_file().bytes.substr(0, good_file().bytes.size() - 3), TRANSCRIBE_ERR_GGUF},
        // A Silero file cut after its name goes to the Silero parser, which refuses it.
        {"silero cut after the name", silero.bytes, TRANSCRIBE_ERR_GGUF},
        // The same name with another length goes to the whisper parser, which refuses its geometry.
        {"silero text with another length", silero_other_length.bytes, TRANSCRIBE_ERR_GGUF},
    };
    for (const auto &c : cases) {
        // A non-null dummy that is never dereferenced. It lets the check below prove that a failed
        // load resets the caller's pointer to null.
        transcribe_model *m = reinterpret_cast<transcribe_model *>(0x1);
        log.clear();
        EXPECT_EQ(transcribe_model_load_file(dir.write("l.bin", c.bytes).c_str(), nullptr, &m), c.status) << c.name;
        EXPECT_EQ(m, nullptr);
    }
    log.clear();
    transcribe_model *m = nullptr;
    transcribe_model_load_file(dir.write("l.bin", silero_other_length.bytes).c_str(), nullptr, &m);
    // All the rows above expect the same status, so only the parser's own log prefix can show
    // which route the file took.
    EXPECT_EQ(log.count_containing("whisper-bin: "), 1u) << "the whisper parser saw it";
}

} // namespace
