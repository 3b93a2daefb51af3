// The moonshine_streaming graphs against the double-precision reference: the front end, encoder,
// adapter and decoder stage by stage in three weight types (the decoder over cross keys and values
// filled at once, or projected in pieces and committed as a stream does); head padding and flash
// attention leaving results unchanged; inputs the encoder refuses; and the encoder in windows giving
// the rows of one window.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "arch/moonshine_streaming/graphs.h"
#include "arch/moonshine_streaming/pipeline.h"
#include "core/threads.h"
#include "graph_check.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "reference.h"

namespace tolva::test::moonshine_streaming {
namespace {

namespace mss = transcribe::moonshine_streaming;

struct Loaded : LoadedFixture<mss::MoonshineStreamingModel, ModelRecipe, ModelPtr> {
    explicit Loaded(const ModelRecipe &recipe) : LoadedFixture(recipe, write_model, load_model) {}
};

std::vector<float> samples(size_t n, uint32_t seed) {
    std::vector<float> x = seeded_values(seed, n);
    for (size_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] + 0.3f * static_cast<float>(std::sin(0.05 * i));
    return x;
}

// One thread: these graphs are tiny, and spinning worker threads only slow a busy machine.
bool run_graph(Loaded &f, ggml_cgraph *graph, const std::function<void()> &inputs) {
    transcribe::configure_sched_n_threads(f.sched, 1);
    ggml_backend_sched_reset(f.sched);
    if (!ggml_backend_sched_alloc_graph(f.sched, graph)) return false;
    inputs();
    return ggml_backend_sched_graph_compute(f.sched, graph) == GGML_STATUS_SUCCESS;
}

std::map<std::string, std::vector<float>> encoder_stages(Loaded &f, const std::vector<float> &x, bool flash) {
    std::map<std::string, std::vector<float>> out;
    GraphCtx gc;
    mss::EncoderBuild g = mss::build_encoder_graph(gc.ctx, f.m().w, f.m().hp, static_cast<int>(x.size()), flash);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return out;
    std::vector<ggml_tensor *> kept = {g.cmvn, g.comp, g.linear, g.conv1, g.conv2, g.output};
    kept.insert(kept.end(), g.block_out.begin(), g.block_out.end());
    for (ggml_tensor *t : kept) ggml_set_output(t);
    const bool ok = run_graph(f, g.graph, [&] {
        ggml_backend_tensor_set(g.pcm, x.data(), 0, x.size() * sizeof(float));
        std::vector<float> mask(static_cast<size_t>(g.T * g.T));
        for (size_t l = 0; l < g.masks.size(); ++l) {
            mss::build_sliding_window_mask(g.T, f.dims.windows[2 * l], f.dims.windows[2 * l + 1], mask.data());
            ggml_backend_tensor_set(g.masks[l], mask.data(), 0, mask.size() * sizeof(float));
        }
    });
    EXPECT_TRUE(ok);
    for (ggml_tensor *t : kept) out[ggml_get_name(t)] = tensor_values(t);
    for (size_t l = 0; l < g.block_out.size(); ++l) out["enc.block." + std::to_string(l) + ".out"] = tensor_values(g.block_out[l]);
    return out;
}

std::vector<float> adapter(Loaded &f, const Seq &enc, int first) {
    GraphCtx gc;
    mss::AdapterBuild g = mss::build_adapter_graph(gc.ctx, f.m().w, f.m().hp, static_cast<int>(enc.T));
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return {};
    const std::vector<float> rows(enc.v.begin(), enc.v.end());
    std::vector<int32_t> ids(static_cast<size_t>(enc.T));
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = first + static_cast<int32_t>(i);
    EXPECT_TRUE(run_graph(f, g.graph, [&] {
        ggml_backend_tensor_set(g.encoder_in, rows.data(), 0, rows.size() * sizeof(float));
        ggml_backend_tensor_set(g.pos_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    }));
    return tensor_values(g.output);
}

// The cross keys and values of a stream: the adapted frames projected in two pieces, each layer's
// rows appended on the host, then committed into the cache in the same two pieces, each at its place
// in a store with room for more frames than the stream has.
void project_and_commit(Loaded &f, const Seq &adapted, mss::MoonshineStreamingKvCache &kv) {
    const int T = static_cast<int>(adapted.T), D = f.dims.dec_d;
    std::vector<std::vector<float>> k(static_cast<size_t>(f.dims.dec_layers)), v(k.size());
    for (auto [first, end] : {std::pair{0, T / 2}, std::pair{T / 2, T}}) {
        GraphCtx gc;
        mss::CrossKVProjectionBuild g = mss::build_cross_kv_projection_graph(gc.ctx, f.m().w, f.m().hp, end - first);
        ASSERT_NE(g.graph, nullptr);
        const std::vector<float> rows(adapted.v.begin() + first * D, adapted.v.begin() + end * D);
        ASSERT_TRUE(run_graph(f, g.graph, [&] {
            ggml_backend_tensor_set(g.input, rows.data(), 0, rows.size() * sizeof(float));
        }));
        for (size_t l = 0; l < k.size(); ++l) {
            for (auto [out, host] : {std::pair{g.k_out[l], &k[l]}, std::pair{g.v_out[l], &v[l]}}) {
                const std::vector<float> piece = tensor_values(out);
                host->insert(host->end(), piece.begin(), piece.end());
            }
        }
        GraphCtx cc;
        mss::CrossKVCommitBuild c = mss::build_cross_kv_commit_graph(cc.ctx, f.m().hp, kv, first, end);
        ASSERT_NE(c.graph, nullptr);
        const size_t at = static_cast<size_t>(first) * static_cast<size_t>(D);
        ASSERT_TRUE(run_graph(f, c.graph, [&] {
            for (size_t l = 0; l < k.size(); ++l) {
                ggml_backend_tensor_set(c.k_in[l], k[l].data() + at, 0, ggml_nbytes(c.k_in[l]));
                ggml_backend_tensor_set(c.v_in[l], v[l].data() + at, 0, ggml_nbytes(c.v_in[l]));
            }
        }));
    }
}

// Raw logits of the tokens fed one by one over a cache whose cross half holds the adapted frames,
// filled by the one-utterance graph or, with `streamed`, by projection and commit into a store with
// room for more frames, read at its stride.
std::vector<std::vector<float>> decoder_steps(Loaded &f, const Seq &adapted, const std::vector<int32_t> &tokens,
                                              bool flash, bool streamed = false) {
    mss::MoonshineStreamingKvCache kv;
    const int T = static_cast<int>(adapted.T);
    EXPECT_TRUE(mss::kv_cache_init(kv, f.m().plan.primary, f.dims.max_position, streamed ? T + 7 : T, f.dims.dec_d,
                                   f.dims.dec_layers, GGML_TYPE_F32));
    if (streamed) {
        project_and_commit(f, adapted, kv);
    } else {
        GraphCtx gc;
        mss::CrossKVBuild g = mss::build_cross_kv_graph(gc.ctx, f.m().w, f.m().hp, kv, T);
        const std::vector<float> host(adapted.v.begin(), adapted.v.end());
        EXPECT_TRUE(run_graph(f, g.graph, [&] {
            ggml_backend_tensor_set(g.encoder_out, host.data(), 0, host.size() * sizeof(float));
        }));
    }
    std::vector<std::vector<float>> out;
    for (size_t i = 0; i < tokens.size(); ++i) {
        GraphCtx gc;
        const int32_t pos = static_cast<int32_t>(i);
        mss::DecoderBuild g = mss::build_decoder_graph_kv(gc.ctx, f.m().w, f.m().hp, kv, 1, pos, T, true, flash,
                                                          streamed ? kv.t_cross : 0);
        EXPECT_NE(g.graph, nullptr);
        EXPECT_EQ(g.causal_mask, nullptr);
        ggml_set_output(g.output);
        EXPECT_TRUE(run_graph(f, g.graph, [&] {
            ggml_backend_tensor_set(g.token_ids, &tokens[i], 0, sizeof(int32_t));
            ggml_backend_tensor_set(g.pos_ids, &pos, 0, sizeof(int32_t));
        }));
        out.push_back(tensor_values(g.output));
    }
    kv.free();
    return out;
}

std::vector<double> column(const Seq &s, int64_t t) {
    std::vector<double> v(static_cast<size_t>(s.C));
    for (int64_t c = 0; c < s.C; ++c) v[static_cast<size_t>(c)] = s.at(c, t, 0);
    return v;
}

TEST(MoonshineStreamingGraphs, EveryStageMatchesTheReference) {
    const struct {
        ggml_type type;
        double tolerance;
    } types[] = {{GGML_TYPE_F32, 1e-4}, {GGML_TYPE_F16, 2e-2}, {GGML_TYPE_Q8_0, 6e-2}};
    const std::vector<int32_t> tokens = {kStartId, 3, 7, 12, 5};
    for (const auto &t : types) {
        SCOPED_TRACE(ggml_type_name(t.type));
        ModelRecipe recipe;
        recipe.matrix_type = t.type;
        if (t.type == GGML_TYPE_Q8_0) { // rows of whole 32-value blocks
            Dims &d = recipe.dims;
            d.frame_len = 32;
            d.enc_d = d.dec_d = 32;
            d.enc_head_dim = 16;
            d.enc_ffn = 64;
            d.dec_ffn = 32;
        }
        Loaded f(recipe);
        ASSERT_NE(f.model, nullptr);
        const RefShape shape{recipe.dims};
        const std::vector<float> x = samples(static_cast<size_t>(recipe.dims.frame_len) * 37, 9);
        const auto want = reference_encoder(f.values, shape, x);
        const auto got = encoder_stages(f, x, false);
        for (const auto &[name, seq] : want) {
            ASSERT_TRUE(got.count(name)) << name;
            EXPECT_LT(rel_diff(got.at(name), seq.v), t.tolerance) << name;
        }
        EXPECT_EQ(want.at("enc.final").T, mss::encoder_t_enc(f.m().hp, static_cast<int64_t>(x.size())));

        const Seq &enc = want.at("enc.final");
        const Seq adapted = reference_adapter(f.values, shape, enc, 5);
        EXPECT_LT(rel_diff(adapter(f, enc, 5), adapted.v), t.tolerance) << "adapter";

        const Seq logits = reference_logits(f.values, shape, adapted, tokens);
        for (bool flash : {false, true}) {
            const auto steps = decoder_steps(f, adapted, tokens, flash);
            for (size_t i = 0; i < steps.size(); ++i) {
                EXPECT_LT(rel_diff(steps[i], column(logits, static_cast<int64_t>(i))), std::max(t.tolerance, flash ? 5e-3 : 0.0))
                    << "step " << i << " flash " << flash;
            }
        }
        const auto streamed = decoder_steps(f, adapted, tokens, false, true);
        for (size_t i = 0; i < streamed.size(); ++i) {
            EXPECT_LT(rel_diff(streamed[i], column(logits, static_cast<int64_t>(i))), t.tolerance) << "streamed step " << i;
        }
    }
}

// Heads of 40 padded to 64 inside attention: the reference knows no padding, and the encoder with
// flash attention agrees too.
TEST(MoonshineStreamingGraphs, HeadPaddingLeavesEncoderAndDecoderUnchanged) {
    ModelRecipe recipe;
    Dims &d = recipe.dims;
    d.enc_d = d.dec_d = 40;
    d.enc_heads = d.dec_heads = 1;
    d.enc_head_dim = 40;
    recipe.overrides["stt.moonshine_streaming.pad_head_dim_to_multiple_of"] = uint32_t{32};
    Loaded f(recipe);
    ASSERT_NE(f.model, nullptr);
    EXPECT_EQ(f.m().hp.pad_head_dim_to, 32);
    const RefShape shape{d};
    const std::vector<float> x = samples(static_cast<size_t>(d.frame_len) * 29, 4);
    const auto want = reference_encoder(f.values, shape, x);
    EXPECT_LT(rel_diff(encoder_stages(f, x, false).at("enc.final"), want.at("enc.final").v), 1e-4);
    EXPECT_LT(rel_diff(encoder_stages(f, x, true).at("enc.final"), want.at("enc.final").v), 5e-3);
    const Seq adapted = reference_adapter(f.values, shape, want.at("enc.final"));
    const std::vector<int32_t> tokens = {kStartId, 4, 9};
    const Seq logits = reference_logits(f.values, shape, adapted, tokens);
    const auto steps = decoder_steps(f, adapted, tokens, false);
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_LT(rel_diff(steps[i], column(logits, static_cast<int64_t>(i))), 1e-4) << i;
    }
}

TEST(MoonshineStreamingGraphs, BuildersRefuseWhatTheyCannotBuild) {
    ModelRecipe recipe;
    recipe.dims.dec_d = 32;
    recipe.dims.dec_heads = 4;
    Loaded f(recipe);
    ASSERT_NE(f.model, nullptr);
    const int L = recipe.dims.frame_len;
    const struct {
        int samples;
        std::string message;
    } inputs[] = {
        {L * 8 + 1, "moonshine_streaming encoder: n_samples=161 not a multiple of frame_len=20 (caller must right-pad "
                    "before calling)"},
        {L - 1, "moonshine_streaming encoder: input too short (n_samples=19 → T_enc=0)"},
        {0, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=0)"},
    };
    for (const auto &in : inputs) {
        GraphCtx gc;
        LogCapture log;
        EXPECT_EQ(mss::build_encoder_graph(gc.ctx, f.m().w, f.m().hp, in.samples, false).graph, nullptr) << in.samples;
        char message[256];
        std::snprintf(message, sizeof(message), in.message.c_str(), static_cast<void *>(gc.ctx));
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, message)) << message;
    }
    GraphCtx gc;
    LogCapture log;
    EXPECT_EQ(mss::build_adapter_graph(gc.ctx, f.m().w, f.m().hp, 4).graph, nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                             "moonshine_streaming adapter: enc_h (16) != dec_h (32) but adapter_has_proj=false"));
    mss::MoonshineStreamingKvCache kv;
    ASSERT_TRUE(mss::kv_cache_init_batched(kv, f.m().plan.primary, 64, 10, 32, 2, 3, GGML_TYPE_F32));
    EXPECT_EQ(mss::build_step_graph_batched(gc.ctx, f.m().w, f.m().hp, kv, 64, 10, 3, false).graph, nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "moonshine_streaming step(batched): requires flash path"));
    EXPECT_NE(mss::build_step_graph_batched(gc.ctx, f.m().w, f.m().hp, kv, 64, 10, 3, true).graph, nullptr);
    kv.free();
    // A store with room for 10 frames a layer: rows past its room, or read at a stride that is not
    // the store's, would land in or come from the next layer's rows.
    const int layers = f.dims.dec_layers;
    ASSERT_TRUE(mss::kv_cache_init(kv, f.m().plan.primary, 64, 10, 32, layers, GGML_TYPE_F32));
    ASSERT_EQ(kv.t_cross, 10);
    for (auto [first, end] : {std::pair{4, 11}, std::pair{4, 4}, std::pair{-1, 3}}) {
        EXPECT_EQ(mss::build_cross_kv_commit_graph(gc.ctx, f.m().hp, kv, first, end).graph, nullptr) << first << end;
    }
    EXPECT_EQ(log.count_containing("moonshine_streaming cross_kv_commit: invalid arg"), 3u);
    EXPECT_NE(mss::build_cross_kv_commit_graph(gc.ctx, f.m().hp, kv, 4, 10).graph, nullptr);
    for (int stride : {7, 11}) {
        EXPECT_EQ(mss::build_decoder_graph_kv(gc.ctx, f.m().w, f.m().hp, kv, 1, 0, 8, true, false, stride).graph,
                  nullptr)
            << stride;
    }
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                             "moonshine_streaming decoder_kv: cross stride 7 does not fit T_enc=8 in 10 frames"));
    EXPECT_NE(mss::build_decoder_graph_kv(gc.ctx, f.m().w, f.m().hp, kv, 1, 0, 8, true, false, 10).graph, nullptr);
    kv.free();
}

// A batch's cache (several streams, a self capacity of at most 2048) is never taken for a single run,
// even with the same cross length: its capacity can be below the run's token budget.
TEST(MoonshineStreamingGraphs, SingleRunsRemakeABatchCache) {
    Loaded f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    SessionPtr s = new_session(f.model.get());
    auto &session = static_cast<mss::MoonshineStreamingSession &>(*s);
    ASSERT_TRUE(mss::kv_cache_init_batched(session.kv, f.m().plan.primary, 32, 12, f.dims.dec_d, f.dims.dec_layers, 3,
                                           GGML_TYPE_F32));
    ASSERT_EQ(mss::ensure_kv_cache_for_T(session, f.m(), 12), TRANSCRIBE_OK);
    EXPECT_EQ(session.kv.n_batch, 1);
    EXPECT_EQ(session.kv.n_ctx, f.dims.max_position);
    EXPECT_EQ(session.kv.t_enc, 12);
    const ggml_backend_buffer_t single = session.kv.buffer;
    session.kv.n_past = 5;
    session.kv.cross_ready = true;
    ASSERT_EQ(mss::ensure_kv_cache_for_T(session, f.m(), 12), TRANSCRIBE_OK); // kept, counts reset
    EXPECT_EQ(session.kv.buffer, single);
    EXPECT_EQ(session.kv.n_past, 0);
    EXPECT_FALSE(session.kv.cross_ready);
    ASSERT_EQ(mss::ensure_kv_cache_for_T(session, f.m(), 13), TRANSCRIBE_OK);
    EXPECT_EQ(session.kv.t_enc, 13);
}

// A stream's cross rows stay in a store with room only while nothing else fills the store: after a
// run that packs its own rows there, or in a new store, a partial decode must put every row in again.
TEST(MoonshineStreamingGraphs, AStreamsRowsStayOnlyInItsOwnStore) {
    Loaded f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    SessionPtr s = new_session(f.model.get());
    auto &session = static_cast<mss::MoonshineStreamingSession &>(*s);
    ASSERT_EQ(mss::ensure_kv_cache_for_T(session, f.m(), 8, true), TRANSCRIBE_OK);
    const int32_t room = session.kv.t_cross;
    ASSERT_GT(room, 12);
    EXPECT_EQ(session.cross_stride, room);
    EXPECT_EQ(session.cross_in_cache, 0);
    const struct Step {
        const char *name;
        int32_t T;
        bool stream;
        int32_t in_cache_before;
        int32_t stride, in_cache; // after
    } steps[] = {
        {"the stream grows in its store", 12, true, 8, room, 8},
        {"an offline run packs its rows", 12, false, 12, 0, 0},
        {"the stream comes back to a packed store", 12, true, 12, room, 0},
        {"a larger store is made", room + 1, true, 12, -1, 0},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        session.cross_in_cache = step.in_cache_before;
        ASSERT_EQ(mss::ensure_kv_cache_for_T(session, f.m(), step.T, step.stream), TRANSCRIBE_OK);
        EXPECT_EQ(session.cross_in_cache, step.in_cache);
        EXPECT_EQ(session.cross_stride, step.stride < 0 ? session.kv.t_cross : step.stride);
        EXPECT_GE(session.kv.t_cross, step.T);
    }
}

// Frames placed past the position table are refused with 17; the last rows of the table still adapt.
TEST(MoonshineStreamingGraphs, TheAdapterStaysInsideThePositionTable) {
    Loaded f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    SessionPtr s = new_session(f.model.get());
    auto &session = static_cast<mss::MoonshineStreamingSession &>(*s);
    const std::vector<float> rows(static_cast<size_t>(5 * f.dims.enc_d), 0.25f);
    std::vector<float> adapted;
    LogCapture log;
    EXPECT_EQ(mss::apply_adapter_window(session, f.m(), rows, 5, 60, false, adapted), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                             "moonshine_streaming adapter: frames [60, 65) exceed the 64-entry position table"));
    ASSERT_EQ(mss::apply_adapter_window(session, f.m(), rows, 5, 59, false, adapted), TRANSCRIBE_OK);
    Seq enc = reference::zeros(f.dims.enc_d, 5, 1);
    std::fill(enc.v.begin(), enc.v.end(), 0.25);
    EXPECT_LT(rel_diff(adapted, reference_adapter(f.values, RefShape{f.dims}, enc, 59).v), 1e-5);
    EXPECT_EQ(mss::apply_adapter_window(session, f.m(), rows, 0, 0, false, adapted), TRANSCRIBE_ERR_INVALID_ARG);
}

// A scoped value of the encoder window variable.
struct WindowSetting {
    explicit WindowSetting(const char *value) { setenv("TRANSCRIBE_MOONSHINE_STREAMING_ENC_WINDOW", value, 1); }
    ~WindowSetting() { unsetenv("TRANSCRIBE_MOONSHINE_STREAMING_ENC_WINDOW"); }
};

// The encoder checks the abort callback once per window: a count of windows.
bool count_windows(void *n) {
    ++*static_cast<int *>(n);
    return false;
}

TEST(MoonshineStreamingGraphs, WindowedEncodingGivesTheRowsOfOneWindow) {
    Loaded f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    SessionPtr s = new_session(f.model.get());
    ASSERT_NE(s, nullptr);
    auto &session = static_cast<mss::MoonshineStreamingSession &>(*s);
    int windows = 0;
    session.abort_callback = count_windows;
    session.abort_user_data = &windows;
    // Context 4 + 3 frames before and 3 after a window of 4: 14 encoder frames stay one window. 86
    // input frames are 22 encoder frames whose last window ends with the input, not on a frame edge.
    const struct {
        int64_t input_frames;
        int32_t frames;
        int windows;
    } rows[] = {{56, 14, 0}, {60, 15, 4}, {86, 22, 6}};
    for (const auto &r : rows) {
        const std::vector<float> x = samples(static_cast<size_t>(r.input_frames * f.dims.frame_len), 11);
        std::vector<float> whole, parts;
        int32_t T_whole = 0, T_parts = 0;
        ASSERT_EQ(mss::encode_pcm_to_host(session, f.m(), x.data(), static_cast<int64_t>(x.size()), false, whole,
                                          T_whole),
                  TRANSCRIBE_OK);
        windows = 0;
        {
            WindowSetting small("4");
            ASSERT_EQ(mss::encode_pcm_to_host(session, f.m(), x.data(), static_cast<int64_t>(x.size()), false, parts,
                                              T_parts),
                      TRANSCRIBE_OK);
        }
        EXPECT_EQ(windows, r.windows) << r.frames;
        EXPECT_EQ(T_whole, r.frames);
        EXPECT_EQ(T_parts, r.frames);
        EXPECT_LT(rel_diff(parts, std::vector<double>(whole.begin(), whole.end())), 1e-5) << r.frames;
    }
}

} // namespace
} // namespace tolva::test::moonshine_streaming
