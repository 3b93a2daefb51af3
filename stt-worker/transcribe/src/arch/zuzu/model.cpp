// The zuzu descriptor, the keys and tensors of its GGUF file and the two load hooks.
#include "arch/zuzu/model.h"

#include <cmath>
#include <memory>
#include <string>

#include "core/load_cost.h"
#include "core/loader.h"
#include "core/log.h"
#include "gguf.h"

namespace transcribe::sava {

namespace {

// Reached through the vad_ops field of arch below. The hooks are free functions that take the
// model or the session as their first argument, so the table can be const and shared by the
// sessions.
const VadOps k_vad_ops = {
    .frame_samples = vad_frame_samples,
    .new_session = vad_new_session,
    .reset = vad_reset,
    .score = vad_score,
    .lookahead_frames = vad_lookahead_frames,
};

// score_clip is null because this family has no whole-clip scoring: turns are scored step by step,
// for one session or for a batch of them.
const TurnOps k_turn_ops = {
    .info = turn_info,
    .new_session = turn_new_session,
    .score_clip = nullptr,
    .reset = turn_reset,
    .step = turn_step,
    .step_batch = turn_step_batch,
};

// Returns the error code after logging, so each check can refuse in a single return statement.
int invalid(const char *phrase) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: invalid hparams: %s", kTag, phrase);
    return TRANSCRIBE_ERR_GGUF;
}

// Built once at start-up and shared by bind_block and bind_weights. These are the types a weight
// matrix may have, while norms, biases and the other small tensors must be F32.
const std::vector<ggml_type> kMatrix = weights::matrix_types();

// Both ends count as inside. The int64_t parameters let int32_t fields and wider products go
// through the same test.
bool within(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// One block's tensors, named by the block's prefix and each suffix: matrices of the matrix types,
// the rest F32. 0, or 4 at the first tensor find_tensor refuses.
struct BlockTensor {
    // Address of the caller's pointer. It is written even when the lookup fails, and then holds
    // null.
    ggml_tensor **slot;
    const char *suffix;
    bool matrix;
    // Shape in ggml order, fastest-varying dimension first, so a matrix reads {inputs, outputs}.
    std::vector<int64_t> ne;
};

// Binds in list order and stops at the first refusal. Slots before the refused one are then
// already set and later ones keep their old value, so after an error the whole set must be treated
// as unbound.
int bind_block(ggml_context *ctx, const std::string &prefix, std::initializer_list<BlockTensor> tensors) {
    const std::vector<ggml_type> f32 = {GGML_TYPE_F32};
    for (const BlockTensor &t : tensors) {
        *t.slot = weights::find_tensor(ctx, (prefix + t.suffix).c_str(), t.matrix ? kMatrix : f32, t.ne, kTag);
        if (*t.slot == nullptr) return TRANSCRIBE_ERR_GGUF;
    }
    return TRANSCRIBE_OK;
}

// Frees the reopened GGUF context on every way out of load_weights.
struct GgufGuard {
    // May be freed and set again during the guard's life; only the context held at the end is
    // freed here.
    gguf_context *ctx = nullptr;
    ~GgufGuard() {
        if (ctx != nullptr) gguf_free(ctx);
    }
};

// Checks first and derives last. The order of the checks matters: lower bounds come before the
// divisions that use them, and upper bounds before the products, so no step divides by zero or
// overflows.
int check_hparams(HParams &hp) {
    if (hp.sample_rate != 16000) return invalid("stt.frontend.sample_rate must be 16000");
    // hop_length is held to at least 1 here because the next check takes a remainder by it, and to
    // at most n_fft so that context_samples cannot come out negative.
    if (!within(hp.n_fft, 1, 4096) || hp.hop_length < 1 || hp.hop_length > hp.n_fft || !within(hp.num_mels, 1, 1024)) {
        return invalid("front end sizes");
    }
    // The carried context and the new samples must fill a whole number of windows. With the
    // defaults, 240 + 640 = 880 samples hold (880 - 400) / 160 + 1 = 4 windows, the same as 640 /
    // 160.
    if (!within(hp.frame_samples, 1, 16000) || hp.frame_samples % hp.hop_length != 0 ||
        hp.context_samples != hp.n_fft - hp.hop_length) {
        return invalid("frame_samples must be a multiple of hop_length; context_samples = n_fft - hop_length");
    }
    // Written as a negated comparison so that NaN is refused too: NaN > 0 is false, and a plain
    // "<= 0" test would let it through.
    if (!(hp.mel_floor > 0.0f) || !(hp.log_energy_floor > 0.0f) || !(hp.rms_eps > 0.0f)) {
        return invalid("floors and rms_eps must be positive");
    }
    if (!within(hp.hidden_size, 1, 65536) || !within(hp.ffn_size, 1, 65536)) return invalid("hidden_size / ffn_size");
    // bind_weights gives the mixer projection an input of exactly two step columns, so no other
    // context length fits the tensors.
    if (hp.mixer_context_frames != 2) return invalid("mixer_context_frames must be 2");
    // A convolution kernel of at least 2 keeps the carried convolution state, which has kernel - 1
    // entries per channel, from being empty.
    if (!within(hp.mamba_expand, 1, 64) || !within(hp.mamba_head_dim, 1, 65536) ||
        !within(hp.mamba_state_size, 1, 65536) || !within(hp.mamba_num_groups, 1, 65536) ||
        !within(hp.mamba_conv_kernel, 2, 64)) {
        return invalid("mamba sizes");
    }
    // Widened before multiplying, since 2 * 65536 * 65536 does not fit in 32 bits. With the
    // defaults, d_inner is 2 * 512 = 1024 and conv_dim is 1024 + 2 * 1 * 128 = 1280.
    const int64_t d_inner = int64_t(hp.mamba_expand) * hp.hidden_size;
    const int64_t conv_dim = d_inner + 2 * int64_t(hp.mamba_num_groups) * hp.mamba_state_size;
    // These bounds also make the casts back to int32_t at the end lossless.
    if (d_inner > 65536 || conv_dim > 262144) return invalid("mamba inner / conv widths");
    if (d_inner % hp.mamba_head_dim != 0) return invalid("expand * hidden must divide by mamba head_dim");
    // Exact because of the check above: the defaults give 1024 / 64 = 16 heads.
    const int64_t heads = d_inner / hp.mamba_head_dim;
    if (heads % hp.mamba_num_groups != 0 || d_inner % hp.mamba_num_groups != 0) {
        return invalid("mamba heads must divide by num_groups");
    }
    if (!attn_ok(hp.trunk_attention) || !attn_ok(hp.vad_attention) || !attn_ok(hp.turn_attention)) {
        return invalid("attention sizes");
    }
    const AttnHParams &t = hp.trunk_attention, &v = hp.vad_attention, &u = hp.turn_attention;
    // The model holds one rope_freqs table, sized from the trunk's head_dim, and a step graph has
    // one cosine and sine pair, so the trunk, VAD and turn attention must agree. The thetas are
    // compared exactly, as they are read from the file and not computed.
    if (t.head_dim != v.head_dim || t.head_dim != u.head_dim || t.rope_theta != v.rope_theta ||
        t.rope_theta != u.rope_theta) {
        return invalid("every attention layer must share head_dim and rope_theta");
    }
    if (!within(hp.vad_hidden_size, 1, 65536) || !within(hp.turn_hidden_size, 1, 65536) ||
        !within(hp.vad_ffn_size, 1, 65536) || !within(hp.turn_ffn_size, 1, 65536) ||
        !within(hp.vad_embed_size, 1, 65536)) {
        return invalid("branch sizes");
    }
    if (hp.lookahead_frames < 0 || hp.lookahead_frames > 64) return invalid("lookahead_frames");
    // Both ends are allowed. The negated form refuses NaN as well.
    if (!(hp.threshold >= 0.0 && hp.threshold <= 1.0)) return invalid("stt.zuzu.threshold must be 0 to 1");

    // Reached only when every check has passed, so the derived fields stay 0 in a refused set. The
    // defaults give 640 / 160 = 4 frames per step, 400 / 2 + 1 = 201 bins, 128 * 4 = 512 mel
    // values, and 513 step features once the log energy is added.
    hp.frames_per_step = hp.frame_samples / hp.hop_length;
    hp.n_bins = hp.n_fft / 2 + 1;
    hp.mel_values_per_step = hp.num_mels * hp.frames_per_step;
    hp.step_features = hp.mel_values_per_step + 1;
    hp.d_inner = static_cast<int32_t>(d_inner);
    hp.ssm_heads = static_cast<int32_t>(heads);
    hp.conv_dim = static_cast<int32_t>(conv_dim);
    return TRANSCRIBE_OK;
}

// Bytes of one stream's state: each attention set's key and value rings of its window and 64 more
// slots, each Mamba layer's convolution and scan states, and a step's mask over every ring.
double stream_state_bytes(const Model &m) {
    // Summed in double because the sizes come from the file and their products could overflow an
    // integer before the limit is applied.
    const HParams &hp = m.hp;
    double bytes = 0.0;
    for (const AttnHParams *a : m.attention_sets()) {
        const double slots = double(a->sliding_window) + 64.0;
        // Four bytes a value: a key and a value row per slot, plus four mask entries. A window of
        // 100 with 8 key/value heads of 64 has 164 slots of 2 * 8 * 64 + 4 = 1028 values, which is
        // 674368 bytes.
        bytes += 4.0 * slots * (2.0 * double(a->num_kv_heads) * a->head_dim + 4.0);
    }
    for (bool mamba : hp.layer_is_mamba) {
        if (!mamba) continue;
        // With the default sizes this is 3 * 1280 convolution values and 128 * 64 * 16 scan
        // values, 134912 in all or 539648 bytes a layer.
        bytes += 4.0 * (double(hp.mamba_conv_kernel - 1) * hp.conv_dim +
                        double(hp.mamba_state_size) * hp.mamba_head_dim * hp.ssm_heads);
    }
    return bytes;
}

// What the keys add up to: the front end a second of audio, and a stream's state.
int check_costs(const transcribe_model *model, const CostLimits &limits) {
    const auto &m = static_cast<const Model &>(*model);
    // Runs on sizes that check_hparams has already bounded one by one; this step judges what they
    // cost together. A nonzero status from the front end check is returned before the stream's
    // memory is estimated.
    if (int st = check_front_end_cost(kTag, {m.hp.n_fft, m.hp.hop_length, m.hp.num_mels})) return st;
    return check_memory_estimate(kTag, "a stream",
                                 "the attention sets' sliding_window, num_kv_heads and head_dim with the Mamba sizes",
                                 stream_state_bytes(m), limits);
}

} // namespace

// There must be exactly one such object: the Model constructor stores its address and load_weights
// compares against it to recognise this family's models. load_header has to run before
// load_weights, which relies on the path and sizes it stores.
const Arch arch = {
    .name = "zuzu",
    .load_header = load_header,
    .load_weights = load_weights,
    .vad_ops = &k_vad_ops,
    .turn_ops = &k_turn_ops,
    .check_costs = check_costs,
};

// Qualified because the plain name here means the inherited member being assigned.
Model::Model() { arch = &sava::arch; }

// The order is deliberate. Storage has to let go of its backend buffers before the plan releases
// the backends, while the default destruction, in reverse order of declaration, would reach plan
// first. primary_backend is only a copy of plan.primary, so it is cleared and not freed.
Model::~Model() {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    weight_ctx = nullptr;
    storage.reset();
    plan.release();
    primary_backend = nullptr;
}

// One entry per attention layer, so the trunk's pointer repeats: layers mamba, attention, mamba,
// attention give trunk, trunk, VAD, turn. The pointers lead into hp and are valid only while this
// model lives.
std::vector<const AttnHParams *> Model::attention_sets() const {
    std::vector<const AttnHParams *> sets;
    for (bool mamba : hp.layer_is_mamba) {
        if (!mamba) sets.push_back(&hp.trunk_attention);
    }
    sets.push_back(&hp.vad_attention);
    sets.push_back(&hp.turn_attention);
    return sets;
}

bool attn_ok(const AttnHParams &a) {
    // num_kv_heads is tested before it is used as a divisor. Divisibility also means it cannot
    // exceed num_heads.
    if (a.num_heads < 1 || a.num_kv_heads < 1 || a.num_heads % a.num_kv_heads != 0 || a.num_heads > 65536) return false;
    // head_dim must be even because the rotary table holds one frequency per pair of values,
    // head_dim / 2 in all.
    if (a.head_dim % 2 != 0 || !within(a.head_dim, 1, 65536) || !within(a.sliding_window, 1, 65536)) return false;
    if (!std::isfinite(a.xsa_alpha)) return false;
    // This is the output width of the fused qkv matrix that bind_attn expects. For 8 heads, 2
    // key/value heads and a head_dim of 64 it is (8 + 4) * 64 = 768. The sum is widened first, as
    // the product can pass 32 bits.
    return (int64_t(a.num_heads) + 2 * int64_t(a.num_kv_heads)) * a.head_dim <= 65536;
}

// A null context is treated like an absent key. The type is tested before the value is fetched,
// since the gguf getter aborts on a mismatch; a float32 value is refused, not converted. On
// failure out keeps its old value.
int read_required_f64(const gguf_context *ctx, const char *key, double &out) {
    const int64_t id = ctx != nullptr ? gguf_find_key(ctx, key) : -1;
    if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_FLOAT64) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: KV \"%s\" missing or not float64", kTag, key);
        return TRANSCRIBE_ERR_GGUF;
    }
    out = gguf_get_val_f64(ctx, id);
    return TRANSCRIBE_OK;
}

// Joins the prefix to each suffix, such as "stt.zuzu.attention" and ".num_heads". Fields are
// written as they are read, so a failure can leave the set half filled. Ranges are not judged
// here; check_hparams does that through attn_ok.
int read_attn(const gguf_context *ctx, const std::string &prefix, AttnHParams &a) {
    const KeyReader r{ctx, kTag};
    const struct {
        const char *suffix;
        int32_t *dst;
    } sizes[] = {
        {".num_heads", &a.num_heads},
        {".num_kv_heads", &a.num_kv_heads},
        {".head_dim", &a.head_dim},
        {".sliding_window", &a.sliding_window},
    };
    for (const auto &s : sizes) {
        if (int st = r.u32((prefix + s.suffix).c_str(), *s.dst)) return st;
    }
    if (int st = r.f32((prefix + ".rope_theta").c_str(), a.rope_theta)) return st;
    const std::string xsa_key = prefix + ".xsa";
    // Anything but a successful read is an error, so the default of false never stands in for an
    // absent key.
    if (read_bool_kv(ctx, xsa_key.c_str(), a.xsa) != KV_READ) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: KV \"%s\" missing or not a bool", kTag, xsa_key.c_str());
        return TRANSCRIBE_ERR_GGUF;
    }
    return r.f32((prefix + ".xsa_alpha").c_str(), a.xsa_alpha);
}

// Stops at the first key that fails and leaves hp partly filled, so the caller must discard it
// then. The range checks wait until the end because many of them compare several keys.
int read_hparams(const gguf_context *ctx, HParams &hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_GGUF;
    const KeyReader r{ctx, kTag};
    const struct {
        const char *key;
        int32_t *dst;
    } front[] = {
        {"stt.frontend.sample_rate", &hp.sample_rate}, {"stt.frontend.n_fft", &hp.n_fft},
        {"stt.frontend.hop_length", &hp.hop_length},   {"stt.frontend.num_mels", &hp.num_mels},
        {"stt.zuzu.frame_samples", &hp.frame_samples}, {"stt.zuzu.context_samples", &hp.context_samples},
    };
    for (const auto &k : front) {
        if (int st = r.u32(k.key, *k.dst)) return st;
    }
    if (int st = r.f32("stt.zuzu.mel_floor", hp.mel_floor)) return st;
    if (int st = r.f32("stt.zuzu.log_energy_floor", hp.log_energy_floor)) return st;
    if (int st = r.u32("stt.zuzu.hidden_size", hp.hidden_size)) return st;
    if (int st = r.u32("stt.zuzu.ffn_size", hp.ffn_size)) return st;
    if (int st = r.f32("stt.zuzu.rms_eps", hp.rms_eps)) return st;
    if (int st = r.u32("stt.zuzu.mixer_context_frames", hp.mixer_context_frames)) return st;

    std::vector<std::string> layers;
    if (read_string_array_kv(ctx, "stt.zuzu.layers", layers) != KV_READ || layers.empty() || layers.size() > 64) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: KV \"stt.zuzu.layers\" missing or invalid", kTag);
        return TRANSCRIBE_ERR_GGUF;
    }
    // Cleared so that reading into a used HParams does not append to the old layer list.
    hp.layer_is_mamba.clear();
    for (const std::string &kind : layers) {
        if (kind != "mamba" && kind != "attention") {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: unknown trunk layer kind \"%s\"", kTag, kind.c_str());
            return TRANSCRIBE_ERR_GGUF;
        }
        hp.layer_is_mamba.push_back(kind == "mamba");
    }

    const struct {
        const char *key;
        int32_t *dst;
    } mamba[] = {
        {"stt.zuzu.mamba.expand", &hp.mamba_expand},         {"stt.zuzu.mamba.head_dim", &hp.mamba_head_dim},
        {"stt.zuzu.mamba.state_size", &hp.mamba_state_size}, {"stt.zuzu.mamba.num_groups", &hp.mamba_num_groups},
        {"stt.zuzu.mamba.conv_kernel", &hp.mamba_conv_kernel},
    };
    for (const auto &k : mamba) {
        if (int st = r.u32(k.key, *k.dst)) return st;
    }

    if (int st = read_attn(ctx, "stt.zuzu.attention", hp.trunk_attention)) return st;
    if (int st = r.u32("stt.zuzu.vad_branch.hidden_size", hp.vad_hidden_size)) return st;
    if (int st = r.u32("stt.zuzu.vad_branch.ffn_size", hp.vad_ffn_size)) return st;
    if (int st = read_attn(ctx, "stt.zuzu.vad_branch.attention", hp.vad_attention)) return st;
    if (int st = r.u32("stt.zuzu.turn_branch.hidden_size", hp.turn_hidden_size)) return st;
    if (int st = r.u32("stt.zuzu.turn_branch.ffn_size", hp.turn_ffn_size)) return st;
    if (int st = read_attn(ctx, "stt.zuzu.turn_branch.attention", hp.turn_attention)) return st;

    std::vector<int32_t> horizons;
    // The empty test comes before horizons[0] is looked at. The first horizon must be 0; after
    // this check only the number of horizons is kept, as the width of the turn readout.
    if (read_int32_array_kv(ctx, "stt.zuzu.turn_horizons", horizons) != KV_READ || horizons.empty() ||
        horizons.size() > 64 || horizons[0] != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: KV \"stt.zuzu.turn_horizons\" missing or invalid", kTag);
        return TRANSCRIBE_ERR_GGUF;
    }
    hp.n_turn_horizons = static_cast<int32_t>(horizons.size());

    if (int st = r.u32("stt.zuzu.vad_embed_size", hp.vad_embed_size)) return st;
    if (int st = r.u32("stt.zuzu.lookahead_frames", hp.lookahead_frames)) return st;
    if (int st = r.f32("stt.zuzu.no_speech_logit", hp.no_speech_logit)) return st;
    // Read in double precision, so a threshold of 0.9 does not turn into the float 0.89999998
    // before scores are compared with it.
    if (int st = read_required_f64(ctx, "stt.zuzu.threshold", hp.threshold)) return st;
    return check_hparams(hp);
}

// Queries, keys and values share one matrix: with width 512, 8 heads, 2 key/value heads and a
// head_dim of 64, qkv is {512, 768} and out is {512, 512}. The two inner norms have head_dim
// values, so one vector serves all the heads.
int bind_attn(ggml_context *ctx, const std::string &prefix, int64_t width, const AttnHParams &a, AttnWeights &w) {
    const int64_t h = a.num_heads, k = a.num_kv_heads, d = a.head_dim;
    return bind_block(ctx, prefix,
                      {
                          {&w.norm, ".norm_attn.weight", false, {width}},
                          {&w.qkv, ".attn.qkv.weight", true, {width, (h + 2 * k) * d}},
                          {&w.q_norm, ".attn.q_norm.weight", false, {d}},
                          {&w.k_norm, ".attn.k_norm.weight", false, {d}},
                          {&w.out, ".attn.out.weight", true, {h * d, width}},
                      });
}

// gate and up have the same shape, from width to hidden, and down leads back to width, so the
// block's input and output sizes match.
int bind_mlp(ggml_context *ctx, const std::string &prefix, int64_t width, int64_t hidden, MlpWeights &w) {
    return bind_block(ctx, prefix,
                      {
                          {&w.norm, ".norm_mlp.weight", false, {width}},
                          {&w.gate, ".mlp.gate.weight", true, {width, hidden}},
                          {&w.up, ".mlp.up.weight", true, {width, hidden}},
                          {&w.down, ".mlp.down.weight", true, {hidden, width}},
                      });
}

// Checks names, types and shapes and stores pointers; no tensor data is needed yet. The tensors
// belong to ctx, so w is valid only as long as that context. After an error w may be partly bound.
int bind_weights(ggml_context *ctx, const HParams &hp, Weights &w) {
    const std::vector<ggml_type> &m = kMatrix;
    const std::vector<ggml_type> f32 = {GGML_TYPE_F32};
    const int64_t d = hp.hidden_size, f = hp.ffn_size, F = hp.step_features, Di = hp.d_inner, H = hp.ssm_heads,
                  G = hp.mamba_num_groups, N = hp.mamba_state_size, K = hp.mamba_conv_kernel, Cd = hp.conv_dim;
    auto find = [&](ggml_tensor *&slot, const std::string &name, const std::vector<ggml_type> &types,
                    std::vector<int64_t> ne) {
        slot = weights::find_tensor(ctx, name.c_str(), types, ne, kTag);
        return slot != nullptr;
    };
    // The input is two step columns side by side: with the defaults, 2 * 513 = 1026 values.
    if (!find(w.mixer_proj, "mixer.proj.weight", m, {2 * F, d})) return TRANSCRIBE_ERR_GGUF;
    if (!find(w.mixer_norm, "mixer.norm_out.weight", f32, {d})) return TRANSCRIBE_ERR_GGUF;
    // Needed when weights are bound again on the same model, as the loop below only appends.
    w.trunk.clear();
    for (size_t i = 0; i < hp.layer_is_mamba.size(); ++i) {
        const std::string p = "trunk." + std::to_string(i);
        Block b;
        b.is_mamba = hp.layer_is_mamba[i];
        if (b.is_mamba) {
            // The input projection yields several parts at once: Di values, Di + 2 * G * N for the
            // convolution and H step sizes. The defaults give 1024 + 1280 + 16 = 2320. The
            // convolution kernel is bound as F32 only, unlike the two projections.
            const int st = bind_block(ctx, p,
                                      {
                                          {&b.norm_mix, ".norm_mix.weight", false, {d}},
                                          {&b.ssm_in, ".ssm.in.weight", true, {d, 2 * Di + 2 * G * N + H}},
                                          {&b.conv_w, ".ssm.conv1d.weight", false, {K, Cd}},
                                          {&b.conv_b, ".ssm.conv1d.bias", false, {Cd}},
                                          {&b.dt_bias, ".ssm.dt.bias", false, {H}},
                                          {&b.a, ".ssm.a", false, {1, H}},
                                          {&b.d, ".ssm.d", false, {H}},
                                          {&b.norm_gated, ".ssm.norm_gated.weight", false, {Di}},
                                          {&b.ssm_out, ".ssm.out.weight", true, {Di, d}},
                                      });
            if (st != 0) return st;
        } else if (int st = bind_attn(ctx, p, d, hp.trunk_attention, b.attn)) {
            return st;
        }
        // Both kinds of layer end in a feed-forward part of the same shape, so it is bound outside
        // the branch.
        if (int st = bind_mlp(ctx, p, d, f, b.mlp)) return st;
        // The list grows per bound layer, never ahead of what the file holds.
        w.trunk.push_back(b);
    }
    if (!find(w.trunk_norm, "trunk.norm_out.weight", f32, {d})) return TRANSCRIBE_ERR_GGUF;

    const int64_t dv = hp.vad_hidden_size, dt = hp.turn_hidden_size, E = hp.vad_embed_size, R = hp.n_turn_horizons;
    if (!find(w.vad_norm_in, "head.vad.norm_in.weight", f32, {d})) return TRANSCRIBE_ERR_GGUF;
    if (!find(w.vad_down, "head.vad.down.weight", m, {d, dv})) return TRANSCRIBE_ERR_GGUF;
    if (int st = bind_attn(ctx, "head.vad.blk", dv, hp.vad_attention, w.vad_attn)) return st;
    if (int st = bind_mlp(ctx, "head.vad.blk", dv, hp.vad_ffn_size, w.vad_mlp)) return st;
    // The chain stops at the first refusal, leaving the later slots as they were. Two readouts of
    // one value each share the same hidden column: the speech logit and its look-ahead.
    const bool vad_ok = find(w.vad_norm_out, "head.vad.norm_out.weight", f32, {dv}) &&
                        find(w.vad_readout_w, "head.vad.readout.weight", m, {dv, 1}) &&
                        find(w.vad_readout_b, "head.vad.readout.bias", f32, {1}) &&
                        find(w.vad_readout_la_w, "head.vad.readout_la.weight", m, {dv, 1}) &&
                        find(w.vad_readout_la_b, "head.vad.readout_la.bias", f32, {1});
    if (!vad_ok) return TRANSCRIBE_ERR_GGUF;

    // The turn branch takes the trunk's column joined with a speech embedding, so its first matrix
    // has d + E inputs, 512 + 64 = 576 with the defaults.
    const bool turn_in_ok = find(w.turn_norm_in, "head.turn.norm_in.weight", f32, {d}) &&
                            find(w.turn_embed_w, "head.turn.speech_embed.weight", f32, {E}) &&
                            find(w.turn_embed_b, "head.turn.speech_embed.bias", f32, {E}) &&
                            find(w.turn_down, "head.turn.down.weight", m, {d + E, dt});
    if (!turn_in_ok) return TRANSCRIBE_ERR_GGUF;
    if (int st = bind_attn(ctx, "head.turn.blk", dt, hp.turn_attention, w.turn_attn)) return st;
    if (int st = bind_mlp(ctx, "head.turn.blk", dt, hp.turn_ffn_size, w.turn_mlp)) return st;
    // The readout has one output per turn horizon.
    const bool turn_ok = find(w.turn_norm_out, "head.turn.norm_out.weight", f32, {dt}) &&
                         find(w.turn_readout_w, "head.turn.readout.weight", m, {dt, R}) &&
                         find(w.turn_readout_b, "head.turn.readout.bias", f32, {R});
    return turn_ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

// Reads keys only and leaves the tensors to load_weights. *out is cleared first, so it is null
// after a later failure, and the unique_ptr frees the half-built model on those returns; ownership
// passes to the caller at the end.
int load_header(Loader &loader, const transcribe_model_load_params *, transcribe_model **out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    *out = nullptr;
    auto m = std::make_unique<Model>();
    // Kept because load_weights opens the file again by this path.
    m->path = loader.path;
    m->variant = loader.variant.empty() ? "zuzu" : loader.variant;
    if (int st = read_hparams(loader.gguf, m->hp)) return st;
    // Must follow read_hparams, since the step length, look-ahead and threshold are copied from
    // the values it checked.
    m->turn = TurnInfo{.max_audio_samples = 0,
                       .step_samples = m->hp.frame_samples,
                       .flag = 1,
                       .lookahead_frames = m->hp.lookahead_frames,
                       .threshold = m->hp.threshold};
    m->roles = TRANSCRIBE_ROLE_VAD | TRANSCRIBE_ROLE_TURN;
    m->features |= 8u;
    *out = m.release();
    return TRANSCRIBE_OK;
}

// Opens the file twice. The first pass reads the host-side tables, rope.freqs and the mel
// filterbank; the second creates the tensor descriptors, which are bound, given a backend and then
// loaded with data.
int load_weights(Loader &, const transcribe_model_load_params *params, transcribe_model *model) {
    // The arch comparison is what makes the cast below valid, so it has to come first.
    if (model == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &m = static_cast<Model &>(*model);
    const HParams &hp = m.hp;
    GgufGuard gguf;
    // With no_alloc set and no context pointer, only the metadata is read.
    gguf.ctx = gguf_init_from_file(m.path.c_str(), gguf_init_params{true, nullptr});
    const size_t n_freqs = static_cast<size_t>(hp.trunk_attention.head_dim / 2);
    if (gguf.ctx == nullptr ||
        load_common::read_f32_tensor_checked(gguf.ctx, m.path, "rope.freqs", n_freqs, kTag, m.rope_freqs) != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: rope.freqs missing or not [%zu] F32", kTag, n_freqs);
        return TRANSCRIBE_ERR_GGUF;
    }
    std::vector<float> bank;
    // Widened before multiplying. The defaults give 128 * 201 = 25728 values.
    const size_t n_bank = static_cast<size_t>(hp.num_mels) * static_cast<size_t>(hp.n_bins);
    if (load_common::read_f32_tensor_checked(gguf.ctx, m.path, "frontend.mel_filterbank", n_bank, kTag, bank) != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: frontend.mel_filterbank missing or not [%d, %d] F32", kTag, hp.num_mels,
                hp.n_bins);
        return TRANSCRIBE_ERR_GGUF;
    }
    // Widened from float to double because the front end computes in double precision.
    m.mel_filterbank.assign(bank.begin(), bank.end());
    const size_t n = static_cast<size_t>(hp.n_fft);
    m.window.resize(n);
    m.twiddle_cos.resize(n);
    m.twiddle_sin.resize(n);
    // Dividing by n and not n - 1 makes the Hann window periodic. For n = 400, i = 100 gives a
    // window of 0.5 and twiddles of about 0 and -1, and i = 200 gives a window of 1. The minus
    // sign on the sine is that of a forward transform.
    for (size_t i = 0; i < n; ++i) {
        const double angle = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n);
        m.window[i] = 0.5 - 0.5 * std::cos(angle);
        m.twiddle_cos[i] = std::cos(angle);
        m.twiddle_sin[i] = -std::sin(angle);
    }
    // The guard frees only what it holds at the end, so the first context is released by hand
    // before the field is reused, and nulled so that it cannot be freed twice.
    gguf_free(gguf.ctx);
    gguf.ctx = nullptr;

    // On a repeated load the old descriptors go first. Pointers in m.w into that context are stale
    // until bind_weights sets them again.
    if (m.weight_ctx != nullptr) ggml_free(m.weight_ctx);
    m.weight_ctx = nullptr;
    // Now a context is asked for: gguf fills m.weight_ctx with tensors that have types and shapes
    // but no data. The model owns that context, while the guard still owns the gguf one.
    gguf.ctx = gguf_init_from_file(m.path.c_str(), gguf_init_params{true, &m.weight_ctx});
    if (gguf.ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to reopen \"%s\" for tensor data", kTag, m.path.c_str());
        return TRANSCRIBE_ERR_GGUF;
    }
    // Done before any backend is set up, so a file with wrong tensors fails early.
    if (int st = bind_weights(m.weight_ctx, hp, m.w)) return st;

    int32_t request = params != nullptr ? params->backend : TRANSCRIBE_BACKEND_CPU;
    transcribe_device *device = params != nullptr ? params->device : nullptr;
    // Automatic choice without a named device means the CPU here; with a device given, the request
    // is passed on unchanged.
    if (request == TRANSCRIBE_BACKEND_AUTO && device == nullptr) request = TRANSCRIBE_BACKEND_CPU;
    if (int st = load_common::init_backends(request, device, kTag, m.plan)) return st;
    m.backend_name = ggml_backend_name(m.plan.primary);
    m.primary_backend = m.plan.primary;
    // The gguf context must stay open through this call. The guard frees it only after the return
    // value has been computed.
    return load_common::load_weights(m.path, gguf.ctx, m.weight_ctx, m.plan, params, kTag, m.storage);
}

} // namespace transcribe::sava
