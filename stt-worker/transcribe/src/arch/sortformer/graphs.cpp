// The two graphs of a streaming step: the subsampling front over a window of mel frames, and the
// conformer blocks, projection, transformer and speaker head over [cache | FIFO | chunk].
#include <cmath>
#include <cstring>

#include "arch/sortformer/stream.h"
#include "blocks/conformer_block.h"
#include "blocks/encdec_net.h"
#include "blocks/subsampling.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"

namespace transcribe::sortformer {

namespace {

// 0x2000000 bytes is 32 MiB, used for descriptors alone because the context is opened with
// no_alloc. Both graphs of a step are built in it.
constexpr size_t kStepCtxBytes = 0x2000000;
constexpr size_t kGraphNodes = 8192;

ggml_tensor *linear(ggml_context *ctx, ggml_tensor *w, ggml_tensor *b, ggml_tensor *x) {
    ggml_tensor *y = ggml_mul_mat(ctx, w, x);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// Picks how the convolutions are computed on this backend. A null name counts as not Metal. The
// two depthwise settings share the same environment variables and differ in their default:
// direct_dw starts on everywhere, direct_dw_pre is off on Metal.
conformer::ConvPolicy step_policy(const char *backend_name) {
    const bool metal = backend_name != nullptr &&
                       (std::strstr(backend_name, "Metal") != nullptr || std::strstr(backend_name, "metal") != nullptr);
    conformer::ConvPolicy p{};
    p.direct_pw = conformer::detect_direct_pw(backend_name);
    p.direct_conv0 = 0;
    p.direct_dw = conformer::resolve_conv_direct("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true);
    p.direct_dw_pre = conformer::resolve_conv_direct("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", !metal);
    return p;
}

// Pushes the step's dump-name prefix for the life of the object.
struct StepPrefix {
    StepPrefix() { debug::push_name_prefix("stream.chunk"); }
    // Popping in the destructor covers every early return of the graph functions, so a failed step
    // leaves no prefix behind for later dump names.
    ~StepPrefix() { debug::pop_name_prefix(); }
};

// The old context is released when the next step begins, not when its own step ends, so the
// tensors of the finished step remain until then. run_pre_encode calls this; run_step_graph goes
// on in the same context.
int new_step_ctx(DiarStreamScratch &s) {
    release_context(s.step_ctx);
    ggml_init_params ip{};
    ip.mem_size = kStepCtxBytes;
    ip.no_alloc = true;
    s.step_ctx = ggml_init(ip);
    if (s.step_ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sortformer streaming: step context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_OK;
}

// Runs one built graph. The inputs are filled through a callback because their tensors get memory
// only in alloc_sched_graph; an upload before that would have nowhere to write. The reset first
// drops the allocation of the graph that ran before on this shared scheduler.
int compute(const DiarNet &net, ggml_cgraph *gf, int site, const char *failure,
            const std::function<void()> &upload) {
    ggml_backend_sched_reset(net.sched);
    if (!alloc_sched_graph(net.sched, gf, "sortformer", site, -1)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    upload();
    configure_sched_n_threads(net.sched, net.n_threads);
    if (transcribe::compute_graph(net.sched, gf) != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s", failure);
        return TRANSCRIBE_ERR_BACKEND;
    }
    return TRANSCRIBE_OK;
}

} // namespace

// One post-norm transformer block over x [D, T]: attention, residual sum, layer norm, then the
// ReLU feed-forward, residual sum and layer norm. D must be a multiple of Ht, which check_hparams
// ensures for the file's values.
ggml_tensor *tf_block(ggml_context *ctx, const SortformerTfBlock &b, ggml_tensor *x, int D, int Ht, int T) {
    const int hd = D / Ht;
    const auto heads = [&](ggml_tensor *w, ggml_tensor *bias) {
        // With D = 192 and 8 heads, [192, T] becomes [24, 8, T] and, after the permute, [24, T,
        // 8]. ggml_cont then lays the permuted view out contiguously.
        ggml_tensor *t = ggml_reshape_3d(ctx, linear(ctx, w, bias, x), hd, Ht, T);
        return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3)); // [hd, T, Ht]
    };
    // Scaled dot-product attention over every frame, no mask, scale 1/sqrt(hd). The fused kernel keeps
    // one query row of scores at a time; separate products over narrow heads spend most of their time
    // outside the arithmetic.
    ggml_tensor *q = heads(b.q_w, b.q_b), *k = heads(b.k_w, b.k_b), *v = heads(b.v_w, b.v_b);
    ggml_tensor *ctxv = ggml_flash_attn_ext(ctx, q, k, v, nullptr, 1.0f / std::sqrt(static_cast<float>(hd)), 0.0f, 0.0f);
    ggml_prec_set_acc(ctxv, GGML_PREC_F32); // [hd, Ht, T]
    // The heads of a frame lie next to each other in the attention result, so a plain reshape
    // joins them, without another permute.
    ctxv = ggml_reshape_2d(ctx, ctxv, D, T);
    ggml_tensor *att = linear(ctx, b.out_w, b.out_b, ctxv);
    // The norm takes the sum of input and attention, not the input alone. Weights trained with the
    // norm first would give wrong results here, which is why check_hparams refuses pre_ln files.
    ggml_tensor *x1 = conformer::layer_norm(ctx, ggml_add(ctx, x, att), b.norm_1_w, b.norm_1_b);
    ggml_tensor *f = linear(ctx, b.ff_out_w, b.ff_out_b, ggml_relu(ctx, linear(ctx, b.ff_in_w, b.ff_in_b, x1)));
    return conformer::layer_norm(ctx, ggml_add(ctx, x1, f), b.norm_2_w, b.norm_2_b);
}

ggml_tensor *build_diar_head(ggml_context *ctx, const SortformerHParams &hp, const SortformerWeights &w, ggml_tensor *x,
                             ggml_tensor **tf_out) {
    const int T = static_cast<int>(x->ne[1]);
    // Takes the encoder width to the transformer width: [enc_d_model, T] becomes [tf_d_model, T].
    x = linear(ctx, w.proj_w, w.proj_b, x);
    for (const SortformerTfBlock &b : w.blocks) x = tf_block(ctx, b, x, hp.tf_d_model, hp.tf_n_heads, T);
    if (tf_out != nullptr) *tf_out = x;
    ggml_tensor *h = linear(ctx, w.fc1_w, w.fc1_b, ggml_relu(ctx, x));
    h = linear(ctx, w.single_spk_head_w, w.single_spk_head_b, ggml_relu(ctx, h));
    ggml_set_name(h, "diar.logits");
    // A sigmoid for each speaker, not a softmax across them: two people talking at once can both
    // score near 1, and silence can leave every speaker near 0.
    return ggml_sigmoid(ctx, h);
}

// Opens the step's context, runs the subsampling front over X mel frames and copies the Tc
// resulting embeddings to the host. mel must hold X * num_mels values, since the upload copies the
// whole vector into a tensor of that size.
int run_pre_encode(DiarStreamScratch &s, const DiarNet &net, const std::vector<float> &mel, int X,
                   std::vector<float> &out, int &Tc) {
    StepPrefix prefix;
    if (int st = new_step_ctx(s)) return st;
    ggml_context *ctx = s.step_ctx;
    const int M = net.geometry.num_mels;
    // The first extent varies fastest in ggml, so mel is read as one row of X frames for each mel
    // bin.
    ggml_tensor *in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, X, M, 1, 1);
    ggml_set_name(in, "chunk.mel.in");
    ggml_set_input(in);
    const parakeet::ParakeetWeights &w = net.enc;
    const conformer::PreEncodeView front{
        .conv0_w = w.pre_conv0_w, .conv0_b = w.pre_conv0_b, .conv2_w = w.pre_conv2_w, .conv2_b = w.pre_conv2_b,
        .conv3_w = w.pre_conv3_w, .conv3_b = w.pre_conv3_b, .conv5_w = w.pre_conv5_w, .conv5_b = w.pre_conv5_b,
        .conv6_w = w.pre_conv6_w, .conv6_b = w.pre_conv6_b, .out_w = w.pre_out_w,   .out_b = w.pre_out_b};
    ggml_tensor *y = conformer::build_pre_encode(ctx, front, in, step_policy(net.backend_name), "chunk.pre_encode",
                                                 "sortformer", nullptr);
    ggml_cgraph *gf = y != nullptr ? ggml_new_graph_custom(ctx, kGraphNodes, false) : nullptr;
    if (gf == nullptr) return TRANSCRIBE_ERR_GGUF;
    // Makes the result contiguous, so the read-back below can take it in a single copy.
    y = ggml_cont(ctx, y);
    ggml_set_output(y);
    ggml_build_forward_expand(gf, y);
    const int st = compute(net, gf, 903, "sortformer streaming: pre_encode compute failed",
                           [&] { ggml_backend_tensor_set(in, mel.data(), 0, mel.size() * sizeof(float)); });
    if (st) return st;
    Tc = static_cast<int>(y->ne[1]);
    out.resize(static_cast<size_t>(ggml_nelements(y)));
    ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

// Must follow run_pre_encode, which creates the context used here; without one it returns an
// error. The scheduler reset in compute gives up the first graph's memory, which does no harm
// because the embeddings were already copied to the host.
int run_step_graph(DiarStreamScratch &s, const DiarNet &net, const std::vector<float> &concat, int T,
                   std::vector<float> &out) {
    StepPrefix prefix;
    ggml_context *ctx = s.step_ctx;
    if (ctx == nullptr) return TRANSCRIBE_ERR_GGUF;
    const int d = net.hp.enc_d_model;
    ggml_tensor *in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, T);
    ggml_set_name(in, "stream.concat.in");
    ggml_set_input(in);
    // Relative offsets between T frames run from T - 1 down to -(T - 1), so T = 4 needs 7 rows.
    // The 64-bit cast keeps the doubling from overflowing.
    ggml_tensor *pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, 2 * int64_t(T) - 1);
    ggml_set_name(pos, "stream.pos_emb.in");
    ggml_set_input(pos);
    // Cache, FIFO and chunk rows are scaled together here, so concat has to hold unscaled
    // embeddings; scaling them before storing as well would apply the factor twice.
    ggml_tensor *x = ggml_scale(ctx, in, std::sqrt(static_cast<float>(d)));
    conformer::BlockParams bp;
    bp.d_model = d;
    bp.n_heads = net.hp.enc_n_heads;
    bp.conv_kernel = net.hp.conv_kernel;
    // The override call takes two switches, and this graph uses the first one.
    bool flash = true, unused = true;
    flash::apply_env_overrides(flash, unused);
    bp.use_flash = flash;
    bp.conv = step_policy(net.backend_name);
    for (const parakeet::ParakeetBlock &b : net.enc.blocks) {
        x = conformer::build_conformer_block(ctx, x, pos, encdec::block_view(b), bp, nullptr);
        if (x == nullptr) return TRANSCRIBE_ERR_GGUF;
    }
    x = ggml_reshape_2d(ctx, ggml_cont(ctx, x), d, T);
    ggml_set_name(x, "enc.out");
    ggml_tensor *tf = nullptr;
    ggml_tensor *y = build_diar_head(ctx, net.hp, net.diar, x, &tf);
    ggml_cgraph *gf = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (gf == nullptr || y == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_set_name(tf, "diar.tf.out");
    // The stages stay readable after the step (and in the dumps) until the next step's context.
    for (ggml_tensor *t : {x, tf, ggml_get_tensor(ctx, "diar.logits")}) {
        // build_diar_head returns the probabilities, so the logits are looked up by the name it
        // gave them; renaming them there would break this loop.
        ggml_set_output(t);
        debug::mark_tensor_for_dump(t);
    }
    ggml_set_output(y);
    ggml_build_forward_expand(gf, y);
    // The table must be complete before compute, whose upload callback copies it into pos.
    encdec::fill_positional_table(T, d, s.inv_freq, s.pos_table);
    const int st = compute(net, gf, 954, "sortformer streaming: infer compute failed", [&] {
        ggml_backend_tensor_set(in, concat.data(), 0, size_t(T) * d * sizeof(float));
        // Without conformer blocks nothing reads the positions, so the graph gave them no memory.
        if (!net.enc.blocks.empty())
            ggml_backend_tensor_set(pos, s.pos_table.data(), 0, s.pos_table.size() * sizeof(float));
    });
    if (st) return st;
    // One row per frame of the whole sequence, cache and FIFO included, not just the chunk. With 4
    // speakers, speaker 2 of frame 10 is at index 42.
    out.resize(static_cast<size_t>(T) * net.hp.max_speakers);
    ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

} // namespace transcribe::sortformer
