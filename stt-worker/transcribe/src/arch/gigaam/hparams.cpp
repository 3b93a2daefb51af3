// Reading and checking the gigaam hyper-parameters: the head, the encoder, the language-conditioning
// metadata and the front end. Every size the loader, the graphs and the front end rely on is checked
// here, so a malformed file stops with one message and a status.
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

#include "arch/gigaam/model.h"
#include "core/loader.h"
#include "core/log.h"
#include "gguf.h"

namespace transcribe::gigaam {

namespace {

// Fills a GigaamHParams from GGUF keys and rejects values that the graphs, the decoders or the
// front end could not work with. read_gigaam_hparams reads the head kind, the encoder type and the
// shared encoder sizes, then calls the reader for that encoder, followed by language conditioning,
// the head and the front end. The order matters, since later readers compare against fields stored
// earlier, such as d_model, n_layers and feat_in. TRY leaves the enclosing function with the first
// nonzero status. Fields read before a failure stay written, so hp should be used only after
// success.
#define TRY(expr)                         \
    do {                                  \
        if (int st_ = (expr)) return st_; \
    } while (0)

// Shared by the structural faults of the language keys; a bad or repeated code gets its own
// message, which names the code.
int refuse_metadata() { return reject_file("gigaam: invalid language conditioning metadata"); }

bool has_key(const gguf_context *ctx, const char *key);

// Expects n_layers and d_model to be in hp already, and reads the remaining conformer sizes before
// checking them together.
int read_conformer(const KeyReader &r, GigaamHParams &hp) {
    TRY(r.u32("stt.gigaam.encoder.n_heads", hp.n_heads));
    TRY(r.u32("stt.gigaam.encoder.d_ff", hp.d_ff));
    TRY(r.u32("stt.gigaam.encoder.conv_kernel", hp.conv_kernel));
    TRY(r.u32("stt.gigaam.encoder.subs_kernel_size", hp.subs_kernel_size));
    TRY(r.u32("stt.gigaam.encoder.pos_emb_max_len", hp.pos_emb_max_len));
    TRY(r.str("stt.gigaam.encoder.self_attention_model", hp.self_attention_model));
    TRY(r.str("stt.gigaam.encoder.conv_norm_type", hp.conv_norm_type));
    // Testing n_heads first keeps the modulo from dividing by zero. A d_model of 768 passes with
    // 16 heads and fails with 10; a d_model of 0 passes here and is caught by the positivity check
    // below.
    if (hp.n_heads < 1 || hp.d_model % hp.n_heads != 0) {
        return reject_file("gigaam: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)", hp.d_model,
                           hp.n_heads);
    }
    // self_attention applies the rotary embedding unconditionally, so a file made for another
    // scheme would load and give wrong results without this check.
    if (hp.self_attention_model != "rotary") {
        return reject_file("gigaam: unsupported self_attention_model=%s (expected rotary)",
                           hp.self_attention_model.c_str());
    }
    if (hp.conv_norm_type != "layer_norm") {
        return reject_file("gigaam: unsupported conv_norm_type=%s (expected layer_norm)", hp.conv_norm_type.c_str());
    }
    // The graph's sizes and the runner's frame arithmetic rest on these.
    if (!all_positive({hp.n_layers, hp.d_model, hp.d_ff})) {
        return reject_file("gigaam: encoder sizes must be positive (n_layers=%d, d_model=%d, d_ff=%d)", hp.n_layers,
                           hp.d_model, hp.d_ff);
    }
    // build_encoder_graph pads by (k - 1) / 2, which gives ceil(T / 2) frames only for odd k. With
    // k = 4 the padding is 1, and 101 frames would become 50 where the mask for that step has 51.
    if (hp.subs_kernel_size < 1 || hp.subs_kernel_size % 2 == 0 || hp.conv_kernel < 1 || hp.conv_kernel % 2 == 0) {
        return reject_file("gigaam: kernels must be odd and positive (subs_kernel_size=%d, conv_kernel=%d)",
                           hp.subs_kernel_size, hp.conv_kernel);
    }
    return TRANSCRIBE_OK;
}

// The window plan divides by (526 - largest factor): a factor this large leaves no window.
constexpr int32_t kDownsamplingLimit = 526;

// An empty array counts as an error, so callers may use the first element or the minimum without
// checking again.
int read_i32_array(const gguf_context *ctx, const char *key, std::vector<int32_t> &out) {
    if (read_int32_array_kv(ctx, key, out) != KV_READ || out.empty()) {
        return reject_file("gigaam: required i32 array KV \"%s\" is missing, empty, or not an i32 array", key);
    }
    return TRANSCRIBE_OK;
}

int read_f32_array(const gguf_context *ctx, const char *key, std::vector<float> &out) {
    if (read_float32_array_kv(ctx, key, out) != KV_READ || out.empty()) {
        return reject_file("gigaam: required f32 array KV \"%s\" is missing, empty, or not an f32 array", key);
    }
    return TRANSCRIBE_OK;
}

// Reads one array per stage property, turns these columns into one ZapformerStageHParams per
// stage, and then checks the stages against each other. Rules within a stage are tested while it
// is filled; rules across stages need the complete list and come afterwards.
int read_zapformer(const gguf_context *ctx, const KeyReader &r, GigaamHParams &hp) {
    std::string activation = "silu";
    TRY(read_optional_string_kv(ctx, "stt.gigaam.encoder.activation", kTag, "silu", activation));
    if (activation != "silu" && activation != "swish") {
        return reject_file("gigaam: unsupported Zapformer activation '%s'", activation.c_str());
    }
    hp.swish = activation == "swish";
    // An absent key means true, so only a file that explicitly says false is refused.
    TRY(r.opt_bool("stt.gigaam.encoder.causal_frontend", true, hp.causal_frontend));
    if (!hp.causal_frontend) {
        return reject_file("gigaam: stt.gigaam.encoder.causal_frontend=false is not supported (only the causal "
                           "frontend of GigaAM-v4 is validated)");
    }
    TRY(r.f32("stt.gigaam.encoder.out_norm.scale", hp.out_norm_scale));
    TRY(r.f32("stt.gigaam.encoder.out_norm.eps", hp.out_norm_eps));
    TRY(r.f32("stt.gigaam.encoder.rope_base", hp.rope_base));
    TRY(read_i32_array(ctx, "stt.gigaam.encoder.frontend_channels", hp.frontend_channels));
    // The size test comes first, so min_element runs on three entries. d_model is checked here
    // because read_conformer, which has its own check, does not run for this encoder.
    if (hp.frontend_channels.size() != 3 || hp.subsampling_factor != 4 ||
        *std::min_element(hp.frontend_channels.begin(), hp.frontend_channels.end()) < 1 || hp.d_model < 1 ||
        hp.feat_in < 7) {
        return reject_file("gigaam: invalid Zapformer frontend dimensions");
    }

    struct StageArray {
        const char *name;
        std::vector<int32_t> values;
    };
    // The order must match the fields list in the stage loop below, which pairs the two by index;
    // a new property has to be added at the same position in both.
    StageArray arrays[8] = {{"stage_layers", {}}, {"stage_dims", {}},        {"stage_heads", {}},
                            {"stage_qdim", {}},   {"stage_vdim", {}},        {"stage_ff_mult", {}},
                            {"stage_conv_kernel", {}}, {"stage_downsampling", {}}};
    for (StageArray &a : arrays) {
        TRY(read_i32_array(ctx, ("stt.gigaam.encoder." + std::string(a.name)).c_str(), a.values));
    }
    std::vector<float> input_scales;
    TRY(read_f32_array(ctx, "stt.gigaam.encoder.stage_input_scales", input_scales));
    // stage_layers sets the stage count for the other arrays. It cannot be empty, so n is at least
    // 1 and stages[0] exists in the checks further down.
    const size_t n = arrays[0].values.size();
    const auto length_mismatch = [n](const char *name, size_t got) {
        return reject_file("gigaam: stt.gigaam.encoder.%s has %zu entries, expected %zu (the length of "
                           "stt.gigaam.encoder.stage_layers)",
                           name, got, n);
    };
    for (size_t a = 1; a < 8; ++a) {
        if (arrays[a].values.size() != n) return length_mismatch(arrays[a].name, arrays[a].values.size());
    }
    if (input_scales.size() != n) return length_mismatch("stage_input_scales", input_scales.size());

    hp.stages.clear();
    for (size_t i = 0; i < n; ++i) {
        ZapformerStageHParams st;
        int32_t *fields[8] = {&st.layers, &st.dim,     &st.heads,       &st.qdim,
                              &st.vdim,   &st.ff_mult, &st.conv_kernel, &st.downsampling};
        for (size_t a = 0; a < 8; ++a) *fields[a] = arrays[a].values[i];
        st.input_scale = input_scales[i];
        char key[96];
        // The buffer has ample room: even a 20-digit index gives a key of 61 characters.
        std::snprintf(key, sizeof key, "stt.gigaam.encoder.stage_%zu.residual_scales", i);
        TRY(read_f32_array(ctx, key, st.residual_scales));
        // There is one scale more than there are layers: a stage of 4 layers needs 5, and a stage
        // of 0 layers still needs 1. The sum is taken in 64 bits, so a huge layer count cannot
        // overflow.
        if (static_cast<int64_t>(st.residual_scales.size()) != int64_t{st.layers} + 1) {
            return reject_file("gigaam: stage %zu residual scale count does not match layers", i);
        }
        // qdim must be even because the rotation works on adjacent pairs. A conv_kernel of 0 is
        // accepted, but any other value has to be odd and positive.
        if (st.layers < 0 || st.dim <= 0 || st.heads <= 0 || st.qdim <= 0 || st.qdim % 2 != 0 || st.vdim <= 0 ||
            st.ff_mult <= 0 || st.conv_kernel < 0 || (st.conv_kernel != 0 && st.conv_kernel % 2 == 0) ||
            st.downsampling < 1) {
            return reject_file("gigaam: stage %zu has unsupported geometry (layers=%d dim=%d heads=%d qdim=%d "
                               "vdim=%d ff_mult=%d conv_kernel=%d downsampling=%d)",
                               i, st.layers, st.dim, st.heads, st.qdim, st.vdim, st.ff_mult, st.conv_kernel,
                               st.downsampling);
        }
        hp.stages.push_back(std::move(st));
    }
    // The largest factor has to be known before any stage can be compared with it, hence the
    // separate pass.
    hp.max_downsampling = 1;
    for (const ZapformerStageHParams &st : hp.stages) hp.max_downsampling = std::max(hp.max_downsampling, st.downsampling);
    int64_t total_layers = 0;
    for (size_t i = 0; i < n; ++i) {
        const ZapformerStageHParams &st = hp.stages[i];
        // Stages run either at the full rate or at one common reduced rate. Factors {1, 2, 2, 1}
        // pass, while {1, 2, 4} fail at the 2 because the largest is 4. The limit applies only to
        // factors above 1.
        if ((st.downsampling != 1 && st.downsampling != hp.max_downsampling) ||
            (st.downsampling != 1 && st.downsampling >= kDownsamplingLimit)) {
            return reject_file("gigaam: stage %zu downsampling %d is not supported (each stage must use 1 or the "
                               "largest factor, %d)",
                               i, st.downsampling, hp.max_downsampling);
        }
        // The stages share one table of rotation matrices, built for a single qdim.
        if (st.qdim != hp.stages[0].qdim) {
            return reject_file("gigaam: stage %zu qdim %d differs from stage 0 qdim %d", i, st.qdim,
                               hp.stages[0].qdim);
        }
        // Summed in 64 bits, so large layer counts cannot wrap around to a value that happens to
        // equal n_layers.
        total_layers += st.layers;
    }
    if (total_layers != hp.n_layers) return reject_file("gigaam: Zapformer stage layer counts do not match n_layers");
    return TRANSCRIBE_OK;
}

// Language keys are optional as a group. The old lists are cleared first, so a reused hp does not
// keep languages from an earlier file, and the new values are stored only after all checks have
// passed.
int read_language_conditioning(const gguf_context *ctx, GigaamHParams &hp) {
    hp.language_codes.clear();
    hp.film_layers.clear();
    std::vector<std::string> codes;
    switch (read_string_array_kv(ctx, "stt.gigaam.language.codes", codes)) {
    case KV_WRONG_TYPE: return refuse_metadata();
    // Without codes the model has no language conditioning, but an embedding size or layer list on
    // its own means the metadata is incomplete, and the file is refused.
    case KV_ABSENT:
        if (has_key(ctx, "stt.gigaam.language.embedding_dim") || has_key(ctx, "stt.gigaam.language.film_layers")) {
            return refuse_metadata();
        }
        return TRANSCRIBE_OK;
    case KV_READ: break;
    }
    // Conditioning is accepted only for a Zapformer encoder with an RNN-T head, so both kinds must
    // have been read by now.
    if (codes.empty() || hp.encoder_type != "zapformer" || !hp.rnnt()) return refuse_metadata();
    uint32_t dim = 0;
    // The upper bound makes the later cast to int32_t exact.
    if (read_uint32_kv(ctx, "stt.gigaam.language.embedding_dim", dim) != KV_READ || dim < 1 || dim > INT32_MAX) {
        return refuse_metadata();
    }
    std::vector<int32_t> film;
    // Testing only the two ends is enough because the loop below demands strictly increasing
    // values. With 6 layers, {0, 3, 5} passes; {0, 7, 5} gets past this test but fails in the
    // loop, where 5 follows 7.
    if (read_int32_array_kv(ctx, "stt.gigaam.language.film_layers", film) != KV_READ || film.empty() ||
        film.front() < 0 || film.back() >= hp.n_layers) {
        return refuse_metadata();
    }
    for (size_t i = 1; i < film.size(); ++i) {
        if (film[i] <= film[i - 1]) return refuse_metadata();
    }
    std::set<std::string> seen;
    for (const std::string &code : codes) {
        // insert reports false in second when the code is already in the set, which is how
        // duplicates are found.
        if (code.empty() || code == "auto" || !seen.insert(code).second) {
            return reject_file("gigaam: invalid or duplicate language code '%s'", code.c_str());
        }
    }
    hp.language_codes = std::move(codes);
    hp.language_embedding_dim = static_cast<int32_t>(dim);
    hp.film_layers = std::move(film);
    return TRANSCRIBE_OK;
}

// Reads either the RNN-T sizes or the CTC sizes, so the fields of the other head keep whatever hp
// held before.
int read_head(const gguf_context *ctx, const KeyReader &r, GigaamHParams &hp) {
    if (hp.rnnt()) {
        TRY(r.u32("stt.gigaam.predictor.hidden", hp.pred_hidden));
        TRY(r.u32("stt.gigaam.predictor.n_layers", hp.pred_n_layers));
        TRY(r.u32("stt.gigaam.predictor.vocab", hp.pred_vocab));
        TRY(r.u32("stt.gigaam.joint.hidden", hp.joint_hidden));
        TRY(r.u32("stt.gigaam.joint.num_classes", hp.joint_num_classes));
        TRY(r.str("stt.gigaam.joint.activation", hp.joint_activation));
        // A file without this key gets 10; the check below therefore concerns only values the file
        // states itself.
        TRY(read_optional_int32_kv(ctx, "stt.gigaam.rnnt.max_symbols", kTag, 10, hp.max_symbols));
        if (hp.max_symbols < 1) {
            return reject_file("gigaam: stt.gigaam.rnnt.max_symbols must be positive, got %d", hp.max_symbols);
        }
        // This equality also lets the positivity check below cover pred_vocab through
        // joint_num_classes.
        if (hp.pred_vocab != hp.joint_num_classes) {
            return reject_file("gigaam: pred_vocab (%d) != joint_n_classes (%d)", hp.pred_vocab,
                               hp.joint_num_classes);
        }
        if (!all_positive({hp.pred_hidden, hp.pred_n_layers, hp.joint_hidden, hp.joint_num_classes})) {
            return reject_file("gigaam: RNN-T sizes must be positive (hidden=%d, n_layers=%d, joint=%d, classes=%d)",
                               hp.pred_hidden, hp.pred_n_layers, hp.joint_hidden, hp.joint_num_classes);
        }
        return TRANSCRIBE_OK;
    }
    TRY(r.u32("stt.gigaam.head.feat_in", hp.ctc_feat_in));
    TRY(r.u32("stt.gigaam.head.num_classes", hp.ctc_num_classes));
    // The CTC head reads encoder frames directly, so its input width has to be the encoder's
    // d_model.
    if (hp.ctc_feat_in != hp.d_model) {
        return reject_file("gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)", hp.ctc_feat_in, hp.d_model);
    }
    if (hp.ctc_num_classes < 1) {
        return reject_file("gigaam: stt.gigaam.head.num_classes must be positive, got %d", hp.ctc_num_classes);
    }
    return TRANSCRIBE_OK;
}

// Runs after the encoder's keys, because feat_in has to be known for the comparison with num_mels.
int read_frontend(const KeyReader &r, GigaamHParams &hp) {
    TRY(r.str("stt.frontend.type", hp.frontend_type));
    TRY(r.u32("stt.frontend.num_mels", hp.num_mels));
    // The first convolution takes num_mels input channels.
    if (hp.feat_in != hp.num_mels) {
        return reject_file("gigaam: stt.gigaam.encoder.feat_in=%d differs from stt.frontend.num_mels=%d", hp.feat_in,
                           hp.num_mels);
    }
    TRY(r.u32("stt.frontend.sample_rate", hp.sample_rate));
    TRY(r.u32("stt.frontend.n_fft", hp.n_fft));
    TRY(r.u32("stt.frontend.win_length", hp.win_length));
    TRY(r.u32("stt.frontend.hop_length", hp.hop_length));
    TRY(r.str("stt.frontend.window", hp.window));
    TRY(r.str("stt.frontend.normalize", hp.normalize));
    TRY(r.f32("stt.frontend.dither", hp.dither));
    TRY(r.f32("stt.frontend.pre_emphasis", hp.pre_emphasis));
    TRY(r.f32("stt.frontend.f_min", hp.f_min));
    TRY(r.f32("stt.frontend.f_max", hp.f_max));
    TRY(r.opt_bool("stt.frontend.center", false, hp.center));
    TRY(r.str("stt.frontend.mel_norm", hp.mel_norm));
    TRY(r.f32("stt.frontend.log_clamp_min", hp.log_clamp_min));
    TRY(r.f32("stt.frontend.log_clamp_max", hp.log_clamp_max));
    // The workers' scratch, the transform's recursion and the frame count rest on these.
    if (hp.num_mels < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.win_length > hp.n_fft || hp.hop_length < 1) {
        return reject_file("gigaam: invalid front-end sizes (num_mels=%d, n_fft=%d, win_length=%d, hop_length=%d)",
                           hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length);
    }
    return TRANSCRIBE_OK;
}

// Tests presence only: gguf_find_key returns a negative index for an absent key, and the value's
// type is not looked at.
bool has_key(const gguf_context *ctx, const char *key) { return gguf_find_key(ctx, key) >= 0; }

} // namespace

int read_gigaam_hparams(const gguf_context *ctx, GigaamHParams &hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const KeyReader r{ctx, kTag};
    TRY(r.str("stt.gigaam.head_kind", hp.head_kind));
    if (hp.head_kind != "rnnt" && hp.head_kind != "ctc") {
        return reject_file("gigaam: unsupported stt.gigaam.head_kind=%s", hp.head_kind.c_str());
    }
    // A file that does not name its encoder type is read as a conformer.
    TRY(read_optional_string_kv(ctx, "stt.gigaam.encoder.type", kTag, "conformer", hp.encoder_type));
    if (hp.encoder_type != "conformer" && hp.encoder_type != "zapformer") {
        return reject_file("gigaam: unsupported stt.gigaam.encoder.type=%s (expected conformer or zapformer)",
                           hp.encoder_type.c_str());
    }
    TRY(r.u32("stt.gigaam.encoder.n_layers", hp.n_layers));
    TRY(r.u32("stt.gigaam.encoder.d_model", hp.d_model));
    TRY(r.u32("stt.gigaam.encoder.subsampling_factor", hp.subsampling_factor));
    TRY(r.u32("stt.gigaam.encoder.feat_in", hp.feat_in));
    // Only the chosen reader runs, so the keys of the other encoder type are not required to be in
    // the file.
    TRY(hp.zapformer() ? read_zapformer(ctx, r, hp) : read_conformer(r, hp));
    TRY(read_language_conditioning(ctx, hp));
    TRY(read_head(ctx, r, hp));
    return read_frontend(r, hp);
}

} // namespace transcribe::gigaam
