// The cohere_v2 run: prompt and run configuration, cutting long audio into pieces, encoding and
// greedy decoding of each piece, joining the piece texts, and writing text, segments and words into
// the session. The batch run decodes the blocks that fit one pass together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arch/cohere_v2/align.h"
#include "arch/cohere_v2/greedy.h"
#include "arch/cohere_v2/model.h"

namespace transcribe::cohere_v2 {

// Built per call by make_run_config.
struct RunConfig {
    std::vector<int32_t> prompt_ids; // prefix ids, one style id, one language id
    std::string language;            // the requested code, or "auto"
    int32_t timestamps = 3;          // 0 none, 2 segment, 3 word
    int32_t dump_level = 0;          // 0 .. 3
    int32_t n_ctx = 0;               // prompt plus generated tokens
    int32_t kv_f16 = 0;              // 1: 16-bit decoder caches
};

struct EncodeOptions {
    bool want_heads = false; // also the CTC and word-boundary heads
    int32_t dump_level = 0;
    bool long_form = false;
    std::optional<std::string> dump_suffix; // suffix of the encoder-output dump names
};

struct PieceResult {
    std::string text;
    std::vector<AlignedWord> words;
    std::string align_error; // empty, or why the words are missing
    int32_t n_frames = 0;    // piece samples / hop_length
    bool truncated = false;  // decoding reached the sequence cap before end-of-text
};

// The descriptor's run and batch-run slots.
int run(transcribe_session *session, const float *samples, int n, const transcribe_run_params *params);
int run_batch(transcribe_session *session, const float *const *samples, const int *counts, int n_blocks,
              const transcribe_run_params *params);

// `params` may be null (defaults: the model's default style, automatic language, word timestamps).
int make_run_config(const CohereV2Session &session, const CohereV2Model &model, const transcribe_run_params *params,
                    RunConfig &cfg);
// One utterance, chunked when long; writes the session's current result.
int transcribe_one(CohereV2Session &session, const CohereV2Model &model, const float *samples, uint64_t n,
                   const RunConfig &cfg, bool allow_dumps);
int encode_piece(CohereV2Session &session, const CohereV2Model &model, const float *samples, uint64_t n,
                 const EncodeOptions &opt, Encoded &out);

// The piece texts joined with one space, or with nothing for languages written without spaces.
std::string join_piece_texts(const HParams &hp, const std::string &language, const std::vector<PieceResult> &pieces);


} // namespace transcribe::cohere_v2
