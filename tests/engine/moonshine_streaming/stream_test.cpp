// Streaming a moonshine_streaming model through the engine's C interface: the stream extension and
// its checks, the commit geometry and the partial-decode interval, streamed equals offline for audio
// fed in random pieces, the stable token prefix, the frame limit, aborts, resets and the internal
// consistency checks of the commit path.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>

#include "arch/moonshine_streaming/model.h"
#include "arch/moonshine_streaming/pipeline.h"
#include "arch/moonshine_streaming/stream.h"
#include "core/struct_layout.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "run_model.h"
#include "temp_dir.h"

namespace tolva::test::moonshine_streaming {
namespace {

namespace mss = transcribe::moonshine_streaming;

constexpr uint32_t kMsst = TRANSCRIBE_MOONSHINE_STREAMING_STREAM_EXT_KIND;

mss::MoonshineStreamingSession &fam(const CSession &s) {
    return static_cast<mss::MoonshineStreamingSession &>(*s);
}

struct StreamOptions {
    int32_t interval_ms = -1;
    int32_t depth = 0; // the stream's agreement window
};

int begin(const CSession &s, StreamOptions o = {}) {
    transcribe_moonshine_streaming_stream_ext ext;
    transcribe_moonshine_streaming_stream_ext_init(&ext);
    ext.decode_interval_ms = o.interval_ms;
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.ext = &ext;
    sp.agreement_window = o.depth;
    return transcribe_stream_begin(s.get(), nullptr, &sp);
}

transcribe_stream_update feed(const CSession &s, const float *x, size_t n, int expect = TRANSCRIBE_OK) {
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    EXPECT_EQ(transcribe_stream_feed(s.get(), x, static_cast<int>(n), &u), expect);
    return u;
}

transcribe_stream_update finalize(const CSession &s) {
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    EXPECT_EQ(transcribe_stream_finalize(s.get(), &u), TRANSCRIBE_OK);
    return u;
}

std::string committed_text(const CSession &s) {
    transcribe_stream_text t;
    transcribe_stream_text_init(&t);
    EXPECT_EQ(transcribe_stream_get_text(s.get(), &t), TRANSCRIBE_OK);
    return std::string(t.committed, t.committed_len);
}

std::string full_text(const CSession &s) {
    const char *t = transcribe_full_text(s.get());
    return t != nullptr ? t : "";
}

std::vector<int32_t> token_ids(const CSession &s) {
    std::vector<int32_t> ids;
    for (int i = 0; i < transcribe_n_tokens(s.get()); ++i) {
        transcribe_token t;
        transcribe_token_init(&t);
        EXPECT_EQ(transcribe_get_token(s.get(), i, &t), TRANSCRIBE_OK);
        ids.push_back(t.id);
    }
    return ids;
}

// A session of a model written from `recipe` into `dir`.
CSession open_model(const TempDir &dir, const ModelRecipe &recipe = {}) {
    const std::string path = dir.file("m.gguf");
    EXPECT_TRUE(write_model(path, recipe, nullptr));
    return open_c_session(path);
}

std::string offline_text(const std::string &path, const std::vector<float> &clip) {
    CSession s = open_c_session(path);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    EXPECT_EQ(transcribe_run(s.get(), clip.data(), static_cast<int>(clip.size()), &p), TRANSCRIBE_OK);
    return full_text(s);
}

TEST(MoonshineStreamingStreamExt, InitAndLayout) {
    transcribe_moonshine_streaming_stream_ext ext;
    std::memset(&ext, 0xAB, sizeof ext);
    transcribe_moonshine_streaming_stream_ext_init(&ext);
    unsigned char bytes[24];
    std::memcpy(bytes, &ext, sizeof bytes);
    const unsigned char want[24] = {24, 0, 0, 0, 0, 0, 0, 0, 'M', 'S', 'S', 'T', 0, 0, 0, 0,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(bytes, want, sizeof want), 0);
    transcribe_moonshine_streaming_stream_ext_init(nullptr); // no effect, no crash
}

// Every extension case gives the same status from the family's check and from the engine's begin.
TEST(MoonshineStreamingStreamExt, RecordsTheStreamTakesAndRefuses) {
    TempDir dir;
    CSession s = open_model(dir);
    ASSERT_NE(s, nullptr);
    struct Case {
        const char *name;
        bool present;
        uint64_t size;
        uint32_t kind;
        int32_t interval;
        int want;
    };
    const Case cases[] = {
        {"no record", false, 24, kMsst, -1, TRANSCRIBE_OK},
        {"initialised", true, 24, kMsst, -1, TRANSCRIBE_OK},
        {"interval 0", true, 24, kMsst, 0, TRANSCRIBE_OK},
        {"interval -2", true, 24, kMsst, -2, TRANSCRIBE_ERR_INVALID_ARG},
        {"interval most negative", true, 24, kMsst, INT32_MIN, TRANSCRIBE_ERR_INVALID_ARG},
        {"size 16", true, 16, kMsst, -1, TRANSCRIBE_ERR_STRUCT_SIZE},
        {"size 8", true, 8, kMsst, -1, TRANSCRIBE_ERR_STRUCT_SIZE},
        {"another kind", true, 24, TRANSCRIBE_WHISPER_RUN_EXT_KIND, -1, TRANSCRIBE_ERR_INVALID_ARG},
        {"larger record", true, 32, kMsst, 100, TRANSCRIBE_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char storage[32] = {};
        transcribe_moonshine_streaming_stream_ext ext;
        transcribe_moonshine_streaming_stream_ext_init(&ext);
        ext.struct_size = c.size;
        ext.kind = c.kind;
        ext.decode_interval_ms = c.interval;
        std::memcpy(storage, &ext, sizeof ext);
        transcribe_stream_params sp;
        transcribe_stream_params_init(&sp);
        sp.ext = c.present ? storage : nullptr;
        EXPECT_EQ(mss::stream_validate(s.get(), nullptr, &sp), c.want);
        EXPECT_EQ(transcribe_stream_begin(s.get(), nullptr, &sp), c.want);
        if (c.want == TRANSCRIBE_OK) {
            EXPECT_EQ(mss::stream_begin(s.get(), nullptr, &sp), TRANSCRIBE_OK);
        } else {
            EXPECT_EQ(mss::stream_begin(s.get(), nullptr, &sp), c.want);
        }
        transcribe_stream_reset(s.get());
    }
    EXPECT_EQ(mss::stream_validate(s.get(), nullptr, nullptr), TRANSCRIBE_OK);
}

TEST(MoonshineStreamingStreamExt, OnlyTheStreamSlotTakesItsKind) {
    TempDir dir;
    CSession s = open_model(dir);
    ASSERT_NE(s, nullptr);
    for (auto slot : {TRANSCRIBE_EXT_SLOT_RUN, TRANSCRIBE_EXT_SLOT_STREAM, TRANSCRIBE_EXT_SLOT_DIARIZE}) {
        for (uint32_t kind : {kMsst, TRANSCRIBE_WHISPER_RUN_EXT_KIND, TRANSCRIBE_EXT_KIND('P', 'K', 'S', 'T'), 0u}) {
            EXPECT_EQ(transcribe_model_accepts_ext_kind(s->model, slot, kind),
                      slot == TRANSCRIBE_EXT_SLOT_STREAM && kind == kMsst)
                << slot << " " << kind;
        }
    }
    // A run does not take the stream record.
    transcribe_moonshine_streaming_stream_ext ext;
    transcribe_moonshine_streaming_stream_ext_init(&ext);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.ext = &ext;
    const std::vector<float> x(400, 0.1f);
    EXPECT_EQ(transcribe_run(s.get(), x.data(), static_cast<int>(x.size()), &p), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST(MoonshineStreamingStream, IntervalInEncoderFrames) {
    struct Case {
        int64_t ms;
        int32_t frame_len;
        int32_t want;
    } const cases[] = {
        {240, 80, 12}, {0, 80, 1}, {1, 80, 1}, {241, 80, 13}, {240, 20, 48}, {20, 80, 1}, {21, 80, 2},
        // 64-bit arithmetic: a large interval neither overflows nor wraps.
        {INT32_MAX, 1, INT32_MAX}, {INT32_MAX, 80, 107374183},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(mss::partial_interval_frames(c.ms, c.frame_len), c.want) << c.ms << " ms, " << c.frame_len;
    }
}

// frame_len 80 (one encoder frame: 320 samples, 20 ms) and windows giving 4 frames of right context.
ModelRecipe example_geometry() {
    ModelRecipe r;
    r.dims.frame_len = 80;
    r.dims.windows = {3, 3, 2, 3}; // right context 2 + 2, left context 2 + 1
    return r;
}

TEST(MoonshineStreamingStream, ExampleGeometryCommitsFramesWithTheirRightContext) {
    TempDir dir;
    CSession s = open_model(dir, example_geometry());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(begin(s), TRANSCRIBE_OK);
    EXPECT_EQ(fam(s).partial_interval_frames, 12);
    EXPECT_EQ(fam(s).right_context_frames, 4);
    EXPECT_EQ(fam(s).left_context_frames, 3);
    const std::vector<float> x = noisy_sine(8 * 320, 4);
    const transcribe_stream_update u = feed(s, x.data(), x.size());
    EXPECT_EQ(fam(s).committed_frames, 4);
    EXPECT_EQ(u.audio_ms, 160);
    EXPECT_EQ(u.committed_ms, 80);
    EXPECT_EQ(u.pending_ms, 80);
    EXPECT_EQ(fam(s).decoded_frames, 0); // no partial decode below 12 frames
    EXPECT_EQ(transcribe_n_tokens(s.get()), 0);
    EXPECT_FALSE(u.changed);
    ASSERT_EQ(fam(s).cross_k_rows.size(), 2u);
    EXPECT_EQ(fam(s).cross_k_rows[1].size(), 4u * 16u);
    EXPECT_EQ(fam(s).cross_v_rows[0].size(), 4u * 16u);
}

// Interval 0 re-decodes on every feed that commits a frame; depth 1 commits every token of each
// partial decode; between partial decodes the committed count does not move.
TEST(MoonshineStreamingStream, PartialDecodesFollowTheInterval) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(write_model(path, example_geometry(), nullptr));
    const std::vector<float> x = noisy_sine(16 * 320, 5);
    struct Case {
        StreamOptions options;
        int decodes; // partial decodes over 16 feeds of one encoder frame
    } const cases[] = {{{0, 1}, 12}, {{40, 1}, 6}, {{-1, 1}, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options.interval_ms);
        CSession s = open_c_session(path);
        ASSERT_EQ(begin(s, c.options), TRANSCRIBE_OK);
        LogCapture log;
        int decodes = 0;
        for (size_t i = 0; i < 16; ++i) {
            const int32_t committed = fam(s).committed_frames;
            const int32_t decoded = fam(s).decoded_frames;
            feed(s, x.data() + i * 320, 320);
            EXPECT_EQ(fam(s).committed_frames, std::max<int32_t>(static_cast<int32_t>(i) + 1 - 4, 0));
            if (fam(s).decoded_frames != decoded) {
                ++decodes;
                EXPECT_EQ(fam(s).decoded_frames, fam(s).committed_frames);
                EXPECT_GE(transcribe_stream_n_committed_tokens(s.get()), transcribe_n_tokens(s.get()));
            }
            if (c.options.interval_ms == 0 && fam(s).committed_frames > committed) {
                EXPECT_EQ(fam(s).decoded_frames, fam(s).committed_frames);
            }
        }
        EXPECT_EQ(decodes, c.decodes);
        // Partial decodes of these random weights mostly run to their token budget: they say so quietly.
        EXPECT_GE(log.count_containing("output truncated"), 1u);
        for (const auto &[level, text] : log.messages()) EXPECT_NE(level, TRANSCRIBE_LOG_WARN) << text;
    }
}

void expect_stream_equals_offline(const RunModel &model, const std::string &want) {
    // The offline projection of the whole clip, from the engine's own offline pieces.
    std::vector<std::vector<float>> k_off, v_off;
    {
        CSession off = open_c_session(model.path);
        auto &fs = fam(off);
        const auto &m = static_cast<const mss::MoonshineStreamingModel &>(*off->model);
        std::vector<float> rows, adapted;
        int32_t T = 0;
        ASSERT_EQ(mss::encode_pcm_to_host(fs, m, model.clip.data(), static_cast<int64_t>(model.clip.size()), false,
                                          rows, T),
                  TRANSCRIBE_OK);
        ASSERT_EQ(T, 40);
        ASSERT_EQ(mss::apply_adapter_window(fs, m, rows, T, 0, false, adapted), TRANSCRIBE_OK);
        k_off.assign(2, {});
        v_off.assign(2, {});
        ASSERT_EQ(mss::project_cross_kv_window(fs, m, adapted, T, k_off, v_off), TRANSCRIBE_OK);
    }

    struct Case {
        uint32_t seed;
        size_t max_piece;
        StreamOptions options;
    } const cases[] = {{1, 1, {0, 0}}, {2, 700, {0, 0}}, {3, 3200, {-1, 0}}, {4, 300, {20, 2}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seed);
        CSession s = open_c_session(model.path);
        ASSERT_EQ(begin(s, c.options), TRANSCRIBE_OK);
        std::mt19937 rng(c.seed);
        std::uniform_int_distribution<size_t> piece(1, c.max_piece);
        std::vector<std::string> committed;
        size_t at = 0;
        size_t max_buffer = 0;
        while (at < model.clip.size()) {
            const size_t n = std::min(piece(rng), model.clip.size() - at);
            feed(s, model.clip.data() + at, n);
            at += n;
            committed.push_back(committed_text(s));
            max_buffer = std::max(max_buffer, fam(s).pcm_buffer.size());
            // Each layer keeps only the inputs its next queries can see: its look-back behind its
            // last output and the look-ahead that output needed, whatever the stream's length.
            const auto &state = fam(s).encoder_state;
            const auto &windows = model.recipe.dims.windows;
            for (size_t l = 0; l < state.held.size(); ++l) {
                const size_t context = static_cast<size_t>(std::max(windows[2 * l] - 1, 0) +
                                                           std::max(windows[2 * l + 1] - 1, 0));
                EXPECT_LE(state.held[l].size(), context * static_cast<size_t>(model.recipe.dims.enc_d))
                    << "layer " << l << " after " << at << " samples";
            }
        }
        // The buffer keeps only what later slices can reach (plus one feed's worth of new samples).
        const auto &fs = fam(s);
        EXPECT_LE(max_buffer, static_cast<size_t>(fs.left_context_frames + 4 + fs.right_context_frames + 1) * 80u +
                                  c.max_piece);
        const transcribe_stream_update u = finalize(s);
        EXPECT_TRUE(u.final);
        EXPECT_EQ(u.pending_ms, 0);
        EXPECT_EQ(u.audio_ms, u.committed_ms);
        EXPECT_EQ(full_text(s), want);
        EXPECT_EQ(token_ids(s), model.tokens);
        EXPECT_EQ(transcribe_stream_n_committed_tokens(s.get()), static_cast<int>(model.tokens.size()));
        // The committed text only grows while feeding; finalize commits the final text whole. (Three
        // agreeing partial hypotheses of this random model can still differ from the final decoding,
        // so the committed text is not always a prefix of the final one; the final commit then
        // replaces it.)
        for (size_t i = 1; i < committed.size(); ++i) {
            EXPECT_EQ(committed[i].compare(0, committed[i - 1].size(), committed[i - 1]), 0) << i;
        }
        if (c.options.interval_ms == 0) { EXPECT_FALSE(committed.back().empty()); } // agreement reached on the way
        EXPECT_EQ(static_cast<transcribe_session &>(*s).committed_text, want);
        ASSERT_EQ(fam(s).cross_k_rows.size(), 2u);
        for (size_t l = 0; l < 2; ++l) {
            for (auto [got, off] : {std::pair{&fam(s).cross_k_rows[l], &k_off[l]},
                                    std::pair{&fam(s).cross_v_rows[l], &v_off[l]}}) {
                ASSERT_EQ(got->size(), off->size());
                double worst = 0.0;
                for (size_t i = 0; i < off->size(); ++i) {
                    worst = std::max(worst, std::abs(double((*got)[i]) - double((*off)[i])));
                }
                EXPECT_LT(worst, 1e-4) << "layer " << l;
            }
        }
        // An offline run on the same session, after partial decodes left it a cache with room for a
        // growing stream, gives the offline text.
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        EXPECT_EQ(transcribe_run(s.get(), model.clip.data(), static_cast<int>(model.clip.size()), &p), TRANSCRIBE_OK);
        EXPECT_EQ(full_text(s), want);
    }
}

// Audio of whole encoder frames fed in random pieces leaves the per-layer host keys and values of
// the offline projection and the offline text; the committed text only grows. The encoder keeps each
// layer's inputs between feeds, so window shapes that look ahead in one layer and only back in another
// (or not back at all) are streamed as well. The session then runs offline with the stream's cache.
TEST(MoonshineStreamingStream, StreamedEqualsOffline) {
    struct Geometry {
        const char *name;
        std::vector<int32_t> windows;
    } const geometries[] = {
        {"default windows", ModelRecipe{}.dims.windows},
        {"no look-back, then no look-ahead", {1, 4, 5, 1}},
    };
    for (const Geometry &geo : geometries) {
        SCOPED_TRACE(geo.name);
        TempDir dir;
        ModelRecipe recipe;
        recipe.dims.windows = geo.windows;
        const RunModel model = run_model(dir, 4, 40 * 80, 5, recipe); // 40 encoder frames of 80 samples
        ASSERT_GE(model.tokens.size(), 4u);
        const std::string want = offline_text(model.path, model.clip);
        ASSERT_FALSE(want.empty());
        expect_stream_equals_offline(model, want);
    }
}

// A draft only speeds the decoding up: whatever it holds, the tokens are those of the plain
// decoding, and the next decoding over the same cache gives them again.
TEST(MoonshineStreamingStream, ADraftNeverChangesTheDecoding) {
    TempDir dir;
    const RunModel model = run_model(dir, 4, 40 * 80, 5);
    const std::vector<int32_t> &t = model.tokens;
    ASSERT_GE(t.size(), 4u);
    CSession s = open_c_session(model.path);
    const auto &m = static_cast<const mss::MoonshineStreamingModel &>(*s->model);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    ASSERT_EQ(transcribe_run(s.get(), model.clip.data(), static_cast<int>(model.clip.size()), &p), TRANSCRIBE_OK);
    ASSERT_EQ(token_ids(s), t);
    const int32_t T = fam(s).kv.t_enc;
    using Ids = std::vector<int32_t>;
    const int32_t eos = m.hp.eos_id;
    const struct Case {
        const char *name;
        Ids draft;
    } cases[] = {
        {"the decoding itself", t},
        {"a prefix", {t[0], t[1]}},
        {"a wrong token in the middle", {t[0], t[1], kPadId, t[3]}},
        {"a wrong first token", {kPadId, t[1], t[2]}},
        {"the decoding and more", [&] { Ids d = t; d.insert(d.end(), {eos, t[0], t[1]}); return d; }()},
        {"an early end", {t[0], eos}},
        {"longer than the budget", Ids(500, t[0])},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fam(s).kv.n_past = fam(s).kv.n_kv = 0;
        fam(s).tokens.clear();
        ASSERT_EQ(mss::decode_from_kv_cache(fam(s), m, T, false, true, &c.draft), TRANSCRIBE_OK);
        EXPECT_EQ(token_ids(s), t);
        EXPECT_FALSE(fam(s).truncated);
    }
}

TEST(MoonshineStreamingStream, StableTokenPrefixAcrossHypotheses) {
    TempDir dir;
    CSession s = open_model(dir);
    using Ids = std::vector<int32_t>;
    struct Case {
        int32_t depth;
        std::vector<Ids> hypotheses;
        std::vector<int32_t> want; // after each
    } const cases[] = {
        {0, {{5, 6, 7}, {5, 6, 8}, {5, 6, 7, 9}, {5, 6, 7, 9}, {5, 6, 7, 9, 4}}, {0, 0, 2, 2, 4}},
        {1, {{5, 6, 7}, {1}, {}}, {3, 1, 0}},
        {2, {{5, 6}, {5, 6, 7}, {4}}, {0, 2, 0}},
        {3, {{}, {5}, {5}}, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.depth);
        fam(s).agreement_window = c.depth;
        fam(s).hypothesis_history.clear();
        for (size_t i = 0; i < c.hypotheses.size(); ++i) {
            EXPECT_EQ(mss::stable_token_prefix_from_history(fam(s), c.hypotheses[i]), c.want[i]) << i;
        }
        EXPECT_LE(fam(s).hypothesis_history.size(), static_cast<size_t>(c.depth == 0 ? 3 : c.depth));
    }
}

TEST(MoonshineStreamingStream, FinalizeWithoutAWholeFrame) {
    TempDir dir;
    CSession s = open_model(dir);
    {
        SCOPED_TRACE("no audio");
        ASSERT_EQ(begin(s), TRANSCRIBE_OK);
        const int revision = transcribe_stream_revision(s.get());
        transcribe_stream_update u;
        transcribe_stream_update_init(&u);
        // The family's own record: nothing changed.
        EXPECT_EQ(mss::stream_finalize(s.get(), &u), TRANSCRIBE_OK);
        EXPECT_EQ(u.changed, 0);
        EXPECT_EQ(u.revision, revision + 1);
        EXPECT_EQ(u.audio_ms, 0);
        EXPECT_EQ(u.committed_ms, 0);
        EXPECT_EQ(fam(s).decode_us, 0); // no decode
        transcribe_stream_reset(s.get());
        ASSERT_EQ(begin(s), TRANSCRIBE_OK);
        const int before = transcribe_stream_revision(s.get());
        const transcribe_stream_update v = finalize(s);
        EXPECT_EQ(v.revision, before + 1);
        EXPECT_EQ(v.audio_ms, 0);
        EXPECT_EQ(v.committed_ms, 0);
        EXPECT_EQ(transcribe_stream_get_state(s.get()), 2);
    }
    {
        SCOPED_TRACE("less than one encoder frame");
        transcribe_stream_reset(s.get());
        ASSERT_EQ(begin(s), TRANSCRIBE_OK);
        // An encoder frame is 80 samples; 59 are padded to 60, still short of one.
        const std::vector<float> x = noisy_sine(59, 2);
        const transcribe_stream_update fed = feed(s, x.data(), x.size());
        EXPECT_EQ(fed.audio_ms, 3);
        EXPECT_EQ(fed.committed_ms, 0);
        const int before = transcribe_stream_revision(s.get());
        const transcribe_stream_update u = finalize(s);
        EXPECT_EQ(fam(s).committed_frames, 0);
        EXPECT_EQ(full_text(s), "");
        EXPECT_EQ(transcribe_n_tokens(s.get()), 0);
        EXPECT_EQ(u.revision, before + 1);
        EXPECT_EQ(u.audio_ms, 3);
        EXPECT_EQ(u.pending_ms, 0);
    }
}

// The received time adds whole microseconds per feed: sixteen one-sample feeds are 992 us.
TEST(MoonshineStreamingStream, ReceivedTimePerFeed) {
    TempDir dir;
    CSession s = open_model(dir);
    ASSERT_EQ(begin(s), TRANSCRIBE_OK);
    const float one = 0.1f;
    transcribe_stream_update u{};
    for (int i = 0; i < 16; ++i) u = feed(s, &one, 1);
    EXPECT_EQ(u.audio_ms, 0);
    EXPECT_EQ(fam(s).stream_audio_us, 16 * 62);
}

TEST(MoonshineStreamingStream, TheFrameLimitCapsTheStreamOnce) {
    TempDir dir;
    ModelRecipe recipe;
    recipe.dims.max_position = 12;
    CSession s = open_model(dir, recipe);
    ASSERT_EQ(begin(s), TRANSCRIBE_OK);
    LogCapture log;
    const std::vector<float> x = noisy_sine(30 * 80, 6);
    transcribe_stream_update u{};
    for (size_t i = 0; i < 30; ++i) {
        const bool was_capped = fam(s).input_capped;
        u = feed(s, x.data() + i * 80, 80);
        if (fam(s).input_capped) { EXPECT_TRUE(fam(s).pcm_buffer.empty()); }
        if (was_capped) { // later audio only advances the received time
            EXPECT_EQ(fam(s).committed_frames, 12);
            EXPECT_EQ(u.pending_ms, 0);
            EXPECT_EQ(u.committed_ms, u.audio_ms);
        }
    }
    EXPECT_TRUE(fam(s).input_capped);
    EXPECT_EQ(fam(s).committed_frames, 12);
    EXPECT_EQ(u.audio_ms, 150);
    const std::string warning = "moonshine_streaming stream: input reached the model's 12-frame limit (0.1 s of "
                                "audio); later audio is ignored and the transcript ends there. See "
                                "transcribe_capabilities.max_audio_ms.";
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN, warning));
    EXPECT_EQ(log.count_containing("-frame limit"), 1u);
    const transcribe_stream_update f = finalize(s);
    EXPECT_EQ(f.audio_ms, 150);
    EXPECT_TRUE(transcribe_was_truncated(s.get()));
    EXPECT_EQ(log.count_containing("-frame limit"), 1u);
    EXPECT_EQ(fam(s).committed_frames, 12);
}

// An abort during a feed answers 13 and leaves the stream streaming with the feed's samples kept; a
// reset then starts a new stream from zero, which gives the offline text.
TEST(MoonshineStreamingStream, AbortThenResetStreamsAgain) {
    TempDir dir;
    const RunModel model = run_model(dir, 3, 20 * 80);
    const std::string want = offline_text(model.path, model.clip);
    CSession s = open_c_session(model.path);
    ASSERT_EQ(begin(s, {0, 0}), TRANSCRIBE_OK);
    feed(s, model.clip.data(), 800);
    int calls = 0;
    transcribe_set_abort_callback(s.get(), [](void *n) { return ++*static_cast<int *>(n) > 2; }, &calls);
    const int32_t committed = fam(s).committed_frames;
    feed(s, model.clip.data() + 800, 400, TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(transcribe_stream_get_state(s.get()), TRANSCRIBE_STREAM_STREAMING);
    EXPECT_EQ(transcribe_stream_last_status(s.get()), 0);
    EXPECT_GT(fam(s).committed_frames, 0);
    EXPECT_EQ(fam(s).pcm_start + static_cast<int64_t>(fam(s).pcm_buffer.size()), 1200) << "the samples are kept";
    EXPECT_GE(fam(s).committed_frames, committed);
    transcribe_set_abort_callback(s.get(), nullptr, nullptr);
    transcribe_stream_reset(s.get());
    EXPECT_EQ(transcribe_stream_get_state(s.get()), 0);
    EXPECT_EQ(fam(s).committed_frames, 0);
    EXPECT_EQ(fam(s).pcm_start, 0);
    EXPECT_TRUE(fam(s).pcm_buffer.empty());
    ASSERT_EQ(fam(s).cross_k_rows.size(), 2u);
    EXPECT_TRUE(fam(s).cross_k_rows[0].empty());
    ASSERT_EQ(begin(s), TRANSCRIBE_OK);
    const transcribe_stream_update u = feed(s, model.clip.data(), model.clip.size());
    EXPECT_EQ(u.audio_ms, 100);
    finalize(s);
    EXPECT_EQ(full_text(s), want);
}

// The commit path refuses inconsistent requests and lists: bad frame ranges, frames the encoder cannot
// continue with, a slice reaching before the trimmed samples, per-layer lists of the wrong count or size.
TEST(MoonshineStreamingStream, CommitPathChecks) {
    TempDir dir;
    CSession s = open_model(dir);
    const auto &m = static_cast<const mss::MoonshineStreamingModel &>(*s->model);
    ASSERT_EQ(begin(s), TRANSCRIBE_OK);
    const std::vector<float> x = noisy_sine(30 * 80, 7);
    feed(s, x.data(), x.size());
    ASSERT_EQ(fam(s).committed_frames, 27);
    ASSERT_GT(fam(s).pcm_start, 0); // trimmed
    LogCapture log;
    struct Range {
        int32_t a, b, c, d;
    } const bad_ranges[] = {{20, 30, 27, 27}, {20, 30, 28, 27}, {-1, 30, 27, 28}, {28, 30, 27, 28}, {20, 27, 27, 28},
                            // The encoder continues only after the committed frames, and before the end of
                            // the audio only with the frames whose right context is in.
                            {24, 30, 26, 27}, {24, 30, 27, 28}};
    for (const Range &r : bad_ranges) {
        EXPECT_EQ(mss::flush_stable_frames(fam(s), m, r.a, r.b, r.c, r.d), TRANSCRIBE_ERR_INVALID_ARG)
            << r.a << " " << r.b << " " << r.c << " " << r.d;
    }
    EXPECT_EQ(mss::flush_stable_frames(fam(s), m, 0, 30, 27, 28), TRANSCRIBE_ERR_GGUF);
    const std::string underrun = "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=0, "
                                 "pcm_start=" + std::to_string(fam(s).pcm_start) + ")";
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, underrun));
    EXPECT_EQ(mss::flush_stable_frames(fam(s), m, 24, 31, 27, 28), TRANSCRIBE_ERR_INVALID_ARG); // beyond the buffer

    std::vector<std::vector<float>> one_layer(1), two_layers(2);
    const std::vector<float> adapted(16, 0.5f);
    EXPECT_EQ(mss::project_cross_kv_window(fam(s), m, adapted, 1, one_layer, two_layers), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch "
                                                   "(got K=1 V=2, expected 2)"));
    EXPECT_EQ(mss::project_cross_kv_window(fam(s), m, adapted, 0, two_layers, two_layers), TRANSCRIBE_ERR_INVALID_ARG);

    fam(s).cross_v_rows[1].pop_back();
    EXPECT_EQ(mss::decode_partial(fam(s), m, false, true), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_commit: layer 1 size mismatch (K=432 "
                                                   "V=431, expected 432)"));
    fam(s).committed_frames = 0;
    EXPECT_EQ(mss::decode_partial(fam(s), m, false, true), TRANSCRIBE_ERR_INVALID_ARG);
}

} // namespace
} // namespace tolva::test::moonshine_streaming
