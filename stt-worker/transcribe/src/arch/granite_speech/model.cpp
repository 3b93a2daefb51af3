// The granite_speech descriptor, the model and session objects and the loading hooks.
#include "arch/granite_speech/model.h"

#include <algorithm>
#include <cmath>

#include "arch/granite_speech/prompt.h"
#include "arch/granite_speech/run.h"
#include "blocks/encdec_load.h"
#include "blocks/shaw_attention.h"
#include "core/load_cost.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/try.h"
#include "gguf.h"

namespace transcribe::granite {

namespace {

// The capability keys that only this family reads; each feature bit is written either way.
int read_feature_keys(const gguf_context *ctx, transcribe_model &m) {
    // A file that lacks one of these keys is treated as not having the feature.
    bool word_ts = false, diarization = false, vocabulary = false, prefix = false;
    TRY(read_optional_bool_kv(ctx, "stt.capability.word_timestamps", kTag, false, word_ts));
    TRY(read_optional_bool_kv(ctx, "stt.capability.speaker_diarization", kTag, false, diarization));
    TRY(read_optional_bool_kv(ctx, "stt.capability.vocabulary", kTag, false, vocabulary));
    TRY(read_optional_bool_kv(ctx, "stt.capability.transcript_prefix", kTag, false, prefix));
    // This only lowers the level. A true key leaves caps.timestamps alone, so the word level from
    // apply_family_invariants must already be in place when this runs.
    if (!word_ts) m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    // Takes a bit index, not a mask. Clearing matters as much as setting: a bit left on by earlier
    // defaults must not outlive a key that is false or absent.
    const auto set_bit = [&m](int bit, bool on) {
        if (on) {
            m.features |= uint64_t{1} << bit;
        } else {
            m.features &= ~(uint64_t{1} << bit);
        }
    };
    set_bit(TRANSCRIBE_FEATURE_DIARIZATION, diarization);
    set_bit(TRANSCRIBE_FEATURE_VOCABULARY, vocabulary);
    set_bit(TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX, prefix);
    return TRANSCRIBE_OK;
}

// The audio limit is stored even when the guard below returns early, in which case it is 0. The
// context fields are then left untouched and ctx_limits_known is not set.
void publish_limits(GraniteModel &m) {
    const GraniteHParams &hp = m.hp;
    m.caps.max_audio_ms = static_cast<int64_t>(granite_max_audio_ms(hp));
    const int32_t Q = queries_per_window(hp);
    if (Q < 1 || hp.fe_hop_length < 1 || hp.fe_sample_rate < 1 || hp.dec_max_pos < 1) return;
    m.ctx_limits_known = true;
    m.max_n_ctx = hp.dec_max_pos;
    // The two reserves sum to the 320 positions that granite_max_audio_ms subtracts; changing one
    // place without the other makes the published limits disagree.
    m.ctx_prompt_reserve = 64;
    m.ctx_output_reserve = 256;
    // Audio time covered by one decoder position: W / Q encoder frames, each of two mel frames.
    // With W = 15, Q = 3, hop 160 and 16000 Hz this is 5 * 2 * 160 * 1000 / 16000 = 100 ms.
    m.ms_per_ctx_position = (static_cast<double>(hp.window_size) / Q) * 2.0 * hp.fe_hop_length * 1000.0 /
                            static_cast<double>(hp.fe_sample_rate);
    // The final 2 counts keys and values. For example, 4 heads of 128 over 40 layers give 4 * 128
    // * 40 * 2 = 40960 elements a position.
    m.kv_elems_per_position = int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim * hp.dec_n_layers * 2;
}

// Needs m.vocab filled beforehand, since the chat tokens are looked up in it. The limits are
// published only after the hyper-parameters have passed their checks.
int read_rest(const gguf_context *ctx, GraniteModel &m) {
    TRY(read_feature_keys(ctx, m));
    TRY(read_optional_string_kv(ctx, "tokenizer.chat_template", kTag, "", m.chat_template));
    TRY(resolve_chat_tokens(m.vocab, m.chat));
    TRY(read_granite_hparams(ctx, m.hp));
    publish_limits(m);
    m.tokenizer_vocab = static_cast<int32_t>(m.vocab.pieces.size());
    m.bos_id = m.vocab.bos_token_id;
    m.eos_id = m.vocab.eos_token_id;
    m.pad_id = m.chat.pad;
    // Decoder output indices are token ids, so a differing count would leave ids without a piece
    // or pieces that can never be produced.
    if (m.tokenizer_vocab != m.hp.dec_vocab_size) {
        return reject_file("granite: tokenizer vocab (%d) != decoder vocab_size (%d)", m.tokenizer_vocab,
                           m.hp.dec_vocab_size);
    }
    if (m.eos_id < 0) return reject_file("granite: tokenizer has no eos_token_id");
    return TRANSCRIBE_OK;
}

int pack_decoder_gate_up(GraniteModel &m) {
    std::vector<causal_lm::GateUpEntry> entries;
    // Each entry carries the address of the block's gate_up, through which the packed tensor is
    // handed back, so dec_blocks must not be resized while packing runs.
    for (GraniteDecBlock &b : m.w.dec_blocks) entries.push_back({b.gate, b.up, &b.gate_up});
    const int st = causal_lm::pack_gate_up(m.plan.primary, m.hp.dec_hidden, m.hp.dec_intermediate, entries, m.packed,
                                           kTag);
    if (st != 0) m.packed.free();
    return st;
}

// Bytes of the projector over `frames` encoder frames: windows of window_size frames padded to whole,
// each read by window_size / downsample_rate queries through every layer's cross-attention.
double projector_bytes(const GraniteHParams &hp, double frames) {
    // A part-filled window costs as much as a full one: 50.5 frames in windows of 15 count as 4.
    // Doubles keep large key values from overflowing the estimate.
    const double W = hp.window_size, Q = queries_per_window(hp), windows = std::ceil(frames / W);
    const double per_window = 2.0 * Q * W * hp.prj_n_heads + 3.0 * W * hp.prj_encoder_hidden +
                              Q * (8.0 * hp.prj_hidden + 2.0 * hp.prj_intermediate);
    // Four bytes per value, with every layer counted as if its tensors were held at once.
    return 4.0 * windows * per_window * std::max(hp.prj_n_layers, 1);
}

// What the keys add up to: the front end a second of audio, and a run on a second of audio through the
// encoder's blocks of context_size frames and the projector's windows. Real files give blocks of 200
// frames and windows of 15; a window of tens of thousands pads every second to gigabytes of scores.
int check_costs(const transcribe_model *model, const CostLimits &limits) {
    const GraniteHParams &hp = static_cast<const GraniteModel &>(*model).hp;
    TRY(check_mel_cost(kTag, granite_mel_config(hp)));
    // One second's hops plus one frame, halved by the stacking: 100 hops give 50.5 encoder frames.
    const double frames = (kInputRate / hp.fe_hop_length + 1.0) / 2.0;
    const double encoder = granite_conformer::shaw_pass_bytes(hp.enc_n_heads, hp.enc_head_dim, hp.enc_hidden,
                                                              hp.enc_context_size, frames);
    return check_memory_estimate(kTag, "a run on a second of audio",
                                 "stt.granite.encoder.context_size, stt.granite.window_size and "
                                 "stt.granite.downsample_rate with the encoder and projector sizes",
                                 encoder + projector_bytes(hp, frames), limits);
}

} // namespace

// Keys read and used for nothing take any value; the shared bounds of core/key_limits hold the rest.
constexpr KeyLimit kKeyLimits[] = {
    unused_key("stt.granite.projector.cross_attn_frequency"),
    unused_key("stt.granite.projector.max_pos_emb"),
    unused_key("stt.granite.audio_token_id"),
};

// The address of this object also identifies the family: load_weights and init_context compare
// model->arch with it before they downcast or accept a model.
const Arch arch = {
    .name = "granite_speech",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .run_validate = run_validate,
    .key_limits = kKeyLimits,
    .check_costs = check_costs,
};

void apply_family_invariants(transcribe_model &model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    model.caps.translate = 1;
    model.features |= 0x8;
    model.caps.n_languages = 0;
    model.caps.languages = nullptr;
}

// Resets chat first, so ids from an earlier vocabulary cannot remain. The three listed pieces are
// mandatory and the first one missing ends the load.
int resolve_chat_tokens(const Tokenizer &vocab, ChatTokens &chat) {
    chat = ChatTokens{};
    const struct {
        const char *piece;
        int32_t *id;
    } required[] = {{"<|audio|>", &chat.audio}, {"<|end_of_text|>", &chat.end_of_text}, {"<|pad|>", &chat.pad}};
    for (const auto &p : required) {
        *p.id = vocab.find(p.piece);
        if (*p.id < 0) return reject_file("granite: tokenizer missing required piece \"%s\"", p.piece);
    }
    // The role markers are optional: a missing one keeps a negative id, which users of ChatTokens
    // must test before placing it in a prompt.
    chat.start_of_role = vocab.find("<|start_of_role|>");
    chat.end_of_role = vocab.find("<|end_of_role|>");
    return TRANSCRIBE_OK;
}

int load_header(Loader &loader, const transcribe_model_load_params *, transcribe_model **out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    return encdec::load_family_header<GraniteModel>(
        loader, arch, k_default_variant, apply_family_invariants,
        [&loader](GraniteModel &m) { return read_rest(loader.gguf, m); }, out);
}

int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model) {
    // The arch comparison must come before the static_cast, which does no checking of its own.
    if (model == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &m = static_cast<GraniteModel &>(*model);
    m.mel.reset();
    // Lowered before the front end is rebuilt, so a failed load does not leave the flag claiming
    // that one exists.
    m.mel_built = false;
    TRY(load_mel_frontend(loader.gguf, m.path, granite_mel_config(m.hp), false, kTag, m.mel));
    m.mel_built = true;
    const auto bind = [&m](ggml_context *ctx) { return build_granite_weights(ctx, m.hp, m.w); };
    // Works on the tensors that bind stores in m.w, so it can only follow it. TRY returns from the
    // lambda, which makes a batch-norm failure the status of the whole step and skips the packing.
    const auto prepare = [&m] {
        TRY(fuse_batch_norm(m));
        return pack_decoder_gate_up(m);
    };
    return encdec::load_weights(kTag, {m, m.path, m.weight_ctx, m.plan, m.storage}, params, bind, prepare);
}

int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out) {
    if (model == nullptr || params == nullptr || out == nullptr || model->arch != &arch) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    // Ownership passes to the caller through out. The session only points at the model and does
    // not free it, so the model has to outlive it.
    auto *s = new GraniteSession();
    s->model = model;
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
    // struct_size tells how much of the struct the caller really has. With a shorter one n_ctx
    // would lie beyond the caller's memory, so it is not read and 0 is used.
    s->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    s->encoder_flash = false;
    s->decoder_flash = true;
    // Runs after both defaults are assigned, otherwise they would overwrite what the environment
    // asked for.
    flash::apply_env_overrides(s->encoder_flash, s->decoder_flash);
    *out = s;
    return TRANSCRIBE_OK;
}

GraniteModel::~GraniteModel() {
    // The buffers and the contexts describing their tensors go before plan.release(), because ggml
    // buffers must be freed while their backend still exists. primary_backend is only cleared, not
    // freed here.
    release_buffer(bn_buffer);
    release_context(bn_ctx);
    packed.free();
    release_context(weight_ctx);
    storage.reset();
    plan.release();
    primary_backend = nullptr;
    mel.reset();
}

GraniteSession::~GraniteSession() {
    kv.free();
    kv_batched.free();
    release_scratch();
}

} // namespace transcribe::granite
