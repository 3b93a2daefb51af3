// Reading and checking the granite_speech_nar hyper-parameters, and the limits derived from them.
#include <cstdint>

#include "arch/granite_speech_nar/model.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/try.h"

namespace transcribe::granite_nar {

namespace {

// Fills the hyper-parameters from the GGUF metadata and rejects files whose sizes the graphs could
// not work with. read_granite_nar_hparams is the entry point: it reads all four key groups first,
// because later checks compare values across groups, and stops at the first failing status. Within
// the checks, positivity comes before each division or remainder, so that order must be kept. The
// remaining functions derive the mel settings, block numbers, queries per window and longest audio
// from the same struct.
int read_encoder_keys(const KeyReader &r, GraniteNarHParams &hp) {
    const gguf_context *ctx = r.ctx;
    TRY(r.u32("stt.granite_nar.encoder.n_layers", hp.enc_n_layers));
    TRY(r.u32("stt.granite_nar.encoder.hidden", hp.enc_hidden));
    TRY(r.u32("stt.granite_nar.encoder.n_heads", hp.enc_n_heads));
    TRY(r.u32("stt.granite_nar.encoder.head_dim", hp.enc_head_dim));
    TRY(r.u32("stt.granite_nar.encoder.input_dim", hp.enc_input_dim));
    TRY(r.u32("stt.granite_nar.encoder.output_dim", hp.enc_output_dim));
    TRY(r.u32("stt.granite_nar.encoder.bpe_output_dim", hp.enc_bpe_output_dim));
    TRY(r.u32("stt.granite_nar.encoder.bpe_pool_window", hp.enc_bpe_pool_window));
    // A file without the BPE blank still loads: the reader's line is logged and the blank is class 0.
    if (r.u32("stt.granite_nar.encoder.bpe_blank_id", hp.enc_bpe_blank_id) != TRANSCRIBE_OK) hp.enc_bpe_blank_id = 0;
    TRY(r.u32("stt.granite_nar.encoder.self_cond_layer", hp.enc_self_cond_layer));
    TRY(r.u32("stt.granite_nar.encoder.feedforward_mult", hp.enc_ff_mult));
    TRY(r.u32("stt.granite_nar.encoder.conv_kernel_size", hp.enc_conv_kernel));
    TRY(r.u32("stt.granite_nar.encoder.conv_expansion", hp.enc_conv_expansion));
    TRY(r.u32("stt.granite_nar.encoder.max_pos_emb", hp.enc_max_pos_emb));
    TRY(r.u32("stt.granite_nar.encoder.context_size", hp.enc_context_size));
    // Set before the read because an absent key is accepted and only a wrong type is rejected. An
    // entry of -1 selects the last block.
    hp.enc_layer_indices = {-1};
    if (read_int32_array_kv(ctx, "stt.granite_nar.encoder.layer_indices", hp.enc_layer_indices) == KV_WRONG_TYPE) {
        return reject_file("%s: encoder.layer_indices wrong type", kTag);
    }
    return TRANSCRIBE_OK;
}

// The sizes and the epsilon are required. The two bias flags and the scaling flag may be absent
// and then count as true.
int read_projector_keys(const KeyReader &r, GraniteNarHParams &hp) {
    TRY(r.u32("stt.granite_nar.projector.n_layers", hp.prj_n_layers));
    TRY(r.u32("stt.granite_nar.projector.hidden", hp.prj_hidden));
    TRY(r.u32("stt.granite_nar.projector.mlp_ratio", hp.prj_mlp_ratio));
    TRY(r.u32("stt.granite_nar.projector.n_heads", hp.prj_n_heads));
    TRY(r.u32("stt.granite_nar.projector.encoder_dim", hp.prj_encoder_dim));
    TRY(r.u32("stt.granite_nar.projector.num_encoder_layers", hp.prj_num_encoder_layers));
    TRY(r.u32("stt.granite_nar.projector.block_size", hp.prj_block_size));
    TRY(r.u32("stt.granite_nar.projector.downsample_rate", hp.prj_downsample_rate));
    TRY(r.u32("stt.granite_nar.projector.llm_dim", hp.prj_llm_dim));
    TRY(r.f32("stt.granite_nar.projector.layernorm_eps", hp.prj_layernorm_eps));
    TRY(r.opt_bool("stt.granite_nar.projector.attn_bias", true, hp.prj_attn_bias));
    TRY(r.opt_bool("stt.granite_nar.projector.mlp_bias", true, hp.prj_mlp_bias));
    return r.opt_bool("stt.granite_nar.scale_projected_embeddings", true, hp.scale_projected_embeddings);
}

// Everything here is required except the tied-embedding flag, so a file that lacks one of the four
// multipliers fails to load instead of running with a neutral value.
int read_text_keys(const KeyReader &r, GraniteNarHParams &hp) {
    TRY(r.u32("stt.granite_nar.text.n_layers", hp.dec_n_layers));
    TRY(r.u32("stt.granite_nar.text.hidden", hp.dec_hidden));
    TRY(r.u32("stt.granite_nar.text.intermediate", hp.dec_intermediate));
    TRY(r.u32("stt.granite_nar.text.n_heads", hp.dec_n_heads));
    TRY(r.u32("stt.granite_nar.text.n_kv_heads", hp.dec_n_kv_heads));
    TRY(r.u32("stt.granite_nar.text.head_dim", hp.dec_head_dim));
    TRY(r.str("stt.granite_nar.text.hidden_act", hp.dec_hidden_act));
    TRY(r.f32("stt.granite_nar.text.rms_norm_eps", hp.dec_rms_norm_eps));
    TRY(r.f32("stt.granite_nar.text.rope_theta", hp.dec_rope_theta));
    TRY(r.u32("stt.granite_nar.text.max_position_embeddings", hp.dec_max_pos));
    TRY(r.opt_bool("stt.granite_nar.text.tie_word_embeddings", true, hp.dec_tie_embeddings));
    TRY(r.u32("stt.granite_nar.text.vocab_size", hp.dec_vocab_size));
    TRY(r.f32("stt.granite_nar.text.embedding_multiplier", hp.dec_embedding_multiplier));
    TRY(r.f32("stt.granite_nar.text.logits_scaling", hp.dec_logits_scaling));
    TRY(r.f32("stt.granite_nar.text.attention_multiplier", hp.dec_attention_multiplier));
    TRY(r.f32("stt.granite_nar.text.residual_multiplier", hp.dec_residual_multiplier));
    TRY(r.u32("stt.granite_nar.text.bos_id", hp.dec_bos_id));
    TRY(r.u32("stt.granite_nar.text.eos_id", hp.dec_eos_id));
    return r.u32("stt.granite_nar.text.pad_id", hp.dec_pad_id);
}

// The padding mode and the mel norm fall back to the defaults given here. The character table may
// be absent too; it is cleared first so that a reused struct does not keep another file's table.
int read_frontend_keys(const KeyReader &r, GraniteNarHParams &hp) {
    TRY(r.str("stt.frontend.type", hp.fe_type));
    TRY(r.u32("stt.frontend.sample_rate", hp.fe_sample_rate));
    TRY(r.u32("stt.frontend.num_mels", hp.fe_num_mels));
    TRY(r.u32("stt.frontend.n_fft", hp.fe_n_fft));
    TRY(r.u32("stt.frontend.win_length", hp.fe_win_length));
    TRY(r.u32("stt.frontend.hop_length", hp.fe_hop_length));
    TRY(r.str("stt.frontend.window", hp.fe_window));
    TRY(r.str("stt.frontend.normalize", hp.fe_normalize));
    TRY(read_optional_string_kv(r.ctx, "stt.frontend.pad_mode", kTag, "reflect", hp.fe_pad_mode));
    TRY(read_optional_string_kv(r.ctx, "stt.frontend.mel_norm", kTag, "htk", hp.fe_mel_norm));
    hp.ctc_chars.clear();
    if (read_string_array_kv(r.ctx, "stt.granite_nar.ctc_chars", hp.ctc_chars) == KV_WRONG_TYPE) {
        return reject_file("%s: ctc_chars wrong type", kTag);
    }
    return TRANSCRIBE_OK;
}

// Compares sizes that two components state separately. The encoder joins one layer per entry of
// enc_layer_indices and the projector expects that many; the projector's output rows are the audio
// rows of the language model's input, so the widths must be equal.
int cross_check(const GraniteNarHParams &hp) {
    if (static_cast<size_t>(hp.prj_num_encoder_layers) != hp.enc_layer_indices.size()) {
        return reject_file("%s: prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)", kTag,
                           hp.prj_num_encoder_layers, hp.enc_layer_indices.size());
    }
    if (hp.dec_hidden != hp.prj_llm_dim) {
        return reject_file("%s: dec_hidden (%d) != prj_llm_dim (%d)", kTag, hp.dec_hidden, hp.prj_llm_dim);
    }
    return TRANSCRIBE_OK;
}

// Sizes the graphs divide by, index with or size tensors from: checked here so that a malformed file
// gives a status instead of a division by zero, an out-of-range read or an abort inside ggml.
int check_encoder(const GraniteNarHParams &hp) {
    // bpe_output_dim and bpe_pool_window are left out on purpose, since zero is a legal value that
    // turns the BPE head off.
    if (!all_positive({hp.enc_n_layers, hp.enc_hidden, hp.enc_n_heads, hp.enc_head_dim, hp.enc_input_dim,
                       hp.enc_output_dim, hp.enc_ff_mult, hp.enc_conv_expansion, hp.enc_max_pos_emb,
                       hp.enc_context_size})) {
        return reject_file("%s: encoder hparams must be positive", kTag);
    }
    // The relative-position rows reach max_pos_emb + context_size - 1 in a table of 2 * max_pos_emb + 1.
    if (hp.enc_context_size > hp.enc_max_pos_emb) {
        // Equality passes: with both at 512 the highest row is 512 + 511 = 1023, inside a table of
        // 1025.
        return reject_file("%s: context_size (%d) > max_pos_emb (%d)", kTag, hp.enc_context_size, hp.enc_max_pos_emb);
    }
    // The depth-wise convolution pads (K - 1) / 2 frames on each side: only an odd kernel keeps the length.
    if (hp.enc_conv_kernel < 1 || hp.enc_conv_kernel % 2 == 0) {
        // K = 15 pads 7 on each side and takes away 14, so T frames stay T. K = 16 would also pad
        // 7 and take away 15, leaving T - 1.
        return reject_file("%s: encoder conv_kernel_size (%d) must be odd", kTag, hp.enc_conv_kernel);
    }
    // Relies on enc_n_layers being positive, as tested above. Once this loop passes, the encoder
    // build finds a block for each capture.
    for (int32_t entry : hp.enc_layer_indices) {
        if (resolve_layer_index(entry, hp.enc_n_layers) < 0) {
            return reject_file("%s: encoder layer_indices entry %d names no block of %d", kTag, entry,
                               hp.enc_n_layers);
        }
    }
    return TRANSCRIBE_OK;
}

int check_projector(const GraniteNarHParams &hp) {
    // Comes first because the remainder below divides by prj_n_heads. downsample_rate has its own
    // test further down.
    if (!all_positive({hp.prj_n_layers, hp.prj_hidden, hp.prj_mlp_ratio, hp.prj_n_heads, hp.prj_encoder_dim,
                       hp.prj_block_size})) {
        return reject_file("%s: projector hparams must be positive", kTag);
    }
    if (hp.prj_hidden % hp.prj_n_heads != 0) {
        return reject_file("%s: projector hidden (%d) not divisible by n_heads (%d)", kTag, hp.prj_hidden,
                           hp.prj_n_heads);
    }
    // The query extent is block_size / downsample_rate, and each query averages a whole group of frames.
    if (hp.prj_downsample_rate < 1 || hp.prj_block_size % hp.prj_downsample_rate != 0) {
        // A block of 15 with rate 5 gives 3 queries. Rate 4 would leave 3 frames outside any
        // group, and the reshape into groups would not fit.
        return reject_file("%s: projector downsample_rate (%d) must divide block_size (%d)", kTag,
                           hp.prj_downsample_rate, hp.prj_block_size);
    }
    return TRANSCRIBE_OK;
}

int check_text(const GraniteNarHParams &hp) {
    if (!all_positive({hp.dec_n_layers, hp.dec_hidden, hp.dec_intermediate, hp.dec_n_heads, hp.dec_n_kv_heads,
                       hp.dec_head_dim, hp.dec_vocab_size})) {
        return reject_file("%s: text hparams must be positive", kTag);
    }
    // Each key/value head is shared by n_heads / n_kv_heads query heads: 16 and 4 give groups of
    // 4.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return reject_file("%s: text n_heads (%d) not divisible by n_kv_heads (%d)", kTag, hp.dec_n_heads,
                           hp.dec_n_kv_heads);
    }
    // The rotary embedding turns pairs of values.
    if (hp.dec_head_dim % 2 != 0) {
        return reject_file("%s: text head_dim (%d) must be even for the rotary embedding", kTag, hp.dec_head_dim);
    }
    return TRANSCRIBE_OK;
}

int check_bpe_head(const GraniteNarHParams &hp) {
    // A head size of zero means the file has no BPE head, so there is nothing to compare.
    if (hp.enc_bpe_output_dim > 0) {
        if (hp.enc_bpe_blank_id >= hp.enc_bpe_output_dim) {
            return reject_file("%s: bpe_blank_id (%d) >= bpe_output_dim (%d)", kTag, hp.enc_bpe_blank_id,
                               hp.enc_bpe_output_dim);
        }
        // The hypothesis ids feed the embedding lookup; with blank 0 they are the classes shifted down.
        const int64_t highest = int64_t{hp.enc_bpe_output_dim} - 1 - (hp.enc_bpe_blank_id == 0 ? 1 : 0);
        // With 1001 classes and blank 0, classes 1 to 1000 become ids 0 to 999, so a vocabulary of
        // 1000 is enough. With a nonzero blank nothing shifts, the highest id is 1000, and the
        // same vocabulary is rejected.
        if (highest >= hp.dec_vocab_size) {
            return reject_file("%s: BPE head ids reach %lld, beyond vocab_size (%d)", kTag,
                               static_cast<long long>(highest), hp.dec_vocab_size);
        }
    }
    return TRANSCRIBE_OK;
}

int check_frontend(const GraniteNarHParams &hp) {
    if (hp.fe_sample_rate < 1) return reject_file("%s: frontend sample_rate must be positive", kTag);
    // Any nonzero status is passed on as it is. The check ties the mel count to the encoder's
    // input width, since each encoder frame is a stacked pair of mel frames.
    if (int st = check_stacked_pair_width(kTag, hp.fe_num_mels, hp.enc_input_dim)) return st;
    // Validates the configuration made by granite_nar_mel_config, so the derived fields are
    // checked along with those read from the file.
    if (const char *why = MelFrontend::invalid_reason(granite_nar_mel_config(hp))) {
        return reject_file("%s: mel front end: %s", kTag, why);
    }
    return TRANSCRIBE_OK;
}

} // namespace

// Combines values from the file with constants fixed for this model. The upper band edge is half
// the sample rate, 8000 Hz for 16000 Hz audio; the lower edge, the pre-emphasis and the log-mel
// maximum do not come from the file.
MelConfig granite_nar_mel_config(const GraniteNarHParams &hp) {
    MelConfig cfg;
    cfg.sample_rate = hp.fe_sample_rate;
    cfg.n_mels = hp.fe_num_mels;
    cfg.n_fft = hp.fe_n_fft;
    cfg.win_length = hp.fe_win_length;
    cfg.hop_length = hp.fe_hop_length;
    cfg.pre_emphasis = 0.0f;
    cfg.f_min = 0.0f;
    cfg.f_max = static_cast<float>(hp.fe_sample_rate) / 2.0f;
    cfg.pad_mode = hp.fe_pad_mode;
    cfg.window = hp.fe_window;
    cfg.normalize = hp.fe_normalize;
    cfg.global_log_mel_max = 1.5f;
    return cfg;
}

// Positive entries count blocks from 1 and negative ones from the end; 0 also means the first
// block. With 16 layers, 0, 1 and -16 give block 0, while 16 and -1 give block 15. Entries 17 and
// -17 fall outside and give -1, which callers must test before indexing.
int32_t resolve_layer_index(int32_t entry, int32_t n_layers) {
    const int64_t block = entry >= 1 ? int64_t{entry} - 1 : entry < 0 ? int64_t{entry} + n_layers : 0;
    return block >= 0 && block < n_layers ? static_cast<int32_t>(block) : -1;
}

// Values are written to hp as they are read, so after a failing status it is partly filled and
// must not be used.
int read_granite_nar_hparams(const gguf_context *ctx, GraniteNarHParams &hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const KeyReader r{ctx, kTag};
    TRY(read_encoder_keys(r, hp));
    TRY(read_projector_keys(r, hp));
    TRY(read_text_keys(r, hp));
    TRY(read_frontend_keys(r, hp));
    TRY(cross_check(hp));
    TRY(check_encoder(hp));
    TRY(check_projector(hp));
    TRY(check_text(hp));
    TRY(check_bpe_head(hp));
    return check_frontend(hp);
}

// downsample_rate is at least 1 once the file has loaded, so the "no rate" branch is never taken then.
int32_t queries_per_window(const GraniteNarHParams &hp) {
    if (hp.prj_block_size <= 0) return 0;
    if (hp.prj_downsample_rate <= 0) return 3;
    if (hp.prj_downsample_rate > hp.prj_block_size) return 0;
    return hp.prj_block_size / hp.prj_downsample_rate;
}

// Converts the decoder's position limit into a length of audio. 256 positions are held back from
// the audio, and the rest is divided into whole windows of q embeddings. With 4096 positions, q =
// 3, blocks of 15, a hop of 160 and 16000 Hz, that is 3840 / 3 = 1280 windows, or 384000 ms.
uint64_t granite_nar_max_audio_ms(const GraniteNarHParams &hp) {
    const int32_t q = queries_per_window(hp);
    // Zero means that no length can be derived. The test on dec_max_pos also keeps the subtraction
    // below from going negative before the cast to unsigned.
    if (q < 1 || hp.fe_hop_length < 1 || hp.fe_sample_rate < 1 || hp.dec_max_pos <= 256) return 0;
    const uint64_t windows = static_cast<uint64_t>(hp.dec_max_pos - 256) / static_cast<uint64_t>(q);
    // The factor 2000 is two mel frames per encoder frame times 1000 ms per second. Dividing last
    // keeps the rounding loss below one millisecond.
    return static_cast<uint64_t>(hp.prj_block_size) * static_cast<uint64_t>(hp.fe_hop_length) * windows * 2000u /
           static_cast<uint64_t>(hp.fe_sample_rate);
}

} // namespace transcribe::granite_nar
