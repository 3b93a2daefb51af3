// The sortformer model file: keys, the FastConformer geometry they describe, the two tensor tables,
// the batch norms folded at load, and the descriptor.
#include "arch/sortformer/model.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "arch/sortformer/stream.h"
#include "blocks/encdec_load.h"
#include "blocks/encdec_net.h"
#include "core/load_cost.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/scratch.h"
#include "gguf.h"

namespace transcribe::sortformer {

namespace {

constexpr const char *kTag = "sortformer";
constexpr uint64_t kFamilyBit = uint64_t{1} << 3;

// The upper bound in the message is the int32_t limit, which a value of this type cannot exceed,
// so the lower bound is the one tested.
int check_positive(const char *key, int32_t v) {
    if (v >= 1) return TRANSCRIBE_OK;
    return reject_file("sortformer: %s must be between 1 and 2147483647 (got %" PRId32 ")", key, v);
}

// Rejects sizes the binders and graphs could not work with. It runs at the end of
// read_sortformer_hparams, so standalone and embedded models pass the same checks before any
// tensor is looked up.
int check_hparams(const SortformerHParams &hp) {
    // The zero test comes first because the remainder by zero is undefined; this line runs before
    // the general size checks below.
    if (hp.tf_n_heads == 0 || hp.tf_d_model % hp.tf_n_heads != 0) {
        return reject_file("sortformer: tf_d_model %d not divisible by tf_n_heads %d", hp.tf_d_model, hp.tf_n_heads);
    }
    // tf_block applies each norm after the residual sum and has no other form.
    if (hp.pre_ln) return reject_file("sortformer: pre_ln=true transformer not supported (post-LN only)");
    const struct {
        const char *key;
        int32_t value;
    } sizes[] = {
        {"stt.sortformer.max_speakers", hp.max_speakers},
        {"stt.sortformer.frame_hop", hp.frame_hop},
        {"stt.sortformer.encoder.d_model", hp.enc_d_model},
        {"stt.sortformer.encoder.n_heads", hp.enc_n_heads},
        {"stt.sortformer.encoder.d_ff", hp.enc_d_ff},
        {"stt.sortformer.encoder.conv_kernel", hp.conv_kernel},
        {"stt.sortformer.encoder.subsampling_channels", hp.subsampling_channels},
        {"stt.sortformer.encoder.pos_emb_max_len", hp.pos_emb_max_len},
        {"stt.sortformer.transformer.d_model", hp.tf_d_model},
        {"stt.sortformer.transformer.n_heads", hp.tf_n_heads},
        {"stt.sortformer.transformer.d_ff", hp.tf_d_ff},
        {"stt.frontend.sample_rate", hp.sample_rate},
        {"stt.frontend.hop_length", hp.hop_length},
    };
    for (const auto &s : sizes) {
        if (int st = check_positive(s.key, s.value)) return st;
    }
    // Zero layers are allowed: the binding and graph loops then run no block.
    if (hp.enc_n_layers < 0) return check_positive("stt.sortformer.encoder.n_layers", hp.enc_n_layers);
    if (hp.tf_n_layers < 0) return check_positive("stt.sortformer.transformer.n_layers", hp.tf_n_layers);
    // The head count is known to be at least 1 by now. The division must be exact because
    // bind_block expects position biases of [E / H, H]: 512 over 8 heads gives [64, 8].
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return reject_file("sortformer: enc_d_model %d not divisible by enc_n_heads %d", hp.enc_d_model, hp.enc_n_heads);
    }
    // An odd kernel has a centre frame, so a kernel of 9 reaches four frames to each side and the
    // output stays aligned with the input.
    if (hp.conv_kernel % 2 == 0) return reject_file("sortformer: conv_kernel %d must be odd", hp.conv_kernel);
    // The factor comes from the convolutions themselves, so the key can only confirm it. Stream
    // lengths count encoder frames: 12 of them stand for 96 mel frames.
    if (hp.subsampling_factor != 8) {
        return reject_file("sortformer: subsampling_factor %d not supported (the subsampling front makes 8)",
                           hp.subsampling_factor);
    }
    // Tests the same configuration load_weights later builds the front end from, so a bad one is
    // refused before any weights are read.
    if (const char *why = MelFrontend::invalid_reason(mel_config(hp))) {
        return reject_file("sortformer: mel front end: %s", why);
    }
    return TRANSCRIBE_OK;
}

// Bytes one step holds with these parameters: the conformer and the transformer over the speaker
// cache, the FIFO and a chunk with its context (every frame attending all the others, the conformer's
// relative positions twice as many), and the chunk's mel frames through the subsampling convolutions.
double step_bytes(const SortformerHParams &hp, const SortformerStreamParams &p) {
    // Computed in double, because products of large values from the file would overflow an integer
    // and could slip under the limit.
    const double chunk = double(p.left_context) + p.chunk_len + p.right_context;
    const double N = double(p.spkcache_len) + p.fifo_len + chunk, mel = chunk * hp.subsampling_factor;
    const double heads = 3.0 * hp.enc_n_heads + 2.0 * hp.tf_n_heads;
    // The square of N dominates. A cache of 188, no FIFO and a chunk of 12 with its context give N
    // = 200; with 8 heads in each network heads is 40, so the attention part is 200 * 400 * 40 =
    // 3.2 million floats, or 12.8 MB.
    const double frames = N * (2.0 * N * heads + 16.0 * (hp.enc_d_model + hp.tf_d_model) + 2.0 * hp.enc_d_ff +
                               2.0 * hp.tf_d_ff);
    // n_fft / 2 + 1 is the number of bins of a real spectrum: 257 for an n_fft of 512.
    const double front = mel * (2.0 * hp.num_mels + hp.n_fft / 2 + 1 + 2.0 * hp.subsampling_channels * hp.num_mels);
    // Four bytes for each 32-bit float.
    return 4.0 * (frames + front);
}

// "<prefix><name>" into a buffer of `size` bytes, cut like the fixed buffers of the file's names.
std::string full_name(const char *prefix, const std::string &name, size_t size) {
    // snprintf keeps at most size - 1 characters and the terminator, so a size of 160 leaves 159.
    // A longer name is cut without an error and the lookup then uses the cut form.
    std::vector<char> buf(size);
    std::snprintf(buf.data(), size, "%s%s", prefix != nullptr ? prefix : "", name.c_str());
    return buf.data();
}

// Looks up the conformer's tensors by name and checks their type and extents. ok is sticky: after
// the first failure each further get returns null without logging, so the caller can bind a whole
// table in sequence and test ok once at the end. The tensors stay owned by ctx.
struct ConformerBinder {
    ggml_context *ctx;
    const char *prefix;
    bool ok = true;

    ggml_tensor *get(const std::string &name, const std::vector<ggml_type> &types, const std::vector<int64_t> &ne) {
        if (!ok) return nullptr;
        const std::string full = full_name(prefix, name, 192);
        // Absence is tested apart from the type and shape check, so a missing tensor gets a
        // message of its own.
        if (ggml_get_tensor(ctx, full.c_str()) == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "sortformer: missing conformer tensor %s", full.c_str());
            ok = false;
            return nullptr;
        }
        ggml_tensor *t = weights::find_tensor(ctx, full.c_str(), types, ne, kTag);
        if (t == nullptr) ok = false;
        return t;
    }
    // Block 3 with "ff1.linear1.weight" looks up "enc.blocks.3.ff1.linear1.weight", after the
    // prefix if there is one.
    ggml_tensor *block(int i, const char *rest, const std::vector<ggml_type> &types, const std::vector<int64_t> &ne) {
        char name[160];
        std::snprintf(name, sizeof name, "enc.blocks.%d.%s", i, rest);
        return get(name, types, ne);
    }
    // A pointwise convolution stored as a [1, in, out] kernel, or as a plain matrix [in, out].
    ggml_tensor *pointwise(int i, const char *rest, int64_t in, int64_t out) {
        char name[160];
        std::snprintf(name, sizeof name, "enc.blocks.%d.%s", i, rest);
        // Looks at the stored rank to decide which shape to demand. An absent tensor falls through
        // to the kernel form, where get reports it as missing. ggml_n_dims leaves out trailing
        // extents of 1, so [in, out] counts as two and [1, in, out] as three.
        const ggml_tensor *stored = ggml_get_tensor(ctx, full_name(prefix, name, 192).c_str());
        if (stored != nullptr && ggml_n_dims(stored) == 2) return get(name, encdec::kMatrixTypes, {in, out});
        return get(name, encdec::kConvTypes, {1, in, out});
    }
};

// Binds every tensor of one conformer block. A failure partway leaves the remaining pointers null
// and b.ok false, so the record must not be used without testing ok.
void bind_block(ConformerBinder &b, const parakeet::ParakeetHParams &g, int i, parakeet::ParakeetBlock &k) {
    const int64_t E = g.d_model, F = g.d_ff, K = g.conv_kernel, H = g.n_heads;
    const auto &M = encdec::kMatrixTypes, &S = encdec::kF32Types, &C = encdec::kConvTypes;
    k.norm_ff1_w = b.block(i, "norm_ff1.weight", S, {E});
    k.norm_ff1_b = b.block(i, "norm_ff1.bias", S, {E});
    // The feed-forward goes from E up to F and back; ggml extents put the input first, hence {E,
    // F} and then {F, E}.
    k.ff1_w1 = b.block(i, "ff1.linear1.weight", M, {E, F});
    k.ff1_w2 = b.block(i, "ff1.linear2.weight", M, {F, E});
    k.norm_attn_w = b.block(i, "norm_attn.weight", S, {E});
    k.norm_attn_b = b.block(i, "norm_attn.bias", S, {E});
    k.q_w = b.block(i, "attn.linear_q.weight", M, {E, E});
    k.k_w = b.block(i, "attn.linear_k.weight", M, {E, E});
    k.v_w = b.block(i, "attn.linear_v.weight", M, {E, E});
    k.out_w = b.block(i, "attn.linear_out.weight", M, {E, E});
    k.pos_w = b.block(i, "attn.linear_pos.weight", M, {E, E});
    k.pos_bias_u = b.block(i, "attn.pos_bias_u", S, {E / H, H});
    k.pos_bias_v = b.block(i, "attn.pos_bias_v", S, {E / H, H});
    k.norm_conv_w = b.block(i, "norm_conv.weight", S, {E});
    k.norm_conv_b = b.block(i, "norm_conv.bias", S, {E});
    // Twice the channels, because the gated linear unit that follows in a conformer halves them
    // again.
    k.pw1_w = b.pointwise(i, "conv.pointwise1.weight", E, 2 * E);
    k.dw_w = b.block(i, "conv.depthwise.weight", C, {K, 1, E});
    k.pw2_w = b.pointwise(i, "conv.pointwise2.weight", E, E);
    // These four vectors are the inputs of the fold in fuse_conformer_bn_core, which fills the
    // block's bn_scale and bn_shift.
    k.bn_w = b.block(i, "conv.bn.weight", S, {E});
    k.bn_b = b.block(i, "conv.bn.bias", S, {E});
    k.bn_mean = b.block(i, "conv.bn.running_mean", S, {E});
    k.bn_var = b.block(i, "conv.bn.running_var", S, {E});
    k.norm_ff2_w = b.block(i, "norm_ff2.weight", S, {E});
    k.norm_ff2_b = b.block(i, "norm_ff2.bias", S, {E});
    k.ff2_w1 = b.block(i, "ff2.linear1.weight", M, {E, F});
    k.ff2_w2 = b.block(i, "ff2.linear2.weight", M, {F, E});
    k.norm_out_w = b.block(i, "norm_out.weight", S, {E});
    k.norm_out_b = b.block(i, "norm_out.bias", S, {E});
    // The biases are required like the weights: a file without them fails to load. This agrees
    // with use_bias in derive_geometry.
    k.ff1_b1 = b.block(i, "ff1.linear1.bias", S, {F});
    k.ff1_b2 = b.block(i, "ff1.linear2.bias", S, {E});
    k.q_b = b.block(i, "attn.linear_q.bias", S, {E});
    k.k_b = b.block(i, "attn.linear_k.bias", S, {E});
    k.v_b = b.block(i, "attn.linear_v.bias", S, {E});
    k.out_b = b.block(i, "attn.linear_out.bias", S, {E});
    k.pw1_b = b.block(i, "conv.pointwise1.bias", S, {2 * E});
    k.dw_b = b.block(i, "conv.depthwise.bias", S, {E});
    k.pw2_b = b.block(i, "conv.pointwise2.bias", S, {E});
    k.ff2_b1 = b.block(i, "ff2.linear1.bias", S, {F});
    k.ff2_b2 = b.block(i, "ff2.linear2.bias", S, {E});
}

// The counterpart of ConformerBinder for the projection, transformer and speaker heads, with the
// same sticky ok. The caller gives expected extents instead of type lists, and the type list
// follows from whether a vector or a matrix is wanted.
struct DiarBinder {
    ggml_context *ctx;
    const char *prefix;
    bool ok = true;

    // want1 < 0: checked in its first extent only.
    ggml_tensor *get(const std::string &name, int64_t want0, int64_t want1) {
        if (!ok) return nullptr;
        const std::string full = full_name(prefix, name, 160);
        ggml_tensor *t = ggml_get_tensor(ctx, full.c_str());
        // Lowered before the checks and raised again after the last one, so every early return
        // counts as a failure without setting it.
        ok = false;
        if (t == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "sortformer: missing tensor %s", full.c_str());
            return nullptr;
        }
        // Compares the extents first, so a mismatch is logged with both the stored and the wanted
        // sizes.
        if ((want0 >= 0 && t->ne[0] != want0) || (want1 >= 0 && t->ne[1] != want1)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "sortformer: tensor %s shape mismatch: have [%lld,%lld] want [%lld,%lld]",
                    full.c_str(), static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                    static_cast<long long>(want0), static_cast<long long>(want1));
            return nullptr;
        }
        // The graphs add a bias to every frame and multiply by a matrix: a vector with further
        // extents, or a matrix of another rank or type, would fail inside ggml.
        const int rank = want1 < 0 ? 1 : 2;
        const std::vector<ggml_type> &types = rank == 1 ? encdec::kF32Types : encdec::kMatrixTypes;
        // Repeats the tensor's own extents, which have passed the test above, so find_tensor is
        // left to judge rank and type. A [D, 4] tensor offered as a bias is refused here, since
        // only {D} is asked for.
        std::vector<int64_t> ne = {t->ne[0]};
        if (rank == 2) ne.push_back(t->ne[1]);
        if (weights::find_tensor(ctx, full.c_str(), types, ne, kTag) == nullptr) return nullptr;
        ok = true;
        return t;
    }
    // Component "attn.q.weight" of block 0 becomes "tf.blocks.0.attn.q.weight".
    ggml_tensor *block(int i, const char *component, int64_t want0, int64_t want1) {
        char name[96];
        std::snprintf(name, sizeof name, "tf.blocks.%d.%s", i, component);
        return get(name, want0, want1);
    }
};

} // namespace

// What the keys add up to, for the file's stream parameters and each preset's: the front end a second
// of audio and the memory of one step.
int check_diarizer_costs(const char *tag, const SortformerHParams &hp, const CostLimits &limits) {
    // Every choice of stream parameters must fit: a single preset over the limit rejects the file,
    // even if a caller would have picked another.
    if (int st = check_mel_cost(tag, mel_config(hp))) return st;
    for (const SortformerStreamParams &p : stream_param_choices(hp)) {
        if (int st = check_memory_estimate(tag, "a diarizer step",
                                           "stt.sortformer.stream.spkcache_len, fifo_len and chunk_len with the "
                                           "encoder and transformer sizes",
                                           step_bytes(hp, p), limits)) {
            return st;
        }
    }
    return TRANSCRIBE_OK;
}

namespace {

int check_costs(const transcribe_model *model, const CostLimits &limits) {
    // The downcast holds because this function is reached through arch, whose load_header creates
    // SortformerModel objects.
    return check_diarizer_costs(kTag, static_cast<const SortformerModel &>(*model).hparams, limits);
}

} // namespace

// Keys read and used for nothing take any value; the shared bounds of core/key_limits hold the rest.
constexpr KeyLimit kKeyLimits[] = {
    unused_key("stt.sortformer.encoder.feat_in"),
    unused_key("stt.sortformer.encoder.pos_emb_max_len"),
};

const Arch arch = {
    .name = "sortformer",
    .load_header = load_header,
    .load_weights = load_weights,
    .accepts_ext_kind = accepts_ext_kind,
    .diarize_ops = &k_diarize_ops,
    .key_limits = kKeyLimits,
    .check_costs = check_costs,
};

// load_weights compares this pointer before it casts the model to SortformerModel, so it has to be
// set from construction on.
SortformerModel::SortformerModel() { arch = &sortformer::arch; }

// Contexts and buffers go before plan.release(), because the batch norm buffer was allocated on
// one of the plan's backends. primary_backend is just cleared, not freed here.
SortformerModel::~SortformerModel() {
    release_context(bn_ctx);
    release_buffer(bn_buffer);
    release_context(weight_ctx);
    storage.reset();
    plan.release();
    primary_backend = nullptr;
    mel.reset();
}

// Reads the keys into hp and then checks them together. The three lambdas share st: once a read
// fails, the later calls do nothing and the first error is the one returned. hp is then partly
// filled and should be dropped.
int read_sortformer_hparams(const gguf_context *ctx, SortformerHParams &hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    int st = TRANSCRIBE_OK;
    const auto u32 = [&](const char *key, int32_t &out) {
        st = st ? st : read_kv_or_missing_u32(ctx, kTag, key, out);
    };
    const auto f32 = [&](const char *key, float &out) {
        st = st ? st : read_kv_or_missing_f32(ctx, kTag, key, out);
    };
    const auto str = [&](const char *key, std::string &out) {
        st = st ? st : read_kv_or_missing_str(ctx, kTag, key, out);
    };
    u32("stt.sortformer.max_speakers", hp.max_speakers);
    u32("stt.sortformer.frame_hop", hp.frame_hop);
    u32("stt.sortformer.encoder.n_layers", hp.enc_n_layers);
    u32("stt.sortformer.encoder.d_model", hp.enc_d_model);
    u32("stt.sortformer.encoder.n_heads", hp.enc_n_heads);
    u32("stt.sortformer.encoder.d_ff", hp.enc_d_ff);
    u32("stt.sortformer.encoder.conv_kernel", hp.conv_kernel);
    u32("stt.sortformer.encoder.subsampling_factor", hp.subsampling_factor);
    u32("stt.sortformer.encoder.subsampling_channels", hp.subsampling_channels);
    u32("stt.sortformer.encoder.feat_in", hp.feat_in);
    u32("stt.sortformer.encoder.pos_emb_max_len", hp.pos_emb_max_len);
    str("stt.sortformer.encoder.conv_norm_type", hp.conv_norm_type);
    u32("stt.sortformer.transformer.n_layers", hp.tf_n_layers);
    u32("stt.sortformer.transformer.d_model", hp.tf_d_model);
    u32("stt.sortformer.transformer.n_heads", hp.tf_n_heads);
    u32("stt.sortformer.transformer.d_ff", hp.tf_d_ff);
    str("stt.sortformer.transformer.activation", hp.tf_activation);
    // This read does not go through st, so it is skipped by hand after an earlier failure.
    if (st == TRANSCRIBE_OK) {
        // Optional: absent means post-LN; another type is a key this file does not have.
        bool pre_ln = false;
        hp.pre_ln = read_bool_kv(ctx, "stt.sortformer.transformer.pre_ln", pre_ln) == KV_READ && pre_ln;
    }
    u32("stt.frontend.num_mels", hp.num_mels);
    u32("stt.frontend.sample_rate", hp.sample_rate);
    u32("stt.frontend.n_fft", hp.n_fft);
    u32("stt.frontend.win_length", hp.win_length);
    u32("stt.frontend.hop_length", hp.hop_length);
    str("stt.frontend.window", hp.window);
    str("stt.frontend.normalize", hp.normalize);
    f32("stt.frontend.dither", hp.dither);
    f32("stt.frontend.pre_emphasis", hp.pre_emphasis);
    u32("stt.sortformer.stream.chunk_len", hp.chunk_len);
    u32("stt.sortformer.stream.spkcache_len", hp.spkcache_len);
    u32("stt.sortformer.stream.fifo_len", hp.fifo_len);
    u32("stt.sortformer.stream.spkcache_update_period", hp.spkcache_update_period);
    // Read errors return first, because check_hparams would otherwise judge fields that were never
    // filled.
    if (st) return st;
    return check_hparams(hp);
}

// Restates the keys as the geometry of the shared conformer code. Sizes are copied, while the
// structure is fixed here: biases everywhere, attention over all frames, and batch norm, which
// matches the bn tensors bind_block requires.
void derive_geometry(const SortformerHParams &hp, parakeet::ParakeetHParams &g) {
    g.n_layers = hp.enc_n_layers;
    g.d_model = hp.enc_d_model;
    g.n_heads = hp.enc_n_heads;
    g.d_ff = hp.enc_d_ff;
    g.conv_kernel = hp.conv_kernel;
    g.subsampling_factor = hp.subsampling_factor;
    g.subsampling_channels = hp.subsampling_channels;
    g.pos_emb_max_len = hp.pos_emb_max_len;
    g.use_bias = true;
    // Matches the sqrt(d_model) factor that run_step_graph applies to its input.
    g.xscaling = true;
    g.att_context_left = -1;
    g.att_context_right = -1;
    g.att_context_style = parakeet::STYLE_REGULAR;
    g.conv_context_left = -1;
    g.conv_context_right = -1;
    g.conv_norm_type = parakeet::CONV_NORM_BATCH;
    g.num_mels = hp.num_mels;
    g.sample_rate = hp.sample_rate;
    g.n_fft = hp.n_fft;
    g.win_length = hp.win_length;
    g.hop_length = hp.hop_length;
    g.normalize = hp.normalize;
    g.dither = hp.dither;
    g.pre_emphasis = hp.pre_emphasis;
}

MelConfig mel_config(const SortformerHParams &hp) {
    // The band is fixed at 0 to 8000 Hz whatever the file's rate.
    const struct {
        int32_t sample_rate, n_fft, win_length, hop_length;
        float pre_emphasis, f_min, f_max;
    } sizes{hp.sample_rate, hp.n_fft, hp.win_length, hp.hop_length, hp.pre_emphasis, 0.0f, 8000.0f};
    // The validity check, the cost check and the real front end all get their configuration from
    // this function, so a setting changed here changes for all three.
    MelConfig cfg = mel_config_from_sizes(sizes, hp.num_mels);
    cfg.pad_mode = "constant";
    cfg.normalize = hp.normalize;
    cfg.global_log_mel_max = 1.5f;
    cfg.ceil_frames = true;
    return cfg;
}

// Binds the subsampling front and the blocks to tensors of ctx. A null prefix means the names are
// used as they stand. Extents come from g, so derive_geometry must have run.
int load_conformer_weights(ggml_context *ctx, const parakeet::ParakeetHParams &g, parakeet::ParakeetWeights &w,
                           const char *prefix) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    ConformerBinder b{ctx, prefix};
    const int64_t C = g.subsampling_channels, D = g.d_model;
    const auto &Cv = encdec::kConvTypes, &S = encdec::kF32Types;
    // ggml order is width, height, input channels, output channels. Convolution 0 reads the mel
    // image as one channel; 2 and 5 are depthwise, with one input channel for each of the C
    // filters; 3 and 6 are 1x1 and mix the channels.
    w.pre_conv0_w = b.get("enc.pre_encode.conv.0.weight", Cv, {3, 3, 1, C});
    w.pre_conv0_b = b.get("enc.pre_encode.conv.0.bias", S, {C});
    w.pre_conv2_w = b.get("enc.pre_encode.conv.2.weight", Cv, {3, 3, 1, C});
    w.pre_conv2_b = b.get("enc.pre_encode.conv.2.bias", S, {C});
    w.pre_conv3_w = b.get("enc.pre_encode.conv.3.weight", Cv, {1, 1, C, C});
    w.pre_conv3_b = b.get("enc.pre_encode.conv.3.bias", S, {C});
    w.pre_conv5_w = b.get("enc.pre_encode.conv.5.weight", Cv, {3, 3, 1, C});
    w.pre_conv5_b = b.get("enc.pre_encode.conv.5.bias", S, {C});
    w.pre_conv6_w = b.get("enc.pre_encode.conv.6.weight", Cv, {1, 1, C, C});
    w.pre_conv6_b = b.get("enc.pre_encode.conv.6.bias", S, {C});
    // The layer reads all channels of all remaining mel bins of a frame as one vector: 256
    // channels with 16 bins left give 4096 inputs.
    w.pre_out_w = b.get("enc.pre_encode.out.weight", encdec::kMatrixTypes, {C * parakeet::subsampled_mel_bins(g), D});
    w.pre_out_b = b.get("enc.pre_encode.out.bias", S, {D});
    // Emptied first, so binding into a used record does not append to the old blocks.
    w.blocks.clear();
    // One record per bound block: a layer count from the file never sizes a list on its own.
    for (int i = 0; i < g.n_layers && b.ok; ++i) {
        w.blocks.emplace_back();
        // Binds into the stored element after it was added, so no reference is held while the
        // vector grows. A block that fails stays in the list with null tensors, and the returned
        // status is what marks the record as unusable.
        bind_block(b, g, i, w.blocks.back());
    }
    return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

// Binds the projection, the transformer blocks and the speaker heads. D is the transformer's width
// and E the encoder's; the projection is the one tensor here where both appear.
int build_sortformer_weights(ggml_context *ctx, const SortformerHParams &hp, SortformerWeights &w,
                             const char *prefix) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    DiarBinder b{ctx, prefix};
    const int64_t D = hp.tf_d_model, E = hp.enc_d_model, F = hp.tf_d_ff, S = hp.max_speakers;
    // Starts from an empty record, so nothing from an earlier binding is left over.
    w = SortformerWeights{};
    w.proj_w = b.get("diar.encoder_proj.weight", E, D);
    w.proj_b = b.get("diar.encoder_proj.bias", D, -1);
    // Stops at the first missing tensor, so a huge layer count costs no more than the blocks that
    // are really in the file.
    for (int i = 0; i < hp.tf_n_layers && b.ok; ++i) {
        SortformerTfBlock k;
        k.norm_1_w = b.block(i, "norm_1.weight", D, -1);
        k.norm_1_b = b.block(i, "norm_1.bias", D, -1);
        k.q_w = b.block(i, "attn.q.weight", D, D);
        k.q_b = b.block(i, "attn.q.bias", D, -1);
        k.k_w = b.block(i, "attn.k.weight", D, D);
        k.k_b = b.block(i, "attn.k.bias", D, -1);
        k.v_w = b.block(i, "attn.v.weight", D, D);
        k.v_b = b.block(i, "attn.v.bias", D, -1);
        k.out_w = b.block(i, "attn.out.weight", D, D);
        k.out_b = b.block(i, "attn.out.bias", D, -1);
        k.norm_2_w = b.block(i, "norm_2.weight", D, -1);
        k.norm_2_b = b.block(i, "norm_2.bias", D, -1);
        k.ff_in_w = b.block(i, "ff.in.weight", D, F);
        k.ff_in_b = b.block(i, "ff.in.bias", F, -1);
        k.ff_out_w = b.block(i, "ff.out.weight", F, D);
        k.ff_out_b = b.block(i, "ff.out.bias", D, -1);
        // A block enters the list only when all of its tensors were found.
        if (b.ok) w.blocks.push_back(k);
    }
    w.fc1_w = b.get("diar.fc1.weight", D, D);
    w.fc1_b = b.get("diar.fc1.bias", D, -1);
    w.single_spk_head_w = b.get("diar.single_spk_head.weight", D, S);
    w.single_spk_head_b = b.get("diar.single_spk_head.bias", S, -1);
    w.spk_head_w = b.get("diar.spk_head.weight", 2 * D, S);
    w.spk_head_b = b.get("diar.spk_head.bias", S, -1);
    return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

// At inference a batch norm is linear in x, so its four vectors reduce to a scale and a shift.
// With gain 1, bias 0, mean 2 and variance 4, leaving out the small epsilon, (x - 2) / 2 becomes
// 0.5 * x - 1.
int fuse_conformer_bn_core(std::vector<parakeet::ParakeetBlock> &blocks, int64_t d_model, ggml_backend_t backend,
                           ggml_context *&ctx, ggml_backend_buffer_t &buffer) {
    std::vector<encdec::BatchNormSlots> slots;
    // The slots hold the addresses of bn_scale and bn_shift inside the blocks, so the vector must
    // not grow or move before fuse_batch_norm has returned.
    for (parakeet::ParakeetBlock &k : blocks) slots.push_back({k.bn_w, k.bn_b, k.bn_mean, k.bn_var, &k.bn_scale, &k.bn_shift});
    return encdec::fuse_batch_norm(slots, d_model, backend, ctx, buffer, kTag);
}

// Builds the model from the keys alone, without tensors. The unique_ptr frees it on every error
// return; on success ownership passes to the caller through *out, which is otherwise left
// unwritten.
int load_header(Loader &loader, const transcribe_model_load_params *, transcribe_model **out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    auto m = std::make_unique<SortformerModel>();
    m->variant = loader.variant.empty() ? k_default_variant : loader.variant;
    m->backend_name.clear();
    m->path = loader.path;
    if (int st = read_sortformer_hparams(loader.gguf, m->hparams)) return st;
    derive_geometry(m->hparams, m->geometry);
    m->roles = TRANSCRIBE_ROLE_DIARIZE;
    m->features |= kFamilyBit;
    *out = m.release();
    return TRANSCRIBE_OK;
}

// Supplies the two family-specific steps to the shared loader: bind attaches the tensors of a
// context to the model, and prepare folds the batch norms. The arch test has to come before the
// downcast.
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model) {
    if (model == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &m = static_cast<SortformerModel &>(*model);
    (void)loader;
    m.mel.reset();
    // Built from the hparams that load_header read, so the header step must have run on this
    // model.
    m.mel = std::make_unique<MelFrontend>(mel_config(m.hparams)); // checked at header time
    const auto bind = [&m](ggml_context *ctx) {
        if (int st = load_conformer_weights(ctx, m.geometry, m.enc, nullptr)) return st;
        return build_sortformer_weights(ctx, m.hparams, m.diar, nullptr);
    };
    const auto prepare = [&m] {
        // Needs the running means and variances loaded and the plan's backend list filled. The
        // lambda captures m by reference, so the last backend is looked up when prepare runs, not
        // when it is defined.
        return fuse_conformer_bn_core(m.enc.blocks, m.hparams.enc_d_model, m.plan.backends.back(), m.bn_ctx,
                                      m.bn_buffer);
    };
    return encdec::load_weights(kTag, {m, m.path, m.weight_ctx, m.plan, m.storage}, params, bind, prepare);
}

bool accepts_ext_kind(const transcribe_model *model, transcribe_ext_slot slot, uint32_t kind) {
    // Both the slot and the kind must match; a null model is answered with false.
    return model != nullptr && slot == TRANSCRIBE_EXT_SLOT_DIARIZE && kind == k_ext_kind;
}

} // namespace transcribe::sortformer
