// Reading and checking the sensevoice hyper-parameters, and binding the tensor table.
#include <cstdint>
#include <string>

#include "arch/sensevoice/model.h"
#include "blocks/encdec_net.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/try.h"
#include "gguf.h"

namespace transcribe::sensevoice {

namespace {

// The longest accepted win_length, counted in samples. The bound is inclusive: 16000 passes and
// 16001 is refused.
constexpr int32_t kMaxWindow = 16000;


// Copies the file's keys into hp without judging them; check does that afterwards. The three
// opt_bool keys carry a default of true, the others have none. vocab_size is not among the keys:
// load_header sets it from the tokenizer once these reads have succeeded.
int read_keys(const gguf_context *ctx, SenseVoiceHParams &hp) {
    const KeyReader r{ctx, kTag};
    TRY(r.u32("stt.sensevoice.encoder.n_blocks", hp.n_blocks));
    TRY(r.u32("stt.sensevoice.encoder.tp_blocks", hp.tp_blocks));
    TRY(r.u32("stt.sensevoice.encoder.d_model", hp.d_model));
    TRY(r.u32("stt.sensevoice.encoder.d_input", hp.d_input));
    TRY(r.u32("stt.sensevoice.encoder.n_heads", hp.n_heads));
    TRY(r.u32("stt.sensevoice.encoder.d_ff", hp.d_ff));
    TRY(r.u32("stt.sensevoice.encoder.kernel_size", hp.kernel_size));
    TRY(r.u32("stt.sensevoice.encoder.sanm_shift", hp.sanm_shift));
    TRY(r.str("stt.sensevoice.encoder.attention_type", hp.attention_type));
    TRY(r.opt_bool("stt.sensevoice.encoder.normalize_before", true, hp.normalize_before));
    TRY(r.str("stt.frontend.type", hp.frontend_type));
    TRY(r.u32("stt.frontend.num_mels", hp.num_mels));
    TRY(r.u32("stt.frontend.sample_rate", hp.sample_rate));
    TRY(r.u32("stt.frontend.n_fft", hp.n_fft));
    TRY(r.u32("stt.frontend.win_length", hp.win_length));
    TRY(r.u32("stt.frontend.hop_length", hp.hop_length));
    TRY(r.str("stt.frontend.window", hp.window));
    TRY(r.str("stt.frontend.normalize", hp.normalize));
    TRY(r.str("stt.frontend.fbank_style", hp.fbank_style));
    TRY(r.f32("stt.frontend.dither", hp.dither));
    TRY(r.opt_bool("stt.frontend.upscale_samples", true, hp.upscale_samples));
    TRY(r.opt_bool("stt.frontend.snip_edges", true, hp.snip_edges));
    TRY(r.u32("stt.frontend.lfr_m", hp.lfr_m));
    TRY(r.u32("stt.frontend.lfr_n", hp.lfr_n));
    TRY(r.u32("stt.sensevoice.special.lang_auto", hp.lang_auto));
    TRY(r.u32("stt.sensevoice.special.lang_zh", hp.lang_zh));
    TRY(r.u32("stt.sensevoice.special.lang_en", hp.lang_en));
    TRY(r.u32("stt.sensevoice.special.lang_yue", hp.lang_yue));
    TRY(r.u32("stt.sensevoice.special.lang_ja", hp.lang_ja));
    TRY(r.u32("stt.sensevoice.special.lang_ko", hp.lang_ko));
    TRY(r.u32("stt.sensevoice.special.lang_nospeech", hp.lang_nospeech));
    TRY(r.u32("stt.sensevoice.special.withitn", hp.withitn));
    TRY(r.u32("stt.sensevoice.special.woitn", hp.woitn));
    return TRANSCRIBE_OK;
}

// Refuses a file on the first rule it breaks, so later tests can rely on earlier ones. Nothing
// here touches tensors, and vocab_size is not looked at because it is still unset at this point.
int check(const SenseVoiceHParams &hp) {
    // One block is the separate encoders0, so two is the least that leaves a block in the main
    // list; dump_taps relies on that when it names block n_blocks - 2. tp_blocks may be 0, which
    // leaves its list empty. n_heads must be known to be at least 1 before it is used as a divisor
    // below.
    if (hp.n_blocks < 2 || hp.tp_blocks < 0 || hp.d_model < 1 || hp.d_input < 1 || hp.n_heads < 1 || hp.d_ff < 1 ||
        hp.kernel_size < 1 || hp.kernel_size % 2 == 0) {
        return reject_file("sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d "
                           "n_heads=%d d_ff=%d kernel=%d \xE2\x80\x94 kernel must be positive and odd)",
                           hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.n_heads, hp.d_ff, hp.kernel_size);
    }
    // Each head takes an equal share of the width: 512 over 4 heads gives 128 each, while 512 over
    // 3 would leave a remainder of 2.
    if (hp.d_model % hp.n_heads != 0) {
        return reject_file("sensevoice: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
    }
    // This has to come before the product test, which two negative numbers could satisfy: -80
    // times -7 is also 560.
    if (!all_positive({hp.num_mels, hp.sample_rate, hp.n_fft, hp.win_length, hp.hop_length, hp.lfr_m, hp.lfr_n})) {
        return reject_file("sensevoice: frontend dimensions must be positive");
    }
    // Stacking lfr_m mel frames gives one encoder input row, so 80 mels times 7 frames needs
    // d_input 560. The factors are widened first because two large int32 values could overflow
    // before the comparison.
    const int64_t product = static_cast<int64_t>(hp.num_mels) * hp.lfr_m;
    if (hp.d_input != product) {
        return reject_file("sensevoice: encoder d_input (%d) must equal num_mels (%d) \xC3\x97 lfr_m (%d) = %lld",
                           hp.d_input, hp.num_mels, hp.lfr_m, static_cast<long long>(product));
    }
    // This and the four string tests below are exact and case-sensitive, so "Hamming" would be
    // refused. Each names the one variant the code implements; supporting another means changing
    // the code behind it as well as the test.
    if (hp.attention_type != "sanm") {
        return reject_file("sensevoice: unsupported attention type \"%s\" (only \"sanm\" is implemented)",
                           hp.attention_type.c_str());
    }
    if (hp.frontend_type != "kaldi_fbank_lfr") {
        return reject_file("sensevoice: unsupported frontend type \"%s\" (only \"kaldi_fbank_lfr\" is implemented)",
                           hp.frontend_type.c_str());
    }
    if (hp.window != "hamming") {
        return reject_file("sensevoice: unsupported frontend window \"%s\" (only \"hamming\" is implemented)",
                           hp.window.c_str());
    }
    if (hp.normalize != "per_feature") {
        return reject_file("sensevoice: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                           hp.normalize.c_str());
    }
    if (hp.fbank_style != "kaldi_htk") {
        return reject_file("sensevoice: unsupported fbank_style \"%s\" (only \"kaldi_htk\" is implemented)",
                           hp.fbank_style.c_str());
    }
    // The window is a filterbank table of its own power-of-two size: a file cannot ask for more than a
    // second of audio per frame.
    if (hp.win_length > kMaxWindow) {
        return reject_file("sensevoice: frontend win_length (%d) is longer than %d samples", hp.win_length, kMaxWindow);
    }
    // The special values index the prefix table in the embedding gather: a row outside it would read
    // out of bounds at the first run.
    const std::pair<const char *, int32_t> rows[] = {
        {"lang_auto", hp.lang_auto}, {"lang_zh", hp.lang_zh},   {"lang_en", hp.lang_en},
        {"lang_yue", hp.lang_yue},   {"lang_ja", hp.lang_ja},   {"lang_ko", hp.lang_ko},
        {"lang_nospeech", hp.lang_nospeech}, {"withitn", hp.withitn}, {"woitn", hp.woitn}};
    // Valid rows run from 0 to kPrefixRows - 1, so 15 passes and 16 does not. The message prints
    // the row as unsigned, so -1 would appear as 4294967295.
    for (const auto &[name, row] : rows) {
        if (row < 0 || row >= kPrefixRows) {
            return reject_file("sensevoice: stt.sensevoice.special.%s (%u) is not a row of the %d-row prefix table",
                               name, static_cast<uint32_t>(row), kPrefixRows);
        }
    }
    return TRANSCRIBE_OK;
}

using encdec::kConvTypes;
using encdec::kF32Types;
using encdec::kMatrixTypes;

// Binds one block's 13 tensors under prefix. Shapes are given in ggml order, with the input width
// first. Only the input norm and the qkv projection depend on in; from the attention output
// onwards everything is d_model wide, which lets the same code bind the first block and all later
// ones.
void load_block(encdec::TensorBinder &b, const std::string &prefix, int64_t in, int64_t d_model, int64_t d_ff,
                int64_t kernel, SenseVoiceBlock &k) {
    k.norm_attn_w = b.get(prefix + ".norm_attn.weight", kF32Types, {in});
    k.norm_attn_b = b.get(prefix + ".norm_attn.bias", kF32Types, {in});
    // Query, key and value share one matrix, hence the triple output width: a d_model of 512 asks
    // for 1536.
    k.qkv_w = b.get(prefix + ".attn.qkv.weight", kMatrixTypes, {in, 3 * d_model});
    k.qkv_b = b.get(prefix + ".attn.qkv.bias", kF32Types, {3 * d_model});
    k.out_w = b.get(prefix + ".attn.out.weight", kMatrixTypes, {d_model, d_model});
    k.out_b = b.get(prefix + ".attn.out.bias", kF32Types, {d_model});
    // The middle dimension of 1 makes this a depthwise convolution, with one kernel of its own for
    // each of the d_model channels.
    k.fsmn_w = b.get(prefix + ".attn.fsmn.weight", kConvTypes, {kernel, 1, d_model});
    k.norm_ffn_w = b.get(prefix + ".norm_ffn.weight", kF32Types, {d_model});
    k.norm_ffn_b = b.get(prefix + ".norm_ffn.bias", kF32Types, {d_model});
    k.fc1_w = b.get(prefix + ".ffn.fc1.weight", kMatrixTypes, {d_model, d_ff});
    k.fc1_b = b.get(prefix + ".ffn.fc1.bias", kF32Types, {d_ff});
    k.fc2_w = b.get(prefix + ".ffn.fc2.weight", kMatrixTypes, {d_ff, d_model});
    k.fc2_b = b.get(prefix + ".ffn.fc2.bias", kF32Types, {d_model});
}

} // namespace

// Reads first and checks second, so check sees hp only after all the reads have succeeded. On
// failure hp may be partly filled and should not be used.
int read_sensevoice_hparams(const gguf_context *ctx, SenseVoiceHParams &hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    TRY(read_keys(ctx, hp));
    return check(hp);
}

// Looks up the model's tensors in ctx with the shapes that hp implies. hp must already have passed
// check and carry the tokenizer's size. w receives plain pointers and frees nothing, so it is of
// use only while ctx lives. After a failure w may be partly filled.
int build_sensevoice_weights(ggml_context *ctx, const SenseVoiceHParams &hp, SenseVoiceWeights &w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    // The CTC head's width comes from the tokenizer and not from a key, so without this test its
    // two tensors would be asked for with a zero dimension.
    if (hp.vocab_size <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)",
                hp.vocab_size);
        return TRANSCRIBE_ERR_GGUF;
    }
    // bind_blocks appends to the block vectors, so starting from an empty object keeps a second
    // call from adding to the blocks of the first.
    w = SenseVoiceWeights{};
    encdec::TensorBinder b{ctx, kTag};
    const int64_t D = hp.d_model, I = hp.d_input, F = hp.d_ff, K = hp.kernel_size;
    // The binder stops at the first failure: it logs it and skips every later look-up.
    w.cmvn_shift = b.get("frontend.cmvn.shift", kF32Types, {I});
    w.cmvn_scale = b.get("frontend.cmvn.scale", kF32Types, {I});
    w.embed = b.get("enc.embed.weight", kF32Types, {I, kPrefixRows});
    // The first block is bound apart because it alone maps the input width to the model width, for
    // example 560 to 512; the blocks in the two lists go from D to D.
    load_block(b, "enc.encoders0.0", I, D, F, K, w.encoders0);
    // Blocks are added as they bind, so a block count larger than the file's tensors allocates nothing.
    const auto bind_blocks = [&](const char *prefix, int n, std::vector<SenseVoiceBlock> &out) {
        // b.ok is tested before every block, so a huge n ends at the first missing tensor instead
        // of running through the whole count.
        for (int i = 0; b.ok && i < n; ++i) {
            SenseVoiceBlock k;
            load_block(b, std::string(prefix) + "." + std::to_string(i), D, D, F, K, k);
            // A block that failed part way holds unusable pointers and is left out of the list.
            if (b.ok) out.push_back(k);
        }
    };
    // encoders0 already accounts for one of n_blocks, so 50 blocks leave 49 here, named
    // enc.encoders.0 to enc.encoders.48.
    bind_blocks("enc.encoders", hp.n_blocks - 1, w.encoders);
    w.after_norm_w = b.get("enc.after_norm.weight", kF32Types, {D});
    w.after_norm_b = b.get("enc.after_norm.bias", kF32Types, {D});
    bind_blocks("enc.tp_encoders", hp.tp_blocks, w.tp_encoders);
    w.tp_norm_w = b.get("enc.tp_norm.weight", kF32Types, {D});
    w.tp_norm_b = b.get("enc.tp_norm.bias", kF32Types, {D});
    // One output per tokenizer piece: the decoder uses the column number directly as the token id.
    w.ctc_w = b.get("ctc.head.weight", kMatrixTypes, {D, hp.vocab_size});
    w.ctc_b = b.get("ctc.head.bias", kF32Types, {hp.vocab_size});
    // A single test is enough for all the look-ups above, since b.ok stays false after the first
    // failure.
    return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}


} // namespace transcribe::sensevoice
