// What the nemotron3_diar chunk loop keeps between steps: stream parameters with their presets, the
// speaker cache and FIFO with their update and compression, and the exact top-k selection the
// compression chooses frames with. Host arithmetic only.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "arch/nemotron3_diar/model.h"

namespace transcribe::nemotron3_diar {

// Lengths in encoder frames.
struct StreamParams {
    int32_t chunk_len = 340;
    int32_t chunk_left_context = 0;
    int32_t chunk_right_context = 40;
    int32_t fifo_len = 40;
    int32_t spkcache_len = 264;
    int32_t spkcache_update_period = 300;
    int32_t spkcache_sil_frames_per_spk = 1;
    float pred_score_threshold = 0.25f;
    float scores_boost_latest = 0.05f;
    float strong_boost_rate = 0.75f;
    float weak_boost_rate = 1.5f;
    float min_pos_scores_rate = 0.5f;
    int32_t max_index = 99999;
};

struct StreamState {
    std::vector<float> spkcache;
    std::vector<float> spkcache_preds;
    int32_t spkcache_frames = 0;
    uint8_t spkcache_preds_valid = 0;
    std::vector<float> fifo;
    std::vector<float> fifo_preds;
    int32_t fifo_frames = 0;
    int32_t n_compressions = 0;
    std::vector<float> out;
    int32_t n_out = 0;
};

// ---- parameters ----

bool preset_is_valid(int preset);
int diarize_run_validate(const transcribe_diarize_params *params);
StreamParams resolve_stream_params(const Nemotron3DiarHParams &hp, int preset);
void apply_named_preset(StreamParams &params, const char *name);
// Every parameter set a stream of this model can run with: the file's values, then each preset row
// over them (the caller's preset and the environment only choose among these).
std::vector<StreamParams> stream_param_choices(const Nemotron3DiarHParams &hp);
// 1 when the parameters cannot drive a stream, else 0.
int check_stream_params(const StreamParams &p);

// ---- top-k ----

// The indices of k best values (NaN first, then larger values; ties resolved by the selection's walk).
std::vector<int64_t> aten_topk_indices(const std::vector<double> &values, int64_t k);
// Adds scale·ln 2 to each speaker's n_boost best frames; scores are frame-major.
void boost_topk_scores(std::vector<float> &scores, int64_t n_frames, int n_speakers, int n_boost, float scale);

// ---- cache and FIFO ----

// preds holds P_c + P_f + T rows (the cache, the FIFO and the chunk the step ran on).
void streaming_update(StreamState &st, const StreamParams &p, int S, int D, const float *chunk_embs, int T,
                      const float *preds, int lc, int rc, const std::vector<float> &sil_emb);
// Compresses the cache back to spkcache_len rows (spkcache_preds must be valid).
void compress_spkcache(StreamState &st, const StreamParams &p, int S, int D, const std::vector<float> &sil_emb);

// A one-dimensional .npy file of `expected` little-endian int64 or bool values; false when it is not
// one (also when it holds another count: nothing is allocated for it).
bool read_npy_1d(const std::string &path, int64_t expected, std::vector<int64_t> &out);
bool read_npy_1d(std::istream &in, int64_t expected, std::vector<int64_t> &out);

} // namespace transcribe::nemotron3_diar
