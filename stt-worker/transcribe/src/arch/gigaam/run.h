// The gigaam run and batch run: front end, encoder (in overlapping windows for long audio), greedy
// decoding and the session's result.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "arch/gigaam/encoder.h"
#include "arch/gigaam/model.h"

namespace transcribe::gigaam {

// Encoder frames at or above which the encoder runs in windows.
inline constexpr int32_t kWindowedFrames = 626;
// Encoder frames of context on each side of a window's core.
inline constexpr int32_t kWindowContext = 50;
// Mel frames a batch encodes in one padded graph.
inline constexpr int32_t kBatchMaxMelFrames = 2500;

// The window boundaries over T encoder frames (m: the largest downsampling factor): empty below 626
// frames, else n + 1 boundaries floor(k T / n), n = ceil(T / (526 - m)).
std::vector<int32_t> plan_windows(int32_t T, int32_t m);

// Milliseconds of one encoder frame in token times: the family's frames count as 40 ms whatever
// hop length the file declares.
inline constexpr int64_t kTokenFrameMs = 40;

// A thread that spins on one host core while an accelerator computes, so the host stays awake to
// collect the result. Started only when enabled; the destructor stops and joins it.
class HostKeepWarm {
public:
    explicit HostKeepWarm(bool enabled);
    ~HostKeepWarm();
    HostKeepWarm(const HostKeepWarm &) = delete;
    HostKeepWarm &operator=(const HostKeepWarm &) = delete;
    bool started() const { return thread_.joinable(); }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Keep-warm threads started and joined in this process so far.
int64_t keep_warm_threads_started();
int64_t keep_warm_threads_joined();

// Whether an encoder compute on this model runs a keep-warm thread.
bool keep_warm_enabled(const GigaamModel &m);

// Encodes one mel matrix (mel-major, n_mel frames) and copies "rnnt.encoded" out frame-major.
int encode_mel_slice(GigaamSession &s, const GigaamModel &m, const float *mel, int32_t n_mel, int32_t slot, bool dump,
                     std::vector<float> &out, int32_t &frames, int32_t &width);

int decode_and_populate(GigaamSession &s, const GigaamModel &m, const float *enc, int32_t frames, int32_t width,
                        int32_t batch_index);

int alloc_encoder_graph(GigaamSession &s, const GigaamModel &m, ggml_cgraph *graph);

// Fills an allocated encoder graph's inputs other than the mel rows: positions, rotation tables,
// language slot and frame masks, whichever the build has.
void set_encoder_inputs(const EncoderBuild &g, const GigaamHParams &hp, int32_t slot);

int run_batch_per_utterance(transcribe_session *session, const float *const *samples, const int *counts, int n,
                            const transcribe_run_params *params);
int run_batch_encode(GigaamSession &s, const GigaamModel &m, const std::vector<std::vector<float>> &mels,
                     const std::vector<int> &n_mel, int32_t num_mels, int32_t max_mel, int64_t mel_us);

} // namespace transcribe::gigaam
