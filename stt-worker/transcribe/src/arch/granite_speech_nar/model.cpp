// The granite_speech_nar descriptor, the model and session objects and the loading hooks.
#include "arch/granite_speech_nar/model.h"

#include "arch/granite_speech_nar/run.h"
#include "blocks/encdec_load.h"
#include "blocks/shaw_attention.h"
#include "core/load_cost.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/try.h"

namespace transcribe::granite_nar {

namespace {

// Present only when the window's token count could be formed and the sizes it divides by are positive.
void publish_limits(GraniteNarModel &m) {
    const GraniteNarHParams &hp = m.hp;
    m.caps.max_audio_ms = static_cast<int64_t>(granite_nar_max_audio_ms(hp));
    const int32_t q = queries_per_window(hp);
    if (q < 1 || hp.fe_hop_length < 1 || hp.fe_sample_rate < 1 || hp.dec_max_pos < 1) return;
    m.ctx_limits_known = true;
    m.max_n_ctx = hp.dec_max_pos;
    m.ctx_prompt_reserve = 0;
    m.ctx_output_reserve = 256;
    m.ms_per_ctx_position = (static_cast<double>(hp.prj_block_size) / q) * 2.0 * hp.fe_hop_length * 1000.0 /
                            static_cast<double>(hp.fe_sample_rate);
    m.kv_elems_per_position = 2 * int64_t{hp.dec_n_layers} * hp.dec_n_kv_heads * hp.dec_head_dim;
}

int read_rest(const gguf_context *ctx, GraniteNarModel &m) {
    TRY(read_granite_nar_hparams(ctx, m.hp));
    m.hp.dec_bos_id = m.vocab.bos_token_id;
    m.hp.dec_eos_id = m.vocab.eos_token_id;
    if (m.hp.dec_eos_id < 0) return reject_file("granite_nar: tokenizer has no eos_token_id");
    const auto n_tokens = static_cast<int32_t>(m.vocab.pieces.size());
    if (n_tokens != m.hp.dec_vocab_size) {
        return reject_file("granite_nar: tokenizer vocab (%d) != dec_vocab_size (%d)", n_tokens, m.hp.dec_vocab_size);
    }
    publish_limits(m);
    return TRANSCRIBE_OK;
}

} // namespace

// The bounds of this family's numeric keys, held once the header is read and checked (the shared front-end
// keys, epsilons and token ids have theirs in core/key_limits).
constexpr KeyLimit kKeyLimits[] = {
    // Frames pooled into one window of the BPE head (0: no head); the encoder's output is padded to a
    // whole window, so a window of millions of frames pads a second of audio to gigabytes.
    {"stt.granite_nar.encoder.bpe_pool_window", 0, 256},
};

namespace {

// What the keys add up to: the front end a second of audio, and the encoder's blocks of context_size
// frames over a second of stacked mel frame pairs.
int check_costs(const transcribe_model *model, const CostLimits &limits) {
    const auto &hp = static_cast<const GraniteNarModel &>(*model).hp;
    if (int st = check_mel_cost(kTag, granite_nar_mel_config(hp))) return st;
    const double frames = (kInputRate / hp.fe_hop_length + 1.0) / 2.0;
    return check_memory_estimate(kTag, "a run on a second of audio",
                                 "stt.granite_nar.encoder.context_size with the encoder sizes",
                                 granite_conformer::shaw_pass_bytes(hp.enc_n_heads, hp.enc_head_dim, hp.enc_hidden,
                                                                    hp.enc_context_size, frames),
                                 limits);
}

} // namespace

const Arch arch = {
    .name = "granite_speech_nar",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .key_limits = kKeyLimits,
    .check_costs = check_costs,
};

void apply_family_invariants(transcribe_model &model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    model.caps.translate = 0;
    model.features |= 0x8;
}

int load_header(Loader &loader, const transcribe_model_load_params *, transcribe_model **out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    return encdec::load_family_header<GraniteNarModel>(
        loader, arch, k_default_variant, apply_family_invariants,
        [&loader](GraniteNarModel &m) { return read_rest(loader.gguf, m); }, out);
}

int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model) {
    if (model == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &m = static_cast<GraniteNarModel &>(*model);
    m.mel.reset();
    m.mel_built = false;
    TRY(load_mel_frontend(loader.gguf, m.path, granite_nar_mel_config(m.hp), false, kTag, m.mel));
    m.mel_built = true;
    const auto bind = [&m](ggml_context *ctx) { return build_granite_nar_weights(ctx, m.hp, m.w); };
    const auto prepare = [&m] {
        const int st = fuse_batch_norm(m);
        return st != TRANSCRIBE_OK ? st : pack_text_gate_up(m);
    };
    return encdec::load_weights(kTag, {m, m.path, m.weight_ctx, m.plan, m.storage}, params, bind, prepare);
}

int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out) {
    if (model == nullptr || params == nullptr || out == nullptr || model->arch != &arch) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto *s = new GraniteNarSession();
    s->model = model;
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
    s->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    s->encoder_flash = false;
    s->decoder_flash = true;
    flash::apply_env_overrides(s->encoder_flash, s->decoder_flash);
    *out = s;
    return TRANSCRIBE_OK;
}

GraniteNarModel::~GraniteNarModel() {
    packed.free();
    release_buffer(bn_buffer);
    release_context(bn_ctx);
    release_context(weight_ctx);
    storage.reset();
    plan.release();
    primary_backend = nullptr;
    mel.reset();
}

GraniteNarSession::~GraniteNarSession() { release_scratch(); }

} // namespace transcribe::granite_nar
