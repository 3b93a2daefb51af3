// The moonshine_streaming family at a realistic size: a model of about 125 M parameters (encoder and
// decoder 10 layers 512 wide, 8 heads of 64, feed-forward 2048, frames of 80 samples, windows (16, 4)
// in every encoder layer, 32,768 tokens, 4096 positions), its matrices in Q8_0 (the embedder's 80-wide
// map in F32), written by this
// program into a temporary folder before the measurements and removed afterwards.
//
// Reported per thread count (2 and 8): encoder time per second of audio against the encoder's matrix
// products alone (the embedder's linear map and both convolutions as their products, then every
// layer's), decoder time per token, peak memory, and the offline run of a 10 s clip. Random weights do
// not end a transcript on their own: with the repetition guard off every decode runs to the audio's
// token budget (89 tokens for 10 s), and the run's real-time factor at 3 tokens a second (30 tokens)
// is the measured run less the measured time of the tokens past 30. Peak memory is the process's
// resident high-water mark, reset after the model file was written; the load average is printed with
// the results. A stream of 30 s in 100 ms pieces follows, with the offline run of that clip as its
// baseline (below).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "arch/moonshine_streaming/graphs.h"
#include "arch/moonshine_streaming/model.h"
#include "arch/moonshine_streaming/pipeline.h"
#include "bench_model.h"
#include "encdec_bench.h"
#include "ggml-backend.h"

namespace {

namespace mss = transcribe::moonshine_streaming;
using namespace bench_model;

constexpr int kD = 512, kLayers = 10, kHeads = 8, kHeadDim = 64, kFf = 2048, kFrame = 80;
constexpr int kVocab = 32768, kPositions = 4096, kLeft = 16, kRight = 4;
constexpr double kClipSeconds = 10.0;
constexpr int kTokensAt3PerSecond = 30;

// The benchmark's own model, and two copies for streams. `ending`: its decoding ends at once, its
// final norm zero, so every logit is 0, and the argmax of equal values is the last id, made the end
// id. `steady`: its decoder does not listen, every cross-attention output map zero, so each partial
// decode's hypothesis is the last one and more, as a real model's mostly is once words are heard.
enum class Variant { own, ending, steady };

int64_t write_model_of(const std::string &path, Variant variant) {
    const bool ending = variant == Variant::ending;
    ModelWriter w(path, GGML_TYPE_Q8_0);
    const std::string p = "stt.moonshine_streaming.";
    w.str("general.architecture", "moonshine_streaming");
    for (const char *part : {"encoder.", "decoder."}) {
        w.u32((p + part + "n_layers").c_str(), kLayers);
        w.u32((p + part + "d_model").c_str(), kD);
        w.u32((p + part + "n_heads").c_str(), kHeads);
        w.u32((p + part + "head_dim").c_str(), kHeadDim);
        w.u32((p + part + "ffn_dim").c_str(), kFf);
    }
    w.str((p + "encoder.activation").c_str(), "gelu");
    w.f32((p + "encoder.frame_ms").c_str(), 5.0f);
    w.u32((p + "encoder.frame_len").c_str(), kFrame);
    std::vector<int32_t> windows;
    for (int i = 0; i < kLayers; ++i) windows.insert(windows.end(), {kLeft, kRight});
    w.i32s((p + "encoder.sliding_windows").c_str(), windows);
    w.str((p + "decoder.activation").c_str(), "silu");
    w.u32((p + "decoder.vocab_size").c_str(), kVocab);
    w.u32((p + "decoder.max_position_embeddings").c_str(), kPositions);
    w.u32((p + "bos_token_id").c_str(), 1);
    w.u32((p + "eos_token_id").c_str(), ending ? kVocab - 1 : 2);
    w.u32((p + "pad_token_id").c_str(), 0);
    w.u32((p + "decoder_start_token_id").c_str(), 1);
    w.str("stt.frontend.type", "raw");
    w.u32("stt.frontend.sample_rate", 16000);
    write_vocabulary(w, {"<unk>", "<s>", "</s>"}, {2, 3, 3}, kVocab, 2);

    w.tensor("enc.embedder.comp.log_k", {1}, 'f', 0.1f);
    // Rows of 80 values are no whole number of Q8_0 blocks: the embedder's map stays F32.
    w.tensor("enc.embedder.linear.weight", {kFrame, kD}, 'f', 0.1f);
    w.tensor("enc.embedder.conv1.weight", {5, kD, 2 * kD}, 'f', 0.02f);
    w.tensor("enc.embedder.conv1.bias", {2 * kD}, 'f');
    w.tensor("enc.embedder.conv2.weight", {5, 2 * kD, kD}, 'f', 0.02f);
    w.tensor("enc.embedder.conv2.bias", {kD}, 'f');
    w.tensor("enc.final_norm.weight", {kD}, 'f', 0.1f, 1.0f);
    for (int i = 0; i < kLayers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        w.tensor(b + "norm_attn.weight", {kD}, 'f', 0.1f, 1.0f);
        for (const char *m : {"q", "k", "v", "out"}) w.tensor(b + "attn." + m + ".weight", {kD, kD}, 'm');
        w.tensor(b + "norm_ffn.weight", {kD}, 'f', 0.1f, 1.0f);
        w.tensor(b + "ffn.fc1.weight", {kD, kFf}, 'm');
        w.tensor(b + "ffn.fc1.bias", {kFf}, 'f');
        w.tensor(b + "ffn.fc2.weight", {kFf, kD}, 'm');
        w.tensor(b + "ffn.fc2.bias", {kD}, 'f');
    }
    w.tensor("adapter.pos_emb.weight", {kD, kPositions}, 'm', 0.05f);
    w.tensor("dec.token_embd.weight", {kD, kVocab}, 'm', 0.05f);
    if (ending) {
        w.tensor_values("dec.final_norm.weight", {kD}, std::vector<float>(kD, 0.0f));
    } else {
        w.tensor("dec.final_norm.weight", {kD}, 'f', 0.1f, 1.0f);
    }
    w.tensor("dec.lm_head.weight", {kD, kVocab}, 'm', 0.05f);
    for (int i = 0; i < kLayers; ++i) {
        const std::string b = "dec.blocks." + std::to_string(i) + ".";
        for (const char *a : {"self_attn.", "cross_attn."}) {
            w.tensor(b + (a[0] == 's' ? "norm_self" : "norm_cross") + ".weight", {kD}, 'f', 0.1f, 1.0f);
            for (const char *m : {"q", "k", "v", "out"}) {
                const std::string name = b + a + m + ".weight";
                if (variant == Variant::steady && a[0] == 'c' && m[0] == 'o') {
                    w.tensor_values(name, {kD, kD}, std::vector<float>(static_cast<size_t>(kD) * kD, 0.0f));
                } else {
                    w.tensor(name, {kD, kD}, 'm');
                }
            }
        }
        w.tensor(b + "norm_ffn.weight", {kD}, 'f', 0.1f, 1.0f);
        w.tensor(b + "ffn.fc1.weight", {kD, 2 * kFf}, 'm');
        w.tensor(b + "ffn.fc1.bias", {2 * kFf}, 'f');
        w.tensor(b + "ffn.fc2.weight", {kFf, kD}, 'm');
        w.tensor(b + "ffn.fc2.bias", {kD}, 'f');
    }
    w.write();
    return w.parameters();
}

int64_t write_model(const std::string &path) { return write_model_of(path, Variant::own); }

BenchState g;

const mss::MoonshineStreamingModel &model() { return static_cast<const mss::MoonshineStreamingModel &>(*g.model); }

// The encoder's matrix products alone over F input frames and T encoder frames: milliseconds.
double encoder_matmuls_ms(int threads, int64_t F, int64_t T) {
    const mss::MoonshineStreamingWeights &w = model().w;
    ggml_init_params ip{ggml_tensor_overhead() * 512 + ggml_graph_overhead(), nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    ggml_cgraph *gf = ggml_new_graph(ctx);
    auto input = [&](int64_t rows, int64_t cols) { return ggml_new_tensor_2d(ctx, GGML_TYPE_F32, rows, cols); };
    ggml_tensor *frames = input(kFrame, F), *x = input(kD, T), *hidden = input(kFf, T);
    ggml_tensor *cols1 = input(5 * kD, (F + 1) / 2), *cols2 = input(5 * 2 * kD, T);
    ggml_build_forward_expand(gf, ggml_mul_mat(ctx, w.embed_linear_w, frames));
    ggml_build_forward_expand(gf, ggml_mul_mat(ctx, ggml_reshape_2d(ctx, w.conv1_w, 5 * kD, 2 * kD), cols1));
    ggml_build_forward_expand(gf, ggml_mul_mat(ctx, ggml_reshape_2d(ctx, w.conv2_w, 5 * 2 * kD, kD), cols2));
    for (const mss::MoonshineStreamingEncBlock &b : w.enc_blocks) {
        for (ggml_tensor *m : {b.q_w, b.k_w, b.v_w, b.out_w, b.fc1_w}) ggml_build_forward_expand(gf, ggml_mul_mat(ctx, m, x));
        ggml_build_forward_expand(gf, ggml_mul_mat(ctx, b.fc2_w, hidden));
    }
    return time_graph_ms(ctx, gf, model().plan.primary, threads, {frames, x, hidden, cols1, cols2});
}

struct Run {
    transcribe_timings t{};
    double wall = 0;
    int tokens = 0;
};

Run run_clip(transcribe_session *s) {
    Run r;
    const auto t0 = std::chrono::steady_clock::now();
    const int st = transcribe_run(s, g.audio.data(), static_cast<int>(g.audio.size()), nullptr);
    r.wall = seconds_since(t0);
    if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
        throw std::runtime_error("run failed with status " + std::to_string(st));
    }
    r.t.struct_size = sizeof(r.t);
    transcribe_get_timings(s, &r.t);
    r.tokens = transcribe_n_tokens(s);
    return r;
}

void encoder(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    auto s = new_bench_session(g.model, threads, 0);
    const int64_t F = static_cast<int64_t>(g.audio.size()) / kFrame;
    const int64_t T = mss::encoder_t_enc(model().hp, static_cast<int64_t>(g.audio.size()));
    for (auto _ : state) {
        const Run r = run_clip(s.get());
        const double baseline = encoder_matmuls_ms(threads, F, T);
        state.SetIterationTime(r.t.encode_ms / 1000.0);
        add(state, "ms_per_audio_s", r.t.encode_ms / kClipSeconds);
        add(state, "matmul_baseline_ms", baseline);
        add(state, "enc_over_matmuls", r.t.encode_ms / baseline);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void decoder(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    auto s = new_bench_session(g.model, threads, 0);
    for (auto _ : state) {
        const Run r = run_clip(s.get());
        state.SetIterationTime(r.t.decode_ms / 1000.0);
        add(state, "ms_per_token", r.t.decode_ms / std::max(r.tokens, 1));
        add(state, "tokens", r.tokens);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void whole_run(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    auto s = new_bench_session(g.model, threads, 0);
    for (auto _ : state) {
        const Run r = run_clip(s.get());
        const double per_token_s = r.t.decode_ms / 1000.0 / std::max(r.tokens, 1);
        const double at_30 = r.wall - std::max(r.tokens - kTokensAt3PerSecond, 0) * per_token_s;
        state.SetIterationTime(at_30);
        add(state, "rtf_30_tokens", at_30 / kClipSeconds);
        add(state, "rtf_measured", r.wall / kClipSeconds);
        add(state, "tokens_measured", r.tokens);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// A stream of 30 s fed in 100 ms pieces at the default decode interval, with the offline run of the
// same clip as its baseline. Each partial decode decodes the whole transcript again, and random
// weights decode to the audio's token budget (about 6.5 tokens a second plus 24): hundreds of
// re-decodes of a growing transcript would take far too long here. So the stream runs on a copy of
// the model whose decoding ends at once, which measures everything a feed does besides the tokens
// (the encoder's step over the new frames, the adapter, the projection, the commit and the first
// decoder step), and the "at 3 tokens/s" figures add to each feed with a partial decode the decoder
// time of 3 tokens a second of committed audio, at the time per token of the offline run of the same
// clip.
constexpr double kStreamSeconds = 30.0;
constexpr int kPiece = 1600; // 100 ms

transcribe_model *load_variant(const char *file, Variant variant) {
    const std::string path = (g.dir / file).string();
    write_model_of(path, variant);
    return load_cpu_model(path);
}

// Other than `ending`, the stream's partial decodes decode, to the token budget of the committed
// audio (6.5 tokens a second plus 24), each checking the previous hypothesis in one pass first; the
// figures are measured whole, with nothing added. On the benchmark's own model (`own`) each new
// hypothesis soon departs from the last, so most of its tokens are decoded one by one: the worst case.
// On `steady` the last hypothesis always holds: the pass over it is what grows with the transcript.
void stream_of(benchmark::State &state, Variant variant) {
    const int threads = static_cast<int>(state.range(0));
    const bool decoding = variant != Variant::ending;
    static const std::vector<float> clip = clip_audio(kStreamSeconds);
    static transcribe_model *ending = nullptr, *steady = nullptr;
    transcribe_model *model = g.model;
    if (variant != Variant::own) {
        transcribe_model *&copy = variant == Variant::ending ? ending : steady;
        if (copy == nullptr) copy = load_variant(variant == Variant::ending ? "ending.gguf" : "steady.gguf", variant);
        model = copy;
    }
    auto offline = new_bench_session(g.model, threads, 0);
    auto s = new_bench_session(model, threads, 0);
    for (auto _ : state) {
        const auto t_off = std::chrono::steady_clock::now();
        const int st_off = transcribe_run(offline.get(), clip.data(), static_cast<int>(clip.size()), nullptr);
        const double offline_s = seconds_since(t_off);
        if (st_off != TRANSCRIBE_OK && st_off != TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
            throw std::runtime_error("offline run failed with status " + std::to_string(st_off));
        }
        transcribe_timings t{};
        t.struct_size = sizeof t;
        transcribe_get_timings(offline.get(), &t);
        const int offline_tokens = transcribe_n_tokens(offline.get());
        const double per_token_s = t.decode_ms / 1000.0 / std::max(offline_tokens, 1);
        const double offline_at3_s = offline_s - std::max(offline_tokens - 3.0 * kStreamSeconds, 0.0) * per_token_s;

        std::vector<double> feed_s, feed_at3_s;
        std::vector<int> feed_tokens;
        std::vector<bool> feed_decoded;
        // How feeds grow with the transcript: per 5 s of audio, the mean and worst feed, printed as the
        // stream goes.
        std::printf("stream on %d threads (offline run %.2f s, %d tokens, %.1f ms a token):\n", threads, offline_s,
                    offline_tokens, per_token_s * 1000.0);
        std::fflush(stdout);
        const size_t per_bucket = static_cast<size_t>(5.0 * 16000 / kPiece);
        const auto print_bucket = [&](size_t b, size_t e) {
            double sum = 0, top = 0, top3 = 0;
            for (size_t i = b; i < e; ++i) {
                sum += feed_s[i];
                top = std::max(top, feed_s[i]);
                top3 = std::max(top3, feed_at3_s[i]);
            }
            std::printf("  %4.0f-%4.0f s: feed mean %7.1f ms, worst %7.1f ms (at 3 tokens/s %7.1f ms, %d tokens)\n",
                        static_cast<double>(b) * kPiece / 16000.0, static_cast<double>(e) * kPiece / 16000.0,
                        sum * 1000.0 / static_cast<double>(e - b), top * 1000.0, top3 * 1000.0, feed_tokens[e - 1]);
            std::fflush(stdout);
        };
        if (transcribe_stream_begin(s.get(), nullptr, nullptr) != TRANSCRIBE_OK) throw std::runtime_error("begin failed");
        int last_decoded = 0;
        for (size_t at = 0; at < clip.size(); at += kPiece) {
            const int n = static_cast<int>(std::min<size_t>(kPiece, clip.size() - at));
            const auto t0 = std::chrono::steady_clock::now();
            if (transcribe_stream_feed(s.get(), clip.data() + at, n, nullptr) != TRANSCRIBE_OK) {
                throw std::runtime_error("feed failed");
            }
            const double dt = seconds_since(t0);
            // A partial decode shows as a new revision only when the text changes, which it never
            // does here: it is told by the decoded frames moving.
            const int decoded_frames = static_cast<const mss::MoonshineStreamingSession &>(*s).decoded_frames;
            const bool decoded = decoded_frames != last_decoded;
            last_decoded = decoded_frames;
            const double committed_s = decoded_frames * 4.0 * kFrame / 16000.0;
            const int tokens = decoded && !decoding ? static_cast<int>(3.0 * committed_s) : 0;
            feed_s.push_back(dt);
            feed_decoded.push_back(decoded);
            feed_at3_s.push_back(dt + tokens * per_token_s);
            feed_tokens.push_back(decoding ? transcribe_n_tokens(s.get()) : static_cast<int>(3.0 * committed_s));
            if (feed_s.size() % per_bucket == 0) print_bucket(feed_s.size() - per_bucket, feed_s.size());
        }
        const auto t_fin = std::chrono::steady_clock::now();
        if (transcribe_stream_finalize(s.get(), nullptr) != TRANSCRIBE_OK) throw std::runtime_error("finalize failed");
        const double finalize_s = seconds_since(t_fin);
        const int final_tokens = transcribe_n_tokens(s.get());
        if (!decoding && final_tokens != 0) throw std::runtime_error("the ending model decoded tokens");
        transcribe_stream_reset(s.get());
        const double finalize_at3_s = finalize_s + 3.0 * kStreamSeconds * per_token_s;

        double total = finalize_s, worst = 0, total_at3 = finalize_at3_s, worst_at3 = 0;
        // Feeds that only commit frames against those that also decode: the first grow with nothing,
        // the second with the committed frames the decode uploads and attends over.
        double plain = 0, plain_worst = 0, decoding = 0;
        size_t n_plain = 0;
        for (size_t i = 0; i < feed_s.size(); ++i) {
            total += feed_s[i];
            total_at3 += feed_at3_s[i];
            worst = std::max(worst, feed_s[i]);
            worst_at3 = std::max(worst_at3, feed_at3_s[i]);
            if (feed_decoded[i]) {
                decoding += feed_s[i];
            } else {
                plain += feed_s[i];
                plain_worst = std::max(plain_worst, feed_s[i]);
                ++n_plain;
            }
        }
        const size_t n_decoding = feed_s.size() - n_plain;
        state.SetIterationTime(total);
        add(state, "feed_mean_ms", (total - finalize_s) * 1000.0 / static_cast<double>(feed_s.size()));
        add(state, "feed_worst_ms", worst * 1000.0);
        add(state, "feed_commit_only_mean_ms", plain * 1000.0 / static_cast<double>(std::max<size_t>(n_plain, 1)));
        add(state, "feed_commit_only_worst_ms", plain_worst * 1000.0);
        add(state, "feed_with_decode_mean_ms",
            decoding * 1000.0 / static_cast<double>(std::max<size_t>(n_decoding, 1)));
        add(state, "finalize_ms", finalize_s * 1000.0);
        add(state, "stream_rtf", total / kStreamSeconds);
        add(state, "offline_rtf", offline_s / kStreamSeconds);
        add(state, "offline_rtf_at3", offline_at3_s / kStreamSeconds);
        add(state, "feed_worst_ms_at3", worst_at3 * 1000.0);
        add(state, "finalize_ms_at3", finalize_at3_s * 1000.0);
        add(state, "stream_rtf_at3", total_at3 / kStreamSeconds);
        add(state, "stream_over_offline_at3", total_at3 / offline_at3_s);
        if (decoding) add(state, "final_tokens", final_tokens);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// Where a partial decode's time goes as the stream grows, for streams of 10, 20 and 30 s (T committed
// frames): putting every frame's cross rows into the cache against putting in only one decode
// interval's new frames (12); 16 decoder steps each with a graph of its own against 16 steps of one
// shared graph; and the one pass over a previous hypothesis of 3 tokens a second. Each pair runs
// back to back, three times, and the least time of each is printed: on a busy machine that is the
// fairest comparison there is.
void partial_decode_parts(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    auto session = new_bench_session(g.model, threads, 0);
    auto &s = static_cast<mss::MoonshineStreamingSession &>(*session);
    const mss::MoonshineStreamingModel &m = model();
    constexpr int kSteps = 16, kNew = 12;
    const auto check = [](bool ok, const char *what) {
        if (!ok) throw std::runtime_error(std::string("partial decode parts: ") + what);
    };
    const auto timed = [](auto &&body) {
        const auto t0 = std::chrono::steady_clock::now();
        body();
        return seconds_since(t0) * 1000.0;
    };
    check(mss::ensure_kv_cache_for_T(s, m, kPositions, true) == TRANSCRIBE_OK, "cache");
    for (auto _ : state) {
        double total = 0;
        for (double seconds : {10.0, 20.0, 30.0}) {
            const int T = static_cast<int>(seconds * 50);
            check(mss::ensure_kv_cache_for_T(s, m, T, true) == TRANSCRIBE_OK, "cache");
            std::vector<float> rows(static_cast<size_t>(T) * kD);
            for (size_t i = 0; i < rows.size(); ++i) rows[i] = 0.05f * std::sin(0.37f * static_cast<float>(i));
            const auto commit = [&](int first) {
                check(mss::fresh_compute_ctx(s, size_t{8} << 20), "context");
                mss::CrossKVCommitBuild c = mss::build_cross_kv_commit_graph(s.compute_ctx, m.hp, s.kv, first, T);
                check(c.graph != nullptr && mss::ensure_scheduler(s, m) == TRANSCRIBE_OK &&
                          mss::allocate_graph(s, c.graph, 0),
                      "commit graph");
                for (size_t l = 0; l < c.k_in.size(); ++l) {
                    ggml_backend_tensor_set(c.k_in[l], rows.data() + static_cast<size_t>(first) * kD, 0,
                                            ggml_nbytes(c.k_in[l]));
                    ggml_backend_tensor_set(c.v_in[l], rows.data() + static_cast<size_t>(first) * kD, 0,
                                            ggml_nbytes(c.v_in[l]));
                }
                check(mss::compute_graph(s, c.graph), "commit");
            };
            const auto steps_own_graphs = [&] {
                for (int32_t q = 0; q < kSteps; ++q) {
                    check(mss::fresh_compute_ctx(s, size_t{4} << 20), "context");
                    mss::DecoderBuild d =
                        mss::build_decoder_graph_kv(s.compute_ctx, m.w, m.hp, s.kv, 1, q, T, true, true, s.kv.t_cross);
                    check(d.graph != nullptr && mss::allocate_graph(s, d.graph, 0), "step graph");
                    const int32_t token = 3 + q;
                    ggml_backend_tensor_set(d.token_ids, &token, 0, sizeof token);
                    ggml_backend_tensor_set(d.pos_ids, &q, 0, sizeof q);
                    check(mss::compute_graph(s, d.graph), "step");
                }
            };
            const auto steps_one_graph = [&] {
                check(mss::fresh_compute_ctx(s, size_t{4} << 20), "context");
                const int window = static_cast<int>(mss::token_budget(m.hp, T));
                mss::StepBuild d = mss::build_step_graph(s.compute_ctx, m.w, m.hp, s.kv, window, T, true, s.kv.t_cross);
                check(d.graph != nullptr && mss::allocate_graph(s, d.graph, 0), "shared step graph");
                std::vector<ggml_fp16_t> mask(static_cast<size_t>(window), ggml_fp32_to_fp16(-INFINITY));
                for (int32_t q = 0; q < kSteps; ++q) {
                    mask[static_cast<size_t>(q)] = ggml_fp32_to_fp16(0.0f);
                    const int32_t token = 3 + q;
                    const int64_t row = q;
                    ggml_backend_tensor_set(d.token_id, &token, 0, sizeof token);
                    ggml_backend_tensor_set(d.pos_id, &q, 0, sizeof q);
                    ggml_backend_tensor_set(d.kv_idx, &row, 0, sizeof row);
                    ggml_backend_tensor_set(d.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
                    check(mss::compute_graph(s, d.graph), "shared step");
                }
            };
            const int n = static_cast<int>(3 * seconds) + 1;
            const auto draft_pass = [&] {
                check(mss::fresh_compute_ctx(s, size_t{4} << 20), "context");
                mss::DecoderBuild d =
                    mss::build_decoder_graph_kv(s.compute_ctx, m.w, m.hp, s.kv, n, 0, T, true, true, s.kv.t_cross);
                check(d.graph != nullptr && mss::allocate_graph(s, d.graph, 0), "draft graph");
                std::vector<int32_t> ids(static_cast<size_t>(n)), pos(static_cast<size_t>(n));
                std::vector<float> causal(static_cast<size_t>(n) * n);
                for (int i = 0; i < n; ++i) {
                    ids[static_cast<size_t>(i)] = 3 + i;
                    pos[static_cast<size_t>(i)] = i;
                    for (int j = 0; j < n; ++j) causal[static_cast<size_t>(i) * n + j] = j <= i ? 0.0f : -INFINITY;
                }
                ggml_backend_tensor_set(d.token_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
                ggml_backend_tensor_set(d.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
                ggml_backend_tensor_set(d.causal_mask, causal.data(), 0, causal.size() * sizeof(float));
                check(mss::compute_graph(s, d.graph), "draft pass");
            };
            std::vector<double> all, fresh, own, shared, pass;
            for (int round = 0; round < 3; ++round) {
                all.push_back(timed([&] { commit(0); }));
                fresh.push_back(timed([&] { commit(T - kNew); }));
                own.push_back(timed(steps_own_graphs));
                shared.push_back(timed(steps_one_graph));
                pass.push_back(timed(draft_pass));
            }
            std::printf("  %2.0f s (T %4d): rows of every frame %7.1f ms, of %d new frames %6.1f ms; %d steps with "
                        "a graph each %7.1f ms, with one graph %7.1f ms; pass over %3d tokens %7.1f ms\n",
                        seconds, T, minimum(all), kNew, minimum(fresh), kSteps, minimum(own), minimum(shared), n,
                        minimum(pass));
            std::fflush(stdout);
            const std::string at = "_" + std::to_string(static_cast<int>(seconds)) + "s";
            add(state, ("rows_every_frame_ms" + at).c_str(), minimum(all));
            add(state, ("rows_new_frames_ms" + at).c_str(), minimum(fresh));
            add(state, ("steps_graph_each_ms" + at).c_str(), minimum(own));
            add(state, ("steps_one_graph_ms" + at).c_str(), minimum(shared));
            add(state, ("draft_pass_ms" + at).c_str(), minimum(pass));
            total += minimum(all) + minimum(fresh) + minimum(own) + minimum(shared) + minimum(pass);
        }
        state.SetIterationTime(total / 1000.0);
    }
}

void stream(benchmark::State &state) { stream_of(state, Variant::ending); }
void stream_decoding(benchmark::State &state) { stream_of(state, Variant::own); }
void stream_steady(benchmark::State &state) { stream_of(state, Variant::steady); }

} // namespace

int main(int argc, char **argv) {
    // Every decode runs to the audio's token budget.
    setenv("TRANSCRIBE_NO_REPETITION_GUARD", "1", 1);
    std::printf("matrices: q8_0\n");
    return run_bench_program(argc, argv,
                             {.family = "moonshine_streaming",
                              .log_variable = "MOONSHINE_STREAMING_BENCH_LOG",
                              .write_model = write_model,
                              .clip_seconds = kClipSeconds,
                              .iterations = 2,
                              .encoder = encoder,
                              .decoder = decoder,
                              .clip_run = whole_run,
                              .extras = {{"/stream_30s_100ms_pieces", stream, 1},
                                         {"/stream_30s_100ms_pieces_decoding", stream_decoding, 1},
                                         {"/stream_30s_100ms_pieces_steady_hypothesis", stream_steady, 1},
                                         {"/partial_decode_parts", partial_decode_parts, 1}}},
                             g);
}
