// The nemotron3_diar model file: keys and their checks, the tensor table, the front end built from
// the file's own window and filterbank, one weights buffer filled from the file, and the F32 copies
// of half-precision matrices.
#include "arch/nemotron3_diar/model.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "arch/nemotron3_diar/stream.h"
#include "blocks/encdec_net.h"
#include "core/load_cost.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/weights.h"
#include "gguf.h"

namespace transcribe::nemotron3_diar {

namespace {

// Loads a streaming diarizer from a GGUF file in two passes. load_header reads the keys into
// hparams and refuses combinations the step code could not run; load_weights then opens the same
// path again, binds tensors whose shapes follow from those hparams, and fills them on the chosen
// backend. The weights struct holds plain pointers into the model's ggml context, so binding comes
// before allocation, allocation before reading data, and F32 promotion last, because it converts
// loaded values. The Arch table ties these functions together and also serves as the model's type
// tag.
constexpr const char *kTag = "nemotron3_diar";
constexpr uint64_t kFamilyBit = uint64_t{1} << 3;

// Runs once all keys are read. The first refusal ends the check, and later tests lean on earlier
// ones: the head width can only be divided out because n_heads is already known to be at least 1.
int check_hparams(const Nemotron3DiarHParams &hp) {
    // The n_heads test must stay first, since it keeps the modulo from dividing by zero. A d_model
    // of 0 passes here and is caught by the head width test below.
    if (hp.n_heads < 1 || hp.d_model % hp.n_heads != 0) {
        return reject_file("nemotron3_diar: d_model %d not divisible by n_heads %d", hp.d_model, hp.n_heads);
    }
    if (hp.subsampling != "feature_stacking" || hp.activation != "gelu" || hp.rotary_fraction != 1.0f) {
        return reject_file("nemotron3_diar: unsupported encoder config (subsampling=%s activation=%s rotary_fraction=%g)",
                           hp.subsampling.c_str(), hp.activation.c_str(), double(hp.rotary_fraction));
    }
    // Widened to 64 bits so that the products of two file values cannot overflow. With hop_length
    // 160, subsampling 8 and upsample 4, frame_hop must be 1280 and output_hop 320: one encoder
    // frame then covers 8 mel frames and gives 4 output rows.
    const int64_t frame_hop = hp.frame_hop, sub = hp.subsampling_factor, up = hp.upsample_factor;
    if (sub < 1 || up < 1 || frame_hop != int64_t(hp.hop_length) * sub || int64_t(hp.output_hop) * up != frame_hop) {
        return reject_file("nemotron3_diar: inconsistent frame geometry (hop=%d sub=%d frame_hop=%d output_hop=%d "
                           "upsample=%d)",
                           hp.hop_length, hp.subsampling_factor, hp.frame_hop, hp.output_hop, hp.upsample_factor);
    }
    // The step input holds feat_in values per mel frame and is filled with num_mels of them.
    if (hp.feat_in != hp.num_mels) {
        return reject_file("nemotron3_diar: feat_in %d must equal num_mels %d", hp.feat_in, hp.num_mels);
    }
    // The rotary embedding turns pairs of a head's values.
    const int32_t head_width = hp.d_model / hp.n_heads;
    // With d_model 512 and 8 heads the width is 64 and passes; d_model 24 with 8 heads gives 3,
    // which leaves one value without a partner and is refused.
    if (head_width < 1 || head_width % 2 != 0) {
        return reject_file("nemotron3_diar: head width %d (d_model / n_heads) must be even and positive", head_width);
    }
    // Sizes that must be positive but have no relation to test. max_speakers is also a divisor, in
    // check_costs here and wherever rows are counted from a flat list of probabilities.
    const struct {
        const char *key;
        int32_t value;
    } sizes[] = {
        {"stt.nemotron3_diar.max_speakers", hp.max_speakers},
        // The step graph reads the encoder's output: without a block it has none to read.
        {"stt.nemotron3_diar.encoder.n_layers", hp.n_layers},
        {"stt.nemotron3_diar.encoder.d_ff", hp.d_ff},
        {"stt.nemotron3_diar.head.d_model", hp.head_d_model},
    };
    for (const auto &s : sizes) {
        if (s.value < 1) return reject_file("nemotron3_diar: %s must be at least 1 (got %d)", s.key, s.value);
    }
    // Asks the front end itself about the same config that load_tensors later builds it from, so a
    // bad setting is refused while only the header has been read.
    if (const char *why = MelFrontend::invalid_reason(mel_config(hp))) {
        return reject_file("nemotron3_diar: mel front end: %s", why);
    }
    return TRANSCRIBE_OK;
}

// Bytes one step holds with these parameters: the encoder over the speaker cache, the FIFO and a
// chunk with its context, every frame attending all the others, the mel frames of the chunk, and the
// candidates of a cache compression (64-bit scores of every speaker).
double step_bytes(const Nemotron3DiarHParams &hp, const StreamParams &p) {
    // The first term is cast to double, which carries the whole sum over to double. Huge key
    // values then give a huge estimate that can be refused, not an integer that wraps to a small
    // one.
    const double chunk = double(p.chunk_left_context) + p.chunk_len + p.chunk_right_context;
    const double N = double(p.spkcache_len) + p.fifo_len + chunk;
    // The attention term grows with the square of N. A cache of 188, a FIFO of 40 and a chunk of
    // 12 make N 240; with 8 heads that term alone is 240 * 2 * 240 * 8 = 921600 values, about 3.7
    // MB at 4 bytes each.
    const double frames = N * (2.0 * N * hp.n_heads + 16.0 * hp.d_model + 2.0 * hp.d_ff +
                               4.0 * double(hp.upsample_factor) * hp.head_d_model);
    const double mel = chunk * hp.subsampling_factor * (2.0 * hp.num_mels + hp.n_fft / 2 + 1);
    // Only the larger of the update period and the FIFO length counts. With a cache of 188, a
    // period of 144, a FIFO of 40, a chunk of 12 and 3 silence slots this gives 188 + 144 + 12 + 3
    // = 347 candidates.
    const double candidates = double(p.spkcache_len) + std::max(p.spkcache_update_period, p.fifo_len) + chunk +
                              p.spkcache_sil_frames_per_spk;
    // Values of the step count 4 bytes each, candidates 16 bytes per speaker: 347 candidates and 8
    // speakers add 44416 bytes.
    return 4.0 * (frames + mel) + 8.0 * 2.0 * candidates * hp.max_speakers;
}

// What the keys add up to, for every parameter set a stream may run with: the front end a second of
// audio, the memory of one step, and the three top-k counts a compression takes as the floor of a rate
// times each speaker's share of the cache (a float far outside an int's range has no integer floor).
int check_costs(const transcribe_model *model, const CostLimits &limits) {
    // The cast is unchecked, so the model must be of this family with its hparams already read and
    // accepted.
    const Nemotron3DiarHParams &hp = static_cast<const Nemotron3DiarModel &>(*model).hparams;
    if (int st = check_mel_cost(kTag, mel_config(hp))) return st;
    for (const StreamParams &p : stream_param_choices(hp)) {
        if (int st = check_memory_estimate(kTag, "a stream step",
                                           "stt.nemotron3_diar.stream.spkcache_len, fifo_len, chunk_len and "
                                           "chunk_right_context with the encoder sizes",
                                           step_bytes(hp, p), limits)) {
            return st;
        }
        // The division is done in integers and drops the remainder: a cache of 188 for 4 speakers
        // with 3 silence slots leaves 47 - 3 = 44. A short cache can make it negative (12 for 8
        // speakers gives 1 - 3 = -2), which the range test below allows. max_speakers is at least
        // 1 by check_hparams.
        const double per_spk = double(int64_t(p.spkcache_len) / hp.max_speakers - p.spkcache_sil_frames_per_spk);
        const struct {
            const char *keys;
            float rate;
        } rates[] = {
            {"stt.nemotron3_diar.aosc.strong_boost_rate and the speaker share of stt.nemotron3_diar.stream.spkcache_len",
             p.strong_boost_rate},
            {"stt.nemotron3_diar.aosc.weak_boost_rate and the speaker share of stt.nemotron3_diar.stream.spkcache_len",
             p.weak_boost_rate},
            {"stt.nemotron3_diar.aosc.min_pos_scores_rate and the speaker share of "
             "stt.nemotron3_diar.stream.spkcache_len",
             p.min_pos_scores_rate},
        };
        for (const auto &r : rates) {
            // The product is taken in single precision and only then widened for the range test. A
            // rate of 0.75 and a share of 44 give 33.
            const double count = double(float(r.rate) * float(per_spk));
            if (int st = check_float_for_int(kTag, r.keys, count, INT32_MIN, INT32_MAX)) return st;
        }
    }
    return TRANSCRIBE_OK;
}

// Looks tensors up with a sticky failure flag. After the first failure every further get returns
// null without logging, so build_weights can bind in a straight run, test ok at the end, and leave
// one error in the log, the one that matters.
struct Binder {
    ggml_context *ctx;
    bool ok = true;

    // A want value below 0 is not checked. The types and the extents past those listed are checked
    // too: a misshaped tensor would otherwise fail inside ggml.
    ggml_tensor *get(const char *name, const std::vector<ggml_type> &types, int64_t want0, int64_t want1 = -1,
                     int64_t want2 = -1) {
        // The flag is lowered before the work and raised again only on the last path, so no early
        // return can forget to record its failure.
        if (!ok) return nullptr;
        ok = false;
        ggml_tensor *t = ggml_get_tensor(ctx, name);
        if (t == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "nemotron3_diar: missing tensor %s", name);
            return nullptr;
        }
        const int64_t want[3] = {want0, want1, want2};
        for (int i = 0; i < 3; ++i) {
            if (want[i] >= 0 && t->ne[i] != want[i]) {
                log_msg(TRANSCRIBE_LOG_ERROR,
                        "nemotron3_diar: tensor %s shape mismatch: have [%lld,%lld,%lld] want [%lld,%lld,%lld]", name,
                        static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                        static_cast<long long>(t->ne[2]), static_cast<long long>(want0), static_cast<long long>(want1),
                        static_cast<long long>(want2));
                return nullptr;
            }
        }
        // Only the listed extents are passed on: vec with n gives {n}, matrix gives {in, out}.
        // Dropping the negative ones keeps the positions right only while unchecked extents come
        // last, so do not pass -1 before a real extent.
        std::vector<int64_t> ne;
        for (int64_t w : want) {
            if (w >= 0) ne.push_back(w);
        }
        if (weights::find_tensor(ctx, name, types, ne, kTag) == nullptr) return nullptr;
        ok = true;
        return t;
    }
    // ggml stores the fastest-running dimension first, so a matrix that maps in values to out
    // values has extents [in, out].
    ggml_tensor *matrix(const char *name, int64_t in, int64_t out) { return get(name, encdec::kMatrixTypes, in, out); }
    ggml_tensor *vec(const char *name, int64_t n) { return get(name, encdec::kF32Types, n); }
    // Leaving want1 out chooses an F32 vector; giving it chooses a matrix of any type in
    // kMatrixTypes. Layer 0 with suffix "attn.qkv.weight" looks up "enc.blocks.0.attn.qkv.weight".
    ggml_tensor *block(int layer, const char *suffix, int64_t want0, int64_t want1 = -1) {
        char name[128];
        std::snprintf(name, sizeof name, "enc.blocks.%d.%s", layer, suffix);
        return want1 < 0 ? vec(name, want0) : matrix(name, want0, want1);
    }
};

} // namespace

// Keys read and used for nothing take any value; the shared bounds of core/key_limits hold the rest.
// The silence slots each speaker keeps in the cache are appended to every update's candidates: real
// files keep one, millions swell every step to gigabytes.
constexpr KeyLimit kKeyLimits[] = {
    unused_key("stt.nemotron3_diar.aosc.sil_threshold"),
    {"stt.nemotron3_diar.aosc.spkcache_sil_frames_per_spk", 0, 4096},
};

// The address of this table identifies the family: the constructor stores it in the model, and
// load_weights compares against it before casting.
const Arch arch = {
    .name = "nemotron3_diar",
    .load_header = load_header,
    .load_weights = load_weights,
    .accepts_ext_kind = accepts_ext_kind,
    .diarize_ops = &k_diarize_ops,
    .key_limits = kKeyLimits,
    .check_costs = check_costs,
};

Nemotron3DiarModel::Nemotron3DiarModel() { arch = &nemotron3_diar::arch; }

// Both weight buffers were allocated on the plan's primary backend, so they are released before
// the plan. primary_backend is a borrowed copy of the plan's pointer and is only cleared, not
// freed.
Nemotron3DiarModel::~Nemotron3DiarModel() {
    release_context(promoted_ctx);
    release_buffer(promoted_buffer);
    release_context(weight_ctx);
    release_buffer(weight_buffer);
    plan.release();
    primary_backend = nullptr;
    mel.reset();
}

// Only the exact string "0" switches a variable off, so "00" and "false" both count as set.
bool env_set(const char *name) {
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

// Fills hp key by key and validates it as a whole at the end. After an error hp is partly filled
// and must not be used.
int read_hparams(const gguf_context *ctx, Nemotron3DiarHParams &hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    int st = TRANSCRIBE_OK;
    // The three readers share st: once one has failed, the rest skip their key and keep the first
    // error code.
    const auto u32 = [&](const char *key, int32_t &out) {
        st = st ? st : read_kv_or_missing_u32(ctx, kTag, key, out);
    };
    const auto f32 = [&](const char *key, float &out) {
        st = st ? st : read_kv_or_missing_f32(ctx, kTag, key, out);
    };
    const auto str = [&](const char *key, std::string &out) {
        st = st ? st : read_kv_or_missing_str(ctx, kTag, key, out);
    };
    u32("stt.nemotron3_diar.max_speakers", hp.max_speakers);
    u32("stt.nemotron3_diar.frame_hop", hp.frame_hop);
    u32("stt.nemotron3_diar.output_hop", hp.output_hop);
    u32("stt.nemotron3_diar.upsample_factor", hp.upsample_factor);
    u32("stt.nemotron3_diar.encoder.n_layers", hp.n_layers);
    u32("stt.nemotron3_diar.encoder.d_model", hp.d_model);
    u32("stt.nemotron3_diar.encoder.n_heads", hp.n_heads);
    u32("stt.nemotron3_diar.encoder.d_ff", hp.d_ff);
    u32("stt.nemotron3_diar.encoder.feat_in", hp.feat_in);
    u32("stt.nemotron3_diar.encoder.subsampling_factor", hp.subsampling_factor);
    str("stt.nemotron3_diar.encoder.subsampling", hp.subsampling);
    f32("stt.nemotron3_diar.encoder.rope_base", hp.rope_base);
    f32("stt.nemotron3_diar.encoder.rotary_fraction", hp.rotary_fraction);
    f32("stt.nemotron3_diar.encoder.layer_norm_eps", hp.layer_norm_eps);
    str("stt.nemotron3_diar.encoder.activation", hp.activation);
    u32("stt.nemotron3_diar.head.d_model", hp.head_d_model);
    u32("stt.nemotron3_diar.aosc.spkcache_sil_frames_per_spk", hp.spkcache_sil_frames_per_spk);
    f32("stt.nemotron3_diar.aosc.pred_score_threshold", hp.pred_score_threshold);
    f32("stt.nemotron3_diar.aosc.scores_boost_latest", hp.scores_boost_latest);
    f32("stt.nemotron3_diar.aosc.sil_threshold", hp.sil_threshold);
    f32("stt.nemotron3_diar.aosc.strong_boost_rate", hp.strong_boost_rate);
    f32("stt.nemotron3_diar.aosc.weak_boost_rate", hp.weak_boost_rate);
    f32("stt.nemotron3_diar.aosc.min_pos_scores_rate", hp.min_pos_scores_rate);
    u32("stt.nemotron3_diar.aosc.max_index", hp.max_index);
    u32("stt.nemotron3_diar.stream.spkcache_len", hp.spkcache_len);
    u32("stt.nemotron3_diar.stream.fifo_len", hp.fifo_len);
    u32("stt.nemotron3_diar.stream.chunk_len", hp.chunk_len);
    u32("stt.nemotron3_diar.stream.chunk_right_context", hp.chunk_right_context);
    u32("stt.nemotron3_diar.stream.spkcache_update_period", hp.spkcache_update_period);
    u32("stt.frontend.num_mels", hp.num_mels);
    u32("stt.frontend.sample_rate", hp.sample_rate);
    u32("stt.frontend.n_fft", hp.n_fft);
    u32("stt.frontend.win_length", hp.win_length);
    u32("stt.frontend.hop_length", hp.hop_length);
    str("stt.frontend.window", hp.window);
    str("stt.frontend.normalize", hp.normalize);
    f32("stt.frontend.dither", hp.dither);
    f32("stt.frontend.pre_emphasis", hp.pre_emphasis);
    // Checked before check_hparams, because keys that were skipped still hold zero and would be
    // logged as a second, misleading error.
    if (st) return st;
    return check_hparams(hp);
}

// The one mapping from keys to front end settings, shared by the header check, the cost check and
// the real construction, so all three judge the same config. The band edges, padding and window
// name are constants here; the other values come from the file.
MelConfig mel_config(const Nemotron3DiarHParams &hp) {
    MelConfig cfg;
    cfg.sample_rate = hp.sample_rate;
    cfg.n_mels = hp.num_mels;
    cfg.n_fft = hp.n_fft;
    cfg.win_length = hp.win_length;
    cfg.hop_length = hp.hop_length;
    cfg.pre_emphasis = hp.pre_emphasis;
    cfg.f_min = 0.0f;
    cfg.f_max = 8000.0f;
    cfg.pad_mode = "constant";
    cfg.window = "hann_symmetric";
    cfg.normalize = hp.normalize;
    return cfg;
}

// Binds in a fixed order, which decides the tensor named in the log when several are wrong. The
// pointers stored in w belong to ctx and live only as long as it does. After a failure w is partly
// filled.
int build_weights(ggml_context *ctx, const Nemotron3DiarHParams &hp, Nemotron3DiarWeights &w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    Binder b{ctx};
    const int64_t D = hp.d_model, F = hp.d_ff, H = hp.head_d_model, U = hp.upsample_factor, S = hp.max_speakers;
    // Number of bins in a one-sided spectrum: an n_fft of 512 gives 257, the row length of the
    // filterbank.
    const int64_t bins = int64_t(hp.n_fft) / 2 + 1;
    w = Nemotron3DiarWeights{};
    w.window = b.vec("frontend.window", hp.win_length);
    w.mel_filterbank = b.get("frontend.mel_filterbank", encdec::kF32Types, bins, hp.num_mels);
    // One input row is subsampling_factor mel frames laid end to end: 128 mels stacked 8 times
    // make 1024 inputs.
    w.pre_proj_w = b.matrix("enc.pre_encode.proj.weight", int64_t(hp.feat_in) * hp.subsampling_factor, D);
    w.embed_norm_w = b.vec("enc.embed.norm.weight", D);
    w.embed_norm_b = b.vec("enc.embed.norm.bias", D);
    // One record per bound layer: a layer count from the file never sizes a list on its own.
    for (int i = 0; i < hp.n_layers && b.ok; ++i) {
        Nemotron3DiarBlock k;
        k.norm_1_w = b.block(i, "norm_1.weight", D);
        k.norm_1_b = b.block(i, "norm_1.bias", D);
        // Query, key and value share one matrix, so its output is three times d_model: 512 in,
        // 1536 out.
        k.qkv_w = b.block(i, "attn.qkv.weight", D, 3 * D);
        k.out_w = b.block(i, "attn.out.weight", D, D);
        k.out_b = b.block(i, "attn.out.bias", D);
        k.norm_2_w = b.block(i, "norm_2.weight", D);
        k.norm_2_b = b.block(i, "norm_2.bias", D);
        k.ff_in_w = b.block(i, "ff.in.weight", D, F);
        k.ff_in_b = b.block(i, "ff.in.bias", F);
        k.ff_out_w = b.block(i, "ff.out.weight", F, D);
        k.ff_out_b = b.block(i, "ff.out.bias", D);
        // Only complete blocks are kept, so a listed block has no null tensor. The loop also ends
        // at the first failure, however large n_layers is.
        if (b.ok) w.blocks.push_back(k);
    }
    w.final_norm_w = b.vec("enc.final_norm.weight", D);
    w.final_norm_b = b.vec("enc.final_norm.bias", D);
    w.proj_w = b.matrix("diar.encoder_proj.weight", D, H);
    w.proj_b = b.vec("diar.encoder_proj.bias", H);
    // A kernel three frames wide with extents [width, in, out]. Its output holds all upsampled
    // frames of one encoder frame side by side: a head width of 192 and a factor of 4 need 768
    // channels.
    w.upsample_w = b.get("diar.upsample.conv.weight", encdec::kMatrixTypes, 3, H, U * H);
    w.upsample_b = b.vec("diar.upsample.conv.bias", U * H);
    w.fc1_w = b.matrix("diar.fc1.weight", H, H);
    w.fc1_b = b.vec("diar.fc1.bias", H);
    w.head_w = b.matrix("diar.single_spk_head.weight", H, S);
    w.head_b = b.vec("diar.single_spk_head.bias", S);
    // Read on the host as d_model floats.
    w.sil_emb = b.vec("diar.sil_emb", D);
    return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

// Returns addresses of the pointers inside w, so w must stay in place and its block list must not
// grow while they are in use. On the CPU all F16 and BF16 matrices are chosen by default, and only
// the convolution when native BF16 is asked for; on other backends nothing is chosen unless the
// F32 variable is set.
std::vector<ggml_tensor **> promotion_slots(Nemotron3DiarWeights &w, BackendKind primary_kind) {
    const bool cpu = primary_kind == BACKEND_CPU;
    const bool all =
        env_set("TRANSCRIBE_NEMOTRON3_DIAR_F32_WEIGHTS") || (cpu && !env_set("TRANSCRIBE_NEMOTRON3_DIAR_NATIVE_BF16"));
    std::vector<ggml_tensor **> slots;
    // The convolution's im2col product wants F32 kernels on the CPU.
    if (cpu && w.upsample_w != nullptr && w.upsample_w->type != GGML_TYPE_F32) slots.push_back(&w.upsample_w);
    if (!all) return slots;
    std::vector<ggml_tensor **> listed = {&w.pre_proj_w};
    for (Nemotron3DiarBlock &k : w.blocks) {
        for (ggml_tensor **s : {&k.qkv_w, &k.out_w, &k.ff_in_w, &k.ff_out_w}) listed.push_back(s);
    }
    for (ggml_tensor **s : {&w.proj_w, &w.upsample_w, &w.fc1_w, &w.head_w}) listed.push_back(s);
    for (ggml_tensor **s : listed) {
        // Only the two half-precision types count here, so quantized matrices keep their type. The
        // convolution differs: on the CPU it was already added for any type other than F32.
        const bool half = *s != nullptr && ((*s)->type == GGML_TYPE_F16 || (*s)->type == GGML_TYPE_BF16);
        // The convolution may be in the list already, and a second entry would have it converted
        // twice.
        if (half && std::find(slots.begin(), slots.end(), s) == slots.end()) slots.push_back(s);
    }
    return slots;
}

// Reads keys only, no tensor data. The model stays in a unique_ptr until everything has passed, so
// a failed read frees it and leaves *out untouched.
int load_header(Loader &loader, const transcribe_model_load_params *, transcribe_model **out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    auto m = std::make_unique<Nemotron3DiarModel>();
    m->variant = loader.variant.empty() ? k_default_variant : loader.variant;
    m->backend_name.clear();
    m->path = loader.path;
    if (int st = read_hparams(loader.gguf, m->hparams)) return st;
    m->roles = TRANSCRIBE_ROLE_DIARIZE;
    m->features |= kFamilyBit;
    *out = m.release();
    return TRANSCRIBE_OK;
}

namespace {

// Frees the GGUF handle on every way out of load_tensors. The ggml context made by the same call
// is not covered: it belongs to the model and outlives the handle.
struct GgufOwner {
    gguf_context *ctx = nullptr;
    ~GgufOwner() {
        if (ctx != nullptr) gguf_free(ctx);
    }
};

// Does the cheap checks first: tensors are bound and the front end is built before a backend is
// started or weight memory is allocated. What a failed step leaves behind sits in the model's
// fields, where the destructor finds it.
int load_tensors(Nemotron3DiarModel &m, const transcribe_model_load_params *params) {
    const Nemotron3DiarHParams &hp = m.hparams;
    GgufOwner gguf;
    // Drops the context of an earlier attempt, since the next call overwrites the pointer.
    release_context(m.weight_ctx);
    // The true is no_alloc: the context gets tensor names, types and shapes but no data. That is
    // enough for binding, and the memory comes later from the backend.
    gguf.ctx = gguf_init_from_file(m.path.c_str(), gguf_init_params{true, &m.weight_ctx});
    if (gguf.ctx == nullptr) return reject_file("nemotron3_diar: cannot reopen %s for its tensors", m.path.c_str());
    if (int st = build_weights(m.weight_ctx, hp, m.weights)) return st;
    // The filterbank and the window come from the file; both must be F32 of their sizes.
    if (int st = load_mel_frontend(gguf.ctx, m.path, mel_config(hp), true, kTag, m.mel)) return st;
    const int32_t request = params != nullptr ? params->backend : 0;
    transcribe_device *device = params != nullptr ? params->device : nullptr;
    if (int st = load_common::init_backends(request, device, kTag, m.plan)) return st;
    m.backend_name = ggml_backend_name(m.plan.primary);
    m.primary_backend = m.plan.primary;
    // Flash attention starts enabled on CPU and Metal only, and the environment may override it.
    // The second variable is there because the call takes two flags; its result is not read.
    bool flash = m.plan.primary_kind == BACKEND_CPU || m.plan.primary_kind == BACKEND_METAL, unused = flash;
    flash::apply_env_overrides(flash, unused);
    m.use_flash = flash;
    release_buffer(m.weight_buffer);
    // Gives every tensor in the context its place in one buffer on the primary backend. The
    // pointers bound earlier stay valid, as only their data addresses are filled in.
    m.weight_buffer = ggml_backend_alloc_ctx_tensors(m.weight_ctx, m.plan.primary);
    if (m.weight_buffer == nullptr) return reject_file("nemotron3_diar: ggml_backend_alloc_ctx_tensors failed");
    ggml_backend_buffer_set_usage(m.weight_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    if (int st = load_common::stream_tensor_data(m.path, gguf.ctx, m.weight_ctx, kTag, nullptr)) return st;
    // Keeps a host copy for the cache update, which runs outside the graph. build_weights has
    // checked the tensor to be F32 with d_model values, so the byte count fits. The data must have
    // been streamed in before this read.
    m.sil_emb.assign(size_t(hp.d_model), 0.0f);
    ggml_backend_tensor_get(m.weights.sil_emb, m.sil_emb.data(), 0, m.sil_emb.size() * sizeof(float));
    // Comes last because it reads the loaded values. It gets the slots and not the tensors, so the
    // weights struct can be pointed at the F32 copies that the promoted context and buffer hold.
    return load_common::promote_slots_to_f32(promotion_slots(m.weights, m.plan.primary_kind), m.plan.primary, kTag,
                                             &m.promoted_ctx, &m.promoted_buffer);
}

} // namespace

int load_weights(Loader &, const transcribe_model_load_params *params, transcribe_model *model) {
    // The arch comparison is what makes the unchecked cast below valid.
    if (model == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    return load_tensors(static_cast<Nemotron3DiarModel &>(*model), params);
}

bool accepts_ext_kind(const transcribe_model *model, transcribe_ext_slot slot, uint32_t kind) {
    return model != nullptr && slot == TRANSCRIBE_EXT_SLOT_DIARIZE && kind == k_ext_kind;
}

} // namespace transcribe::nemotron3_diar
