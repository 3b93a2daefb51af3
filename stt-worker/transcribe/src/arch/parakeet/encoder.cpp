/*
 * Builds the ggml graphs that turn mel frames into encoder frames, one builder for whole or
 * batched input and one for a single stream chunk, and fills some of their inputs on the host.
 * Both builders run the same path: convolutional front end, optional scaling by sqrt(D), optional
 * speaker kernels, the conformer blocks, then an optional prompt MLP. They only describe the
 * computation, and the tensors they name as inputs must be given data before the graph is
 * computed. The builders store the graph as their last step, so a build that stopped early comes
 * back without one. The fill functions at the end read shapes and the position centre from the
 * finished build, so they come after it.
 */
#include "arch/parakeet/encoder.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "blocks/conformer_block.h"
#include "blocks/encdec_net.h"
#include "blocks/subsampling.h"
#include "core/batch_buffers.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "core/scratch.h"
#include "ggml-backend.h"

namespace transcribe::parakeet {

// Returns the same tensor, so a call can wrap an expression in place. Naming overwrites any
// earlier name, so a tensor passed through twice keeps the second one.
ggml_tensor *dump_candidate(ggml_tensor *t, const char *name) {
    ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    return t;
}

namespace {

// Node capacity of either graph. ggml does not grow a graph, so a deeper model or more nodes per
// block has to stay below this.
constexpr int kEncoderNodes = 8192;

// ggml_mul_mat contracts the first dimension, so w is [in, out], x is [in, T, ...] and the result
// is [out, T, ...]. A bias of out values is broadcast over the frames, and a null bias is skipped.
ggml_tensor *linear(ggml_context *ctx, ggml_tensor *w, ggml_tensor *b, ggml_tensor *x) {
    ggml_tensor *y = ggml_mul_mat(ctx, w, x);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// x + W3 relu(W0 (x * mask) + b0) + b3, the mask broadcast over each frame's features.
ggml_tensor *kernel_update(ggml_context *ctx, ggml_tensor *x, ggml_tensor *mask, ggml_tensor *w0, ggml_tensor *b0,
                           ggml_tensor *w3, ggml_tensor *b3) {
    // The mask affects just the input of the small network, while the residual term stays the
    // unmasked x. A null mask behaves like a mask of ones.
    ggml_tensor *in = mask != nullptr ? ggml_mul(ctx, x, mask) : x;
    return ggml_add(ctx, x, linear(ctx, w3, b3, ggml_relu(ctx, linear(ctx, w0, b0, in))));
}

// Applies the kernels in list order, each on the result of the one before, and within a kernel the
// speaker update comes before the background one. With a null spk the speaker network sees every
// frame in full, which is how a model with kernels runs outside speaker mode.
ggml_tensor *inject_speaker_kernels(ggml_context *ctx, ggml_tensor *x, const ParakeetWeights &w, ggml_tensor *spk,
                                    ggml_tensor *bg) {
    for (const ParakeetSpkKernel &k : w.spk_kernels) {
        // Kernels attached to later layers are skipped, because this runs once, ahead of the first
        // block.
        if (k.layer != 0) continue;
        x = kernel_update(ctx, x, spk, k.w0, k.b0, k.w3, k.b3);
        if (!k.has_bg) continue;
        if (bg != nullptr) {
            x = kernel_update(ctx, x, bg, k.bg_w0, k.bg_b0, k.bg_w3, k.bg_b3);
        } else {
            // The background input counts as zero: only its biases act, equally on every frame.
            x = ggml_add(ctx, x, linear(ctx, k.bg_w3, k.bg_b3, ggml_relu(ctx, k.bg_b0)));
        }
    }
    return x;
}

// What every block of one graph shares, before its attention geometry and caches.
conformer::BlockParams shared_block_params(const ParakeetHParams &hp, ggml_type att_type,
                                           const conformer::ConvPolicy &policy) {
    conformer::BlockParams p;
    p.d_model = hp.d_model;
    p.n_heads = hp.n_heads;
    p.conv_kernel = hp.conv_kernel;
    p.flash_kv_type = att_type;
    // Flash attention starts as on and the environment may change it. The override call takes two
    // flags, and the second is discarded here.
    bool flash = true, unused = true;
    flash::apply_env_overrides(flash, unused);
    p.use_flash = flash;
    p.conv = policy;
    p.conv_pad_left = hp.conv_context_left;
    p.conv_pad_right = hp.conv_context_right;
    // Kind 1 stands for layer norm. Both block loops test it to decide whether the view needs its
    // layer-norm weights set.
    p.conv_norm_kind = hp.conv_norm_type == CONV_NORM_LAYER ? 1 : 0;
    return p;
}

// Carries the build through the observer's untyped user pointer, so it has to outlive the block
// construction that calls back.
struct TapNames {
    EncoderBuild *build;
};

// Stores a tensor in the slot given by its name's position in kTaps, so the order of that list
// fixes the meaning of block0_taps. For example "after_conv" lands in slot 2 and is renamed
// "enc.block.0.after_conv". Names not in the list are ignored.
void observe_block0(void *user, const char *name, ggml_tensor *t) {
    static const char *const kTaps[] = {"after_ff1", "after_attn", "after_conv", "after_ff2", "out"};
    EncoderBuild &b = *static_cast<TapNames *>(user)->build;
    for (size_t i = 0; i < 5; ++i) {
        if (std::strcmp(name, kTaps[i]) != 0) continue;
        char full[64];
        std::snprintf(full, sizeof(full), "enc.block.0.%s", name);
        b.block0_taps[i] = dump_candidate(t, full);
    }
}

// The length of the list sets the number of dimensions. ggml_set_input tells the graph allocator
// that the data comes from outside, and the name is what identifies the tensor in dumps.
ggml_tensor *input(ggml_context *ctx, ggml_type type, std::initializer_list<int64_t> ne, const char *name) {
    const std::vector<int64_t> v(ne);
    ggml_tensor *t = ggml_new_tensor(ctx, type, static_cast<int>(v.size()), v.data());
    if (t == nullptr) return nullptr;
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

} // namespace

conformer::ConvPolicy conv_policy(const ParakeetHParams &hp, const char *backend_name) {
    // A null backend name counts as not Metal.
    const bool metal = backend_name != nullptr &&
                       (std::strstr(backend_name, "Metal") != nullptr || std::strstr(backend_name, "metal") != nullptr);
    conformer::ConvPolicy p{};
    p.direct_pw = conformer::detect_direct_pw(backend_name);
    p.direct_conv0 = 1;
    p.direct_dw = conformer::resolve_conv_direct("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true);
    // Consults the same two environment switches as direct_dw, but the last argument is false on
    // Metal, so the front end and the blocks can differ there.
    p.direct_dw_pre = conformer::resolve_conv_direct("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", !metal);
    p.causal_pre = hp.att_context_style == STYLE_CHUNKED_LIMITED;
    // Stage masks need length masking without its transformers variant, whereas pw_pre_im2col
    // follows length masking alone. The streaming builder switches both off again.
    p.stage_masks = hp.length_masking && !hp.length_masking_transformers;
    p.pw_pre_im2col = hp.length_masking;
    return p;
}

// Copies tensor pointers and creates nothing in the graph, so the view depends on the tensors of w
// staying alive.
conformer::PreEncodeView pre_encode_view(const ParakeetWeights &w) {
    return {.conv0_w = w.pre_conv0_w, .conv0_b = w.pre_conv0_b, .conv2_w = w.pre_conv2_w, .conv2_b = w.pre_conv2_b,
            .conv3_w = w.pre_conv3_w, .conv3_b = w.pre_conv3_b, .conv5_w = w.pre_conv5_w, .conv5_b = w.pre_conv5_b,
            .conv6_w = w.pre_conv6_w, .conv6_b = w.pre_conv6_b, .out_w = w.pre_out_w,   .out_b = w.pre_out_b};
}

EncoderBuild build_encoder_graph(ggml_context *ctx, const ParakeetWeights &w, const ParakeetHParams &hp,
                                 int n_mel_frames, ggml_type att_type, const char *backend_name,
                                 const BufferedStreamMaskOverride *override, int batch, bool length_masks,
                                 bool speaker_mode, int keep) {
    EncoderBuild b;
    // A batch of zero or less is treated as one.
    const int64_t B = std::max(batch, 1);
    // A request for length masks is honoured for two or more items, or for a model that masks by
    // length anyway. A single item on any other model gets no mask inputs.
    const bool masks = length_masks && (B >= 2 || hp.length_masking);
    const conformer::ConvPolicy policy = conv_policy(hp, backend_name);
    if (ctx == nullptr || n_mel_frames < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                n_mel_frames);
        return b;
    }
    if (hp.subsampling_factor != 8) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                hp.subsampling_factor);
        return b;
    }
    // The feature axis shrinks by 8 along with time, so the mel count must divide evenly: 80 and
    // 128 pass, 100 is refused.
    if (hp.num_mels < 1 || hp.num_mels % 8 != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d", hp.num_mels, 8);
        return b;
    }
    const int64_t D = hp.d_model;
    // Time is the fastest dimension here, then mels, with the batch last. After the front end the
    // layout becomes features first, then frames.
    b.mel_in = input(ctx, GGML_TYPE_F32, {n_mel_frames, hp.num_mels, 1, B}, "mel.in");
    if (b.mel_in == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet encoder: failed to allocate mel_in tensor");
        return b;
    }
    debug::mark_tensor_for_dump(b.mel_in);

    const conformer::PreEncodeView front = pre_encode_view(w);
    conformer::PreEncodeValidMasks stage{};
    ggml_tensor *x = conformer::build_pre_encode(ctx, front, b.mel_in, policy, "enc.pre_encode", "parakeet",
                                                 masks ? &stage : nullptr);
    if (x == nullptr) return b;
    // The order matters to fill_length_masks, which fills the first three from the stage lengths
    // and the last two from the mel length. Without masks the zero-initialised struct leaves them
    // null, and they are then skipped.
    b.pre_encode_masks = {stage.valid_s1, stage.valid_s2, stage.valid_s3, stage.extent_s2, stage.extent_s3};
    b.pre_encode_out = dump_candidate(x, "enc.pre_encode.out");
    if (hp.xscaling) x = dump_candidate(ggml_scale(ctx, x, std::sqrt(static_cast<float>(D))), "enc.pre_encode.xscaled");

    // Speaker mode applies to a single item; with a batch the flag has no effect and the keep list
    // is not used.
    const bool speaker = speaker_mode && B == 1;
    if (speaker && keep > 0) {
        b.keep_in = input(ctx, GGML_TYPE_I32, {keep}, "mt_keep.in");
        // Keeps just the frames whose indices are supplied in keep_in. ggml_get_rows picks rows of
        // a matrix, so x is flattened to [D, T] first, which loses nothing because the batch is
        // one, and is given its third dimension back afterwards.
        x = ggml_get_rows(ctx, ggml_reshape_2d(ctx, x, D, x->ne[1]), b.keep_in);
        x = dump_candidate(ggml_reshape_3d(ctx, x, D, keep, 1), "enc.pre_encode.mt_gathered");
    }
    // Read after the gather, so positions, masks and prompt are sized for the kept frames: 50
    // frames with keep = 30 give T = 30.
    int64_t T = x->ne[1];
    if (!w.spk_kernels.empty()) {
        // Outside speaker mode both masks stay null and the kernels still run, with the speaker
        // part unmasked and the background part reduced to its biases.
        if (speaker) {
            b.spk_mask_in = input(ctx, GGML_TYPE_F32, {1, T}, "spk_mask.in");
            b.bg_mask_in = input(ctx, GGML_TYPE_F32, {1, T}, "bg_mask.in");
        }
        x = dump_candidate(inject_speaker_kernels(ctx, x, w, b.spk_mask_in, b.bg_mask_in), "enc.pre_encode.spk_injected");
    }

    const size_t n = w.blocks.size();
    if (n > 0) {
        // The geometry is derived from the final T, and the parts needed later to fill positions
        // and masks are copied into the build.
        const AttentionGeometry g = attention_geometry(hp, T, override, static_cast<int32_t>(B));
        b.block_len = static_cast<uint32_t>(g.block_len);
        b.block_left = static_cast<uint32_t>(g.block_left);
        b.block_span = static_cast<uint32_t>(g.block_span);
        b.window_covers_all = g.window_covers_all;
        b.pos_center = g.pos_center;
        b.pos_emb_in = input(ctx, GGML_TYPE_F32, {D, g.pos_rows}, "pos_emb.in");
        debug::mark_tensor_for_dump(b.pos_emb_in);
        if (g.has_mask) {
            b.att_mask_in = input(ctx, GGML_TYPE_F32, {g.mask_ne[0], g.mask_ne[1], g.mask_ne[2], g.mask_ne[3]},
                                  "attn.chunked_mask.in");
        }
        // A buffered stream needs a convolution mask only when some frames are padding. With T =
        // 50, valid_frames = 42 creates it, while 50 or a negative value does not.
        if (override != nullptr && override->valid_frames >= 0 && override->valid_frames < T) {
            b.conv_pad_mask_in = input(ctx, GGML_TYPE_F32, {T, 1, 1, 1}, "conv.pad_mask.in");
        }
        if (masks) {
            // The attention mask carries the batch in its fourth dimension and the convolution
            // mask in its third, so each broadcasts against its own operand. Block-wise attention
            // gets no separate padding mask.
            if (g.block_len == 0) b.att_pad_mask_in = input(ctx, GGML_TYPE_F32, {T, 1, 1, B}, "attn.pad_mask.in");
            b.conv_pad_mask_in = input(ctx, GGML_TYPE_F32, {T, 1, B, 1}, "conv.pad_mask.batch.in");
        }
        conformer::BlockParams p = shared_block_params(hp, att_type, policy);
        // When the window reaches every frame, -1 replaces both context widths, so the blocks are
        // not given a limit that would have no effect.
        p.att_left = g.window_covers_all ? -1 : g.att_left;
        p.att_right = g.window_covers_all ? -1 : g.att_right;
        // Block-wise attention takes precedence and passes its chunk size and window. Chunked
        // attention without blocks relies on the mask tensor instead, and in the remaining case
        // neither is set.
        if (g.block_len > 0) {
            p.chunk_size = g.block_len;
            p.window_left = g.block_left;
            p.window_size = g.block_span;
        } else if (g.chunked) {
            p.use_att_mask = 1;
        }
        p.att_mask = b.att_mask_in;
        p.att_bias = b.att_pad_mask_in;
        p.conv_time_mask = b.conv_pad_mask_in;
        TapNames taps{&b};
        const conformer::BlockObserver observer{.callback = observe_block0, .user_data = &taps};
        for (size_t i = 0; i < n; ++i) {
            conformer::BlockView view = encdec::block_view(w.blocks[i]);
            // Layer-norm models keep the convolution norm's weights in the bn fields, so they are
            // handed over as layer-norm weights here.
            if (p.conv_norm_kind == 1) view.conv_ln_w = w.blocks[i].bn_w, view.conv_ln_b = w.blocks[i].bn_b;
            // Every block shares p unchanged, and the observer is attached to the first block
            // alone.
            x = conformer::build_conformer_block(ctx, x, b.pos_emb_in, view, p, i == 0 ? &observer : nullptr);
            if (x == nullptr) return b;
            char name[48];
            std::snprintf(name, sizeof(name), "enc.block.%zu.out", i);
            // Records the middle and last outputs for models of two or more blocks. With 24 blocks
            // these are 12 and 23; with 2 blocks index 1 is both.
            if (n >= 2 && i == n / 2) {
                b.mid_block_index = static_cast<int32_t>(i);
                b.mid_block_out = i == 0 ? x : dump_candidate(x, name);
            }
            if (n >= 2 && i == n - 1) {
                b.last_block_index = static_cast<int32_t>(i);
                b.last_block_out = dump_candidate(x, name);
            }
        }
        // A view of the same data with its own name. Without it, naming the result "enc.final"
        // would overwrite the name just given to the last block's output.
        x = ggml_view_3d(ctx, x, x->ne[0], x->ne[1], x->ne[2], x->nb[1], x->nb[2], 0);
    }
    b.encoded = dump_candidate(x, "enc.final");
    b.output = b.encoded;
    if (w.prompt_mlp0_w != nullptr && hp.has_prompt) {
        // Flagged as an output so the allocator does not reuse its memory for the prompt layers,
        // and the unprompted result can still be read after the run.
        ggml_set_output(b.encoded);
        b.prompt_in = input(ctx, GGML_TYPE_F32, {hp.num_prompts, T, B, 1}, "prompt.one_hot.in");
        if (b.prompt_in == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet encoder: failed to allocate prompt.one_hot.in tensor");
            return b;
        }
        // Joins along the feature dimension, so each frame grows from D to D + num_prompts values
        // before the two-layer MLP.
        ggml_tensor *joined = ggml_concat(ctx, x, ggml_reshape_3d(ctx, b.prompt_in, hp.num_prompts, T, B), 0);
        ggml_tensor *h = ggml_relu(ctx, linear(ctx, w.prompt_mlp0_w, w.prompt_mlp0_b, joined));
        b.prompted = dump_candidate(linear(ctx, w.prompt_mlp2_w, w.prompt_mlp2_b, h), "enc.prompted");
        b.output = b.prompted;
    }
    ggml_set_output(b.output);
    ggml_cgraph *graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet encoder: ggml_new_graph_custom failed");
        return b;
    }
    ggml_build_forward_expand(graph, b.output);
    if (b.prompted != nullptr) ggml_build_forward_expand(graph, b.encoded);
    b.graph = graph;
    return b;
}

// True for an uneven split such as 8 left and 0 right. An even one such as 4 and 4, or a left
// context of 0, gives false.
bool conv_cache_used(const ParakeetHParams &hp) {
    return hp.conv_context_left >= 1 && hp.conv_context_right >= 0 && hp.conv_context_left != hp.conv_context_right;
}

// Builds the graph for one chunk, reading the caller's cache tensors from io and creating the
// updated caches in it. The io outputs are replaced only once the argument checks and the front
// end have succeeded; an earlier return leaves them as they were.
EncoderBuild build_encoder_graph_streaming(ggml_context *ctx, const ParakeetWeights &w, const ParakeetHParams &hp,
                                           int n_mel_chunk_frames, int drop, StreamingEncoderCacheIO &io,
                                           ggml_type att_type, const char *backend_name, bool speaker_mode) {
    EncoderBuild b;
    if (ctx == nullptr || n_mel_chunk_frames < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)",
                static_cast<void *>(ctx), n_mel_chunk_frames);
        return b;
    }
    if (hp.subsampling_factor != 8) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                hp.subsampling_factor);
        return b;
    }
    if (hp.att_context_style != STYLE_CHUNKED_LIMITED) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
        return b;
    }
    const size_t n = w.blocks.size();
    if (io.channel_in.size() != n || io.time_in.size() != n) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=%d (got channel=%zu, time=%zu)",
                static_cast<int>(n), io.channel_in.size(), io.time_in.size());
        return b;
    }
    const int64_t D = hp.d_model;
    b.mel_in = input(ctx, GGML_TYPE_F32, {n_mel_chunk_frames, hp.num_mels}, "stream.mel.in");
    if (b.mel_in == nullptr) return b;
    conformer::ConvPolicy policy = conv_policy(hp, backend_name);
    // The front end is given no mask struct in this builder, so the length-masking options of the
    // policy are cleared.
    policy.stage_masks = false;
    policy.pw_pre_im2col = false;
    const conformer::PreEncodeView front = pre_encode_view(w);
    ggml_tensor *x = conformer::build_pre_encode(ctx, front, b.mel_in, policy, "stream.enc.pre_encode",
                                                 "parakeet stream", nullptr);
    if (x == nullptr) return b;
    b.pre_encode_out = x;
    if (hp.xscaling) x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(D)));
    if (drop > 0) {
        // At least one frame must remain after the drop, since a chunk with T = 0 would have
        // nothing to encode.
        if (drop >= x->ne[1]) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld", drop,
                    static_cast<long long>(x->ne[1]));
            return b;
        }
        // Skips the leading frames by starting the view drop rows into the data, without copying.
        // With 6 frames and drop = 2, T becomes 4.
        x = ggml_view_3d(ctx, x, D, x->ne[1] - drop, x->ne[2], x->nb[1], x->nb[2], static_cast<size_t>(drop) * x->nb[1]);
    }
    const int64_t T = x->ne[1];
    if (!w.spk_kernels.empty()) {
        if (speaker_mode) {
            b.spk_mask_in = input(ctx, GGML_TYPE_F32, {1, T}, "stream.spk_mask.in");
            b.bg_mask_in = input(ctx, GGML_TYPE_F32, {1, T}, "stream.bg_mask.in");
        }
        x = inject_speaker_kernels(ctx, x, w, b.spk_mask_in, b.bg_mask_in);
    }
    // The cached length is taken from the first layer and used for all of them, so the caches must
    // agree in length.
    const int64_t C = n > 0 && io.channel_in[0] != nullptr ? io.channel_in[0]->ne[1] : 0;
    // Caches keys and values per layer instead of the layer inputs when the caller supplies both
    // lists. It is off while dumping is enabled, and the graph then falls back to the input
    // caches.
    const bool kv_mode = !debug::enabled() && io.key_in.size() == n && io.value_in.size() == n;
    // T queries against C + T keys span C + 2T - 1 relative offsets. With C = 70 and T = 2 that is
    // 73 rows and a centre at 71, leaving 71 rows before it and 1 after.
    const int64_t P = C + 2 * T - 1;
    bool reuse_pos = P == io.pos_proj_len && io.pos_proj_in.size() == n;
    // One missing projection disables reuse for every layer, because the position input is either
    // created for the whole graph or not at all.
    for (size_t l = 0; reuse_pos && l < n; ++l) reuse_pos = io.pos_proj_in[l] != nullptr;
    if (!reuse_pos) b.pos_emb_in = input(ctx, GGML_TYPE_F32, {D, P}, "stream.pos_emb.in");
    b.pos_center = C + T - 1;
    // One row per query of this chunk, covering the C cached frames followed by the T new ones.
    b.att_mask_in = input(ctx, GGML_TYPE_F32, {C + T, T, 1, 1}, "stream.attn.chunked_mask.in");
    // Created before the blocks, unlike in the offline builder, because they receive it through
    // cache_graph.
    ggml_cgraph *graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (graph == nullptr) return b;

    conformer::BlockParams p = shared_block_params(hp, att_type, policy);
    // No context widths are passed here; the mask input alone decides what a frame can attend to.
    p.att_left = -1;
    p.att_right = -1;
    p.use_att_mask = 1;
    p.att_mask = b.att_mask_in;
    p.cache_graph = graph;
    // Clears what an earlier build left. In key/value mode channel_out stays a list of nulls,
    // otherwise key_out and value_out are empty, so the lists show which kind of cache this graph
    // writes.
    io.channel_out.assign(n, nullptr);
    io.time_out.assign(n, nullptr);
    io.key_out.assign(kv_mode ? n : 0, nullptr);
    io.value_out.assign(kv_mode ? n : 0, nullptr);
    // Marked as outputs so their contents survive the run and can be carried to the next chunk. A
    // failed allocation returns null and is checked in the loop.
    const auto out_tensor = [&](int64_t ne0, int64_t ne1, const char *format, size_t l) {
        ggml_tensor *t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
        if (t == nullptr) return t;
        char name[64];
        std::snprintf(name, sizeof(name), format, l);
        ggml_set_name(t, name);
        ggml_set_output(t);
        return t;
    };
    // Only a convolution split into left and right context reads earlier frames through its cache;
    // a centred one pads each chunk itself and keeps no cache.
    const bool conv_cached = conv_cache_used(hp);
    for (size_t l = 0; l < n; ++l) {
        ggml_tensor *time_in = io.time_in[l];
        // Both caches are required for each layer, even where key/value mode or a centred
        // convolution leaves one of them out of the updates.
        if (time_in == nullptr || io.channel_in[l] == nullptr) return b;
        // Keeps the time width of the incoming cache, so the output can serve as the next chunk's
        // input without reshaping.
        if (conv_cached) io.time_out[l] = out_tensor(time_in->ne[0], D, "stream.cache_tm_out.%zu", l);
        if (kv_mode) {
            io.key_out[l] = out_tensor(D, C, "stream.cache_k_out.%zu", l);
            io.value_out[l] = out_tensor(D, C, "stream.cache_v_out.%zu", l);
            if (io.key_out[l] == nullptr || io.value_out[l] == nullptr) return b;
        } else {
            io.channel_out[l] = out_tensor(D, C, "stream.cache_ch_out.%zu", l);
            if (io.channel_out[l] == nullptr) return b;
        }
        if (conv_cached && io.time_out[l] == nullptr) return b;
        // p is reused across layers, so every per-layer field is assigned on each pass, including
        // the nulls. A field left out would still point at the previous layer's cache.
        p.att_input_cache = io.channel_in[l];
        p.att_input_cache_out = io.channel_out[l];
        p.conv_cache = conv_cached ? time_in : nullptr;
        p.conv_cache_out = io.time_out[l];
        p.k_cache = kv_mode ? io.key_in[l] : nullptr;
        p.v_cache = kv_mode ? io.value_in[l] : nullptr;
        p.k_cache_out = kv_mode ? io.key_out[l] : nullptr;
        p.v_cache_out = kv_mode ? io.value_out[l] : nullptr;
        p.pos_proj = reuse_pos ? io.pos_proj_in[l] : nullptr;
        conformer::BlockView view = encdec::block_view(w.blocks[l]);
        if (p.conv_norm_kind == 1) view.conv_ln_w = w.blocks[l].bn_w, view.conv_ln_b = w.blocks[l].bn_b;
        // With reused projections pos_emb_in is null and the block gets its positions through
        // pos_proj.
        x = conformer::build_conformer_block(ctx, x, b.pos_emb_in, view, p, nullptr);
        if (x == nullptr) return b;
    }
    b.encoded = dump_candidate(x, "enc.final");
    b.output = b.encoded;
    if (w.prompt_mlp0_w != nullptr && hp.has_prompt) {
        ggml_set_output(b.encoded);
        b.prompt_in = input(ctx, GGML_TYPE_F32, {hp.num_prompts, T, 1, 1}, "prompt.one_hot.in");
        if (b.prompt_in == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: failed to allocate prompt.one_hot.in tensor");
            // output already pointed at the unprompted result, so it is cleared to keep that from
            // passing for the prompted one.
            b.output = nullptr;
            return b;
        }
        ggml_tensor *joined = ggml_concat(ctx, x, ggml_reshape_3d(ctx, b.prompt_in, hp.num_prompts, T, 1), 0);
        ggml_tensor *h = ggml_relu(ctx, linear(ctx, w.prompt_mlp0_w, w.prompt_mlp0_b, joined));
        b.prompted = dump_candidate(linear(ctx, w.prompt_mlp2_w, w.prompt_mlp2_b, h), "enc.prompted");
        b.output = b.prompted;
    }
    ggml_set_output(b.output);
    ggml_build_forward_expand(graph, b.output);
    if (b.prompted != nullptr) ggml_build_forward_expand(graph, b.encoded);
    b.graph = graph;
    return b;
}

// Fills the host table only; writing it to the tensor is left to the caller. An empty table means
// the graph has no position input, as when a stream reuses its projections.
void fill_encoder_positions(const EncoderBuild &b, int d_model, std::vector<float> &table) {
    if (b.pos_emb_in == nullptr) {
        table.clear();
        return;
    }
    std::vector<float> inv_freq;
    encdec::fill_positional_rows(b.pos_emb_in->ne[1], b.pos_center, d_model, inv_freq, table);
}

// Each entry of stages holds one item's lengths, and index 3 is its length in encoder frames,
// returned through valid after clamping to 0..t_enc. The masks are written through the backend, so
// the graph's tensors must already be allocated, and mel_frames needs an entry per item whenever
// the last two masks exist.
void fill_length_masks(const EncoderBuild &b, const std::vector<std::array<int32_t, 4>> &stages,
                       const std::vector<int32_t> &mel_frames, int32_t t_enc, std::vector<int> &valid) {
    const size_t n = stages.size();
    valid.assign(n, 0);
    for (size_t i = 0; i < n; ++i) valid[i] = std::max(0, std::min(t_enc, stages[i][3]));
    const int B = static_cast<int>(n);
    if (b.att_pad_mask_in != nullptr) fill_keypad_mask(b.att_pad_mask_in, valid, t_enc, B);
    // The third dimension tells whether the mask has one row set per item of this batch; a mask of
    // another shape is left alone.
    if (b.conv_pad_mask_in != nullptr && b.conv_pad_mask_in->ne[2] == B) {
        fill_valid_frame_mask(b.conv_pad_mask_in, valid, t_enc, B);
    }
    // Writes one row of W values per item, ones first and zeros for the rest: W = 5 with 3 valid
    // frames gives 1 1 1 0 0. The count is clamped to the row, and the byte size to the tensor, so
    // a length that is too large cannot spill into the next item.
    const auto upload = [&](ggml_tensor *mask, const std::function<int64_t(size_t)> &ones) {
        if (mask == nullptr) return;
        const int64_t W = mask->ne[1];
        std::vector<float> rows(static_cast<size_t>(W) * n, 0.0f);
        for (size_t i = 0; i < n; ++i) {
            const int64_t k = std::max<int64_t>(0, std::min<int64_t>(ones(i), W));
            std::fill(rows.begin() + static_cast<int64_t>(i) * W, rows.begin() + static_cast<int64_t>(i) * W + k, 1.0f);
        }
        ggml_backend_tensor_set(mask, rows.data(), 0, std::min(rows.size() * sizeof(float), ggml_nbytes(mask)));
    };
    // Mask s takes the length after stage s + 1; index 0 of each entry is not used here.
    for (int s = 0; s < 3; ++s) {
        upload(b.pre_encode_masks[static_cast<size_t>(s)], [&](size_t i) { return int64_t{stages[i][s + 1]}; });
    }
    // Rounds the mel length up to whole groups of 4, and of 8 in the next line: 10 frames give 3
    // and 2. A length of 0 still gives 1, because -1 / 4 truncates to 0.
    upload(b.pre_encode_masks[3], [&](size_t i) { return (int64_t{mel_frames[i]} - 1) / 4 + 1; });
    upload(b.pre_encode_masks[4], [&](size_t i) { return (int64_t{mel_frames[i]} - 1) / 8 + 1; });
}

} // namespace transcribe::parakeet
