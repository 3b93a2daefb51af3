// The streaming core every sortformer diarization runs through: stream parameters with their presets
// and environment overrides, the stream state (speaker cache, FIFO, silence mean), the step graphs
// and the stepping over a view of mel frames.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/sortformer/model.h"

namespace transcribe::sortformer {

// Above every candidate index a compression can make ((frames + silence slots) × speakers, each a
// 32-bit count), so that no real frame is ever taken for an empty slot.
inline constexpr int64_t k_empty_slot = INT64_MAX;

struct SortformerStreamParams {
    int32_t chunk_len = 188;
    int32_t left_context = 1;
    int32_t right_context = 1;
    int32_t fifo_len = 0;
    int32_t spkcache_len = 188;
    int32_t update_period = 188;
    int32_t silence_slots = 3;
    float silence_threshold = 0.2f;
    float score_floor = 0.25f;
    float recent_boost = 0.05f;
    float strong_boost_share = 0.75f;
    float weak_boost_share = 1.5f;
    float min_positive_share = 0.5f;
    int64_t empty_slot_index = k_empty_slot;
    int32_t sync_first_frames = 0;
    int32_t sync_lookback_frames = 0;
    int32_t sync_drop_frames = 0;
};

struct DiarMelView {
    const float *data = nullptr;
    int n_mels = 0;
    int64_t first_frame = 0;
    int64_t end_frame = 0;
    bool frame_major = false;
};

struct SortformerStreamState {
    std::vector<float> spkcache_embs;
    std::vector<float> spkcache_preds;
    int spkcache_frames = 0;
    bool spkcache_preds_valid = false;
    std::vector<float> fifo_embs;
    std::vector<float> fifo_preds;
    int fifo_frames = 0;
    std::vector<float> silence_mean;
    int64_t silence_count = 0;
    std::vector<float> out_preds;
    int emitted_frames = 0;
    int compress_count = 0;
};

struct DiarStreamScratch {
    DiarStreamScratch() = default;
    ~DiarStreamScratch();
    DiarStreamScratch(const DiarStreamScratch &) = delete;
    DiarStreamScratch &operator=(const DiarStreamScratch &) = delete;

    ggml_context *step_ctx = nullptr;
    std::vector<float> pos_table;
    std::vector<float> inv_freq;
    SortformerStreamState state;
    int64_t mel_cursor = 0;
    int step_count = 0;
    std::vector<float> mel_window;
    std::vector<float> chunk_embs;
    std::vector<float> concat;
    std::vector<float> step_out;
};

// The compute a step needs: the model's pieces and the session's scheduler.
struct DiarNet {
    const SortformerHParams &hp;
    const parakeet::ParakeetHParams &geometry;
    const parakeet::ParakeetWeights &enc;
    const SortformerWeights &diar;
    const char *backend_name;
    ggml_backend_sched_t sched;
    int n_threads;
};

SortformerStreamParams resolve_stream_params(const SortformerHParams &hp, int preset);
// Every parameter set the file and the presets give a stream (the environment's overrides are the
// user's own): the file's values, then each preset row over them.
std::vector<SortformerStreamParams> stream_param_choices(const SortformerHParams &hp);
// 1 when the parameters cannot drive a stream (chunk below 1, negative lengths or contexts).
int check_stream_params(const SortformerStreamParams &p);

void diar_stream_start(DiarStreamScratch &scratch, int d);
int64_t diar_stream_keep_from(const DiarStreamScratch &scratch, const SortformerStreamParams &p, int factor);
// end >= 0: the stream ends at mel frame `end`; end < 0: more frames may come. `core` may be null.
int diar_stream_advance(DiarStreamScratch &scratch, const DiarNet &net, const SortformerStreamParams &p,
                        const DiarMelView &view, int64_t end, SessionCore *core);

void streaming_update_sync(SortformerStreamState &st, const SortformerStreamParams &p, int S, int d,
                           const float *chunk_embs, int Tc, const float *preds, int T, int lc, int rc);
void compress_spkcache(SortformerStreamState &st, const SortformerStreamParams &p, int S, int d);
void boost_topk_scores(std::vector<float> &scores, int n_frames, int S, int k, float scale);

// ---- graphs ----

// One post-LN transformer block: x [D, T] -> [D, T].
ggml_tensor *tf_block(ggml_context *ctx, const SortformerTfBlock &b, ggml_tensor *x, int D, int Ht, int T);
// Projection, transformer blocks and head on encoder frames [d, T] -> sigmoid activities [S, T].
ggml_tensor *build_diar_head(ggml_context *ctx, const SortformerHParams &hp, const SortformerWeights &w, ggml_tensor *x,
                             ggml_tensor **tf_out);
// Window mel frames (band-major X × n_mels) -> Tc × d encoder frames: 0, 4, 7 or 8.
int run_pre_encode(DiarStreamScratch &scratch, const DiarNet &net, const std::vector<float> &mel, int X,
                   std::vector<float> &out, int &Tc);
// [cache | FIFO | chunk] frames (T × d) -> T × S activities: 0, 4, 7 or 8.
int run_step_graph(DiarStreamScratch &scratch, const DiarNet &net, const std::vector<float> &concat, int T,
                   std::vector<float> &out);

} // namespace transcribe::sortformer
