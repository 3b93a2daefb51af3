/*
 * Builds a complete tiny cohere_v2 model as a GGUF file from a recipe, then loads it back and
 * opens sessions on it. Keys and tensor shapes both come from Dims and the recipe's tokenizer, so
 * the header and the weights describe the same model as long as the two are changed together.
 * write_model gathers keys, tokenizer and tensors in one GgufFixture and writes it at the end;
 * load_model reads such a file through the family's hooks, and new_session needs the model which
 * that yields.
 */
#include "model_fixture.h"

#include "arch/cohere_v2/model.h"
#include "core/loader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>


namespace tolva::test::cohere_v2 {

namespace {

// Describes a model whose numbers must agree with one another and with add_tensors. The encoder
// width is heads times head width (2 * 16 = 32), the two timestamp layers (0 and 1) lie below
// enc_layers = 2, and the prompt ids 1 to 7 are plain positions in the token list of
// default_tokenizer.
KvList default_keys(const ModelRecipe &recipe) {
    using D = Dims;
    // Counted from the recipe, so a token appended by a caller widens both this key and the
    // embedding in add_tensors. The default list without byte tokens has 51 entries; one more
    // piece gives 52 and takes id 51.
    const auto vocab = static_cast<uint32_t>(recipe.tokenizer.tokens.size());
    // The integer type is spelled out for each value, since bos_token_id is signed while the ids
    // beside it are unsigned. Braces also make the compiler reject a constant that does not fit,
    // such as a negative size. The blank id is the last CTC class, 5 - 1 = 4, and the two
    // dilations stand for the two boundary blocks written in add_tensors.
    KvList kv = {
        {"general.architecture", std::string("cohere_v2")},
        {"stt.cohere_v2.encoder.n_layers", uint32_t{D::enc_layers}},
        {"stt.cohere_v2.encoder.d_model", uint32_t{D::E}},
        {"stt.cohere_v2.encoder.n_heads", uint32_t{D::Ht}},
        {"stt.cohere_v2.encoder.head_dim", uint32_t{D::He}},
        {"stt.cohere_v2.encoder.d_ff", uint32_t{D::Fe}},
        {"stt.cohere_v2.encoder.mlp_bias", recipe.mlp_bias},
        {"stt.cohere_v2.encoder.ffn_residual_scale", 0.5f},
        {"stt.cohere_v2.encoder.rms_norm_eps", 1e-5f},
        {"stt.cohere_v2.encoder.attention_output_bias", true},
        {"stt.cohere_v2.encoder.rope_theta", 10000.0f},
        {"stt.cohere_v2.encoder.max_position_embeddings", uint32_t{5000}},
        {"stt.cohere_v2.encoder.conv_kernel", uint32_t{D::Kc}},
        {"stt.cohere_v2.encoder.conv_bias", true},
        {"stt.cohere_v2.encoder.conv_bn_eps", 1e-5f},
        {"stt.cohere_v2.encoder.subsampling_factor", uint32_t{D::factor}},
        {"stt.cohere_v2.encoder.subsampling_channels", uint32_t{D::C}},
        {"stt.cohere_v2.encoder.subsampling_kernel", uint32_t{D::k}},
        {"stt.cohere_v2.encoder.subsampling_stride", uint32_t{D::stride}},
        {"stt.cohere_v2.encoder.num_mel_bins", uint32_t{D::M}},
        {"stt.cohere_v2.encoder.ffn_act", std::string("swiglu_silu")},
        {"stt.cohere_v2.encoder.norm", std::string("rms_norm")},
        {"stt.cohere_v2.encoder.rope_style", std::string("neox")},
        {"stt.cohere_v2.encoder.conv_act", std::string("silu")},
        {"stt.cohere_v2.encoder.subsampling_act", std::string("silu")},
        {"stt.cohere_v2.encoder.attention_bias", false},
        {"stt.cohere_v2.encoder.qk_norm", true},
        {"stt.cohere_v2.decoder.n_layers", uint32_t{D::dec_layers}},
        {"stt.cohere_v2.decoder.d_model", uint32_t{D::D}},
        {"stt.cohere_v2.decoder.n_heads", uint32_t{D::Dh}},
        {"stt.cohere_v2.decoder.n_kv_heads", uint32_t{D::Dkv}},
        {"stt.cohere_v2.decoder.head_dim", uint32_t{D::Dhd}},
        {"stt.cohere_v2.decoder.d_ff", uint32_t{D::Fd}},
        {"stt.cohere_v2.decoder.rms_norm_eps", 1e-5f},
        {"stt.cohere_v2.decoder.rope_theta", 10000.0f},
        {"stt.cohere_v2.decoder.max_position_embeddings", uint32_t{1024}},
        {"stt.cohere_v2.decoder.vocab_size", vocab},
        {"stt.cohere_v2.decoder.cross_n_heads", uint32_t{D::Dh}},
        {"stt.cohere_v2.decoder.encoder_d_model", uint32_t{D::E}},
        {"stt.cohere_v2.decoder.mlp_bias", false},
        {"stt.cohere_v2.decoder.attention_bias", false},
        {"stt.cohere_v2.decoder.tied_head", true},
        {"stt.cohere_v2.decoder.rope_style", std::string("neox")},
        {"stt.cohere_v2.decoder_start_token_id", uint32_t{1}},
        {"stt.cohere_v2.generation.max_length", uint32_t{16}},
        {"tokenizer.ggml.eos_token_id", uint32_t{1}},
        {"tokenizer.ggml.bos_token_id", int32_t{1}},
        {"tokenizer.ggml.padding_token_id", uint32_t{0}},
        {"stt.cohere_v2.prompt.prefix_token_ids", std::vector<int32_t>{1, 2}},
        {"stt.cohere_v2.prompt.languages", std::vector<std::string>{"en", "de"}},
        {"stt.cohere_v2.prompt.language_token_ids", std::vector<int32_t>{3, 4}},
        {"stt.cohere_v2.prompt.auto_language_token_id", uint32_t{5}},
        {"stt.cohere_v2.prompt.transcript_styles", std::vector<std::string>{"pnc", "nopnc"}},
        {"stt.cohere_v2.prompt.transcript_style_token_ids", std::vector<int32_t>{6, 7}},
        {"stt.cohere_v2.prompt.default_transcript_style", std::string("pnc")},
        {"stt.cohere_v2.no_space_languages", std::vector<std::string>{"ja", "zh"}},
        {"stt.cohere_v2.chunk.max_audio_clip_s", 30.0f},
        {"stt.cohere_v2.chunk.overlap_s", 1.0f},
        {"stt.cohere_v2.chunk.energy_window_samples", uint32_t{1600}},
        {"stt.cohere_v2.ts.ctc.layer", uint32_t{0}},
        {"stt.cohere_v2.ts.ctc.n_classes", uint32_t{D::N}},
        {"stt.cohere_v2.ts.boundary.layer", uint32_t{1}},
        {"stt.cohere_v2.ts.boundary.hidden_size", uint32_t{D::B}},
        {"stt.cohere_v2.ts.boundary.kernel_size", uint32_t{D::Kb}},
        {"stt.cohere_v2.ts.boundary.dilations", std::vector<int32_t>{1, 2}},
        {"stt.cohere_v2.ts.boundary.mel_proj_kernel", uint32_t{D::Km}},
        {"stt.cohere_v2.ts.boundary.group_norm_eps", 1e-5f},
        {"stt.cohere_v2.ts.subsampling_factor", uint32_t{D::factor}},
        {"stt.cohere_v2.ts.window_frames", uint32_t{8}},
        {"stt.cohere_v2.ts.min_duration_frames", uint32_t{1}},
        {"stt.cohere_v2.ts.penalty", 0.1f},
        {"stt.cohere_v2.ts.boundary.group_norm_groups", uint32_t{1}},
        {"stt.cohere_v2.ts.boundary.act", std::string("gelu_erf")},
        {"stt.cohere_v2.ctc.blank_id", uint32_t{D::N - 1}},
        {"stt.frontend.type", std::string("mel")},
        {"stt.frontend.window", std::string("hann")},
        {"stt.frontend.num_mels", uint32_t{D::M}},
        {"stt.frontend.sample_rate", uint32_t{16000}},
        {"stt.frontend.n_fft", uint32_t{D::n_fft}},
        {"stt.frontend.win_length", uint32_t{D::win}},
        {"stt.frontend.hop_length", uint32_t{D::hop}},
        {"stt.frontend.normalize", std::string("per_feature")},
        {"stt.frontend.dither", 0.0f},
        {"stt.frontend.pre_emphasis", 0.97f},
        {"stt.frontend.f_min", 0.0f},
        {"stt.frontend.f_max", 8000.0f},
        {"stt.frontend.pad_mode", std::string("constant")},
    };
    // The recipe is applied to the finished list, so its edits act on the defaults. This is why
    // known_text_recipe can erase an override and get the 30 s clip back.
    return edited_keys(std::move(kv), recipe);
}

// Adds each tensor under the name and shape that the keys imply. Shapes follow ggml's order, with
// the fastest-running dimension first, so a matrix is {inputs, outputs}: {D::E, D::Fe} takes E
// values and gives Fe.
void add_tensors(TensorWriter &t, const ModelRecipe &recipe) {
    using D = Dims;
    char name[128];
    // Formats into the one shared buffer but returns a std::string copy, so the next call may
    // overwrite it. A name of 128 characters or more would be cut without an error.
    auto fmt = [&](const char *f, int i) {
        std::snprintf(name, sizeof(name), f, i);
        return std::string(name);
    };
    // A real FFT of 64 points has 64 / 2 + 1 = 33 frequency bins, and the filterbank holds one row
    // of 33 weights for each of the 32 mel bins.
    t.add("frontend.mel_filterbank", {D::n_fft / 2 + 1, D::M}, 'f', 0.5f, 0.5f);
    t.add("frontend.window", {D::win}, 'f', 0.5f, 0.5f);
    // The third dimension is the input channels per group. It is 1 here because the spectrogram
    // has one channel, and 1 again in conv.2 because that layer filters each of the C channels
    // apart; conv.3 then mixes the channels with a 1x1 kernel.
    t.add("enc.pre_encode.conv.0.weight", {D::k, D::k, 1, D::C}, 'c');
    t.add("enc.pre_encode.conv.0.bias", {D::C}, 'f');
    t.add("enc.pre_encode.conv.2.weight", {D::k, D::k, 1, D::C}, 'c');
    t.add("enc.pre_encode.conv.2.bias", {D::C}, 'f');
    t.add("enc.pre_encode.conv.3.weight", {1, 1, D::C, D::C}, 'c');
    t.add("enc.pre_encode.conv.3.bias", {D::C}, 'f');
    // A literal, not derived from Dims: 32 / 2 / 2 = 8. A change of D::M or D::stride needs a new
    // value here, or the projection below, now 4 * 8 = 32 inputs wide, no longer fits the
    // flattened convolution output.
    const int F = 8; // 32 mel bins after two stride-2 stages
    t.add("enc.pre_encode.out.weight", {D::C * F, D::E}, 'm');
    t.add("enc.pre_encode.out.bias", {D::E}, 'f');
    for (int i = 0; i < D::enc_layers; ++i) {
        t.add(fmt("enc.blocks.%d.norm_ff1.weight", i), {D::E}, 'f', 0.2f, 1.0f);
        t.add(fmt("enc.blocks.%d.ff1.gate_proj.weight", i), {D::E, D::Fe}, 'm');
        t.add(fmt("enc.blocks.%d.ff1.up_proj.weight", i), {D::E, D::Fe}, 'm');
        t.add(fmt("enc.blocks.%d.ff1.down_proj.weight", i), {D::Fe, D::E}, 'm');
        t.add(fmt("enc.blocks.%d.norm_ff2.weight", i), {D::E}, 'f', 0.2f, 1.0f);
        t.add(fmt("enc.blocks.%d.ff2.gate_proj.weight", i), {D::E, D::Fe}, 'm');
        t.add(fmt("enc.blocks.%d.ff2.up_proj.weight", i), {D::E, D::Fe}, 'm');
        t.add(fmt("enc.blocks.%d.ff2.down_proj.weight", i), {D::Fe, D::E}, 'm');
        // The same flag is written as the encoder.mlp_bias key in default_keys, so the header
        // announces these tensors exactly when they exist. The decoder has no such switch: its
        // mlp_bias key is fixed to false and its loop adds no biases.
        if (recipe.mlp_bias) {
            t.add(fmt("enc.blocks.%d.ff1.gate_proj.bias", i), {D::Fe}, 'f');
            t.add(fmt("enc.blocks.%d.ff1.up_proj.bias", i), {D::Fe}, 'f');
            t.add(fmt("enc.blocks.%d.ff1.down_proj.bias", i), {D::E}, 'f');
            t.add(fmt("enc.blocks.%d.ff2.gate_proj.bias", i), {D::Fe}, 'f');
            t.add(fmt("enc.blocks.%d.ff2.up_proj.bias", i), {D::Fe}, 'f');
            t.add(fmt("enc.blocks.%d.ff2.down_proj.bias", i), {D::E}, 'f');
        }
        t.add(fmt("enc.blocks.%d.norm_attn.weight", i), {D::E}, 'f', 0.2f, 1.0f);
        // Query, key and value have no bias while the output has one, as the attention_bias and
        // attention_output_bias keys state.
        t.add(fmt("enc.blocks.%d.attn.linear_q.weight", i), {D::E, D::E}, 'm');
        t.add(fmt("enc.blocks.%d.attn.linear_k.weight", i), {D::E, D::E}, 'm');
        t.add(fmt("enc.blocks.%d.attn.linear_v.weight", i), {D::E, D::E}, 'm');
        t.add(fmt("enc.blocks.%d.attn.linear_out.weight", i), {D::E, D::E}, 'm');
        t.add(fmt("enc.blocks.%d.attn.linear_out.bias", i), {D::E}, 'f');
        // Query and key are normalised after the split into heads, so these weights have the head
        // width of 16 and not the model width of 32.
        t.add(fmt("enc.blocks.%d.attn.q_norm.weight", i), {D::He}, 'f', 0.2f, 1.0f);
        t.add(fmt("enc.blocks.%d.attn.k_norm.weight", i), {D::He}, 'f', 0.2f, 1.0f);
        t.add(fmt("enc.blocks.%d.norm_conv.weight", i), {D::E}, 'f', 0.2f, 1.0f);
        // Gives 2 * E = 64 channels, although the depthwise step takes only E = 32: the gated
        // linear unit between them uses one half to gate the other.
        t.add(fmt("enc.blocks.%d.conv.pointwise1.weight", i), {D::E, 2 * D::E}, 'm');
        t.add(fmt("enc.blocks.%d.conv.depthwise.weight", i), {D::Kc, 1, D::E}, 'c');
        t.add(fmt("enc.blocks.%d.conv.pointwise2.weight", i), {D::E, D::E}, 'm');
        t.add(fmt("enc.blocks.%d.conv.pointwise1.bias", i), {2 * D::E}, 'f');
        t.add(fmt("enc.blocks.%d.conv.depthwise.bias", i), {D::E}, 'f');
        t.add(fmt("enc.blocks.%d.conv.pointwise2.bias", i), {D::E}, 'f');
        t.add(fmt("enc.blocks.%d.conv.bn.weight", i), {D::E}, 'f', 0.2f, 1.0f);
        t.add(fmt("enc.blocks.%d.conv.bn.bias", i), {D::E}, 'f');
        // Batch norm at inference uses this stored mean and variance in place of statistics of the
        // current input, so both are part of the file beside the learned weight and bias.
        t.add(fmt("enc.blocks.%d.conv.bn.running_mean", i), {D::E}, 'f');
        t.add(fmt("enc.blocks.%d.conv.bn.running_var", i), {D::E}, 'f', 0.4f, 1.0f);
    }
    t.add("enc.final_norm.weight", {D::E}, 'f', 0.2f, 1.0f);
    // Brings encoder states to the decoder's width, which is why the cross-attention keys and
    // values below take D::D inputs. Both widths are 32 here, so mixing up E and D would not show
    // as a shape error.
    t.add("enc_dec_proj.weight", {D::E, D::D}, 'm');
    const auto vocab = static_cast<int64_t>(recipe.tokenizer.tokens.size());
    // One row of D::D values per token, so token t starts at t * 32; the edit_values hooks of the
    // other recipes rely on this. The head is tied, so the same matrix also turns the decoder
    // state into logits and no separate head tensor is written.
    t.add("dec.embed.token.weight", {D::D, vocab}, 'm');
    // Self-attention keys and values have a single head, 1 * 16 = 16 wide, shared by both query
    // heads, whose width is 2 * 16 = 32. Cross-attention does not share heads and uses Hh
    // throughout.
    const int Hh = D::Dh * D::Dhd, Gh = D::Dkv * D::Dhd;
    for (int i = 0; i < D::dec_layers; ++i) {
        t.add(fmt("dec.blocks.%d.norm_self.weight", i), {D::D}, 'f', 0.2f, 1.0f);
        t.add(fmt("dec.blocks.%d.self_attn.q.weight", i), {D::D, Hh}, 'm');
        t.add(fmt("dec.blocks.%d.self_attn.k.weight", i), {D::D, Gh}, 'm');
        t.add(fmt("dec.blocks.%d.self_attn.v.weight", i), {D::D, Gh}, 'm');
        t.add(fmt("dec.blocks.%d.self_attn.out.weight", i), {Hh, D::D}, 'm');
        t.add(fmt("dec.blocks.%d.self_attn.q_norm.weight", i), {D::Dhd}, 'f', 0.2f, 1.0f);
        t.add(fmt("dec.blocks.%d.self_attn.k_norm.weight", i), {D::Dhd}, 'f', 0.2f, 1.0f);
        t.add(fmt("dec.blocks.%d.norm_cross.weight", i), {D::D}, 'f', 0.2f, 1.0f);
        t.add(fmt("dec.blocks.%d.cross_attn.q.weight", i), {D::D, Hh}, 'm');
        t.add(fmt("dec.blocks.%d.cross_attn.k.weight", i), {D::D, Hh}, 'm');
        t.add(fmt("dec.blocks.%d.cross_attn.v.weight", i), {D::D, Hh}, 'm');
        t.add(fmt("dec.blocks.%d.cross_attn.out.weight", i), {Hh, D::D}, 'm');
        t.add(fmt("dec.blocks.%d.cross_attn.q_norm.weight", i), {D::Dhd}, 'f', 0.2f, 1.0f);
        t.add(fmt("dec.blocks.%d.cross_attn.k_norm.weight", i), {D::Dhd}, 'f', 0.2f, 1.0f);
        t.add(fmt("dec.blocks.%d.norm_ff.weight", i), {D::D}, 'f', 0.2f, 1.0f);
        t.add(fmt("dec.blocks.%d.ffn.gate_proj.weight", i), {D::D, D::Fd}, 'm');
        t.add(fmt("dec.blocks.%d.ffn.up_proj.weight", i), {D::D, D::Fd}, 'm');
        t.add(fmt("dec.blocks.%d.ffn.down_proj.weight", i), {D::Fd, D::D}, 'm');
    }
    t.add("dec.final_norm.weight", {D::D}, 'f', 0.2f, 1.0f);
    t.add("ts.ctc.weight", {D::E, D::N}, 'f');
    t.add("ts.ctc.bias", {D::N}, 'f');
    t.add("ts.boundary.enc_proj.weight", {D::E, D::B}, 'f');
    t.add("ts.boundary.enc_proj.bias", {D::B}, 'f');
    // Holds one vector for each of the four mel frames that subsampling folds into one encoder
    // frame, so the boundary branch can tell them apart.
    t.add("ts.boundary.subframe_emb", {D::B, D::factor}, 'f');
    t.add("ts.boundary.mel_proj.weight", {D::Km, D::M, D::B}, 'f', 0.1f);
    t.add("ts.boundary.mel_proj.bias", {D::B}, 'f');
    // The count must equal the length of the ts.boundary.dilations list in default_keys; a third
    // dilation needs a third block here.
    for (int j = 0; j < 2; ++j) {
        t.add(fmt("ts.boundary.blocks.%d.norm.weight", j), {D::B}, 'f', 0.2f, 1.0f);
        t.add(fmt("ts.boundary.blocks.%d.norm.bias", j), {D::B}, 'f');
        t.add(fmt("ts.boundary.blocks.%d.conv.weight", j), {D::Kb, D::B, D::B}, 'f');
        t.add(fmt("ts.boundary.blocks.%d.conv.bias", j), {D::B}, 'f');
        t.add(fmt("ts.boundary.blocks.%d.pw.weight", j), {D::B, D::B}, 'f');
        t.add(fmt("ts.boundary.blocks.%d.pw.bias", j), {D::B}, 'f');
    }
    t.add("ts.boundary.classifier.weight", {D::B, 2}, 'f');
    t.add("ts.boundary.classifier.bias", {2}, 'f');
}

} // namespace

// Puts the keys first, then the tokenizer, then the tensors; nothing reaches the disk before
// g.write, whose result is the answer.
bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values) {
    GgufFixture g;
    for (const auto &[key, value] : default_keys(recipe)) put_key(g, key, value);
    add_tokenizer(g, recipe.tokenizer);
    // The tokenizer writer sets the unknown id; an override of it wins.
    auto it = recipe.overrides.find("tokenizer.ggml.unknown_token_id");
    // Needed a second time because add_tokenizer has just written recipe.tokenizer.unk_id under
    // the same key, after the edited defaults went in.
    if (it != recipe.overrides.end()) put_key(g, it->first, it->second);
    TensorWriter writer(g, recipe, values);
    add_tensors(writer, recipe);
    // The optional hook runs last, so it finds the keys and tensors already in place and can add
    // to them before the file is written.
    if (recipe.extra) recipe.extra(g);
    return g.write(path);
}

// Kept out of the header because delete must see the complete type; on a merely declared one the
// destructor would not run.
void ModelDeleter::operator()(transcribe_model *m) const { delete m; }
void SessionDeleter::operator()(transcribe_session *s) const { delete s; }

// Opens the file, lets the header step create the model and then fills in the weights with the
// same loader and parameters. A failed open returns early and leaves `out` as it was.
int load_model(const std::string &path, ModelPtr &out, bool header_only) {
    namespace cv2 = transcribe::cohere_v2;
    transcribe::Loader loader;
    if (int st = loader.open(path.c_str())) return st;
    transcribe_model_load_params params{};
    params.struct_size = sizeof(params);
    transcribe_model *raw = nullptr;
    int st = cv2::arch.load_header(loader, &params, &raw);
    // Ownership is taken before the status is looked at, so a model made by a failing header step
    // is still freed. If none was made, this empties `out`.
    out.reset(raw);
    if (st != 0 || header_only) return st;
    return cv2::arch.load_weights(loader, &params, out.get());
}

// Any non-zero status from init_context becomes an empty pointer, so callers must test the result
// before use. The returned pointer owns the session only; the model stays with the caller.
SessionPtr new_session(transcribe_model *model, int threads) {
    transcribe_session_params sp{};
    sp.struct_size = sizeof(sp);
    sp.n_threads = threads;
    transcribe_session *s = nullptr;
    if (transcribe::cohere_v2::arch.init_context(model, &sp, &s) != 0) return nullptr;
    return SessionPtr(s);
}

} // namespace tolva::test::cohere_v2
