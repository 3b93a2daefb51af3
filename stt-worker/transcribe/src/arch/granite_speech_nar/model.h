// The granite_speech_nar family: a conformer encoder whose mid-depth CTC and windowed BPE CTC heads
// give a first token hypothesis, a windowed query projector that turns chosen encoder layers into
// audio embeddings, and one bidirectional pass of a Granite language model over the audio and the
// hypothesis (with insertion slots) that predicts the corrected tokens. There is no decoding loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blocks/causal_lm_blocks.h"
#include "blocks/mel_frontend.h"
#include "blocks/shaw_conformer.h"
#include "blocks/tokenizer.h"
#include "core/backend.h"
#include "core/model.h"
#include "core/session.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "ggml.h"

struct gguf_context;

namespace transcribe {
struct Loader;
}

namespace transcribe::granite_nar {

// The family's name at the head of its log lines and errors.
inline constexpr const char *kTag = "granite_nar";

// The family's hooks: loading, sessions and the single run (no batch, streams or role tables).
extern const Arch arch;

inline constexpr const char *k_default_variant = "granite-speech-nar";

struct GraniteNarHParams {
    std::string variant;
    int32_t enc_n_layers = 0, enc_hidden = 0, enc_n_heads = 0, enc_head_dim = 0;
    int32_t enc_input_dim = 0, enc_output_dim = 0;
    int32_t enc_bpe_output_dim = 0, enc_bpe_pool_window = 0, enc_bpe_blank_id = 0;
    int32_t enc_self_cond_layer = 0;
    int32_t enc_ff_mult = 0, enc_conv_kernel = 0, enc_conv_expansion = 0;
    int32_t enc_max_pos_emb = 0, enc_context_size = 0;
    std::vector<int32_t> enc_layer_indices = {-1};
    int32_t prj_n_layers = 0, prj_hidden = 0, prj_mlp_ratio = 0, prj_n_heads = 0;
    int32_t prj_encoder_dim = 0, prj_num_encoder_layers = 0;
    int32_t prj_block_size = 0, prj_downsample_rate = 0, prj_llm_dim = 0;
    float prj_layernorm_eps = 1e-6f;
    bool prj_attn_bias = true, prj_mlp_bias = true, scale_projected_embeddings = true;
    int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0;
    int32_t dec_n_heads = 0, dec_n_kv_heads = 0, dec_head_dim = 0;
    std::string dec_hidden_act;
    float dec_rms_norm_eps = 1e-5f, dec_rope_theta = 10000.0f;
    int32_t dec_max_pos = 0;
    bool dec_tie_embeddings = true;
    int32_t dec_vocab_size = 0;
    float dec_embedding_multiplier = 1.0f, dec_logits_scaling = 1.0f;
    float dec_attention_multiplier = 1.0f, dec_residual_multiplier = 1.0f;
    int32_t dec_bos_id = 0, dec_eos_id = 0, dec_pad_id = 0;
    std::string fe_type;
    int32_t fe_sample_rate = 0, fe_num_mels = 0, fe_n_fft = 0, fe_win_length = 0, fe_hop_length = 0;
    std::string fe_window, fe_normalize;
    std::string fe_pad_mode = "reflect", fe_mel_norm = "htk";
    std::vector<std::string> ctc_chars;
};

using GraniteNarEncBlock = granite_conformer::ShawConformerLayer;

struct GraniteNarProjBlock {
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr;
    ggml_tensor *v_w = nullptr, *v_b = nullptr, *o_w = nullptr, *o_b = nullptr;
    ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

// A language-model block: no biases, no q/k norms; gate and up are packed into gate_up at load.
using GraniteNarDecBlock = causal_lm::LayerTensors;

struct GraniteNarWeights {
    ggml_tensor *input_linear_w = nullptr, *input_linear_b = nullptr;
    ggml_tensor *ctc_proj_w = nullptr, *ctc_proj_b = nullptr;
    ggml_tensor *ctc_bypass_w = nullptr, *ctc_bypass_b = nullptr;
    ggml_tensor *ctc_bpe_w = nullptr, *ctc_bpe_b = nullptr; // absent without a BPE head
    std::vector<GraniteNarEncBlock> enc_blocks;
    ggml_tensor *prj_layer_projector_w = nullptr, *prj_layer_projector_b = nullptr;
    ggml_tensor *prj_out_norm_w = nullptr, *prj_out_norm_b = nullptr;
    ggml_tensor *prj_out_linear_w = nullptr, *prj_out_linear_b = nullptr;
    ggml_tensor *prj_query = nullptr, *prj_window_positions = nullptr;
    std::vector<ggml_tensor *> prj_layer_norm_w, prj_layer_norm_b;
    std::vector<GraniteNarProjBlock> prj_blocks;
    ggml_tensor *token_embd = nullptr;
    std::vector<GraniteNarDecBlock> dec_blocks;
    ggml_tensor *output_norm = nullptr;
};

struct GraniteNarModel : transcribe_model {
    ~GraniteNarModel() override;

    const Tokenizer *tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    GraniteNarHParams hp;
    GraniteNarWeights w;
    ggml_context *weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    ggml_context *bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    causal_lm::PackedGateUpHandles packed;
    std::unique_ptr<MelFrontend> mel;
    bool mel_built = false;
    std::string path;
};

struct GraniteNarSession : transcribe_session {
    ~GraniteNarSession() override;

    std::vector<float> encoder_buffer; // the stacked mel input, then the concatenated encoder layers
    std::vector<float> audio_embeddings;
    int32_t n_enc_frames = 0;
    int32_t n_audio = 0;
    bool encoder_flash = false;
    bool decoder_flash = true;
};

int read_granite_nar_hparams(const gguf_context *ctx, GraniteNarHParams &hp);
MelConfig granite_nar_mel_config(const GraniteNarHParams &hp);
// The encoder block an entry of layer_indices names (counted from 1, negative from the end, 0 the
// first), or -1 when it names none.
int32_t resolve_layer_index(int32_t entry, int32_t n_layers);
// Audio tokens per projector window, or 0 when the hyper-parameters give none.
int32_t queries_per_window(const GraniteNarHParams &hp);
uint64_t granite_nar_max_audio_ms(const GraniteNarHParams &hp);
// Stacked mel frame t holds frame 2t's bands, then frame 2t + 1's (an odd last frame dropped): 1 for no
// samples or fewer than 2 frames, 4 for a short buffer, or the front end's status.
int compute_mel_encoder_input(const MelFrontend &mel, const float *samples, int64_t n_samples, int n_threads,
                              std::vector<float> &out, int32_t &n_frames);
int build_granite_nar_weights(ggml_context *ctx, const GraniteNarHParams &hp, GraniteNarWeights &w);
int fuse_batch_norm(GraniteNarModel &model);
int pack_text_gate_up(GraniteNarModel &model);
// The encoder layer sizes the shared conformer layer reads.
granite_conformer::ShawLayerDims encoder_dims(const GraniteNarHParams &hp);
void apply_family_invariants(transcribe_model &model);

int load_header(Loader &loader, const transcribe_model_load_params *params, transcribe_model **out);
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model);
int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out);

} // namespace transcribe::granite_nar
