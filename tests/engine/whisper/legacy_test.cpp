// Legacy whisper.cpp files: the header numbers of the three vocabulary sizes, the binding faults, and a
// legacy file against a GGUF file of the same model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "arch/whisper/model.h"
#include "child_process.h"
#include "core/families.h"
#include "ggml-backend.h"
#include "legacy_bin.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "protocol.h"
#include "temp_dir.h"

namespace tolva::test::whisper {
namespace {

namespace wh = transcribe::whisper;
using tolva::test::run_process;

// Ordinary text pieces only. The markers looked up in the loaded vocabulary, such as <|0.00|>, are
// not in this list.
const std::vector<std::string> kPieces = {"!", "hello", " world"};

// Loads through the legacy header entry point and passes the raw result to an owning pointer. On
// failure the pointer is expected to be null and the reason is in status, so callers must check
// status before they dereference.
ModelPtr load_header(const std::string &path, int &status) {
    // Starts as null so that the returned pointer is defined even if the loader leaves it alone.
    transcribe_model *raw = nullptr;
    status = wh::load_from_bin_header(path.c_str(), &raw);
    return ModelPtr(raw);
}

TEST(WhisperLegacy, HeaderNumbersFollowTheVocabularySize) {
    TempDir dir;
    struct Case {
        // Each row gives the header numbers to write and what the loader should derive from them.
        // For the English-only row, -1 means that the translate and transcribe ids stay unset.
        LegacyGeometry g;
        const char *variant;
        size_t languages;
        const char *last_language;
        int32_t no_timestamps, translate, transcribe;
        // The last seven suppressed ids: the highest one of the text list, then the six special
        // ids that follow it.
        std::vector<int32_t> suppress_tail;
    };
    // Fields not assigned below keep the defaults of LegacyGeometry; the multilingual model keeps
    // the default vocabulary size.
    LegacyGeometry english, multilingual, turbo;
    // Vocabulary size and layer counts together select the variant name: 4 encoder layers give
    // tiny, 6 give base, and 32 with only 4 decoder layers give the turbo model.
    english.n_vocab = 51864;
    english.n_audio_layer = 4;
    multilingual.n_audio_layer = 6;
    turbo.n_vocab = 51866;
    turbo.n_audio_layer = 32;
    turbo.n_text_layer = 4;
    turbo.n_mels = 128;
    // Ids after the language block move with its length. With 99 languages translate is 50358 and
    // no-timestamps 50363; the hundredth language pushes them to 50359 and 50364.
    const Case cases[] = {
        {english, "whisper-tiny.en", 1, "en", 50362, -1, -1, {49146, 50257, 50357, 50358, 50359, 50360, 50361}},
        {multilingual, "whisper-base", 99, "su", 50363, 50358, 50359, {50254, 50258, 50358, 50359, 50360, 50361, 50362}},
        {turbo, "whisper-large-v3-turbo", 100, "yue", 50364, 50359, 50360, {50254, 50258, 50359, 50360, 50361, 50362, 50363}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.variant);
        // The same file name is rewritten on each pass. The model of the previous pass is gone by
        // then, as it is local to the loop body.
        const std::string path = dir.write("m.bin", LegacyBin::model(c.g, {}, kPieces, legacy_tensors(c.g)).bytes);
        int st = 0;
        const ModelPtr model = load_header(path, st);
        ASSERT_EQ(st, 0);
        const auto &m = static_cast<const wh::WhisperModel &>(*model);
        const bool ml = c.languages > 1;
        EXPECT_EQ(m.variant, c.variant);
        EXPECT_EQ(m.hp.no_timestamps_token_id, c.no_timestamps);
        EXPECT_EQ(m.hp.translate_token_id, c.translate);
        EXPECT_EQ(m.hp.transcribe_token_id, c.transcribe);
        EXPECT_EQ(m.hp.decoder_start_token_id, ml ? 50258 : 50257);
        // The second entry is the id just below the decoder start: 50257 under 50258 for
        // multilingual models, 50256 under 50257 for English.
        EXPECT_EQ(m.hp.begin_suppress_tokens, (std::vector<int32_t>{220, ml ? 50257 : 50256}));
        EXPECT_EQ(m.vocab.find("<|0.00|>"), c.no_timestamps + 1);
        // Timestamps start right after no-timestamps and step by 0.02 seconds, so 30.00 lies 1500
        // ids after 0.00. For the 51865 vocabulary that is 50364 + 1500 = 51864, the last valid
        // id.
        EXPECT_EQ(m.vocab.find("<|30.00|>"), c.no_timestamps + 1501);
        EXPECT_EQ(m.vocab.find("<|notimestamps|>"), c.no_timestamps);
        EXPECT_EQ(m.hp.fe_num_mels, c.g.n_mels);
        EXPECT_EQ(m.hp.enc_ffn_dim, 4 * c.g.n_audio_state);
        ASSERT_EQ(m.languages.size(), c.languages);
        EXPECT_EQ(m.languages.back(), c.last_language);
        EXPECT_EQ(m.caps.lang_detect, ml ? 1 : 0);
        EXPECT_EQ(m.caps.translate, ml ? 1 : 0);
        if (ml) {
            // Checked first because front() and back() need a list that is not empty.
            ASSERT_EQ(m.language_token_ids.size(), c.languages);
            EXPECT_EQ(m.language_token_ids.front(), 50259);
            // Language ids are consecutive from 50259, so 99 languages end at 50357 and 100 at
            // 50358.
            EXPECT_EQ(m.language_token_ids.back(), 50258 + static_cast<int32_t>(c.languages));
            EXPECT_EQ(m.vocab.find(std::string("<|") + c.last_language + "|>"), m.language_token_ids.back());
        } else {
            EXPECT_TRUE(m.language_token_ids.empty());
        }
        const std::vector<int32_t> &s = m.hp.suppress_tokens;
        // 82 or 84 text ids plus six special ids, which makes 88 or 90. The assertion also
        // protects the step back by seven from the end on the next line.
        ASSERT_EQ(s.size(), (ml ? 82u : 84u) + 6u);
        EXPECT_EQ(std::vector<int32_t>(s.end() - 7, s.end()), c.suppress_tail);
        // The convolution biases of the file are [1, n]; the model binds them flat.
        EXPECT_EQ(ggml_n_dims(m.w.conv0_b), 1);
        EXPECT_EQ(m.w.conv0_b->ne[0], c.g.n_audio_state);
        EXPECT_EQ(m.mel, nullptr); // the header alone
    }
}

// A record whose data is `bytes` zero bytes of type `type`.
LegacyBin &raw_tensor(LegacyBin &b, const std::string &name, const std::vector<int32_t> &ne, int32_t type, size_t bytes) {
    // Follows the record layout of the legacy format: number of dimensions, name length, type, the
    // dimensions, the name without a terminator, then the data. The byte count is not checked
    // against shape and type, so the caller has to work it out.
    b.i32(static_cast<int32_t>(ne.size())).i32(static_cast<int32_t>(name.size())).i32(type);
    for (int32_t e : ne) b.i32(e);
    b.raw(name);
    b.bytes.append(bytes, '\0');
    return b;
}

TEST(WhisperLegacy, BindingFaultsNameTheirTensors) {
    TempDir dir;
    LegacyGeometry g;
    const std::vector<LegacyTensor> all = legacy_tensors(g);
    // Filtered by canonical name, while the file stores the tensor as decoder.ln.bias. The
    // expected message therefore gives both names.
    std::vector<LegacyTensor> without_bias;
    for (const LegacyTensor &t : all)
        if (t.canonical != "dec.final_norm.bias") without_bias.push_back(t);
    LegacyBin extra = LegacyBin::model(g, {}, kPieces, all);
    // Added after a complete set of tensors, so nothing is missing and the surplus record is the
    // only fault. Its message is logged at info level, yet the load must still fail.
    extra.tensor_values("encoder.blocks.0.attn.key.bias", {32}, {});
    LegacyBin twice = LegacyBin::model(g, {}, kPieces, all);
    twice.tensor_values("decoder.ln.bias", {32}, {});
    // Q2_K blocks hold 256 values: a 64-wide model's second feed-forward matrix is [256, 64].
    LegacyGeometry wide = g;
    // Both widths are raised together, or the width check could refuse the file instead of the
    // type check. Four times 64 is 256, so each row of the matrix fills exactly one block.
    wide.n_audio_state = wide.n_text_state = 64;
    // The ordinary version of the matrix is left out so that the Q2_K record is the only one with
    // its name; otherwise the file would contain a duplicate.
    std::vector<LegacyTensor> but_fc2;
    for (const LegacyTensor &t : legacy_tensors(wide))
        if (t.canonical != "enc.blocks.0.ffn.fc2.weight") but_fc2.push_back(t);
    LegacyBin q2k = LegacyBin::model(wide, {}, kPieces, but_fc2);
    // One block of 256 values takes 84 bytes, and there are 64 rows of one block each, so the data
    // is 5376 bytes.
    raw_tensor(q2k, "encoder.blocks.0.mlp.2.weight", {256, 64}, GGML_TYPE_Q2_K, 64 * 84);
    LegacyGeometry unequal = g;
    unequal.n_text_state = 64;

    const struct {
        const char *name;
        std::string bytes;
        int level;
        const char *message;
    } cases[] = {
        {"an extra tensor", extra.bytes, TRANSCRIBE_LOG_INFO,
         "whisper-bin: unconsumed .bin tensor \"encoder.blocks.0.attn.key.bias\" — this loader does not yet support it"},
        {"a missing tensor", LegacyBin::model(g, {}, kPieces, without_bias).bytes, TRANSCRIBE_LOG_ERROR,
         "whisper-bin: missing tensor \"decoder.ln.bias\" (canonical \"dec.final_norm.bias\") — .bin is incomplete or "
         "not a whisper model"},
        {"a tensor twice", twice.bytes, TRANSCRIBE_LOG_ERROR, "whisper-bin: duplicate tensor \"decoder.ln.bias\" in .bin"},
        {"a type the catalogue refuses", q2k.bytes, TRANSCRIBE_LOG_ERROR,
         "whisper: tensor \"enc.blocks.0.ffn.fc2.weight\" type mismatch: expected one of "
         "{f32,f16,bf16,q4_0,q4_1,q5_0,q5_1,q8_0,q4_K,q5_K,q6_K}, got q2_K"},
        // The parse accepts two widths; the cross attention does not.
        {"different widths", LegacyBin::model(unequal, {}, kPieces, legacy_tensors(unequal)).bytes,
         TRANSCRIBE_LOG_ERROR, "whisper: encoder d_model (32) != decoder d_model (64); cross-attention would mismatch"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Has to exist before the load. Being local to the loop body, it gives each case its own
        // capture.
        LogCapture log;
        int st = 0;
        const ModelPtr model = load_header(dir.write("m.bin", c.bytes), st);
        EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF);
        // A refused file must not hand back a partly built model.
        EXPECT_EQ(model, nullptr);
        // Looks for the message among those captured, so other log lines do not matter.
        EXPECT_TRUE(log.contains(c.level, c.message));
    }
}

TEST(WhisperLegacy, AMetadataOnlyLoadStopsAfterTheHeader) {
    TempDir dir;
    const LegacyGeometry g;
    const std::string path = dir.write("m.bin", LegacyBin::model(g, {}, kPieces, legacy_tensors(g)).bytes);
    transcribe_model_load_params lp;
    // Fills in the defaults first; setting the flag before this call would risk losing it.
    transcribe_model_load_params_init(&lp);
    lp.metadata_only = 1;
    transcribe_model *model = nullptr;
    // Goes through the public entry point, which is given only the path and so has to recognise
    // the legacy format by itself.
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), &lp, &model), 0);
    const auto &m = static_cast<const wh::WhisperModel &>(*model);
    EXPECT_EQ(m.variant, "whisper"); // two encoder layers name no size
    EXPECT_TRUE(m.plan.backends.empty());
    EXPECT_EQ(m.mel, nullptr);
    // The tensor is described, with its shape known, but no memory has been given to it.
    EXPECT_EQ(m.w.token_embd->buffer, nullptr);
    transcribe_model_free(model);
}

// One model as a GGUF file and as a legacy file: the fixture's values under the legacy names, and the
// numbers a legacy header implies as GGUF keys.
struct TwoFiles {
    // Owns both files, so the paths below are usable only while this object lives.
    TempDir dir;
    ModelRecipe recipe;
    // Filled by write_model() and then used as the source of the legacy tensors, so both files
    // carry the same numbers.
    std::map<std::string, TensorValues> values;
    std::string gguf, bin;

    // `confident`: a decoder that ignores its input and says text piece 11, then the end of text,
    // sure enough to pass the fallback tests, so that the worker's defaults give one transcript.
    explicit TwoFiles(bool confident = false) {
        // The legacy loader derives the special ids from the vocabulary size, so a reduced fixture
        // vocabulary would not match.
        recipe.dims.full_vocab = true;
        if (confident) make_decoder_confident(recipe, 11);
        // The legacy loader takes the feed-forward width as four times the model width. The GGUF
        // model has to follow that rule or the matrices would not fit.
        recipe.dims.ffn = recipe.dims.dec_ffn = 4 * recipe.dims.d;
        const SpecialIds id = special_ids(recipe.dims);
        // The legacy loader makes up its suppress lists, so the same function supplies the GGUF
        // key. With different lists the two models could choose different tokens.
        recipe.overrides["stt.whisper.suppress_tokens"] = wh::synthesize_bin_suppress_tokens(true, id.vocab);
        recipe.overrides["stt.whisper.begin_suppress_tokens"] = std::vector<int32_t>{220, id.eot};
        for (const char *cap : {"stt.capability.lang_detect", "stt.capability.translate", "stt.capability.timestamps"})
            recipe.overrides[cap] = true;
        gguf = dir.file("m.gguf");
        // Must run before the loop over values, which it fills. EXPECT is used because the fatal
        // gtest assertions cannot be used in a constructor.
        EXPECT_TRUE(write_model(gguf, recipe, &values));
        LegacyGeometry g;
        g.n_audio_state = g.n_text_state = recipe.dims.d;
        g.n_audio_head = recipe.dims.heads;
        g.n_text_head = recipe.dims.dec_heads;
        g.n_audio_layer = recipe.dims.enc_layers;
        g.n_text_layer = recipe.dims.dec_layers;
        g.n_audio_ctx = recipe.dims.positions;
        g.n_text_ctx = recipe.dims.dec_positions;
        g.n_vocab = id.vocab;
        std::vector<LegacyTensor> tensors;
        for (const auto &[name, t] : values) {
            // Front-end tensors are not model weights in the legacy file; the mel filterbank is
            // passed separately when the file is put together.
            if (name.rfind("frontend.", 0) == 0) continue;
            // Legacy files store these two biases as [1, n], so a bias of 32 values is written
            // with the shape [1, 32].
            const bool conv_bias = name == "enc.conv.0.bias" || name == "enc.conv.1.bias";
            tensors.push_back({name, conv_bias ? std::vector<int64_t>{1, t.ne[0]} : t.ne, t.values});
        }
        std::vector<std::string> pieces = pieces_of(recipe.dims);
        pieces.resize(static_cast<size_t>(id.eot)); // legacy files list the text pieces only
        bin = dir.write("m.bin", LegacyBin::model(g, values.at("frontend.mel_filterbank").values, pieces, tensors).bytes);
    }
};

TEST(WhisperLegacy, ALegacyFileRunsLikeItsGgufTwin) {
    TwoFiles f;
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.backend = TRANSCRIBE_BACKEND_CPU;
    transcribe_model *models[2] = {};
    ASSERT_EQ(transcribe_model_load_file(f.gguf.c_str(), &lp, &models[0]), 0);
    ASSERT_EQ(transcribe_model_load_file(f.bin.c_str(), &lp, &models[1]), 0);
    const auto &legacy = static_cast<const wh::WhisperModel &>(*models[1]);
    // Confirms that the two loads really take different routes to the weights, mapped and copied;
    // otherwise the comparison would show less than it claims.
    EXPECT_TRUE(static_cast<const wh::WhisperModel &>(*models[0]).storage.is_mapped(
        static_cast<const wh::WhisperModel &>(*models[0]).w.token_embd));
    EXPECT_FALSE(legacy.storage.is_mapped(legacy.w.token_embd)); // legacy files are always copied

    // One second at 16 kHz. The step of 0.17 radians per sample makes a tone of about 433 Hz, the
    // same for both models.
    std::vector<float> audio(16000);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(0.17f * static_cast<float>(i));
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    // With no increment there is no higher temperature to fall back to, so a poor score from the
    // fixture's weights does not lead to another attempt.
    ext.temperature_increment = 0.0f;
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = "en";
    p.timestamps = 2;
    p.ext = &ext;
    std::string raw[2];
    transcribe_whisper_chunk_trace trace[2];
    std::vector<float> enc[2];
    for (int i = 0; i < 2; ++i) {
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        // A single thread removes differences in how the floating-point work is divided between
        // runs.
        sp.n_threads = 1;
        sp.kv_type = 1;
        transcribe_session *s = nullptr;
        ASSERT_EQ(transcribe_session_init(models[i], &sp, &s), 0);
        ASSERT_EQ(transcribe_run(s, audio.data(), static_cast<int>(audio.size()), &p), 0);
        // Copied into a string because the session that owns the text is freed at the end of the
        // pass.
        raw[i] = transcribe_raw_text(s);
        transcribe_whisper_chunk_trace_init(&trace[i]);
        ASSERT_EQ(transcribe_get_whisper_chunk_trace(s, 0, &trace[i]), 0);
        // The encoder output belongs to the session, so its values are copied out before the
        // session is freed. The buffer is sized in floats, which requires an f32 tensor.
        const ggml_tensor *out = static_cast<wh::WhisperSession &>(*s).enc_out.tensor;
        enc[i].resize(static_cast<size_t>(ggml_nelements(out)));
        ggml_backend_tensor_get(out, enc[i].data(), 0, ggml_nbytes(out));
        transcribe_session_free(s);
    }
    // Two empty transcripts would be equal and prove nothing.
    ASSERT_FALSE(raw[0].empty());
    EXPECT_EQ(raw[1], raw[0]);
    // The text must match exactly, but the scores are compared with a small tolerance, as is the
    // encoder output below.
    EXPECT_NEAR(trace[1].avg_logprob, trace[0].avg_logprob, 1e-4);
    EXPECT_NEAR(trace[1].no_speech_prob, trace[0].no_speech_prob, 1e-5);
    // The loop below indexes both vectors by the length of the first, so the lengths have to
    // agree.
    ASSERT_EQ(enc[1].size(), enc[0].size());
    double worst = 0.0;
    for (size_t i = 0; i < enc[0].size(); ++i) worst = std::max(worst, static_cast<double>(std::fabs(enc[1][i] - enc[0][i])));
    EXPECT_LT(worst, 1e-4);
    // The models are freed last, after the sessions that were opened on them.
    for (transcribe_model *m : models) transcribe_model_free(m);
}

TEST(WhisperWorker, ALegacyFileGivesTheTranscriptOfItsGgufTwin) {
    // The worker is run with its default settings, where fallback is possible, so the confident
    // decoder is needed to get a fixed transcript.
    TwoFiles f(true);
    std::vector<float> audio(16000);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(0.17f * static_cast<float>(i));
    std::string replies[2];
    // The samples as raw bytes, 16000 floats or 64000 bytes. The explicit length matters because
    // the data contains zero bytes.
    const std::string pcm(reinterpret_cast<const char *>(audio.data()), audio.size() * sizeof(float));
    for (int i = 0; i < 2; ++i) {
        // Three commands on one input stream. The samples follow the newline of the transcribe
        // command directly, and quit follows the last sample with no separator, so the announced
        // count must be exact for the worker to find the next command.
        const std::string input = "{\"cmd\":\"load\",\"model\":\"" + (i == 0 ? f.gguf : f.bin) +
                                  "\",\"language\":\"en\"}\n{\"cmd\":\"transcribe\",\"samples\":" +
                                  std::to_string(audio.size()) + "}\n" + pcm + "{\"cmd\":\"quit\"}\n";
        const auto r = run_process(TOLVA_WORKER_PATH, {}, input, {{"OMP_THREAD_LIMIT", "1"}, {"OPENBLAS_NUM_THREADS", "1"}},
                                   300);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        replies[i] = r.out;
    }
    // One reply line for each command, in order: load, transcribe with the text of piece 11, and
    // quit. Checking the GGUF run against fixed text keeps two equally wrong runs from passing the
    // comparison that follows.
    EXPECT_EQ(replies[0], worker::reply_ok() + "\n" + worker::reply_text("<0x11>") + "\n" + worker::reply_ok() + "\n");
    EXPECT_EQ(replies[1], replies[0]);
}

} // namespace
} // namespace tolva::test::whisper
