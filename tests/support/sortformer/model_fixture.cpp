/*
 * Writes random-weight sortformer models and computes the results expected of them with a plain
 * reference. A standalone file and a host file that carries the model are built from the same
 * default_keys and add_tensors, and the values collected while writing are the weights the
 * reference functions look up by name. Subsampled frames from reference_front go through
 * reference_step's conformer blocks and then reference_head, which ends in speaker probabilities.
 * LoadedRecipe keeps a recipe, its values and the loaded model together for a test.
 */
#include "model_fixture.h"

#include <cmath>
#include <cstdio>

#include "arch/sortformer/model.h"
#include "encdec_reference.h"
#include "temp_dir.h"

namespace tolva::test::sortformer {

namespace ref = tolva::test::reference;

namespace {

// Mel bins left after three halvings that round up: 128 gives 64, 32, 16, and 81 gives 41, 21, 11.
// The three rounds agree with the subsampling factor of 8 in default_keys.
int64_t front_bins(int mels) {
    int64_t f = mels;
    for (int i = 0; i < 3; ++i) f = (f - 1) / 2 + 1;
    return f;
}

void add_tensors(TensorWriter &t, const Dims &d) {
    add_conformer_encoder(t, {.layers = d.layers,
                              .d = d.d,
                              .heads = d.heads,
                              .d_ff = d.d_ff,
                              .kernel = d.kernel,
                              .channels = d.channels,
                              .freq_bins = static_cast<int>(front_bins(d.mels))});
    const int64_t D = d.tf_d, E = d.d, F = d.tf_ff, S = d.speakers;
    // The input width comes first, so this matrix takes an encoder frame of E values to the
    // transformer's D. The two widths may differ, and everything after this point works in D.
    t.add("diar.encoder_proj.weight", {E, D}, 'm');
    t.add("diar.encoder_proj.bias", {D}, 'f', 0.1f);
    for (int i = 0; i < d.tf_layers; ++i) {
        const std::string p = "tf.blocks." + std::to_string(i) + ".";
        t.add(p + "norm_1.weight", {D}, 'f', 0.2f, 1.0f);
        t.add(p + "norm_1.bias", {D}, 'f', 0.1f);
        for (const char *n : {"q", "k", "v", "out"}) {
            // Wide query and key weights make the attention weights far from uniform.
            const bool qk = std::string(n) == "q" || std::string(n) == "k";
            t.add(p + "attn." + n + ".weight", {D, D}, 'm', qk ? 1.0f : 0.3f);
            t.add(p + "attn." + n + ".bias", {D}, 'f', 0.1f);
        }
        t.add(p + "norm_2.weight", {D}, 'f', 0.2f, 1.0f);
        t.add(p + "norm_2.bias", {D}, 'f', 0.1f);
        t.add(p + "ff.in.weight", {D, F}, 'm');
        t.add(p + "ff.in.bias", {F}, 'f', 0.1f);
        t.add(p + "ff.out.weight", {F, D}, 'm');
        t.add(p + "ff.out.bias", {D}, 'f', 0.1f);
    }
    t.add("diar.fc1.weight", {D, D}, 'm', 0.6f);
    t.add("diar.fc1.bias", {D}, 'f', 0.1f);
    // Large head weights push the activities away from 0.5, so that speakers are clearly on or off.
    t.add("diar.single_spk_head.weight", {D, S}, 'm', 3.0f);
    t.add("diar.single_spk_head.bias", {S}, 'f', 1.0f);
    t.add("diar.spk_head.weight", {2 * D, S}, 'm');
    t.add("diar.spk_head.bias", {S}, 'f', 0.1f);
}

// One post-norm transformer block: attention runs on the unnormalised input, norm_1 is applied to
// the sum of input and attention, and norm_2 to the sum of that result and the feed-forward
// output. Normalising before the attention instead would give other numbers with the same weights.
ref::Seq tf_block(const ref::Lookup<std::map<std::string, TensorValues>> &v, const std::string &p, int heads,
                  const ref::Seq &x) {
    ref::Attention a;
    // The weights are held by address, so the values behind the lookup must stay in place until
    // the attention below has run.
    a.q_w = &v.at(p + "attn.q.weight"), a.q_b = v(p + "attn.q.bias");
    a.k_w = &v.at(p + "attn.k.weight"), a.k_b = v(p + "attn.k.bias");
    a.v_w = &v.at(p + "attn.v.weight"), a.v_b = v(p + "attn.v.bias");
    a.out_w = &v.at(p + "attn.out.weight"), a.out_b = v(p + "attn.out.bias");
    // The same sequence supplies queries, keys and values, which makes this self-attention.
    const ref::Seq att = ref::attention(a, heads, x, x, ref::Visible{});
    const auto norm = [&](const ref::Seq &s, const std::string &n) {
        return ref::map_frames(s, s.C, [&](const ref::Vec &f) {
            return ref::layer_norm(f, v(p + n + ".weight"), v(p + n + ".bias"));
        });
    };
    const ref::Seq x1 = norm(ref::add(x, att), "norm_1");
    const ref::Seq f = ref::map_frames(x1, x1.C, [&](const ref::Vec &in) {
        ref::Vec h = ref::linear(v.at(p + "ff.in.weight"), v(p + "ff.in.bias"), in);
        // ReLU, in line with the activation key that default_keys writes.
        for (double &e : h) e = std::max(e, 0.0);
        return ref::linear(v.at(p + "ff.out.weight"), v(p + "ff.out.bias"), h);
    });
    return norm(ref::add(x1, f), "norm_2");
}

} // namespace

KvList default_keys(const ModelRecipe &recipe) {
    const Dims &d = recipe.dims;
    KvList kv = {
        {"general.architecture", std::string("sortformer")},
        {"stt.sortformer.max_speakers", uint32_t(d.speakers)},
        {"stt.sortformer.frame_hop", uint32_t{1280}},
        {"stt.sortformer.encoder.n_layers", uint32_t(d.layers)},
        {"stt.sortformer.encoder.d_model", uint32_t(d.d)},
        {"stt.sortformer.encoder.n_heads", uint32_t(d.heads)},
        {"stt.sortformer.encoder.d_ff", uint32_t(d.d_ff)},
        {"stt.sortformer.encoder.conv_kernel", uint32_t(d.kernel)},
        {"stt.sortformer.encoder.subsampling_factor", uint32_t{8}},
        {"stt.sortformer.encoder.subsampling_channels", uint32_t(d.channels)},
        {"stt.sortformer.encoder.feat_in", uint32_t(d.mels)},
        {"stt.sortformer.encoder.pos_emb_max_len", uint32_t{5000}},
        {"stt.sortformer.encoder.conv_norm_type", std::string("batch_norm")},
        {"stt.sortformer.transformer.n_layers", uint32_t(d.tf_layers)},
        {"stt.sortformer.transformer.d_model", uint32_t(d.tf_d)},
        {"stt.sortformer.transformer.n_heads", uint32_t(d.tf_heads)},
        {"stt.sortformer.transformer.d_ff", uint32_t(d.tf_ff)},
        {"stt.sortformer.transformer.activation", std::string("relu")},
    };
    const KvList frontend = mel_frontend_keys(d.mels);
    kv.insert(kv.end(), frontend.begin(), frontend.end());
    const KvList stream = {
        {"stt.sortformer.stream.chunk_len", uint32_t(d.chunk_len)},
        {"stt.sortformer.stream.spkcache_len", uint32_t(d.spkcache_len)},
        {"stt.sortformer.stream.fifo_len", uint32_t(d.fifo_len)},
        {"stt.sortformer.stream.spkcache_update_period", uint32_t(d.update_period)},
    };
    kv.insert(kv.end(), stream.begin(), stream.end());
    // Front-end and stream keys are appended before the edits, so edited_keys sees the whole list.
    // add_embedded filters this edited list, so a recipe's key edits carry over to a host file
    // too.
    return edited_keys(std::move(kv), recipe);
}

bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values) {
    return write_family_model(path, default_keys(recipe), recipe, values, [&](TensorWriter &t) {
        // The prefix has to be set before the first tensor is added, since add_tensors itself
        // passes bare names.
        t.name_prefix = recipe.prefix;
        add_tensors(t, recipe.dims);
    });
}

void add_embedded(GgufFixture &g, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values) {
    for (const auto &[key, value] : default_keys(recipe)) {
        // rfind with position 0 can match only at the start, so this is a prefix test.
        // "stt.sortformer.stream.chunk_len" passes, while "general.architecture" and the
        // "stt.frontend." keys are left to the host.
        if (key.rfind("stt.sortformer.", 0) == 0) put_key(g, key, value);
    }
    TensorWriter t(g, recipe, values);
    t.name_prefix = recipe.prefix;
    add_tensors(t, recipe.dims);
}

int load_model(const std::string &path, ModelPtr &out, bool header_only) {
    return load_family_model(transcribe::sortformer::arch, path, out, header_only);
}

// Returns -1 when the file could not be written, otherwise the result of load_model. The directory
// object lives until the function returns, so the file is there for the whole load.
int load_recipe(const ModelRecipe &recipe, ModelPtr &out, std::map<std::string, TensorValues> *values,
                bool header_only) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    if (!write_model(path, recipe, values)) return -1;
    return load_model(path, out, header_only);
}

// The load runs in the body because it fills values and model, which are declared after recipe and
// are constructed only once the initialiser list is done.
LoadedRecipe::LoadedRecipe(const ModelRecipe &r) : recipe(r) { load_recipe(recipe, model, &values); }

// Needs a model that loaded, as the pointer is dereferenced without a test. The downcast relies on
// load_model having gone through the sortformer family's hooks.
transcribe::sortformer::SortformerModel &LoadedRecipe::m() const {
    return static_cast<transcribe::sortformer::SortformerModel &>(*model);
}

ref::Seq reference_front(const std::map<std::string, TensorValues> &w, const Dims &d, const std::vector<float> &mel,
                         int64_t frames) {
    const ref::NetDims nd{d.layers, d.d, d.heads, d.kernel, d.channels, 0, d.d, 0};
    return ref::reference_pre_encode(w, nd, mel, frames);
}

std::map<std::string, ref::Seq> reference_step(const std::map<std::string, TensorValues> &w, const Dims &d,
                                               const ref::Seq &in, const std::string &prefix) {
    const ref::NetDims nd{d.layers, d.d, d.heads, d.kernel, d.channels, 0, d.d, 0};
    ref::Seq x = ref::map_frames(in, in.C, [&](const ref::Vec &f) {
        ref::Vec s = f;
        // Input scaling by the square root of the width, a factor of 4 for the default width of
        // 16. Callers must pass unscaled frames, or the factor is applied twice.
        for (double &e : s) e *= std::sqrt(static_cast<double>(d.d));
        return s;
    });
    // The positions depend only on the frame count and the width, so one sequence serves every
    // block.
    const ref::Seq pos = ref::reference_positions(x.T, d.d);
    for (int b = 0; b < d.layers; ++b) x = ref::reference_conformer_block(w, nd, b, x, pos);
    std::map<std::string, ref::Seq> out = reference_head(w, d, x, prefix);
    out["enc.out"] = x;
    return out;
}

std::map<std::string, ref::Seq> reference_head(const std::map<std::string, TensorValues> &w, const Dims &d,
                                               const ref::Seq &enc, const std::string &prefix) {
    const ref::Lookup<std::map<std::string, TensorValues>> v{w};
    std::map<std::string, ref::Seq> out;
    // The second argument is the width of the resulting frames, which changes here from d to tf_d.
    ref::Seq x = ref::map_frames(enc, d.tf_d, [&](const ref::Vec &f) {
        return ref::linear(v.at(prefix + "diar.encoder_proj.weight"), v(prefix + "diar.encoder_proj.bias"), f);
    });
    out["proj.out"] = x;
    for (int b = 0; b < d.tf_layers; ++b) x = tf_block(v, prefix + "tf.blocks." + std::to_string(b) + ".", d.tf_heads, x);
    out["tf.out"] = x;
    // ReLU is applied before fc1 as well as after it. It works on a copy of the frame, so the
    // "tf.out" stage stored above keeps its negative values.
    out["logits"] = ref::map_frames(x, d.speakers, [&](const ref::Vec &f) {
        ref::Vec h = f;
        for (double &e : h) e = std::max(e, 0.0);
        h = ref::linear(v.at(prefix + "diar.fc1.weight"), v(prefix + "diar.fc1.bias"), h);
        for (double &e : h) e = std::max(e, 0.0);
        return ref::linear(v.at(prefix + "diar.single_spk_head.weight"), v(prefix + "diar.single_spk_head.bias"), h);
    });
    // A sigmoid for each speaker on its own, not a softmax over speakers: logits of 0 and 0 give
    // 0.5 and 0.5, and 3 and 3 give about 0.95 each. Several speakers can therefore be active in
    // one frame, and a frame's values need not add up to 1.
    out["probs"] = ref::map_frames(out["logits"], d.speakers, [](const ref::Vec &f) {
        ref::Vec h = f;
        for (double &e : h) e = 1.0 / (1.0 + std::exp(-e));
        return h;
    });
    return out;
}

} // namespace tolva::test::sortformer
