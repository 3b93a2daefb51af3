// The greedy decoders of the parakeet heads, run on the host over the encoder output (T frames of D
// floats, frame-major): the token-and-duration transducer, the plain transducer and CTC. Each appends
// to the caller's token list (never clearing it) and answers a status; on a failure the tokens
// already appended stay.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/parakeet/host_decoder.h"
#include "blocks/phrase_boost.h"

namespace transcribe::parakeet {

struct LstmState {
    std::vector<std::vector<float>> h, c; // one list of H floats per layer
    void reset(int layers, int width);
};

// 0; 1 for a null output, T or D below 1, or a width other than the head's; 8 when a graph cannot be
// built or computed, or (per-frame budget) when the iteration cap of 16 T + 1024 is reached.
int decode_tdt_greedy(const HostDecoderWeights &w, const float *enc, int T, int D, int n_threads,
                      std::vector<TdtToken> &out, const PhraseBoost *boost);
int decode_rnnt_greedy(const HostDecoderWeights &w, const float *enc, int T, int D, int n_threads,
                       std::vector<TdtToken> &out, const PhraseBoost *boost);
// The RNN-T loop over one chunk of a stream, continuing from the stream's LSTM state and last token
// (reset to zeros and -1 when the state is not shaped for the predictor); tokens are stamped with
// frame_offset plus their frame. State and token are replaced only on success. 2 for a head other
// than RNN-T.
int decode_rnnt_greedy_streaming(const HostDecoderWeights &w, const float *enc, int T, int D, LstmState &state,
                                 int32_t &last_token, int64_t frame_offset, int n_threads, std::vector<TdtToken> &out);
// The thread count is not used.
int decode_ctc_greedy(const HostDecoderWeights &w, const float *enc, int T, int D, int n_threads,
                      std::vector<TdtToken> &out);

// How peaked a step's distribution over the V token logits is: 1 - entropy / ln V (1 when V is 1).
float transducer_confidence(const float *logits, int V);

} // namespace transcribe::parakeet
