// The whisper encoder half: its hyper-parameter record and the front-end reader. The end-of-turn
// family reuses these unchanged, so they keep no dependency on the decoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

} // namespace transcribe::whisper
