// The ecapa_tdnn model file: hyper-parameters, labels, tensors, the widening of 8-bit weights to F16
// and the stage-0 kernel unfolded at load.
#include "arch/ecapa_tdnn/model.h"
#include "arch/ecapa_tdnn/run.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/langid.h"
#include "core/load_cost.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/threads.h"
#include "gguf.h"

namespace transcribe::ecapa_tdnn {

namespace {

constexpr const char *kTag = "ecapa_tdnn";

// Blocks of a widened tensor that one conversion thread takes at least.
constexpr int64_t kBlocksPerThread = 64;
// Below this number of blocks the conversion stays on the calling thread.
constexpr int64_t kSingleThreadBlocks = 128;

// The types a matrix of the network may be stored in.
const std::vector<ggml_type> kMatrixTypes = weights::matrix_types();

// The attribute lets the compiler check the arguments against the format string, as it does for
// printf.
int ecapa_bad(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Logs one line and yields TRANSCRIBE_ERR_GGUF, so a failed check can report and return in a
// single statement. Text beyond 511 characters is cut. The finished line goes out through "%s", so
// a percent sign that came from the model file is not read as a format again.
int ecapa_bad(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    char line[512];
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", line);
    return TRANSCRIBE_ERR_GGUF;
}

int read_u32(const gguf_context *ctx, const char *key, int32_t &out) {
    uint32_t v = 0;
    if (int st = read_required_u32_kv(ctx, key, kTag, v)) return st;
    // A value above the int32 range turns negative and fails its check.
    out = static_cast<int32_t>(v);
    return TRANSCRIBE_OK;
}

// The length is held to kStages before the copy, which therefore can't run past the fixed array.
int read_array(const gguf_context *ctx, const char *key, std::array<int32_t, kStages> &out) {
    std::vector<int> v;
    if (int st = read_required_i32_array_kv(ctx, key, kStages, v)) return st;
    std::copy(v.begin(), v.end(), out.begin());
    return TRANSCRIBE_OK;
}

// Checks the values that the tensor shapes and the run depend on, before a tensor is looked up.
// The order counts in places: later tests, and the shape arithmetic in build_weights, build on the
// earlier ones.
int check_hparams(const HParams &hp) {
    if (hp.sample_rate != 16000) {
        return ecapa_bad("%s: stt.frontend.sample_rate is %d; only 16000 is supported", kTag, hp.sample_rate);
    }
    if (hp.n_fft < 1 || hp.hop_length < 1 || hp.win_length < 1 || hp.num_mels < 1) {
        return ecapa_bad("%s: frontend dimensions must be positive (n_fft=%d hop_length=%d win_length=%d num_mels=%d)", kTag,
                   hp.n_fft, hp.hop_length, hp.win_length, hp.num_mels);
    }
    if (hp.win_length > hp.n_fft) return ecapa_bad("%s: frontend win_length (%d) > n_fft (%d)", kTag, hp.win_length, hp.n_fft);
    if (hp.window != "hamming_periodic" || hp.pad_mode != "constant" || hp.normalize != "sentence_mean") {
        return ecapa_bad("%s: unsupported front end (window=%s pad_mode=%s normalize=%s)", kTag, hp.window.c_str(),
                   hp.pad_mode.c_str(), hp.normalize.c_str());
    }
    // An odd kernel has a centre frame, so equal padding on both sides can keep the number of
    // frames: k = 5 with d = 2 needs 4 on each side.
    for (int i = 0; i < kStages; ++i) {
        const int32_t k = hp.kernel_sizes[i], d = hp.dilations[i];
        if (k < 1 || k % 2 == 0 || d < 1) {
            return ecapa_bad("%s: stage %d needs an odd kernel and positive dilation (k=%d d=%d)", kTag, i, k, d);
        }
    }
    // build_weights binds the weights of this stage as plain matrices without a kernel dimension,
    // which fits a kernel of 1 and nothing wider.
    if (hp.kernel_sizes[4] != 1 || hp.dilations[4] != 1) {
        return ecapa_bad("%s: MFA stage must be k=1 d=1, got k=%d d=%d", kTag, hp.kernel_sizes[4], hp.dilations[4]);
    }
    // build_weights takes channels[0] as the width of all blocks, so a differing entry can't be
    // represented.
    for (int i = 1; i <= kBlocks; ++i) {
        if (hp.channels[i] != hp.channels[0]) {
            return ecapa_bad("%s: channels[%d] = %d differs from channels[0] = %d", kTag, i, hp.channels[i], hp.channels[0]);
        }
    }
    // Widened to 64 bits so that a huge channel count from the file can't overflow in the product.
    // Blocks of 1024 channels need 3072 here, the outputs of three blocks side by side.
    if (int64_t(hp.channels[4]) != 3 * int64_t(hp.channels[0])) {
        return ecapa_bad("%s: MFA channels %d must equal %d x block channels %d", kTag, hp.channels[4], 3, hp.channels[0]);
    }
    // Divisibility makes the group width C / kGroups in build_weights exact, with no channel left
    // over.
    if (hp.channels[0] < 1 || hp.res2net_scale != kGroups || hp.channels[0] % kGroups != 0) {
        return ecapa_bad("%s: res2net_scale must be %d and divide channels[0] (got %d, %d)", kTag, kGroups,
                   hp.res2net_scale, hp.channels[0]);
    }
    // A negative floor lets the pooled deviation take the root of a negative value, and a slope that
    // is not finite turns every logit into NaN: either way no run of the model could succeed.
    if (!std::isfinite(hp.asp_eps) || hp.asp_eps < 0.0f) {
        return ecapa_bad("%s: stt.ecapa_tdnn.asp_eps must be finite and not negative (got %g)", kTag, double(hp.asp_eps));
    }
    if (!std::isfinite(hp.classifier_leaky_slope)) {
        return ecapa_bad("%s: stt.ecapa_tdnn.classifier_leaky_slope must be finite (got %g)", kTag,
                   double(hp.classifier_leaky_slope));
    }
    return TRANSCRIBE_OK;
}

} // namespace

const LangidOps k_langid_ops = {
    .labels = langid_labels,
    .new_session = langid_new_session,
    .run = langid_run,
};

namespace {

// What the keys add up to beyond their own bounds: the front end's work a second of audio.
int check_costs(const transcribe_model *model, const CostLimits &) {
    // The cast relies on the function being reached through this family's Arch entry, whose
    // load_header creates a Model.
    const HParams &hp = static_cast<const Model &>(*model).hp;
    return check_front_end_cost(kTag, {hp.n_fft, hp.hop_length, hp.num_mels});
}

} // namespace

// The two load steps run in this order: load_header creates the model with hyper-parameters and
// labels, and load_weights reads both from it. The address of this object also serves as the
// family's identity, which load_weights compares.
const Arch arch = {
    .name = "ecapa_tdnn",
    .load_header = load_header,
    .load_weights = load_weights,
    .langid_ops = &k_langid_ops,
    .check_costs = check_costs,
};

// Frees the GGUF metadata alone. The ggml context that gguf_init_from_file creates beside it
// belongs to the Model and outlives the guard.
GgufGuard::~GgufGuard() {
    if (ctx != nullptr) gguf_free(ctx);
}

// The qualified name is needed because the inherited member arch hides the namespace's object of
// the same name.
Model::Model() { arch = &ecapa_tdnn::arch; }

// Releases in order of dependence: descriptors and buffers go first, the backends in the plan
// last, because a buffer has to be freed while its backend still exists. The members are cleared
// as they go. primary_backend is a plain copy of a pointer held by the plan, so it is reset and
// not freed.
Model::~Model() {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    weight_ctx = nullptr;
    storage.reset();
    if (derived_ctx != nullptr) ggml_free(derived_ctx);
    derived_ctx = nullptr;
    if (derived_buffer != nullptr) ggml_backend_buffer_free(derived_buffer);
    derived_buffer = nullptr;
    plan.release();
    primary_backend = nullptr;
    frontend.reset();
}

// Tells an absent or wrongly typed key apart from one of the wrong length, and fills out only when
// both tests pass.
int read_required_i32_array_kv(const gguf_context *ctx, const char *key, size_t expected, std::vector<int> &out) {
    std::vector<int32_t> v;
    if (read_int32_array_kv(ctx, key, v) != KV_READ) {
        return ecapa_bad("%s: required KV \"%s\" missing or not an int32 array", kTag, key);
    }
    if (v.size() != expected) return ecapa_bad("%s: KV \"%s\" has %zu entries, expected %zu", kTag, key, v.size(), expected);
    out.assign(v.begin(), v.end());
    return TRANSCRIBE_OK;
}

// Reads the keys as a flat list and checks them together at the end. n_labels is not among them;
// load_header derives it from the label list afterwards.
int read_hparams(const gguf_context *ctx, HParams &hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    int st = TRANSCRIBE_OK;
    // st is shared by the four helpers. Once it is nonzero the remaining calls do nothing, so the
    // first failure is the one returned, and their results need no test one by one.
    auto u32 = [&](const char *key, int32_t &out) { return st ? st : (st = read_u32(ctx, key, out)); };
    auto f32 = [&](const char *key, float &out) { return st ? st : (st = read_required_f32_kv(ctx, key, kTag, out)); };
    auto str = [&](const char *key, std::string &out) {
        return st ? st : (st = read_required_string_kv(ctx, key, kTag, out));
    };
    auto arr = [&](const char *key, std::array<int32_t, kStages> &out) { return st ? st : (st = read_array(ctx, key, out)); };
    u32("stt.frontend.sample_rate", hp.sample_rate);
    u32("stt.frontend.n_fft", hp.n_fft);
    u32("stt.frontend.hop_length", hp.hop_length);
    u32("stt.frontend.win_length", hp.win_length);
    u32("stt.frontend.num_mels", hp.num_mels);
    str("stt.frontend.window", hp.window);
    str("stt.frontend.pad_mode", hp.pad_mode);
    f32("stt.frontend.log_clamp_min", hp.log_clamp_min);
    f32("stt.frontend.top_db", hp.top_db);
    str("stt.frontend.normalize", hp.normalize);
    arr("stt.ecapa_tdnn.channels", hp.channels);
    arr("stt.ecapa_tdnn.kernel_sizes", hp.kernel_sizes);
    arr("stt.ecapa_tdnn.dilations", hp.dilations);
    u32("stt.ecapa_tdnn.res2net_scale", hp.res2net_scale);
    u32("stt.ecapa_tdnn.se_channels", hp.se_channels);
    u32("stt.ecapa_tdnn.attention_channels", hp.attention_channels);
    f32("stt.ecapa_tdnn.asp_eps", hp.asp_eps);
    u32("stt.ecapa_tdnn.embedding_dim", hp.embedding_dim);
    u32("stt.ecapa_tdnn.classifier_hidden", hp.classifier_hidden);
    f32("stt.ecapa_tdnn.classifier_leaky_slope", hp.classifier_leaky_slope);
    if (st) return st;
    // Runs only when the whole list was read, so no check meets a default left by a missing key.
    return check_hparams(hp);
}

// Binds a layer of one matrix and three vectors. The matrix may be quantized, while bias and the
// batch-norm scale and shift must be F32 with one value per output channel.
int load_tdnn(ggml_context *ctx, const std::string &prefix, int64_t in, int64_t out, TdnnLayer &layer) {
    layer.weight = weights::find_tensor(ctx, (prefix + ".weight").c_str(), kMatrixTypes, {in, out}, kTag);
    if (layer.weight == nullptr) return TRANSCRIBE_ERR_GGUF;
    const struct {
        ggml_tensor **slot;
        const char *suffix;
    } vectors[] = {{&layer.bias, ".bias"}, {&layer.bn_scale, ".bn.scale"}, {&layer.bn_shift, ".bn.shift"}};
    for (const auto &v : vectors) {
        *v.slot = weights::find_tensor(ctx, (prefix + v.suffix).c_str(), {GGML_TYPE_F32}, {out}, kTag);
        if (*v.slot == nullptr) return TRANSCRIBE_ERR_GGUF;
    }
    return TRANSCRIBE_OK;
}

// Binds the tensors of the network by name, type and shape and stops at the first that does not
// fit. It needs hp.n_labels for the classifier's output, so the labels must have been read before.
// The shapes list the input width first.
int build_weights(ggml_context *ctx, const HParams &hp, Weights &w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    static const std::vector<ggml_type> conv = {GGML_TYPE_F32, GGML_TYPE_F16};
    static const std::vector<ggml_type> f32 = {GGML_TYPE_F32};
    const int64_t C = hp.channels[0], Cs = C / kGroups, Cm = hp.channels[4], M = hp.num_mels;
    // Number of frequency bins in the spectrum of a real signal: n_fft = 400 gives 201.
    const int64_t B = int64_t(hp.n_fft) / 2 + 1;
    auto find = [&](ggml_tensor *&slot, const std::string &name, const std::vector<ggml_type> &types,
                    std::vector<int64_t> ne) {
        slot = weights::find_tensor(ctx, name.c_str(), types, ne, kTag);
        return slot != nullptr;
    };
    auto vec = [&](ggml_tensor *&slot, const std::string &name, int64_t n) { return find(slot, name, f32, {n}); };
    auto mat = [&](ggml_tensor *&slot, const std::string &name, int64_t in, int64_t out) {
        return find(slot, name, kMatrixTypes, {in, out});
    };
    const int st = TRANSCRIBE_ERR_GGUF;
    if (!find(w.mel_filterbank, "frontend.mel_filterbank", f32, {B, M})) return st;
    // The kernel dimension comes last here, with the mel bins innermost. unfold_blk0_weight relies
    // on this layout.
    if (!find(w.blk0_conv_weight, "blk.0.conv.weight", conv, {M, C, hp.kernel_sizes[0]})) return st;
    if (!vec(w.blk0_conv_bias, "blk.0.conv.bias", C) || !vec(w.blk0_bn_scale, "blk.0.bn.scale", C) ||
        !vec(w.blk0_bn_shift, "blk.0.bn.shift", C)) {
        return st;
    }
    // Names and stage arrays count from the first convolution, so block i is called blk.(i + 1)
    // and takes kernel_sizes[i + 1].
    for (int i = 0; i < kBlocks; ++i) {
        const std::string p = "blk." + std::to_string(i + 1);
        Block &b = w.blocks[size_t(i)];
        if (load_tdnn(ctx, p + ".tdnn1", C, C, b.tdnn1)) return st;
        // There is one convolution fewer than there are channel groups, and each works on a single
        // group of Cs channels.
        for (int j = 0; j < kGroups - 1; ++j) {
            const std::string g = p + ".res2." + std::to_string(j);
            GroupConv &c = b.res2[size_t(j)];
            if (!find(c.weight, g + ".conv.weight", conv, {Cs, Cs, hp.kernel_sizes[i + 1]}) ||
                !vec(c.bias, g + ".conv.bias", Cs) || !vec(c.bn_scale, g + ".bn.scale", Cs) ||
                !vec(c.bn_shift, g + ".bn.shift", Cs)) {
                return st;
            }
        }
        if (load_tdnn(ctx, p + ".tdnn2", C, C, b.tdnn2)) return st;
        if (!mat(b.se_c1_weight, p + ".se.c1.weight", C, hp.se_channels) ||
            !vec(b.se_c1_bias, p + ".se.c1.bias", hp.se_channels) ||
            !mat(b.se_c2_weight, p + ".se.c2.weight", hp.se_channels, C) || !vec(b.se_c2_bias, p + ".se.c2.bias", C)) {
            return st;
        }
    }
    // The aggregation stage is stored as one matrix per block instead of one wide matrix. Adding
    // the separate products gives the same result as multiplying the joined block outputs, so one
    // bias and one batch norm serve them together.
    for (int i = 0; i < kBlocks; ++i) {
        if (!mat(w.mfa_w[size_t(i)], "mfa.w" + std::to_string(i + 1) + ".weight", C, Cm)) return st;
    }
    // The attention input is split the same way into three matrices for x, mean and std with a
    // shared bias. fc takes 2 * Cm inputs, twice the channel count that the pooling works on.
    const int64_t att = hp.attention_channels;
    if (!vec(w.mfa_bias, "mfa.bias", Cm) || !vec(w.mfa_bn_scale, "mfa.bn.scale", Cm) ||
        !vec(w.mfa_bn_shift, "mfa.bn.shift", Cm) || !mat(w.asp_x_weight, "asp.tdnn.x.weight", Cm, att) ||
        !mat(w.asp_mean_weight, "asp.tdnn.mean.weight", Cm, att) ||
        !mat(w.asp_std_weight, "asp.tdnn.std.weight", Cm, att) || !vec(w.asp_bias, "asp.tdnn.bias", att) ||
        !vec(w.asp_bn_scale, "asp.tdnn.bn.scale", att) || !vec(w.asp_bn_shift, "asp.tdnn.bn.shift", att) ||
        !mat(w.asp_attn_weight, "asp.attn.weight", att, Cm) || !vec(w.asp_attn_bias, "asp.attn.bias", Cm) ||
        !mat(w.fc_weight, "fc.weight", 2 * Cm, hp.embedding_dim) || !vec(w.fc_bias, "fc.bias", hp.embedding_dim) ||
        !mat(w.cls_l1_weight, "cls.l1.weight", hp.embedding_dim, hp.classifier_hidden) ||
        !vec(w.cls_l1_bias, "cls.l1.bias", hp.classifier_hidden) ||
        !mat(w.cls_out_weight, "cls.out.weight", hp.classifier_hidden, hp.n_labels) ||
        !vec(w.cls_out_bias, "cls.out.bias", hp.n_labels)) {
        return st;
    }
    return TRANSCRIBE_OK;
}

// Rewrites type and strides in place, so pointers already bound in Weights stay valid. It has to
// run before memory is allocated, because sizes follow from these fields. A matrix of 256 by 1024
// gets nb[0] = 2 and nb[1] = 512, where a Q8_0 row took 272 bytes.
int widen_q8_0_tensors(ggml_context *ctx) {
    int count = 0;
    for (ggml_tensor *t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        if (t->type != GGML_TYPE_Q8_0) continue;
        t->type = GGML_TYPE_F16;
        t->nb[0] = sizeof(ggml_fp16_t);
        t->nb[1] = t->nb[0] * size_t(t->ne[0]);
        // Each stride is derived from the one before it, so the loop must go upward from the row
        // size set above.
        for (int d = 2; d < GGML_MAX_DIMS; ++d) t->nb[d] = t->nb[d - 1] * size_t(t->ne[d - 1]);
        ++count;
    }
    return count;
}

// From 128 blocks on, there is one thread for each 64 blocks, limited by default_n_threads(8): 127
// blocks give 1, 128 give at most 2 and 640 at most 10 before the limit.
int widening_threads(int64_t n_blocks) {
    if (n_blocks < kSingleThreadBlocks) return 1;
    return int(std::min<int64_t>(n_blocks / kBlocksPerThread, default_n_threads(8)));
}

// Converts through float, as whole blocks on several threads. n_values must be a multiple of the
// block size, which stream_weights checks first; a remainder would be left unwritten.
void widen_q8_0(const void *q8, int64_t n_values, ggml_fp16_t *out) {
    const int64_t bs = ggml_blck_size(GGML_TYPE_Q8_0);
    const size_t block_bytes = ggml_type_size(GGML_TYPE_Q8_0);
    const int64_t n_blocks = n_values / bs;
    const auto to_float = ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float;
    const int parts = widening_threads(n_blocks);
    run_on_threads(parts, [&](int i) {
        // The end of one part is computed like the start of the next, so there are no gaps or
        // overlaps: 200 blocks in 3 parts give 0-66, 66-133 and 133-200. The threads write to
        // separate ranges of out and need no lock.
        const int64_t b0 = int64_t(i) * n_blocks / parts, b1 = int64_t(i + 1) * n_blocks / parts;
        if (b1 <= b0) return;
        std::vector<float> f(size_t((b1 - b0) * bs));
        // The source offset counts bytes of whole blocks, the target offset counts values.
        to_float(static_cast<const uint8_t *>(q8) + size_t(b0) * block_bytes, f.data(), (b1 - b0) * bs);
        ggml_fp32_to_fp16_row(f.data(), out + b0 * bs, (b1 - b0) * bs);
    });
}

// Fills the allocated tensors from the file, one at a time, converting those that
// widen_q8_0_tensors retyped. A failure part way leaves the earlier tensors filled and the rest
// without values.
int stream_weights(const std::string &path, const gguf_context *gguf, ggml_context *ctx,
                   const load_common::WeightStorage &storage) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return ecapa_bad("%s: failed to reopen %s for tensor data", kTag, path.c_str());
    const size_t data_offset = gguf_get_data_offset(gguf);
    std::vector<uint8_t> bytes;
    std::vector<ggml_fp16_t> half;
    for (ggml_tensor *t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        // A mapped tensor already sees its file data through the mapping, so reading it again is
        // unnecessary.
        if (storage.is_mapped(t)) continue;
        const int64_t id = gguf_find_tensor(gguf, ggml_get_name(t));
        if (id < 0) return ecapa_bad("%s: tensor \"%s\" not in gguf data", kTag, ggml_get_name(t));
        const ggml_type file_type = gguf_get_tensor_type(gguf, id);
        // The single difference between file and bound type that is accepted, since
        // widen_q8_0_tensors changes Q8_0 to F16 and nothing else.
        const bool widened = file_type == GGML_TYPE_Q8_0 && t->type == GGML_TYPE_F16;
        if (file_type != t->type && !widened) {
            return ecapa_bad("%s: tensor \"%s\" is %s in the file but bound as %s", kTag, ggml_get_name(t),
                       ggml_type_name(file_type), ggml_type_name(t->type));
        }
        const size_t file_bytes = gguf_get_tensor_size(gguf, id);
        // For a widened tensor ggml_nbytes gives the F16 size, which can't match the file; its
        // size is tested further down against the Q8_0 layout.
        if (!widened && file_bytes != ggml_nbytes(t)) return ecapa_bad("%s: tensor \"%s\" size mismatch", kTag, ggml_get_name(t));
        bytes.resize(file_bytes);
        // Tensor offsets in GGUF are relative to the data section, so the start of that section is
        // added.
        in.seekg(std::streamoff(data_offset + gguf_get_tensor_offset(gguf, id)));
        if (!in || !in.read(reinterpret_cast<char *>(bytes.data()), std::streamsize(file_bytes))) {
            return ecapa_bad("%s: short read for tensor \"%s\" (%zu bytes)", kTag, ggml_get_name(t), file_bytes);
        }
        if (!widened) {
            ggml_backend_tensor_set(t, bytes.data(), 0, file_bytes);
            continue;
        }
        const int64_t n = ggml_nelements(t);
        // The remainder is tested first because ggml_row_size expects whole blocks. For 64 values
        // the file must hold 2 blocks or 68 bytes, and the widened tensor takes 128.
        if (n % ggml_blck_size(GGML_TYPE_Q8_0) != 0 || file_bytes != ggml_row_size(GGML_TYPE_Q8_0, n)) {
            return ecapa_bad("%s: Q8_0 tensor \"%s\" size mismatch", kTag, ggml_get_name(t));
        }
        half.resize(size_t(n));
        widen_q8_0(bytes.data(), n, half.data());
        ggml_backend_tensor_set(t, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
    }
    return TRANSCRIBE_OK;
}

// Regroups the first kernel so that each output channel has its weights for all k₀ frames in one
// row, which turns the convolution into a matrix product over stacked frames. It copies raw
// elements of elem bytes, so F32 and F16 go through the same code.
void unfold_blk0_weight(const HParams &hp, const uint8_t *src, size_t elem, uint8_t *dst) {
    const int64_t M = hp.num_mels, C = hp.channels[0], k0 = hp.kernel_sizes[0], W = unfolded_width(hp);
    // If unfolded_width gives more than M * k₀, the rest of each row stays zero and adds nothing
    // to the product.
    std::memset(dst, 0, size_t(W * C) * elem);
    // Source [M, C, k₀]: element (m, o, t) at m + M·(o + C·t).
    for (int64_t o = 0; o < C; ++o) {
        for (int64_t t = 0; t < k0; ++t) {
            // Copies the M mel weights of one channel and one frame at once, as they are adjacent
            // in both layouts. With M = 80 and C = 1024, channel 2 and frame 3 are read from
            // element 245920 and written 240 elements into row 2.
            std::memcpy(dst + size_t(o * W + t * M) * elem, src + size_t(M * (o + C * t)) * elem, size_t(M) * elem);
        }
    }
}

// Builds the unfolded kernel as an extra tensor with its own context and buffer. The source must
// have its data and the plan its backends, so this comes after stream_weights.
int build_derived_weights(Model &model) {
    const HParams &hp = model.hp;
    ggml_tensor *src = model.w.blk0_conv_weight;
    ggml_init_params ip = {4 * ggml_tensor_overhead(), nullptr, true};
    // A repeated call releases the earlier context here and the earlier buffer below before
    // replacing them.
    if (model.derived_ctx != nullptr) ggml_free(model.derived_ctx);
    model.derived_ctx = ggml_init(ip);
    if (model.derived_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_tensor *u = ggml_new_tensor_2d(model.derived_ctx, src->type, unfolded_width(hp), hp.channels[0]);
    ggml_set_name(u, "blk.0.conv.weight.im2col");
    if (model.derived_buffer != nullptr) ggml_backend_buffer_free(model.derived_buffer);
    model.derived_buffer = ggml_backend_alloc_ctx_tensors(model.derived_ctx, model.plan.primary);
    if (model.derived_buffer == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_backend_buffer_set_usage(model.derived_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // The regrouping is done in host memory, with a download and an upload, since the weights may
    // live on a device the CPU can't address.
    std::vector<uint8_t> host(ggml_nbytes(src)), out(ggml_nbytes(u));
    ggml_backend_tensor_get(src, host.data(), 0, host.size());
    unfold_blk0_weight(hp, host.data(), ggml_type_size(src->type), out.data());
    ggml_backend_tensor_set(u, out.data(), 0, out.size());
    // Published last, after the values are in place, so a failed allocation does not hand out a
    // tensor without data.
    model.w.blk0_conv_weight_im2col = u;
    return TRANSCRIBE_OK;
}

// Builds a model from metadata alone. The unique_ptr frees it on each early return, and ownership
// passes to the caller through out only at the end; on failure out holds null.
int load_header(Loader &loader, const transcribe_model_load_params *, transcribe_model **out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    *out = nullptr;
    auto m = std::make_unique<Model>();
    m->path = loader.path;
    m->variant = loader.variant.empty() ? k_default_variant : loader.variant;
    if (int st = read_hparams(loader.gguf, m->hp)) return st;
    std::vector<std::string> codes, names, aliases;
    if (read_string_array_kv(loader.gguf, "stt.langid.labels.codes", codes) != KV_READ ||
        read_string_array_kv(loader.gguf, "stt.langid.labels.names", names) != KV_READ) {
        return ecapa_bad("%s: stt.langid.labels.codes / names missing or not string arrays", kTag);
    }
    // Aliases are optional: an absent key means an empty list, while a key of the wrong type is
    // still an error.
    const KvResult ar = read_string_array_kv(loader.gguf, "stt.langid.labels.aliases", aliases);
    if (ar != KV_READ && ar != KV_ABSENT) return ecapa_bad("%s: stt.langid.labels.aliases is not a string array", kTag);
    if (ar == KV_ABSENT) aliases.clear();
    if (int st = build_langid_labels(std::move(codes), std::move(names), std::move(aliases), kTag, m->labels)) {
        return st;
    }
    // Sets the width of the classifier's output that build_weights will demand, so the label list
    // and the tensors in the file have to agree.
    m->hp.n_labels = int32_t(m->labels.codes.size());
    m->roles = TRANSCRIBE_ROLE_LANGID;
    m->features |= 8u;
    *out = m.release();
    return TRANSCRIBE_OK;
}

// Completes a model from load_header in a fixed order: front end, descriptors, binding, widening,
// backends, memory, data, derived kernel. What was created before a failure stays in the model,
// whose destructor releases it.
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model) {
    // The identity test is what makes the downcast below valid.
    if (model == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &m = static_cast<Model &>(*model);
    const HParams &hp = m.hp;

    MelConfig cfg;
    cfg.sample_rate = hp.sample_rate;
    cfg.n_mels = hp.num_mels;
    cfg.n_fft = hp.n_fft;
    cfg.win_length = hp.win_length;
    cfg.hop_length = hp.hop_length;
    cfg.pre_emphasis = 0.0f;
    cfg.f_min = 0.0f;
    // Half of 16000, the one sample rate check_hparams lets through.
    cfg.f_max = 8000.0f;
    cfg.pad_mode = hp.pad_mode;
    cfg.window = hp.window;
    cfg.normalize = hp.normalize;
    cfg.log_clamp_min = hp.log_clamp_min;
    cfg.top_db = hp.top_db;
    cfg.ceil_frames = false;
    // One weight per mel band and frequency bin: 80 bands with n_fft = 400 need 80 * 201 = 16080
    // values.
    const size_t bank = size_t(hp.num_mels) * (size_t(hp.n_fft) / 2 + 1);
    if (load_common::read_f32_tensor_checked(loader.gguf, m.path, "frontend.mel_filterbank", bank, kTag,
                                             cfg.mel_filterbank) != 0) {
        return ecapa_bad("%s: frontend.mel_filterbank missing or unreadable (expected %zu f32 values)", kTag, bank);
    }
    // The configuration is tested before the front end is constructed from it, so a bad one ends
    // in an error line and not in a half-made object.
    if (const char *why = MelFrontend::invalid_reason(cfg)) return ecapa_bad("%s: front end: %s", kTag, why);
    m.frontend = std::make_unique<MelFrontend>(cfg);

    GgufGuard gguf;
    if (m.weight_ctx != nullptr) ggml_free(m.weight_ctx);
    m.weight_ctx = nullptr;
    // The first field asks for descriptors without data; tensor memory follows in
    // allocate_weights.
    gguf.ctx = gguf_init_from_file(m.path.c_str(), gguf_init_params{true, &m.weight_ctx});
    if (gguf.ctx == nullptr) return ecapa_bad("%s: failed to reopen \"%s\" for tensor data", kTag, m.path.c_str());
    if (int st = build_weights(m.weight_ctx, hp, m.w)) return st;
    // Comes after binding, so that build_weights judges the types stored in the file. Widened
    // earlier, a Q8_0 convolution kernel would pass as F16. It also comes before allocation, which
    // has to see the larger F16 sizes.
    m.widened_count = widen_q8_0_tensors(m.weight_ctx);
    if (m.widened_count > 0) {
        log_msg(TRANSCRIBE_LOG_INFO, "%s: %d Q8_0 weights widened to F16 at load", kTag, m.widened_count);
    }
    // Null params are allowed and stand for backend request 0 with no particular device.
    const int32_t request = params != nullptr ? params->backend : 0;
    transcribe_device *device = params != nullptr ? params->device : nullptr;
    if (int st = load_common::init_backends(request, device, kTag, m.plan)) return st;
    m.backend_name = ggml_backend_name(m.plan.primary);
    m.primary_backend = m.plan.primary;
    if (int st = load_common::allocate_weights(m.path, gguf.ctx, m.weight_ctx, m.plan, params, kTag, m.storage)) {
        return st;
    }
    if (int st = stream_weights(m.path, gguf.ctx, m.weight_ctx, m.storage)) return st;
    if (int st = build_derived_weights(m)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: derived weight allocation failed", kTag);
        return st;
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe::ecapa_tdnn
