// Reading and checking the parakeet hyper-parameters: the encoder and its attention geometry, the
// head, the front end, the language prompt, the voice-activity head and the speaker kernels.
#include <cmath>
#include <cstdint>
#include <string>

#include "arch/parakeet/model.h"
#include "blocks/encdec_hparams.h"
#include "core/loader.h"
#include "core/log.h"
#include "gguf.h"

namespace transcribe::parakeet {

namespace {

// Turns GGUF metadata into a ParakeetHParams and refuses settings that are not implemented or do
// not fit together. read_parakeet_hparams runs the readers in a fixed order, because later steps
// use fields set by earlier ones: the style needs the chunk lists, the attention rewrite needs the
// style and the masking mode, and the segmenter check needs the sample rate. Range checks over the
// whole record come last. Each step returns 0 or a status, and TRY passes the first non-zero one
// to the caller, leaving the record partly filled. The do/while wrapper makes TRY a single
// statement, so it can follow an unbraced if or for.
#define TRY(expr)                         \
    do {                                  \
        if (int st_ = (expr)) return st_; \
    } while (0)

// A negative index means the key is absent. The optional groups (prompt, voice activity, speaker
// kernels) use one key's presence to decide whether the whole group is read.
bool has_key(const gguf_context *ctx, const char *key) { return gguf_find_key(ctx, key) >= 0; }

int opt_i32(const gguf_context *ctx, const char *key, int32_t def, int32_t &out) {
    return read_optional_int32_kv(ctx, key, kTag, def, out);
}

int opt_str(const gguf_context *ctx, const char *key, const char *def, std::string &out) {
    return read_optional_string_kv(ctx, key, kTag, def, out);
}

// The sizes are stored as read; check_encoder_and_head later refuses values below 1. Only the
// flags and the attention context have defaults.
int read_encoder(const KeyReader &r, ParakeetHParams &hp) {
    const std::pair<const char *, int32_t *> sizes[] = {
        {"stt.parakeet.encoder.n_layers", &hp.n_layers},
        {"stt.parakeet.encoder.d_model", &hp.d_model},
        {"stt.parakeet.encoder.n_heads", &hp.n_heads},
        {"stt.parakeet.encoder.d_ff", &hp.d_ff},
        {"stt.parakeet.encoder.conv_kernel", &hp.conv_kernel},
        {"stt.parakeet.encoder.subsampling_factor", &hp.subsampling_factor},
        {"stt.parakeet.encoder.subsampling_channels", &hp.subsampling_channels},
        {"stt.parakeet.encoder.pos_emb_max_len", &hp.pos_emb_max_len}};
    for (const auto &[key, field] : sizes) TRY(r.u32(key, *field));
    TRY(r.opt_bool("stt.parakeet.encoder.use_bias", false, hp.use_bias));
    TRY(r.opt_bool("stt.parakeet.encoder.xscaling", false, hp.xscaling));
    // A negative context means no limit on that side. With both sides at -1 the model has full
    // attention, which apply_full_attention_rewrite may replace.
    TRY(opt_i32(r.ctx, "stt.parakeet.encoder.att_context_left", -1, hp.att_context_left));
    TRY(opt_i32(r.ctx, "stt.parakeet.encoder.att_context_right", -1, hp.att_context_right));
    return TRANSCRIBE_OK;
}

// Reads the allowed (left, right) attention contexts, stored flat: {70, 13, 70, 6} becomes (70,
// 13) and (70, 6). On success the list has at least one entry and entry 0 equals the default
// context. It must run after read_encoder, which sets that default.
int read_context_choices(const gguf_context *ctx, ParakeetHParams &hp) {
    std::vector<int32_t> flat;
    hp.att_context_size_choices.clear();
    switch (read_int32_array_kv(ctx, "stt.parakeet.encoder.att_context_size_choices", flat)) {
    // Without the key the default context is the only choice.
    case KV_ABSENT: hp.att_context_size_choices.emplace_back(hp.att_context_left, hp.att_context_right); break;
    case KV_WRONG_TYPE:
        return reject_file("parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 "
                           "array)");
    case KV_READ:
        // An empty array is refused as well as an odd one, since it would leave no default entry.
        if (flat.empty() || flat.size() % 2 != 0) {
            return reject_file("parakeet: stt.parakeet.encoder.att_context_size_choices has odd length %zu (expected "
                               "pairs)",
                               flat.size());
        }
        for (size_t i = 0; i < flat.size(); i += 2) hp.att_context_size_choices.emplace_back(flat[i], flat[i + 1]);
        // Entry 0 repeats the default pair, so a file whose two statements differ is refused
        // instead of one being picked silently.
        if (flat[0] != hp.att_context_left || flat[1] != hp.att_context_right) {
            return reject_file("parakeet: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, "
                               "%d); GGUF is inconsistent",
                               flat[0], flat[1], hp.att_context_left, hp.att_context_right);
        }
        break;
    }
    const std::pair<const char *, std::vector<int32_t> *> chunks[] = {
        {"stt.parakeet.encoder.att_chunk_left_choices", &hp.att_chunk_left_choices},
        {"stt.parakeet.encoder.att_chunk_chunk_choices", &hp.att_chunk_chunk_choices},
        {"stt.parakeet.encoder.att_chunk_right_choices", &hp.att_chunk_right_choices}};
    for (const auto &[key, list] : chunks) {
        list->clear();
        // An absent list is accepted and stays empty; whether that matters depends on the style,
        // which read_style decides next.
        if (read_int32_array_kv(ctx, key, *list) == KV_WRONG_TYPE) {
            return reject_file("parakeet: %s has wrong type (expected int32 array)", key);
        }
    }
    return TRANSCRIBE_OK;
}

// Maps the style name to its constant; the match is exact and case-sensitive. The style also
// selects the length formula in subsampled_length and limits which features cross_checks accepts.
int read_style(const gguf_context *ctx, ParakeetHParams &hp) {
    std::string style;
    TRY(opt_str(ctx, "stt.parakeet.encoder.att_context_style", "regular", style));
    if (style == "regular") {
        hp.att_context_style = STYLE_REGULAR;
    } else if (style == "chunked_limited") {
        hp.att_context_style = STYLE_CHUNKED_LIMITED;
    } else if (style == "chunked_limited_with_rc") {
        // This style takes its window from the three chunk lists, so each needs at least one
        // entry. They are filled by read_context_choices, which therefore has to run first.
        if (hp.att_chunk_left_choices.empty() || hp.att_chunk_chunk_choices.empty() ||
            hp.att_chunk_right_choices.empty()) {
            return reject_file("parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
                               "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
                               hp.att_chunk_left_choices.size(), hp.att_chunk_chunk_choices.size(),
                               hp.att_chunk_right_choices.size());
        }
        hp.att_context_style = STYLE_CHUNKED_LIMITED_WITH_RC;
    } else {
        return reject_file("parakeet: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, "
                           "chunked_limited_with_rc)",
                           style.c_str());
    }
    return TRANSCRIBE_OK;
}

int read_convolution(const gguf_context *ctx, ParakeetHParams &hp) {
    // -1 means not given. The sum of the two sides is checked against the kernel only when both
    // are given.
    TRY(opt_i32(ctx, "stt.parakeet.encoder.conv_context_left", -1, hp.conv_context_left));
    TRY(opt_i32(ctx, "stt.parakeet.encoder.conv_context_right", -1, hp.conv_context_right));
    std::string norm;
    TRY(opt_str(ctx, "stt.parakeet.encoder.conv_norm_type", "batch_norm", norm));
    if (norm == "batch_norm") {
        hp.conv_norm_type = CONV_NORM_BATCH;
    } else if (norm == "layer_norm") {
        hp.conv_norm_type = CONV_NORM_LAYER;
    } else {
        return reject_file("parakeet: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)",
                           norm.c_str());
    }
    // The streaming sizes default to 0 when the file does not carry them.
    TRY(opt_i32(ctx, "stt.parakeet.encoder.streaming.pre_encode_cache_size", 0, hp.pre_encode_cache_size));
    TRY(opt_i32(ctx, "stt.parakeet.encoder.streaming.drop_extra_pre_encoded", 0, hp.drop_extra_pre_encoded));
    TRY(opt_i32(ctx, "stt.parakeet.encoder.streaming.sampling_frames_first", 0, hp.sampling_frames_first));
    return TRANSCRIBE_OK;
}

// A file without a head kind is taken as TDT. The kind decides which further keys are read: none
// for CTC, the predictor and joint for RNN-T, and the duration table on top of those for TDT.
int read_head(const KeyReader &r, ParakeetHParams &hp) {
    std::string head;
    TRY(opt_str(r.ctx, "stt.parakeet.head_kind", "tdt", head));
    if (head == "tdt") {
        hp.head_kind = HEAD_TDT;
    } else if (head == "rnnt") {
        hp.head_kind = HEAD_RNNT;
    } else if (head == "ctc") {
        hp.head_kind = HEAD_CTC;
    } else {
        return reject_file("parakeet: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)", head.c_str());
    }
    // CTC has no prediction network or joint, so their keys are not looked for and those fields
    // keep their earlier values. check_encoder_and_head returns early for the same reason.
    if (hp.head_kind == HEAD_CTC) {
        hp.tdt_durations.clear();
        hp.tdt_max_symbols = 0;
        return TRANSCRIBE_OK;
    }
    TRY(r.u32("stt.parakeet.predictor.hidden", hp.pred_hidden));
    TRY(r.u32("stt.parakeet.predictor.n_layers", hp.pred_n_layers));
    TRY(r.u32("stt.parakeet.predictor.vocab", hp.pred_vocab));
    TRY(r.u32("stt.parakeet.joint.hidden", hp.joint_hidden));
    TRY(r.u32("stt.parakeet.joint.num_extra_outputs", hp.joint_num_extra_outputs));
    TRY(r.str("stt.parakeet.joint.activation", hp.joint_activation));
    // An RNN-T head predicts no durations, so the table is emptied and the symbol cap is fixed at
    // 10 without consulting the file.
    if (hp.head_kind == HEAD_RNNT) {
        hp.tdt_durations.clear();
        hp.tdt_max_symbols = 10;
        return TRANSCRIBE_OK;
    }
    // The durations have no default: an absent table and a wrong type are both refused.
    if (read_int32_array_kv(r.ctx, "stt.parakeet.tdt.durations", hp.tdt_durations) != KV_READ) {
        return reject_file("parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type "
                           "(head_kind=tdt)");
    }
    // The default of 10 stays when the key is absent; only a wrong type is an error.
    uint32_t max_symbols = 10;
    if (read_uint32_kv(r.ctx, "stt.parakeet.tdt.max_symbols", max_symbols) == KV_WRONG_TYPE) {
        return reject_file("parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type");
    }
    // A value above the int32 range turns negative here, for example 4294967295 becomes -1, and
    // check_encoder_and_head then refuses it.
    hp.tdt_max_symbols = static_cast<int32_t>(max_symbols);
    return TRANSCRIBE_OK;
}

// Reads the language-prompt settings. An absent count, or a count below 1, means a model without a
// prompt: has_prompt is not set and no other prompt key is read. Once the count is positive the
// dictionary becomes mandatory.
int read_prompt(const KeyReader &r, ParakeetHParams &hp) {
    if (!has_key(r.ctx, "stt.parakeet.prompt.num_prompts")) return TRANSCRIBE_OK;
    TRY(r.u32("stt.parakeet.prompt.num_prompts", hp.num_prompts));
    if (hp.num_prompts < 1) return TRANSCRIBE_OK;
    hp.has_prompt = true;
    TRY(r.u32("stt.parakeet.prompt.hidden", hp.prompt_hidden));
    TRY(r.str("stt.parakeet.prompt.field", hp.prompt_field));
    TRY(r.str("stt.parakeet.prompt.activation", hp.prompt_activation));
    switch (read_string_array_kv(r.ctx, "stt.parakeet.prompt.dictionary.locales", hp.prompt_locales)) {
    case KV_ABSENT:
        return reject_file("parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0");
    case KV_WRONG_TYPE:
        return reject_file("parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)");
    case KV_READ: break;
    }
    switch (read_int32_array_kv(r.ctx, "stt.parakeet.prompt.dictionary.indices", hp.prompt_indices)) {
    case KV_ABSENT:
        return reject_file("parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0");
    case KV_WRONG_TYPE:
        return reject_file("parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)");
    case KV_READ: break;
    }
    // The two arrays run in parallel: locale i uses prompt index i, so they must have equal
    // lengths. Several locales may share one index.
    if (hp.prompt_locales.size() != hp.prompt_indices.size()) {
        return reject_file("parakeet: prompt dictionary locales/indices length mismatch (%zu vs %zu)",
                           hp.prompt_locales.size(), hp.prompt_indices.size());
    }
    // -1 stands for no automatic prompt and remains when the key is absent.
    hp.prompt_auto_id = -1;
    if (has_key(r.ctx, "stt.parakeet.prompt.auto_id")) TRY(r.u32("stt.parakeet.prompt.auto_id", hp.prompt_auto_id));
    if (hp.prompt_activation != "relu") {
        return reject_file("parakeet: unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
                           hp.prompt_activation.c_str());
    }
    if (hp.prompt_hidden <= 0) return reject_file("parakeet: prompt.hidden must be > 0 (got %d)", hp.prompt_hidden);
    // With 128 prompts the valid indices are 0 to 127.
    for (int32_t index : hp.prompt_indices) {
        if (index < 0 || index >= hp.num_prompts) {
            return reject_file("parakeet: prompt dictionary index %d out of range [0, %d)", index, hp.num_prompts);
        }
    }
    // Only the upper bound is tested, because -1 is a legitimate value here.
    if (hp.prompt_auto_id >= hp.num_prompts) {
        return reject_file("parakeet: prompt.auto_id %d out of range [0, %d)", hp.prompt_auto_id, hp.num_prompts);
    }
    return TRANSCRIBE_OK;
}

int read_masking_and_budget(const gguf_context *ctx, ParakeetHParams &hp) {
    std::string masking;
    TRY(opt_str(ctx, "stt.parakeet.encoder.length_masking", "none", masking));
    // Two names switch length masking on, and the second also sets its own flag below, so the
    // transformers flag is never set without the general one.
    if (masking != "none" && masking != "kestrel" && masking != "transformers") {
        return reject_file("parakeet: unsupported encoder.length_masking \"%s\"", masking.c_str());
    }
    hp.length_masking = masking != "none";
    hp.length_masking_transformers = masking == "transformers";
    std::string budget;
    // The symbol budget counts per frame unless the file asks for a global one, which cross_checks
    // allows for TDT heads only.
    TRY(opt_str(ctx, "stt.parakeet.tdt.symbol_budget", "per_frame", budget));
    if (budget != "per_frame" && budget != "global") {
        return reject_file("parakeet: unsupported tdt.symbol_budget \"%s\"", budget.c_str());
    }
    hp.symbol_budget_global = budget == "global";
    return TRANSCRIBE_OK;
}

// A regular checkpoint trained with full attention runs local attention of 256 frames each side.
void apply_full_attention_rewrite(ParakeetHParams &hp) {
    // Both sides must be unlimited; a model bounded on one side keeps its window. Models that mask
    // lengths keep full attention as well, so the masking mode must have been read before this
    // runs.
    if (hp.att_context_style != STYLE_REGULAR || hp.att_context_left >= 0 || hp.att_context_right >= 0 ||
        hp.length_masking) {
        return;
    }
    hp.att_context_left = 256;
    hp.att_context_right = 256;
    // The choices are replaced along with the pair, which keeps entry 0 equal to the default
    // context.
    hp.att_context_size_choices.assign(1, {256, 256});
    log_msg(TRANSCRIBE_LOG_INFO, "parakeet: full-attention checkpoint; using local attention [%d, %d]", 256, 256);
}

// Reads the voice-activity head and the segmenter settings. The hidden-size key decides whether
// the model has this head; once it is present, the other values are read without defaults.
int read_vad(const KeyReader &r, ParakeetHParams &hp) {
    if (!has_key(r.ctx, "stt.parakeet.vad.hidden")) return TRANSCRIBE_OK;
    hp.has_vad = true;
    std::string activation;
    TRY(r.u32("stt.parakeet.vad.hidden", hp.vad_hidden));
    TRY(r.u32("stt.parakeet.vad.context_kernel", hp.vad_context_kernel));
    TRY(r.str("stt.parakeet.vad.activation", activation));
    const std::pair<const char *, float *> floats[] = {
        {"stt.parakeet.vad.speech_threshold", &hp.vad_speech_threshold},
        {"stt.parakeet.vad.min_speech_seconds", &hp.vad_min_speech_seconds},
        {"stt.parakeet.vad.min_gap_seconds", &hp.vad_min_gap_seconds},
        {"stt.parakeet.segmenter.max_segment_seconds", &hp.seg_max_segment_seconds},
        {"stt.parakeet.segmenter.min_segment_seconds", &hp.seg_min_segment_seconds},
        {"stt.parakeet.segmenter.min_pause_seconds", &hp.seg_min_pause_seconds},
        {"stt.parakeet.segmenter.scan_block_seconds", &hp.seg_scan_block_seconds}};
    for (const auto &[key, field] : floats) TRY(r.f32(key, *field));
    // Written so that a NaN fails every comparison and is refused.
    const bool sound = activation == "silu" && hp.vad_hidden > 0 && hp.vad_context_kernel > 0 &&
                       hp.vad_context_kernel % 2 == 1 && hp.seg_max_segment_seconds > hp.seg_min_segment_seconds &&
                       hp.seg_scan_block_seconds >= hp.seg_max_segment_seconds;
    // The kernel must be odd so that it has a centre frame: 5 covers two frames on each side. A
    // scan block must hold at least one segment of maximum length.
    if (!sound) {
        return reject_file("parakeet: unsupported vad/segmenter config (activation \"%s\", hidden %d, kernel %d)",
                           activation.c_str(), hp.vad_hidden, hp.vad_context_kernel);
    }
    // Segments shorter than a voice-activity block, or pauses of no length, would cut the recording
    // into pieces of no samples and never finish.
    const bool cuts_advance = hp.seg_min_segment_seconds > 0.0f && hp.seg_min_pause_seconds > 0.0f &&
                              static_cast<double>(hp.seg_max_segment_seconds) * hp.sample_rate >= 320.0;
    // A maximum of 30 s at 16000 Hz is 480000 samples and passes; 0.01 s is 160 and is refused.
    // check_frontend has not run yet, but a sample rate of zero or below fails this product test
    // too.
    if (!cuts_advance) {
        return reject_file("parakeet: unusable segmenter (max segment %g s, min segment %g s, min pause %g s, "
                           "scan block %g s at %d Hz; want 0 < min segment < max segment, min pause > 0 and max "
                           "segment of at least 320 samples)",
                           static_cast<double>(hp.seg_max_segment_seconds),
                           static_cast<double>(hp.seg_min_segment_seconds),
                           static_cast<double>(hp.seg_min_pause_seconds),
                           static_cast<double>(hp.seg_scan_block_seconds), hp.sample_rate);
    }
    return TRANSCRIBE_OK;
}

// Rules that span groups read separately, so they wait until style, masking, head and voice
// activity are all known. A model changed to local attention still has the regular style and
// passes.
int cross_checks(const ParakeetHParams &hp) {
    if ((hp.has_vad || hp.length_masking) && hp.att_context_style != STYLE_REGULAR) {
        return reject_file("parakeet: kestrel masking / VAD head require regular attention");
    }
    if (hp.symbol_budget_global && hp.head_kind != HEAD_TDT) {
        return reject_file("parakeet: tdt.symbol_budget=global requires a TDT head");
    }
    return TRANSCRIBE_OK;
}

// Reads where speaker kernels are injected. An absent key and an empty list both mean a model
// without them.
int read_speaker_kernels(const KeyReader &r, ParakeetHParams &hp) {
    if (!has_key(r.ctx, "stt.parakeet.encoder.spk_kernel_layers")) return TRANSCRIBE_OK;
    // The key is known to exist at this point, so any result other than a read is a wrong type.
    if (read_int32_array_kv(r.ctx, "stt.parakeet.encoder.spk_kernel_layers", hp.spk_kernel_layers) != KV_READ) {
        return reject_file("parakeet: stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 array)");
    }
    if (hp.spk_kernel_layers.empty()) return TRANSCRIBE_OK;
    hp.has_spk_kernel = true;
    TRY(r.str("stt.parakeet.encoder.spk_kernel_type", hp.spk_kernel_type));
    if (hp.spk_kernel_type != "ff") {
        return reject_file("parakeet: unsupported spk_kernel_type \"%s\" (only \"ff\" is implemented)",
                           hp.spk_kernel_type.c_str());
    }
    TRY(r.opt_bool("stt.parakeet.encoder.add_bg_spk_kernel", false, hp.add_bg_spk_kernel));
    // Every entry must be 0, so a non-empty list that passes can only name the first layer.
    for (int32_t layer : hp.spk_kernel_layers) {
        if (layer != 0) {
            return reject_file("parakeet: spk_kernel_layers entry %d unsupported (only layer-0 injection implemented)",
                               layer);
        }
    }
    return TRANSCRIBE_OK;
}

// Checks the encoder first and then the head. The tests are ordered so that each relies only on
// values already accepted: positivity comes before the division by the number of heads.
int check_encoder_and_head(const ParakeetHParams &hp) {
    if (!all_positive({hp.n_layers, hp.d_model, hp.n_heads, hp.d_ff, hp.conv_kernel, hp.subsampling_factor,
                       hp.subsampling_channels})) {
        return reject_file("parakeet: encoder hparams must be positive");
    }
    // Each head gets an equal slice of the model width: 1024 over 8 heads gives 128 per head.
    if (hp.d_model % hp.n_heads != 0) {
        return reject_file("parakeet: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
    }
    // Given both, the convolution pads exactly kernel - 1 frames, so that it keeps the sequence length
    // the attention and the residual sum rely on.
    if (hp.conv_context_left >= 0 && hp.conv_context_right >= 0 &&
        int64_t{hp.conv_context_left} + hp.conv_context_right != int64_t{hp.conv_kernel} - 1) {
        // With a kernel of 9 the sides must add up to 8: 8 + 0 and 4 + 4 pass, 8 + 8 is refused.
        // The sum is taken in 64 bits so that large values from a file cannot wrap into a match.
        return reject_file("parakeet: stt.parakeet.encoder.conv_context_left (%d) + "
                           "stt.parakeet.encoder.conv_context_right (%d) must be conv_kernel - 1 (%d)",
                           hp.conv_context_left, hp.conv_context_right, hp.conv_kernel - 1);
    }
    if (hp.head_kind == HEAD_CTC) return TRANSCRIBE_OK;
    // The vocabulary includes the blank as its last entry, so 2 is the smallest size that leaves a
    // real token.
    if (hp.pred_hidden < 1 || hp.pred_n_layers < 1 || hp.pred_vocab < 2) {
        return reject_file("parakeet: predictor hparams must be positive");
    }
    if (hp.joint_hidden < 1 || hp.joint_num_extra_outputs < 0) return reject_file("parakeet: joint hparams invalid");
    if (hp.joint_activation != "relu" && hp.joint_activation != "sigmoid" && hp.joint_activation != "tanh") {
        return reject_file("parakeet: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)",
                           hp.joint_activation.c_str());
    }
    // The extra joint outputs are duration logits, which an RNN-T head does not have.
    if (hp.head_kind == HEAD_RNNT && hp.joint_num_extra_outputs != 0) {
        return reject_file("parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)",
                           hp.joint_num_extra_outputs);
    }
    if (hp.head_kind != HEAD_TDT) return TRANSCRIBE_OK;
    if (hp.tdt_durations.empty()) return reject_file("parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)");
    // The joint yields one logit per duration, so a table of {0, 1, 2, 3, 4} needs exactly 5 extra
    // outputs.
    if (hp.tdt_durations.size() != static_cast<size_t>(hp.joint_num_extra_outputs)) {
        return reject_file("parakeet: stt.parakeet.tdt.durations length (%zu) must equal joint.num_extra_outputs (%d)",
                           hp.tdt_durations.size(), hp.joint_num_extra_outputs);
    }
    // Zero is allowed: such a token covers no frames, and the next one can come from the same
    // frame.
    for (int32_t d : hp.tdt_durations) {
        if (d < 0) return reject_file("parakeet: stt.parakeet.tdt.durations contains negative value %d", d);
    }
    if (hp.tdt_max_symbols < 0) {
        return reject_file("parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)", hp.tdt_max_symbols);
    }
    return TRANSCRIBE_OK;
}

// Accepts only the front-end settings that are implemented. Positivity is tested first because the
// power-of-two test further down would let 0 through.
int check_frontend(const ParakeetHParams &hp) {
    if (!all_positive({hp.num_mels, hp.sample_rate, hp.n_fft, hp.win_length, hp.hop_length})) {
        return reject_file("parakeet: frontend dimensions must be positive");
    }
    if (hp.win_length > hp.n_fft) {
        return reject_file("parakeet: frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
    }
    // Written as a negated condition so that a NaN in either bound makes it fail; the dither test
    // below has the same form.
    if (!(hp.f_min >= 0.0f && hp.f_min < hp.f_max)) {
        return reject_file("parakeet: frontend mel band invalid: f_min=%f f_max=%f", static_cast<double>(hp.f_min),
                           static_cast<double>(hp.f_max));
    }
    if (!(hp.dither >= 0.0f)) {
        return reject_file("parakeet: frontend dither must be >= 0 (got %f)", static_cast<double>(hp.dither));
    }
    if (hp.frontend_type != "mel") {
        return reject_file("parakeet: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
    }
    if (hp.window != "hann") {
        return reject_file("parakeet: unsupported frontend window \"%s\" (only \"hann\" is implemented)",
                           hp.window.c_str());
    }
    if (hp.normalize != "per_feature" && hp.normalize != "none") {
        return reject_file("parakeet: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are "
                           "implemented)",
                           hp.normalize.c_str());
    }
    // n & (n - 1) clears the lowest set bit, leaving 0 only for a power of two: 512 & 511 is 0,
    // while 400 & 399 is 384.
    if ((hp.n_fft & (hp.n_fft - 1)) != 0) {
        return reject_file("parakeet: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)", hp.n_fft);
    }
    return TRANSCRIBE_OK;
}

// Attention contexts and chunk choices size 32-bit tables and masks; beyond this many encoder frames
// a sum of them could overflow.
int check_attention_sizes(const ParakeetHParams &hp) {
    const auto refuse = [](const char *what, int32_t value) {
        return reject_file("parakeet: %s %d exceeds %d encoder frames", what, value, kMaxAttentionFrames);
    };
    // Only upper limits are tested here, because a negative context is valid and means unlimited.
    if (hp.att_context_left > kMaxAttentionFrames) return refuse("att_context_left", hp.att_context_left);
    if (hp.att_context_right > kMaxAttentionFrames) return refuse("att_context_right", hp.att_context_right);
    // The listed choices are checked as well as the default, since any of them can size the
    // tables.
    for (const auto &[left, right] : hp.att_context_size_choices) {
        if (left > kMaxAttentionFrames) return refuse("att_context_size_choices entry", left);
        if (right > kMaxAttentionFrames) return refuse("att_context_size_choices entry", right);
    }
    const std::pair<const char *, const std::vector<int32_t> *> chunks[] = {
        {"att_chunk_left_choices entry", &hp.att_chunk_left_choices},
        {"att_chunk_chunk_choices entry", &hp.att_chunk_chunk_choices},
        {"att_chunk_right_choices entry", &hp.att_chunk_right_choices}};
    // The chunk lists are checked whatever the style, even if that style does not use them.
    for (const auto &[what, list] : chunks) {
        for (int32_t v : *list) {
            if (v > kMaxAttentionFrames) return refuse(what, v);
        }
    }
    return TRANSCRIBE_OK;
}

} // namespace

// Fills the record from an open GGUF context. A caller may use the record only when this returns
// 0, because a failing step leaves the fields read so far in place.
int read_parakeet_hparams(const gguf_context *ctx, ParakeetHParams &hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const KeyReader r{ctx, kTag};
    TRY(read_encoder(r, hp));
    TRY(read_context_choices(ctx, hp));
    TRY(read_style(ctx, hp));
    TRY(read_convolution(ctx, hp));
    TRY(read_head(r, hp));
    // The front end is read before the voice-activity group, whose segmenter check multiplies
    // seconds by the sample rate.
    TRY(encdec::read_frontend_required(r, hp));
    TRY(read_prompt(r, hp));
    TRY(read_masking_and_budget(ctx, hp));
    // Placed after the masking mode is read and before the size checks, so those see the window
    // that will really be used.
    apply_full_attention_rewrite(hp);
    TRY(read_vad(r, hp));
    TRY(cross_checks(hp));
    TRY(read_speaker_kernels(r, hp));
    TRY(check_encoder_and_head(hp));
    TRY(check_frontend(hp));
    return check_attention_sizes(hp);
}

// Frames left after the three halving stages of the subsampling front. The chunked_limited style
// uses n / 2 + 1 per stage, the others round n / 2 up: 80 becomes 40, 20, 10 in the regular style
// but 41, 21, 11 in the chunked one. The style with a right context uses the regular formula.
// Three stages are applied whatever subsampling_factor says, and an input of 0 gives 1, since the
// division truncates toward zero.
int64_t subsampled_length(const ParakeetHParams &hp, int64_t n) {
    for (int i = 0; i < 3; ++i) n = hp.att_context_style == STYLE_CHUNKED_LIMITED ? n / 2 + 1 : (n - 1) / 2 + 1;
    return n;
}

// The mel axis shrinks by the same formula as time: 128 bins become 16 in the regular style and 17
// (65, 33, 17) in the chunked_limited one.
int64_t subsampled_mel_bins(const ParakeetHParams &hp) { return subsampled_length(hp, hp.num_mels); }

} // namespace transcribe::parakeet
