// The run and batch run of an attention encoder-decoder recogniser on the shared graphs: features,
// encoder, the cross keys and values once, a prompt pass and greedy decoding over the key/value cache
// (a small graph per step on CPU backends, one fixed-window graph elsewhere); the batch decodes all
// utterances together on GPU backends. The family supplies its prompt, its result text and its words.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "blocks/encdec_cache.h"
#include "blocks/encdec_net.h"
#include "blocks/mel_frontend.h"
#include "blocks/tokenizer.h"
#include "core/backend.h"
#include "core/session.h"

namespace transcribe::encdec {

// A session of such a family.
struct NetSession : transcribe_session {
    ~NetSession() override;
    void on_scratch_released() override { encoder_output = nullptr; }

    ggml_tensor *encoder_output = nullptr; // lives in the compute context
    EncDecKvCache kv;
    std::vector<float> features;
    std::vector<float> pos_emb;
    std::vector<float> inv_freq;
    std::vector<float> encoder_copy; // [H, T] of the current utterance
    bool encoder_flash = true;
    bool decoder_flash = true;
};

// What the run needs of the model.
struct NetModel {
    const Weights *w = nullptr;
    NetShape shape;
    const BackendPlan *plan = nullptr;
    const MelFrontend *mel = nullptr;
    const char *backend_name = "";
    int32_t pos_emb_max_len = 0;
    uint64_t max_audio_ms = 0;
    double ms_per_ctx_position = 0.0;
    int32_t eos_id = -1;
    int32_t dec_layers = 0;
    bool drop_padding_frame = false; // the front end adds a frame the encoder must not see
};

// The family's words. Texts without a format are logged as they are; formats take the arguments
// listed (a format may leave trailing ones unused).
struct RunWords {
    const char *tag;      // scheduler tag and graph messages ("cohere")
    const char *run_tag;  // repetition guard ("cohere run")
    int sites[8];         // encoder, cross, prompt, fixed step, per step, batch encoder, batch cross, batch step
    const char *no_mel;
    const char *mel_failed;        // (status text)
    const char *too_long;          // (T, max, seconds)
    const char *batch_too_long;    // (index, T, max, seconds)
    const char *encode_ctx_oom, *encode_alloc_oom;
    const char *batch_encode_ctx_oom, *batch_encode_alloc_oom;
    const char *sched_failed;
    int sched_status;              // the status of a scheduler that cannot be made
    const char *encode_failed;     // (ggml status)
    const char *degenerate;        // (H, T)
    const char *kv_oom;            // (n_ctx, T, width, layers)
    const char *cross_ctx_oom, *cross_build_failed, *cross_alloc_oom;
    const char *cross_failed;      // (ggml status)
    const char *prompt_ctx_oom, *prompt_build_failed, *prompt_alloc_oom;
    const char *prompt_failed;     // (ggml status)
    const char *step_ctx_oom, *step_build_failed, *step_alloc_oom;
    const char *step_failed;       // per-step graph (ggml status, position)
    const char *fixed_failed;      // fixed step graph (ggml status, position)
    const char *fixed_ctx_oom, *fixed_build_failed;
    const char *cache_full;        // (position); null: none
    const char *window_cap;        // (window, position); null: none
    const char *truncated;         // (tokens kept, cache n_ctx)
    const char *batch_kv_oom;      // (n_ctx, T, width, layers, n)
    const char *batch_cross_ctx_oom, *batch_cross_alloc_oom;
    const char *perf;              // (n, T_max, window, prompt, mel ms, enc ms, n, decode ms)
    bool numbered_block_stages;    // encoder dump stages "encoder.block%d.out", else "encoder.block_mid.out"
    const char *state_stage, *output_stage;
};

// The family's part of a run.
struct RunHooks {
    // The prompt for this run, with the ids of a caller's prefix at its end (raw_prefix); a status
    // other than 0 ends the run. Called after the encoder.
    std::function<int(std::vector<int32_t> &prompt, std::vector<int32_t> &raw_prefix, int32_t &n_ctx)> prompt;
    // Stores the text of the decoded tokens (after a prefix) into the session's result.
    std::function<void(const std::vector<int32_t> &prefix, const std::vector<int32_t> &tokens)> store;
};

int run(NetSession &s, const NetModel &m, const RunWords &words, const float *samples, int n, const RunHooks &hooks);

// The family's part of a batch run: one prompt for all, the decoder context, and the text of each
// result.
struct BatchHooks {
    std::function<void(transcribe_session::ResultSet &r, const std::vector<int32_t> &tokens)> store;
};

// The batch decoded in one graph; callers fall back to serial runs before (`batches_in_one_graph`).
int run_batch(NetSession &s, const NetModel &m, const RunWords &words, const float *const *samples, const int *counts,
              int n, const std::vector<int32_t> &prompt, int32_t n_ctx, const BatchHooks &hooks);

// True when the batch decodes in one graph: more than one utterance, a GPU primary backend, flash
// attention on and no debug dumps.
bool batches_in_one_graph(const NetSession &s, const NetModel &m, int n);

// The decode budget in tokens for T encoder frames: twelve a second of audio, at least 512.
int64_t token_budget(double ms_per_position, int32_t T);

// The decoded text into a session's result or a batch record: the raw text, the text with one
// leading space less and its one segment.
template <typename Result>
void store_text(Result &r, const std::string &raw, std::string text) {
    r.raw_text = raw;
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    transcribe_session::SegmentEntry seg;
    seg.text = text;
    r.segments.push_back(std::move(seg));
    r.full_text = text;
    r.returned_timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    r.has_result = true;
}

} // namespace transcribe::encdec
