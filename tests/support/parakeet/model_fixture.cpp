/*
 * Writes tiny parakeet models with a CTC, transducer or TDT head, loads them, and supplies ready
 * recipes and test audio for streaming. The options in `Dims` switch groups of metadata keys and
 * tensors on together, so each condition in `default_keys` has a partner in `add_tensors`. The
 * piece list fixes the token ids, and the blank follows directly after it. The streaming recipes
 * add overrides and reshape the random head weights, and `with_diarizer` can extend a recipe
 * before it is written.
 */
#include "model_fixture.h"

#include <cmath>
#include <cstdio>

#include "arch/parakeet/model.h"
#include "temp_dir.h"

namespace tolva::test::parakeet {

namespace {

// Counts the mel bins left after three halvings, in line with the subsampling factor of 8. From
// 128 bins, "chunked_limited" gives 65, 33, 17 and the other styles give 64, 32, 16. The result
// sizes the encoder's tensors, so the rounding must follow the style.
int64_t front_bins(const Dims &d) {
    int64_t f = d.mels;
    for (int i = 0; i < 3; ++i) f = d.style == "chunked_limited" ? f / 2 + 1 : (f - 1) / 2 + 1;
    return f;
}

// One more than the number of pieces, to make room for the blank: 11 pieces give 12.
int32_t vocab() { return static_cast<int32_t>(pieces().size()) + 1; }

KvList default_keys(const ModelRecipe &recipe) {
    const Dims &d = recipe.dims;
    // Types run parallel to `pieces()`. In GGUF terms 1 is a normal token, 2 the unknown one and 3
    // a control token, so the first piece is the unknown token and the last a control token,
    // purely by position.
    std::vector<int32_t> types(pieces().size(), 1);
    types[0] = 2;
    types.back() = 3;
    KvList kv = {
        {"general.architecture", std::string("parakeet")},
        {"stt.parakeet.head_kind", d.head},
        {"stt.parakeet.encoder.n_layers", uint32_t(d.layers)},
        {"stt.parakeet.encoder.d_model", uint32_t(d.d)},
        {"stt.parakeet.encoder.n_heads", uint32_t(d.heads)},
        {"stt.parakeet.encoder.d_ff", uint32_t(d.d_ff)},
        {"stt.parakeet.encoder.conv_kernel", uint32_t(d.kernel)},
        {"stt.parakeet.encoder.subsampling_factor", uint32_t{8}},
        {"stt.parakeet.encoder.subsampling_channels", uint32_t(d.channels)},
        {"stt.parakeet.encoder.pos_emb_max_len", uint32_t{5000}},
        {"stt.parakeet.encoder.use_bias", d.use_bias},
        {"stt.parakeet.encoder.xscaling", false},
        {"stt.parakeet.encoder.att_context_style", d.style},
        {"stt.parakeet.encoder.conv_norm_type", std::string(d.layer_norm_conv ? "layer_norm" : "batch_norm")},
    };
    if (d.style == "chunked_limited") {
        kv.push_back({"stt.parakeet.encoder.att_context_left", int32_t{70}});
        kv.push_back({"stt.parakeet.encoder.att_context_right", int32_t{13}});
    }
    // This style also needs lists of allowed left, chunk and right sizes. One entry each is enough
    // here, and `buffered_recipe` replaces them with longer lists.
    if (d.style == "chunked_limited_with_rc") {
        kv.push_back({"stt.parakeet.encoder.att_context_left", int32_t{70}});
        kv.push_back({"stt.parakeet.encoder.att_context_right", int32_t{13}});
        kv.push_back({"stt.parakeet.encoder.att_chunk_left_choices", std::vector<int32_t>{70}});
        kv.push_back({"stt.parakeet.encoder.att_chunk_chunk_choices", std::vector<int32_t>{14}});
        kv.push_back({"stt.parakeet.encoder.att_chunk_right_choices", std::vector<int32_t>{13}});
    }
    // A CTC head has neither predictor nor joint network, so these keys are left out. The extra
    // outputs are the TDT durations, and 0 for another head, which has to match the width of
    // `joint.out`.
    if (d.head != "ctc") {
        const KvList head = {
            {"stt.parakeet.predictor.hidden", uint32_t(d.pred_hidden)},
            {"stt.parakeet.predictor.n_layers", uint32_t(d.pred_layers)},
            {"stt.parakeet.predictor.vocab", uint32_t(vocab())},
            {"stt.parakeet.joint.hidden", uint32_t(d.joint_hidden)},
            {"stt.parakeet.joint.num_extra_outputs", uint32_t(d.head == "tdt" ? d.durations.size() : 0)},
            {"stt.parakeet.joint.activation", std::string("relu")},
        };
        kv.insert(kv.end(), head.begin(), head.end());
        if (d.head == "tdt") kv.push_back({"stt.parakeet.tdt.durations", d.durations});
    }
    const KvList frontend = mel_frontend_keys(d.mels);
    kv.insert(kv.end(), frontend.begin(), frontend.end());
    const KvList tokenizer = {
        {"tokenizer.ggml.model", std::string("unigram")},
        {"tokenizer.ggml.tokens", pieces()},
        {"tokenizer.ggml.token_type", types},
        {"tokenizer.ggml.unknown_token_id", uint32_t{0}},
    };
    kv.insert(kv.end(), tokenizer.begin(), tokenizer.end());
    // Locales and indices run in parallel, so "en-GB" shares index 0 with "en-US" and "de-DE" has
    // index 1. The indices and the auto id reach 1, so a recipe needs at least two prompts to keep
    // them below `num_prompts`. The hidden size of 8 is repeated in the `prompt.mlp` shapes.
    if (d.prompts > 0) {
        const KvList prompt = {
            {"general.languages", std::vector<std::string>{"en-US", "de-DE"}},
            {"stt.parakeet.prompt.num_prompts", uint32_t(d.prompts)},
            {"stt.parakeet.prompt.hidden", uint32_t{8}},
            {"stt.parakeet.prompt.field", std::string("target_lang")},
            {"stt.parakeet.prompt.activation", std::string("relu")},
            {"stt.parakeet.prompt.dictionary.locales", std::vector<std::string>{"en-US", "en-GB", "de-DE"}},
            {"stt.parakeet.prompt.dictionary.indices", std::vector<int32_t>{0, 0, 1}},
            {"stt.parakeet.prompt.auto_id", uint32_t{1}},
        };
        kv.insert(kv.end(), prompt.begin(), prompt.end());
    }
    // The hidden size of 4 and the kernel of 3 are repeated as literals in the `vad` tensor
    // shapes, so change both places together.
    if (d.vad) {
        const KvList vad = {
            {"stt.parakeet.vad.hidden", uint32_t{4}},
            {"stt.parakeet.vad.context_kernel", uint32_t{3}},
            {"stt.parakeet.vad.activation", std::string("silu")},
            {"stt.parakeet.vad.speech_threshold", 0.5f},
            {"stt.parakeet.vad.min_speech_seconds", 0.1f},
            {"stt.parakeet.vad.min_gap_seconds", 0.1f},
            {"stt.parakeet.segmenter.max_segment_seconds", 30.0f},
            {"stt.parakeet.segmenter.min_segment_seconds", 1.0f},
            {"stt.parakeet.segmenter.min_pause_seconds", 0.2f},
            {"stt.parakeet.segmenter.scan_block_seconds", 120.0f},
        };
        kv.insert(kv.end(), vad.begin(), vad.end());
    }
    if (!d.spk_layers.empty()) {
        kv.push_back({"stt.parakeet.encoder.spk_kernel_layers", d.spk_layers});
        kv.push_back({"stt.parakeet.encoder.spk_kernel_type", std::string("ff")});
        kv.push_back({"stt.parakeet.encoder.add_bg_spk_kernel", d.bg_spk});
    }
    // Edits run after the optional groups have been added, so a recipe can override those keys as
    // well.
    return edited_keys(std::move(kv), recipe);
}

std::string numbered(const char *format, int i) {
    char name[96];
    std::snprintf(name, sizeof(name), format, i);
    return name;
}

// The conditions mirror those in `default_keys`: a group of tensors is written when its keys are.
void add_tensors(TensorWriter &t, const Dims &d) {
    const int64_t D = d.d, V = vocab(), H = d.pred_hidden, J = d.joint_hidden;
    // Running statistics belong to batch norm, so they are left out when the convolution uses
    // layer norm, as `conv_norm_type` also says.
    add_conformer_encoder(t, {.layers = d.layers,
                              .d = d.d,
                              .heads = d.heads,
                              .d_ff = d.d_ff,
                              .kernel = d.kernel,
                              .channels = d.channels,
                              .freq_bins = static_cast<int>(front_bins(d)),
                              .biases = d.use_bias,
                              .running_stats = !d.layer_norm_conv,
                              .flat_pointwise = d.flat_pointwise});
    // The CTC head is a convolution of width 1 that maps each encoder frame to V scores, blank
    // included.
    if (d.head == "ctc") {
        t.add("head.ctc.weight", {1, D, V}, 'm', 1.0f);
        t.add("head.ctc.bias", {V}, 'f', 0.5f);
    } else {
        // A TDT joint scores the tokens first and the durations after them: with 12 tokens and 5
        // durations it has 17 outputs. Another transducer head stops at 12.
        const int64_t n_out = V + (d.head == "tdt" ? static_cast<int64_t>(d.durations.size()) : 0);
        t.add("pred.embed.weight", {H, V}, 'm', 1.0f);
        // The width of 4 * H holds the four gate blocks of an LSTM. Input and state are both H
        // wide, so layers can be stacked on the embedding and on each other.
        for (int i = 0; i < d.pred_layers; ++i) {
            t.add(numbered("pred.lstm.%d.Wx", i), {H, 4 * H}, 'm', 0.5f);
            t.add(numbered("pred.lstm.%d.Wh", i), {H, 4 * H}, 'm', 0.5f);
            t.add(numbered("pred.lstm.%d.bias", i), {4 * H}, 'f', 0.2f);
        }
        t.add("joint.enc.weight", {D, J}, 'm', 0.5f);
        t.add("joint.enc.bias", {J}, 'f', 0.2f);
        t.add("joint.pred.weight", {H, J}, 'm', 0.5f);
        t.add("joint.pred.bias", {J}, 'f', 0.2f);
        t.add("joint.out.weight", {J, n_out}, 'm', 1.0f);
        t.add("joint.out.bias", {n_out}, 'f', 0.5f);
    }
    // The input is an encoder frame of D values widened by one value per prompt, and the second
    // layer returns to D.
    if (d.prompts > 0) {
        t.add("prompt.mlp.0.weight", {D + d.prompts, 8}, 'm');
        t.add("prompt.mlp.0.bias", {8}, 'f', 0.1f);
        t.add("prompt.mlp.2.weight", {8, D}, 'm');
        t.add("prompt.mlp.2.bias", {D}, 'f', 0.1f);
    }
    // Several entries for one layer share one set of tensors.
    bool spk_written = false;
    for (int32_t layer : d.spk_layers) {
        if (spk_written && layer == 0) continue;
        spk_written = spk_written || layer == 0;
        for (const char *prefix : {"enc.spk_kernel", "enc.bg_spk_kernel"}) {
            // The background kernels are written just when `add_bg_spk_kernel` is announced as
            // true.
            if (std::string(prefix) == "enc.bg_spk_kernel" && !d.bg_spk) continue;
            const std::string base = std::string(prefix) + "." + std::to_string(layer);
            t.add(base + ".0.weight", {D, D}, 'm');
            t.add(base + ".0.bias", {D}, 'f', 0.1f);
            t.add(base + ".3.weight", {D, D}, 'm');
            t.add(base + ".3.bias", {D}, 'f', 0.1f);
        }
    }
    // Channels go from D to 4, stay at 4 through the context layer, and end in one value per
    // frame.
    if (d.vad) {
        t.add("vad.proj.weight", {1, D, 4}, 'c');
        t.add("vad.proj.bias", {4}, 'f', 0.1f);
        t.add("vad.ctx.weight", {3, 4, 4}, 'c');
        t.add("vad.ctx.bias", {4}, 'f', 0.1f);
        t.add("vad.out.weight", {1, 4, 1}, 'c');
        t.add("vad.out.bias", {1}, 'f', 0.1f);
    }
}

} // namespace

// A piece's id is its index. `default_keys` marks the first and last entries by position, so
// appending a piece changes which one is the control token.
const std::vector<std::string> &pieces() {
    // The literal for "cat" is split because a hex escape takes in as many hex digits as follow,
    // and c and a are hex digits. "the" and "sat" start with letters that end the escape.
    static const std::vector<std::string> list = {
        "<unk>", "\xE2\x96\x81", "\xE2\x96\x81the", "\xE2\x96\x81" "cat", "s", "\xE2\x96\x81sat", ".", "<en-US>", "<EN-us>", "<eng-Latn>", "<|en|>"};
    return list;
}

int32_t piece_id(const std::string &piece) { return index_of_piece(pieces(), piece); }

// The blank is the id right after the last piece, 11 with the present list.
int32_t blank_id() { return vocab() - 1; }

bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values) {
    return write_family_model(path, default_keys(recipe), recipe, values,
                              [&](TensorWriter &t) { add_tensors(t, recipe.dims); });
}

int load_model(const std::string &path, ModelPtr &out, bool header_only) {
    return load_family_model(transcribe::parakeet::arch, path, out, header_only);
}

// A failed write gives -1 and no load is tried. The directory object stays in scope until loading
// is done, so the file is there throughout.
int load_recipe(const ModelRecipe &recipe, ModelPtr &out, std::map<std::string, TensorValues> *values,
                bool header_only) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    if (!write_model(path, recipe, values)) return -1;
    return load_model(path, out, header_only);
}

// `values` is filled during the write, and loading is skipped if that fails. No status is
// reported, so check `model` before using `m()`.
LoadedRecipe::LoadedRecipe(const ModelRecipe &r) : recipe(r) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    if (write_model(path, recipe, &values)) load_model(path, model);
}

// Needs a loaded model, since the pointer is dereferenced and the cast is not checked.
transcribe::parakeet::ParakeetModel &LoadedRecipe::m() const {
    return static_cast<transcribe::parakeet::ParakeetModel &>(*model);
}

namespace {

// Head weights strong enough that the random RNN-T head follows the encoder frames and emits
// several different tokens.
void lively_head(const std::string &name, std::vector<float> &v) {
    // Tensors not named here keep a factor of 1 and stay as they were. A CTC model has no joint
    // tensors, so just its encoder input projection changes.
    float scale = 1.0f;
    if (name == "joint.enc.weight" || name == "enc.pre_encode.out.weight") scale = 4.0f;
    if (name == "joint.out.bias") scale = 0.1f;
    for (float &x : v) x *= scale;
    // The blank's bonus is added after the scaling, so it counts in full: a bias of 0.4 becomes
    // 0.04 and then 0.54. Adding it first would leave 0.09.
    if (name == "joint.out.bias") v[static_cast<size_t>(blank_id())] += 0.5f;
}

} // namespace

// A recipe for streaming with carried-over state. The convolution gets no right context, and
// normalisation is off because statistics over a whole utterance are not available while audio is
// still arriving.
ModelRecipe cache_aware_recipe(const char *head) {
    ModelRecipe r;
    r.dims.head = head;
    r.dims.style = "chunked_limited";
    r.seed = 211;
    r.overrides["stt.parakeet.encoder.conv_context_left"] = int32_t{2};
    r.overrides["stt.parakeet.encoder.conv_context_right"] = int32_t{0};
    r.overrides["stt.parakeet.encoder.streaming.sampling_frames_first"] = int32_t{1};
    // A flat list of left and right pairs: (70, 13), (14, 1) and (6, 0). The first repeats the
    // default context written for this style.
    r.overrides["stt.parakeet.encoder.att_context_size_choices"] = std::vector<int32_t>{70, 13, 14, 1, 6, 0};
    r.overrides["stt.frontend.normalize"] = std::string("none");
    r.edit_values = lively_head;
    return r;
}

// The style here makes `default_keys` write one-entry choice lists, and the overrides widen each
// to two entries so that a test can choose between sizes.
ModelRecipe buffered_recipe(const char *head) {
    ModelRecipe r;
    r.dims.head = head;
    r.dims.style = "chunked_limited_with_rc";
    r.seed = 223;
    r.overrides["stt.parakeet.encoder.att_chunk_left_choices"] = std::vector<int32_t>{5, 10};
    r.overrides["stt.parakeet.encoder.att_chunk_chunk_choices"] = std::vector<int32_t>{2, 5};
    r.overrides["stt.parakeet.encoder.att_chunk_right_choices"] = std::vector<int32_t>{1, 2};
    r.overrides["stt.frontend.normalize"] = std::string("none");
    r.edit_values = lively_head;
    return r;
}

// An empty prefix becomes "sortformer." and no key is written for it, while a custom prefix is
// also recorded in the metadata. `emplace` leaves an override that the recipe already has
// untouched.
ModelRecipe with_diarizer(ModelRecipe recipe, sortformer::ModelRecipe diarizer) {
    if (diarizer.prefix.empty()) {
        diarizer.prefix = "sortformer.";
    } else {
        recipe.overrides.emplace("stt.parakeet.diarizer.tensor_prefix", diarizer.prefix);
    }
    recipe.overrides.emplace("stt.parakeet.diarizer.embedded", true);
    // The previous hook is copied and called first, so wrapping a recipe keeps its own additions.
    // Both captures are by value because the new hook outlives this call.
    const auto before = recipe.extra;
    recipe.extra = [before, diarizer](GgufFixture &g) {
        if (before) before(g);
        sortformer::add_embedded(g, diarizer, nullptr);
    };
    return recipe;
}

// Cuts the clip into parts of `stretch` samples, each with its own pitch, and makes the last of
// every `quiet_every` parts nearly silent. With step 2, 5 pitches and seed 1, part 3 gets (6 + 1)
// % 5 = 2 and a pitch of 0.07 radians per sample. With `quiet_every` 4, parts 3 and 7 are quiet.
// `stretch`, `pitches` and `quiet_every` must not be zero, as they are divisors.
std::vector<float> tone_clip(size_t n, uint32_t seed, const ToneClip &shape) {
    std::vector<float> x = noisy_sine(n, seed);
    for (size_t i = 0; i < n; ++i) {
        const size_t part = i / shape.stretch;
        const double pitch = 0.01 + 0.03 * static_cast<double>((part * shape.step + seed) % shape.pitches);
        x[i] = part % shape.quiet_every == shape.quiet_every - 1
                   ? 0.02f * x[i]
                   : 0.05f * x[i] + 0.6f * static_cast<float>(std::sin(pitch * i));
    }
    return x;
}

SessionPtr new_session(transcribe_model *model, int threads) {
    return new_family_session(transcribe::parakeet::arch, model, threads, 0, 1);
}

} // namespace tolva::test::parakeet
