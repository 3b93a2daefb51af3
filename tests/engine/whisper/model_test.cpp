// Loading a whisper file: the header's invariants, languages and tokenizer rules, the tensor binding
// with its type and shape lists, the session's settings, and the cache and encoder-output buffers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/whisper/hparams.h"
#include "arch/whisper/model.h"
#include "gguf.h"
#include "loader_seed.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::whisper {
namespace {

namespace wh = transcribe::whisper;

// What one load leaves behind. The status starts at -1 so that an unfinished load cannot pass for
// TRANSCRIBE_OK. m() dereferences the model without a check, so tests assert the status before
// they call it; the cast holds because the recipes write whisper files.
struct Loaded {
    int status = -1;
    ModelPtr model;
    std::vector<std::string> errors;
    wh::WhisperModel &m() { return static_cast<wh::WhisperModel &>(*model); }
};

// Writes the recipe to a temporary file, loads it and returns the status with the error lines in
// the order they were logged, so errors.back() is the last one. The directory is local, so callers
// get the model but no path to reload from.
Loaded load(const ModelRecipe &recipe, bool header_only = false) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    Loaded out;
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns void and cannot be used
    // in a function with a return value.
    EXPECT_TRUE(write_model(path, recipe, nullptr));
    // The capture starts after the file is written, so what it collects comes from the load alone.
    LogCapture log;
    out.status = load_model(path, out.model, header_only);
    for (const auto &[level, text] : log.messages()) {
        // Other levels are dropped, which lets the success tests demand an empty list even when
        // the loader logs information.
        if (level == TRANSCRIBE_LOG_ERROR) out.errors.push_back(text);
    }
    return out;
}

// Loads weights as well as the header, since the last checks look at bound tensors. The recipe
// differs from the default in one key, a tokenizer rule name that the loaded vocabulary must not
// keep.
TEST(WhisperModel, SoundFileLoadsWithTheFamilyInvariants) {
    ModelRecipe recipe;
    recipe.overrides["tokenizer.ggml.pre"] = std::string("qwen2");
    Loaded l = load(recipe);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    EXPECT_TRUE(l.errors.empty());
    wh::WhisperModel &m = l.m();
    EXPECT_EQ(m.variant, "whisper");
    EXPECT_EQ(m.vocab.pre, "gpt2"); // whatever the file names
    EXPECT_EQ(m.caps.sample_rate, 16000);
    // No stt.capability.lang_detect: multilingual, every language with its piece.
    EXPECT_EQ(m.caps.lang_detect, 1);
    EXPECT_EQ(m.caps.translate, 1);
    EXPECT_EQ(m.caps.timestamps, TRANSCRIBE_TIMESTAMPS_SEGMENT);
    // A mask test: the seven bits of 0x58f must be set, and further feature bits may be set
    // without failing it.
    EXPECT_EQ(m.features & 0x58f, 0x58fu);
    const SpecialIds ids = special_ids(recipe.dims);
    EXPECT_EQ(m.languages, (std::vector<std::string>{"en", "de", "fr"}));
    // The ids run parallel to m.languages: entry i is the id of language i, and in this fixture
    // they are consecutive from first_language.
    EXPECT_EQ(m.language_token_ids,
              (std::vector<int32_t>{ids.first_language, ids.first_language + 1, ids.first_language + 2}));
    ASSERT_NE(m.mel, nullptr);
    EXPECT_EQ(m.mel->config().normalize, "per_utterance");
    EXPECT_EQ(m.mel->config().window_values.size(), 400u); // the file's window, not a computed one
    EXPECT_EQ(m.w.enc_blocks.size(), 2u);
    EXPECT_EQ(m.w.dec_blocks.size(), 2u);
    // Block 1 is the last of the two decoder blocks, so a bound bias here shows that binding went
    // through to the final layer.
    EXPECT_NE(m.w.dec_blocks[1].fc2_b, nullptr);
    EXPECT_NE(m.primary_backend, nullptr);
}

// The same header rules with the full-size vocabulary. The language ids follow the start id
// directly: 50258 is the start, then 50259, 50260 and 50261 for the three languages. Only the
// header is read, since no weights are needed to find pieces.
TEST(WhisperModel, FullVocabularyFindsTheLanguagePieces) {
    ModelRecipe recipe;
    recipe.dims.full_vocab = true;
    Loaded l = load(recipe, true);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    EXPECT_EQ(l.m().hp.vocab_size, 51865);
    EXPECT_EQ(l.m().hp.decoder_start_token_id, 50258);
    EXPECT_EQ(l.m().hp.no_timestamps_token_id, 50363);
    EXPECT_EQ(l.m().language_token_ids, (std::vector<int32_t>{50259, 50260, 50261}));
}

// With language detection off, the pieces are not required: "xx" has none, and the same code in a
// multilingual header is refused in HeaderFaults below. The language list is still kept while the
// id list stays empty, so here the two cannot be indexed together.
TEST(WhisperModel, EnglishOnlyFileNeedsNoLanguagePieces) {
    ModelRecipe recipe;
    recipe.overrides["stt.capability.lang_detect"] = false;
    recipe.overrides["stt.capability.translate"] = false;
    recipe.overrides["general.languages"] = std::vector<std::string>{"en", "", "xx"};
    Loaded l = load(recipe, true);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    EXPECT_EQ(l.m().caps.lang_detect, 0);
    EXPECT_EQ(l.m().caps.translate, 0);
    EXPECT_EQ(l.m().languages, (std::vector<std::string>{"en", "xx"})); // empty codes skipped
    EXPECT_TRUE(l.m().language_token_ids.empty());
}

// One broken header. The name becomes the suffix of the gtest case, so it must be unique and made
// of letters, digits and underscores; edit changes a default recipe, and message is the whole text
// of the last error, not a part of it.
struct HeaderFault {
    const char *name;
    std::function<void(ModelRecipe &)> edit;
    std::string message;
};

class HeaderFaults : public ::testing::TestWithParam<HeaderFault> {};

// Header-only loading is enough because these faults are found in the keys, before any tensor
// matters. A refusal must also leave the model pointer null.
TEST_P(HeaderFaults, AreRefusedWithTheirMessage) {
    ModelRecipe recipe;
    GetParam().edit(recipe);
    Loaded l = load(recipe, true);
    EXPECT_EQ(l.status, TRANSCRIBE_ERR_GGUF);
    EXPECT_EQ(l.model, nullptr);
    // A fatal check, because back() on an empty vector is undefined behaviour.
    ASSERT_FALSE(l.errors.empty());
    EXPECT_EQ(l.errors.back(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Load, HeaderFaults,
    ::testing::Values(
        HeaderFault{"missing_language_piece",
                    [](ModelRecipe &r) { r.overrides["general.languages"] = std::vector<std::string>{"en", "xx"}; },
                    "whisper: language 'xx' has no '<|xx|>' token in tokenizer vocab"},
        // Language ids come from the pieces and index the token embedding.
        HeaderFault{"more_pieces_than_vocab_size",
                    [](ModelRecipe &r) {
                        // The fixture has 27 pieces, so one less declares 26. Both numbers are
                        // spelled out in the expected message, which has to change with the size
                        // of the test vocabulary.
                        r.overrides["stt.whisper.decoder.vocab_size"] = uint32_t(special_ids(r.dims).vocab - 1);
                    },
                    "whisper: tokenizer has 27 pieces, more than stt.whisper.decoder.vocab_size (26)"},
        HeaderFault{"mistyped_capability",
                    [](ModelRecipe &r) { r.overrides["stt.capability.lang_detect"] = uint32_t{1}; },
                    "whisper: optional KV \"stt.capability.lang_detect\" has wrong type"},
        HeaderFault{"required_key_missing",
                    [](ModelRecipe &r) { r.removed.push_back("stt.frontend.hop_length"); },
                    "whisper: required KV \"stt.frontend.hop_length\" missing or wrong type"}),
    [](const ::testing::TestParamInfo<HeaderFault> &i) { return std::string(i.param.name); });

// The counterpart of the more_pieces_than_vocab_size case: the header declares 32 ids for 27
// pieces. The comparison is one-sided, since an id taken from a piece then still falls inside the
// embedding.
TEST(WhisperModel, FewerPiecesThanVocabularyLoad) {
    ModelRecipe recipe;
    recipe.overrides["stt.whisper.decoder.vocab_size"] = uint32_t(special_ids(recipe.dims).vocab + 5);
    Loaded l = load(recipe, true);
    EXPECT_EQ(l.status, TRANSCRIBE_OK);
}

// Through the engine's interface: the family is found by name, reads the whole file and, with its run
// hook, serves transcription and takes its run extension.
TEST(WhisperModel, EngineLoadsTheFileForTranscription) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(write_model(path, ModelRecipe{}, nullptr));
    // The parameters are initialised through the C interface before use, and the model comes back
    // as a raw pointer that this test owns and must free itself.
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    transcribe_model *model = nullptr;
    LogCapture log;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), &lp, &model), TRANSCRIBE_OK);
    // Roles are a bit set, so the test asks for the transcription bit and leaves room for others.
    EXPECT_NE(transcribe_model_roles(model) & TRANSCRIBE_ROLE_ASR, 0u);
    EXPECT_TRUE(transcribe_model_accepts_ext_kind(model, TRANSCRIBE_EXT_SLOT_RUN, TRANSCRIBE_WHISPER_RUN_EXT_KIND));
    EXPECT_EQ(log.count_containing("whisper: weights memory-mapped"), 1u);
    transcribe_model_free(model);
}

// What the model-loader fuzz target does with one input (the first byte picks the load parameters),
// through the engine.
int engine_load(const TempDir &dir, const std::string &input) {
    // The input must hold at least one byte, because substr(1) throws on an empty string. An input
    // of exactly one byte becomes an empty file. The name stays e.gguf whatever format the bytes
    // have, and each call overwrites the last file.
    const std::string path = dir.write("e.gguf", input.substr(1));
    const uint8_t mode = static_cast<uint8_t>(input[0]);
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    // Bit 1 turns memory mapping off and bit 2 asks for metadata only; the other bits are not read
    // here. A first byte of 6 sets both, and a first byte of 1 sets neither.
    p.no_mmap = (mode >> 1) & 1;
    p.metadata_only = (mode >> 2) & 1;
    transcribe_session *session = nullptr;
    // Opening covers the load and the session in one call. The pointer starts null, so the free
    // below receives null when no session was stored.
    const int st = transcribe_open(path.c_str(), &p, nullptr, &session);
    transcribe_session_free(session);
    return st;
}

// Loads 48 copies of `seed`, each with one byte changed where `noise_seed` says: any status, but a
// crash fails the test binary.
void load_damaged_copies(const TempDir &dir, const std::string &seed, uint32_t noise_seed) {
    // Entries 0 to 47 choose positions and entries 300 to 347 choose byte values, so the two come
    // from separate stretches of one repeatable sequence.
    const std::vector<float> noise = seeded_values(noise_seed, 600);
    for (size_t i = 0; i < 48; ++i) {
        std::string damaged = seed;
        // Maps noise from -1..1 to a position from 1 to size - 1. Byte 0 is left alone because it
        // selects the load parameters, not file content. For a seed of 5000 bytes, noise 0 gives 1
        // + 0.5 * 4998 = 2500, and noise 1 gives 4999, the last byte.
        const size_t at = 1 + static_cast<size_t>((noise[i] * 0.5f + 0.5f) * static_cast<float>(seed.size() - 2));
        damaged[at] = static_cast<char>(static_cast<uint8_t>((noise[i + 300] * 0.5f + 0.5f) * 255.0f));
        // The status is dropped on purpose: damage in tensor data may still load, while damage in
        // a key may not, and either is accepted.
        engine_load(dir, damaged);
    }
}

// The loader's fuzz seeds are tiny fixtures of this family: each loads through the family's hooks,
// and damaged copies of their keys and tensor table give statuses, not crashes.
TEST(WhisperFuzzSeeds, LoadAndSurviveDamage) {
    TempDir dir;
    const std::string seeds = std::string(TOLVA_TEST_SOURCE_DIR) + "/fuzz/corpus/model_loader/";
    for (const char *name : {"whisper_gguf", "whisper_gguf_copied", "whisper_gguf_metadata"}) {
        const std::string input = read_file(seeds + name);
        // Stops on a seed that is missing or nearly empty, which also makes the substr(1) below
        // valid.
        ASSERT_GT(input.size(), 4096u) << name;
        ModelPtr model;
        // Here the leading parameter byte is cut off and the file is loaded directly; further
        // down, engine_load gets the input with that byte still in place because it reads it
        // itself.
        EXPECT_EQ(load_model(dir.write(name, input.substr(1)), model), TRANSCRIBE_OK) << name;
        transcribe_log_set(nullptr, nullptr);
        // A metadata-only model opens no session.
        const bool metadata = std::string(name) == "whisper_gguf_metadata";
        EXPECT_EQ(engine_load(dir, input), metadata ? TRANSCRIBE_ERR_INVALID_ARG : TRANSCRIBE_OK) << name;
    }
    const std::string seed = read_file(seeds + "whisper_gguf");
    // The noise seed fixes the damage, so a crash can be repeated. The legacy test uses another
    // number and so damages other positions.
    load_damaged_copies(dir, seed, 78);
    transcribe_log_set(nullptr, nullptr);
}

// The legacy seeds: a tiny whole model (loaded, then run once; metadata only: no session) and one
// whose widths differ; damaged copies load to a status, never a crash.
TEST(WhisperFuzzSeeds, LegacySeedsReachTheLoaderAndSurviveDamage) {
    TempDir dir;
    const std::string seeds = std::string(TOLVA_TEST_SOURCE_DIR) + "/fuzz/corpus/model_loader/";
    // The expected status of each seed after load and run together: a metadata-only input fails at
    // the session, and unequal widths fail in the loader.
    const struct {
        const char *name;
        int status;
    } cases[] = {
        {"whisper_bin_model", TRANSCRIBE_OK},
        {"whisper_bin_model_metadata", TRANSCRIBE_ERR_INVALID_ARG},
        {"whisper_bin_unequal_widths", TRANSCRIBE_ERR_GGUF},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(load_and_run(read_file(seeds + c.name), dir.file("l.bin")), c.status) << c.name;
        transcribe_log_set(nullptr, nullptr);
    }
    const std::string seed = read_file(seeds + "whisper_bin_model");
    // The damaged copies go through engine_load, which opens a session but does not run it, so
    // this part exercises loading alone.
    load_damaged_copies(dir, seed, 79);
    transcribe_log_set(nullptr, nullptr);
}

// ---- binding ----

struct BindCase {
    // Used as the gtest case suffix, so the same naming rule applies as for HeaderFault.
    const char *name;
    std::function<void(ModelRecipe &)> edit;
    std::string message; // empty: binds
};

class Binding : public ::testing::TestWithParam<BindCase> {};

// Unlike the header tests, this loads the whole file, because tensors are not bound in a
// header-only load. A case with an empty message must succeed and log no error at all; the others
// must fail with exactly the given last error.
TEST_P(Binding, ChecksTypesAndShapes) {
    ModelRecipe recipe;
    GetParam().edit(recipe);
    Loaded l = load(recipe);
    if (GetParam().message.empty()) {
        EXPECT_EQ(l.status, TRANSCRIBE_OK);
        EXPECT_TRUE(l.errors.empty());
        return;
    }
    EXPECT_EQ(l.status, TRANSCRIBE_ERR_GGUF);
    ASSERT_FALSE(l.errors.empty());
    EXPECT_EQ(l.errors.back(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Tensors, Binding,
    ::testing::Values(
        BindCase{"extra_key_bias_is_ignored",
                 [](ModelRecipe &r) {
                     // The tensor is in the file but no weight refers to it. Tensors beyond the
                     // bound list must not make a load fail.
                     r.extra = [](GgufFixture &g) { g.tensor_f32("enc.blocks.0.attn.k.bias", {32}, 3); };
                 },
                 ""},
        BindCase{"q8_0_matrices", [](ModelRecipe &r) { r.matrix_type = GGML_TYPE_Q8_0; }, ""},
        BindCase{"f16_convolutions", [](ModelRecipe &r) { r.matrix_type = GGML_TYPE_F16; }, ""},
        // Kernel rows of 3 values cannot be stored in 32-value blocks: a wider kernel shows the type check.
        BindCase{"q8_0_convolution",
                 [](ModelRecipe &r) {
                     // The default kernel is removed first so that the name occurs once in the
                     // file. A q8_0 row of 32 values takes 34 bytes, so the zero-filled data is 34
                     // * 80 * 32 = 87040 bytes. The width also differs from the usual 3, yet the
                     // type is what must be reported.
                     r.removed_tensors.push_back("enc.conv.0.weight");
                     r.extra = [](GgufFixture &g) {
                         g.tensor_raw("enc.conv.0.weight", GGML_TYPE_Q8_0, {32, 80, 32},
                                      std::vector<uint8_t>(ggml_row_size(GGML_TYPE_Q8_0, 32) * 80 * 32));
                     };
                 },
                 "whisper: tensor \"enc.conv.0.weight\" type mismatch: expected one of {f32,f16}, got q8_0"},
        BindCase{"f16_bias",
                 [](ModelRecipe &r) { r.tensor_types["dec.blocks.1.cross_attn.v.bias"] = GGML_TYPE_F16; },
                 "whisper: tensor \"dec.blocks.1.cross_attn.v.bias\" type mismatch: expected one of {f32}, got f16"},
        BindCase{"missing_decoder_tensor",
                 [](ModelRecipe &r) { r.removed_tensors.push_back("dec.blocks.1.ffn.fc2.weight"); },
                 "whisper: missing tensor \"dec.blocks.1.ffn.fc2.weight\""},
        BindCase{"huge_layer_counts",
                 [](ModelRecipe &r) {
                     // Two billion fits a signed 32-bit integer, so the count itself is readable.
                     // The file has blocks 0 and 1, and the load must end at the first tensor of
                     // block 2 rather than reserve room for every declared layer.
                     r.overrides["stt.whisper.encoder.n_layers"] = uint32_t(2000000000);
                     r.overrides["stt.whisper.decoder.n_layers"] = uint32_t(2000000000);
                 },
                 "whisper: missing tensor \"enc.blocks.2.norm_attn.weight\""},
        BindCase{"missing_window",
                 [](ModelRecipe &r) { r.removed_tensors.push_back("frontend.window"); },
                 "whisper: missing tensor \"frontend.window\""},
        BindCase{"short_positional_table",
                 [](ModelRecipe &r) {
                     // The table holds 1500 rows and the header now asks for 1501; the tensor is
                     // unchanged, so the mismatch comes from the header side.
                     r.overrides["stt.whisper.encoder.max_source_positions"] = uint32_t(r.dims.positions + 1);
                 },
                 "whisper: tensor \"enc.pos_emb.weight\" shape mismatch: expected ne[1]=1501, got 1500"}),
    [](const ::testing::TestParamInfo<BindCase> &i) { return std::string(i.param.name); });

// The filterbank's shape is checked by the binding itself, on the tensor directory of the file.
TEST(WhisperBinding, FilterbankShapeFollowsFftSizeAndMels) {
    // The header stays at 80 mels and an FFT size of 400, which gives 400 / 2 + 1 = 201 bins. The
    // tensor is therefore right with 80 rows and wrong with 128.
    for (const auto &[mels, message] :
         std::vector<std::pair<int64_t, std::string>>{{80, ""},
                                                      {128, "whisper: tensor \"frontend.mel_filterbank\" shape "
                                                            "mismatch: expected ne[1]=80, got 128"}}) {
        ModelRecipe recipe;
        recipe.removed_tensors.push_back("frontend.mel_filterbank");
        recipe.extra = [mels](GgufFixture &g) { g.tensor_f32("frontend.mel_filterbank", {201, mels}, 9); };
        TempDir dir;
        const std::string path = dir.file("m.gguf");
        ASSERT_TRUE(write_model(path, recipe, nullptr));
        ggml_context *ctx = nullptr;
        // The first field is no_alloc: the context receives tensor names, types and shapes but no
        // data, which is all that binding needs. The context and the gguf handle are separate
        // objects, and each is freed at the end of the loop.
        gguf_init_params gp{true, &ctx};
        gguf_context *gguf = gguf_init_from_file(path.c_str(), gp);
        ASSERT_NE(gguf, nullptr);
        wh::WhisperHParams hp;
        ASSERT_EQ(wh::read_whisper_hparams(gguf, hp), 0);
        wh::WhisperWeights w;
        LogCapture log;
        const int st = wh::build_whisper_encoder_weights(ctx, hp, w);
        if (message.empty()) {
            EXPECT_EQ(st, TRANSCRIBE_OK);
            EXPECT_EQ(w.enc_blocks.size(), 2u);
        } else {
            EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF);
            EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, message)) << message;
            EXPECT_EQ(w.window, nullptr); // binding stopped at the first fault
        }
        gguf_free(gguf);
        ggml_free(ctx);
    }
    wh::WhisperWeights w;
    // A missing tensor context is a caller's mistake, so it gives the argument status and not the
    // one for a bad file.
    EXPECT_EQ(wh::build_whisper_encoder_weights(nullptr, wh::WhisperHParams{}, w), TRANSCRIBE_ERR_INVALID_ARG);
}

// ---- session, cache and encoder output ----

TEST(WhisperSession, FlashFlagsAndScratchRelease) {
    Loaded l = load(ModelRecipe{});
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    SessionPtr s = new_session(l.model.get(), 3, 2);
    ASSERT_NE(s, nullptr);
    auto &ws = static_cast<wh::WhisperSession &>(*s);
    EXPECT_EQ(ws.n_threads, 3);
    EXPECT_EQ(ws.kv_type, 2);
    EXPECT_TRUE(ws.encoder_flash);
    EXPECT_TRUE(ws.decoder_flash);
    EXPECT_EQ(ws.kv.n_batch, 1);
    // Set by hand, since nothing has been computed yet; without it the zero after release_scratch
    // would prove nothing.
    ws.compute_ctx_size = 1 << 20;
    ws.release_scratch();
    EXPECT_EQ(ws.compute_ctx_size, 0u);

    transcribe_session_params sp{};
    sp.struct_size = sizeof(sp);
    transcribe_session *other = nullptr;
    // A bare base-class model that does not belong to this family. The family's hook is called
    // directly, past the engine's lookup, so it has to recognise the mismatch itself before it
    // casts.
    transcribe_model foreign;
    EXPECT_EQ(wh::arch.init_context(&foreign, &sp, &other), TRANSCRIBE_ERR_INVALID_ARG);
}

// The padding is 32 only when the backend is Metal and flash attention is on; with either missing
// it is 1, which leaves lengths as they are.
TEST(WhisperSession, SelfAttentionPaddingOnlyForFusedMetal) {
    EXPECT_EQ(wh::kv_pad_self_attn(transcribe::BACKEND_CPU, true), 1);
    EXPECT_EQ(wh::kv_pad_self_attn(transcribe::BACKEND_METAL, true), 32);
    EXPECT_EQ(wh::kv_pad_self_attn(transcribe::BACKEND_METAL, false), 1);
    EXPECT_EQ(wh::kv_pad_self_attn(transcribe::BACKEND_GPU, true), 1);
}

// A single stream rounds its cross-attention capacity up to a multiple of 256: 1500 becomes 1536,
// 1536 stays, and 1 becomes 256. With several streams it is exact, so 100 stays 100. t_enc keeps
// the real length in both cases.
TEST(WhisperKvCache, SingleStreamRoundsCrossCapacity) {
    Loaded l = load(ModelRecipe{});
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    // Borrowed from the loaded model, which must therefore outlive every cache made on it.
    ggml_backend_t be = l.m().plan.primary;
    struct Case {
        int t_enc, streams, capacity;
        const char *cross_name;
    };
    for (const Case &c : {Case{1500, 1, 1536, "kv_cross_k"}, Case{1536, 1, 1536, "kv_cross_k"},
                          Case{1, 1, 256, "kv_cross_k"}, Case{100, 3, 100, "kv_cross_k_b"}}) {
        wh::WhisperKvCache kv;
        ASSERT_TRUE(wh::kv_cache_init_batched(kv, be, 448, c.t_enc, 32, 2, c.streams, GGML_TYPE_F16)) << c.t_enc;
        EXPECT_EQ(kv.t_enc, c.t_enc);
        EXPECT_EQ(kv.t_cross, c.capacity);
        EXPECT_EQ(kv.n_batch, c.streams);
        EXPECT_EQ(kv.n_ctx, 448);
        EXPECT_STREQ(ggml_get_name(kv.cross_k), c.cross_name);
        // Width times layers times capacity times streams. The first case gives 32 * 2 * 1536 =
        // 98304 values, and the three-stream case 32 * 2 * 100 * 3 = 19200. The self-attention
        // store uses the 448 decoder positions in place of the cross capacity.
        EXPECT_EQ(ggml_nelements(kv.cross_v), int64_t{32} * 2 * c.capacity * c.streams);
        EXPECT_EQ(ggml_nelements(kv.self_k), int64_t{32} * 2 * 448 * c.streams);
        // Marks the cache as used, so that the checks after free() show the bookkeeping being
        // reset along with the tensors. The stream count returns to 1, not 0.
        kv.n_past = 5;
        kv.cross_ready = true;
        kv.free();
        EXPECT_EQ(kv.self_k, nullptr);
        EXPECT_EQ(kv.t_enc, 0);
        EXPECT_EQ(kv.t_cross, 0);
        EXPECT_EQ(kv.n_past, 0);
        EXPECT_EQ(kv.n_batch, 1);
        EXPECT_FALSE(kv.cross_ready);
    }
    // A second initialisation over a live store releases the first.
    wh::WhisperKvCache kv;
    ASSERT_TRUE(wh::kv_cache_init(kv, be, 16, 10, 32, 2, GGML_TYPE_F32));
    ASSERT_TRUE(wh::kv_cache_init(kv, be, 32, 10, 32, 2, GGML_TYPE_F32));
    EXPECT_EQ(kv.n_ctx, 32);
    kv.free();

    LogCapture log;
    // Both entry points reject a quantised type and name it by its ggml number, which is 8 for
    // Q8_0.
    EXPECT_FALSE(wh::kv_cache_init(kv, be, 16, 10, 32, 2, GGML_TYPE_Q8_0));
    EXPECT_FALSE(wh::kv_cache_init_batched(kv, be, 16, 10, 32, 2, 2, GGML_TYPE_Q8_0));
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "whisper kv_cache: unsupported kv_type=8 (only F16/F32)"));
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "whisper kv_cache(batched): unsupported kv_type=8"));
}

TEST(WhisperEncOut, HoldsOneEncoderOutput) {
    Loaded l = load(ModelRecipe{});
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    wh::WhisperEncOut out;
    ASSERT_TRUE(wh::enc_out_init(out, l.m().plan.primary, 32, 1500));
    EXPECT_STREQ(ggml_get_name(out.tensor), "enc_out");
    EXPECT_EQ(out.tensor->ne[0], 32);
    EXPECT_EQ(out.tensor->ne[1], 1500);
    // A second call replaces the first output: the tensor takes the new length of 10 and does not
    // keep the earlier 1500 frames.
    ASSERT_TRUE(wh::enc_out_init(out, l.m().plan.primary, 32, 10));
    EXPECT_EQ(out.T, 10);
    EXPECT_EQ(out.tensor->ne[1], 10);
    LogCapture log;
    // With no backend the allocation fails. The earlier output is gone as well, so after a false
    // return the holder is empty and must be initialised again before use.
    EXPECT_FALSE(wh::enc_out_init(out, nullptr, 32, 10));
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "whisper enc_out: buffer alloc failed"));
    EXPECT_EQ(out.tensor, nullptr);
    EXPECT_EQ(out.ctx, nullptr);
}

} // namespace
} // namespace tolva::test::whisper
