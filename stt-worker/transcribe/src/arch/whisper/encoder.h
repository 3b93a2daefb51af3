// The whisper encoder half: the hyper-parameter record, the front-end reader and mel front end, the
// tensor records with the encoder's binding, and the encoder graph. The end-of-turn family reuses these
// unchanged, so they keep no dependency on the decoder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blocks/mel_frontend.h"
#include "blocks/whisper_encoder.h"
#include "ggml.h"

struct gguf_context;

namespace transcribe::whisper {

struct WhisperHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_n_mels = 0;
    int32_t enc_n_positions = 0; // encoder frames after the stride-2 convolution
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_ffn_dim = 0;
    int32_t dec_n_positions = 0;
    int32_t vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = true;
    bool scale_embedding = false;
    int32_t decoder_start_token_id = -1;
    int32_t no_timestamps_token_id = -1;
    int32_t sot_token_id = -1;
    int32_t transcribe_token_id = -1;
    int32_t translate_token_id = -1;
    int32_t prev_sot_token_id = -1;
    std::vector<int32_t> suppress_tokens;
    std::vector<int32_t> begin_suppress_tokens;
    std::string fe_type;
    int32_t fe_num_mels = 0;
    int32_t fe_sample_rate = 0;
    int32_t fe_n_fft = 0;
    int32_t fe_win_length = 0;
    int32_t fe_hop_length = 0;
    std::string fe_window;
    std::string fe_normalize;
    float fe_dither = 0.0f;
    float fe_pre_emphasis = 0.0f;
    float fe_f_min = 0.0f;
    float fe_f_max = 0.0f;
    std::string fe_pad_mode;
    bool fe_center = true;
    std::string fe_mel_norm;
    int32_t fe_chunk_length = 0;
    int32_t fe_n_samples = 0;    // 0: a window of 480000 samples
    int32_t fe_nb_max_frames = 0; // 0: 3000 mel frames per window
    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;
};

// The front-end keys (stt.frontend.*) and their checks: 0, or 4 after an error log naming the fault.
int read_whisper_frontend_hparams(const gguf_context *ctx, WhisperHParams &hp);

// Replaces `mel` by a front end of the record's settings with per-utterance normalisation; an empty
// filterbank or window makes the front end compute its own. 0, or 4 after an error log (`mel` then
// untouched).
int install_mel_from_buffers(const WhisperHParams &hp, std::vector<float> filterbank, std::vector<float> window,
                             std::unique_ptr<MelFrontend> &mel);

using WhisperEncBlock = transcribe::WhisperEncBlock;

struct WhisperDecBlock {
    ggml_tensor *norm_self_w = nullptr, *norm_self_b = nullptr;
    ggml_tensor *self_q_w = nullptr, *self_q_b = nullptr;
    ggml_tensor *self_k_w = nullptr;
    ggml_tensor *self_v_w = nullptr, *self_v_b = nullptr;
    ggml_tensor *self_out_w = nullptr, *self_out_b = nullptr;
    ggml_tensor *norm_cross_w = nullptr, *norm_cross_b = nullptr;
    ggml_tensor *cross_q_w = nullptr, *cross_q_b = nullptr;
    ggml_tensor *cross_k_w = nullptr;
    ggml_tensor *cross_v_w = nullptr, *cross_v_b = nullptr;
    ggml_tensor *cross_out_w = nullptr, *cross_out_b = nullptr;
    ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr;
    ggml_tensor *fc2_w = nullptr, *fc2_b = nullptr;
};

// Handles into the model's weight context; the token embedding is also the output head.
struct WhisperWeights {
    ggml_tensor *mel_filterbank = nullptr; // [n_fft / 2 + 1, mels]
    ggml_tensor *window = nullptr;         // [n_fft]
    ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr;
    ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr;
    ggml_tensor *enc_pos_emb = nullptr; // [d, max_source_positions]
    ggml_tensor *enc_norm_w = nullptr, *enc_norm_b = nullptr;
    std::vector<WhisperEncBlock> enc_blocks;
    ggml_tensor *token_embd = nullptr;  // [D, vocab]
    ggml_tensor *dec_pos_emb = nullptr; // [D, max_target_positions]
    ggml_tensor *dec_norm_w = nullptr, *dec_norm_b = nullptr;
    std::vector<WhisperDecBlock> dec_blocks;
};

// Binds the front-end tables, the stem and the encoder blocks: 1 null context, 4 at the first tensor
// missing or of a wrong type or shape (logged), 0 when all are bound.
int build_whisper_encoder_weights(ggml_context *ctx, const WhisperHParams &hp, WhisperWeights &w);

struct WhisperEncoderGraph {
    ggml_tensor *mel_in = nullptr; // "enc.mel.in" F32 [mels, frames], column t = frame t
    ggml_tensor *output = nullptr; // "enc.final" F32 [d, frames / 2]
    ggml_tensor *mel = nullptr;    // inspection points
    ggml_tensor *conv1 = nullptr;
    ggml_tensor *conv2 = nullptr;
    ggml_tensor *pos_emb = nullptr;
    ggml_tensor *embed = nullptr;
    ggml_tensor *block_first = nullptr;
    ggml_tensor *block_last = nullptr;
    ggml_tensor *final_out = nullptr;
    std::vector<ggml_tensor *> blocks; // "enc.block.%d.out"
    ggml_cgraph *graph = nullptr;
};

inline constexpr int kEncoderNodes = 8192;

// The encoder over n_mel_frames frames (even, at most twice the positional table) in a no-alloc
// context; a failure is logged and leaves the graph null. `label` is the caller's and goes unused.
WhisperEncoderGraph build_encoder_graph(ggml_context *ctx, const WhisperWeights &w, const WhisperHParams &hp,
                                        int n_mel_frames, bool flash, const char *label);

} // namespace transcribe::whisper
