/*
 * Builds the contents of small GGUF test models: default keys are edited and written by their
 * variant type, and tensors of seeded values are converted to a storage type and put into the
 * fixture. Both ways of adding a tensor end in one store step, which decodes the stored bytes
 * again so that references can work from what the file holds. The two builders at the end add
 * their tensors in a fixed order, which matters because each seeded tensor takes the next seed.
 */
#include "model_recipe.h"

#include <algorithm>
#include <cstdio>

namespace tolva::test {

KvList edited_keys(KvList kv, const RecipeEdits &edits) {
    for (const auto &[key, value] : edits.overrides) {
        auto it = std::find_if(kv.begin(), kv.end(), [&](const auto &e) { return e.first == key; });
        if (it != kv.end()) {
            it->second = value;
        } else {
            kv.emplace_back(key, value);
        }
    }
    // Removal runs after the overrides, so a key named in both is left out of the file.
    for (const auto &key : edits.removed) {
        kv.erase(std::remove_if(kv.begin(), kv.end(), [&](const auto &e) { return e.first == key; }), kv.end());
    }
    return kv;
}

// The alternative held by the variant picks the GGUF type: uint32_t(4) goes out through u32,
// int32_t(4) through i32. The last branch takes what is left, the string list, so a new
// alternative in KvValue needs a branch before it.
void put_key(GgufFixture &g, const std::string &key, const KvValue &v) {
    std::visit(
        [&](const auto &x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, uint32_t>) g.u32(key, x);
            else if constexpr (std::is_same_v<T, int32_t>) g.i32(key, x);
            else if constexpr (std::is_same_v<T, float>) g.f32(key, x);
            else if constexpr (std::is_same_v<T, bool>) g.boolean(key, x);
            else if constexpr (std::is_same_v<T, std::string>) g.str(key, x);
            else if constexpr (std::is_same_v<T, std::vector<int32_t>>) g.i32s(key, x);
            else if constexpr (std::is_same_v<T, std::vector<float>>) g.f32s(key, x);
            else if constexpr (std::is_same_v<T, double>) g.f64(key, x);
            else g.strings(key, x);
        },
        v);
}

bool TensorWriter::removed(const std::string &name) const {
    const auto &list = edits_.removed_tensors;
    return std::find(list.begin(), list.end(), name) != list.end();
}

void TensorWriter::add(const std::string &name, const std::vector<int64_t> &ne, char kind, float scale, float offset) {
    // Returns before the seed moves on, so the tensors after a removed one change their values.
    // With seed 100 and tensors A, B and C, leaving out B gives C seed 101 instead of 102.
    if (removed(name)) return;
    int64_t n = 1;
    for (int64_t e : ne) n *= e;
    std::vector<float> v = seeded_values(seed_++, static_cast<size_t>(n));
    for (float &x : v) x = x * scale + offset;
    ggml_type type = GGML_TYPE_F32;
    // With a type in blocks of 32, a matrix row of 64 keeps that type, while a row of 48 leaves 16
    // over and falls back to F16.
    if (kind == 'm') type = edits_.matrix_type;
    // Rows that do not fill whole quantisation blocks stay in half precision, as converters keep them.
    if (kind == 'm' && ne[0] % ggml_blck_size(type) != 0) type = GGML_TYPE_F16;
    if (kind == 'c' && edits_.matrix_type == GGML_TYPE_F16) type = GGML_TYPE_F16;
    // A type asked for by name wins over the choices above and skips the whole-block test, so
    // ne[0] must be a multiple of its block size.
    if (auto it = edits_.tensor_types.find(name); it != edits_.tensor_types.end()) type = it->second;
    store(name, ne, type, std::move(v));
}

// Takes no seed, so the seeded tensors keep their values; the value edit in store still applies.
void TensorWriter::add_values(const std::string &name, const std::vector<int64_t> &ne, ggml_type type,
                              std::vector<float> v) {
    if (!removed(name)) store(name, ne, type, std::move(v));
}

// Removals, type choices and value edits look up the bare name; the prefix is joined on only for
// the file and the values map.
void TensorWriter::store(const std::string &name, const std::vector<int64_t> &ne, ggml_type type,
                         std::vector<float> v) {
    // Counted before the edit, so edit_values may change the numbers but must keep the length. The
    // shape has to multiply out to it: {32, 4} needs 128 values and gives 4 rows.
    const int64_t n = static_cast<int64_t>(v.size());
    if (edits_.edit_values) edits_.edit_values(name, v);
    std::vector<uint8_t> bytes(ggml_row_size(type, ne[0]) * static_cast<size_t>(n / ne[0]));
    ggml_quantize_chunk(type, v.data(), bytes.data(), 0, n / ne[0], ne[0], nullptr);
    // References built on the unrounded values would differ from a loader's by the storage error,
    // so the bytes are decoded again. F32 loses nothing and is copied.
    std::vector<float> back(v.size());
    if (type == GGML_TYPE_F32) {
        back = v;
    } else {
        ggml_get_type_traits(type)->to_float(bytes.data(), back.data(), n);
    }
    g_.tensor_raw(name_prefix + name, type, ne, bytes);
    if (values_ != nullptr) (*values_)[name_prefix + name] = TensorValues{ne, back};
}

void add_conformer_encoder(TensorWriter &t, const ConformerEncoderDims &d) {
    char name[128];
    auto fmt = [&](const char *f, int i) {
        std::snprintf(name, sizeof(name), f, i);
        return std::string(name);
    };
    // heads must be set and should divide d, since h is a whole-number quotient: d 32 with 4 heads
    // gives 8. Shapes are in ggml order, row length first, so {E, F} maps E inputs to F outputs.
    const int64_t C = d.channels, E = d.d, F = d.d_ff, h = d.d / d.heads;
    const int enc_layers = d.layers;
    t.add("enc.pre_encode.conv.0.weight", {3, 3, 1, C}, 'c');
    t.add("enc.pre_encode.conv.0.bias", {C}, 'f');
    for (int j : {2, 5}) {
        t.add(fmt("enc.pre_encode.conv.%d.weight", j), {3, 3, 1, C}, 'c');
        t.add(fmt("enc.pre_encode.conv.%d.bias", j), {C}, 'f');
        t.add(fmt("enc.pre_encode.conv.%d.weight", j + 1), {1, 1, C, C}, 'c', 0.6f);
        t.add(fmt("enc.pre_encode.conv.%d.bias", j + 1), {C}, 'f');
    }
    t.add("enc.pre_encode.out.weight", {C * d.freq_bins, E}, 'm');
    t.add("enc.pre_encode.out.bias", {E}, 'f');
    for (int i = 0; i < enc_layers; ++i) {
        for (const char *n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            // The joined string is itself the format for the layer number, so the inserted part
            // must hold no percent sign.
            t.add(fmt((std::string("enc.blocks.%d.") + n + ".weight").c_str(), i), {E}, 'f', 0.2f, 1.0f);
            t.add(fmt((std::string("enc.blocks.%d.") + n + ".bias").c_str(), i), {E}, 'f', 0.1f);
        }
        for (const char *ff : {"ff1", "ff2"}) {
            t.add(fmt((std::string("enc.blocks.%d.") + ff + ".linear1.weight").c_str(), i), {E, F}, 'm');
            if (d.biases) t.add(fmt((std::string("enc.blocks.%d.") + ff + ".linear1.bias").c_str(), i), {F}, 'f', 0.1f);
            t.add(fmt((std::string("enc.blocks.%d.") + ff + ".linear2.weight").c_str(), i), {F, E}, 'm');
            if (d.biases) t.add(fmt((std::string("enc.blocks.%d.") + ff + ".linear2.bias").c_str(), i), {E}, 'f', 0.1f);
        }
        for (const char *p : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
            t.add(fmt((std::string("enc.blocks.%d.attn.") + p + ".weight").c_str(), i), {E, E}, 'm');
            if (d.biases) t.add(fmt((std::string("enc.blocks.%d.attn.") + p + ".bias").c_str(), i), {E}, 'f', 0.2f);
        }
        t.add(fmt("enc.blocks.%d.attn.linear_pos.weight", i), {E, E}, 'm');
        t.add(fmt("enc.blocks.%d.attn.pos_bias_u", i), {h, d.heads}, 'f', 0.2f);
        t.add(fmt("enc.blocks.%d.attn.pos_bias_v", i), {h, d.heads}, 'f', 0.2f);
        // Both layouts hold E * out numbers from the same seed, but only the flat one is a matrix
        // that takes the recipe's quantised type.
        const auto pointwise = [&](const char *f, int64_t out) {
            if (d.flat_pointwise) {
                t.add(fmt(f, i), {E, out}, 'm');
            } else {
                t.add(fmt(f, i), {1, E, out}, 'c');
            }
        };
        pointwise("enc.blocks.%d.conv.pointwise1.weight", 2 * E);
        if (d.biases) t.add(fmt("enc.blocks.%d.conv.pointwise1.bias", i), {2 * E}, 'f', 0.1f);
        t.add(fmt("enc.blocks.%d.conv.depthwise.weight", i), {d.kernel, 1, E}, 'c');
        if (d.biases) t.add(fmt("enc.blocks.%d.conv.depthwise.bias", i), {E}, 'f', 0.1f);
        pointwise("enc.blocks.%d.conv.pointwise2.weight", E);
        if (d.biases) t.add(fmt("enc.blocks.%d.conv.pointwise2.bias", i), {E}, 'f', 0.1f);
        t.add(fmt("enc.blocks.%d.conv.bn.weight", i), {E}, 'f', 0.2f, 1.0f);
        t.add(fmt("enc.blocks.%d.conv.bn.bias", i), {E}, 'f', 0.1f);
        if (d.running_stats) {
            t.add(fmt("enc.blocks.%d.conv.bn.running_mean", i), {E}, 'f', 0.1f);
            t.add(fmt("enc.blocks.%d.conv.bn.running_var", i), {E}, 'f', 0.4f, 1.0f);
        }
    }
}

void add_causal_lm_decoder(TensorWriter &t, const CausalLmDims &dm, int64_t V) {
    const int64_t H = dm.hidden, I = dm.intermediate, hd = dm.head_dim;
    // q spans all heads, k and v only the shared ones: heads 4, kv_heads 2 and head_dim 8 give 32
    // and 16. qw need not equal H, so attn.o maps it back.
    const int64_t qw = int64_t{dm.heads} * hd, kvw = int64_t{dm.kv_heads} * hd;
    auto fmt = [](const char *f, int i) {
        char name[128];
        std::snprintf(name, sizeof(name), f, i);
        return std::string(name);
    };
    t.add("dec.token_embd.weight", {H, V}, 'm', 1.0f);
    // The optional head takes a seed before the blocks, so asking for it also changes the values
    // of the tensors that follow.
    if (dm.output_head) t.add("dec.output.weight", {H, V}, 'm', 0.5f);
    for (int i = 0; i < dm.layers; ++i) {
        t.add(fmt("dec.blocks.%d.norm_attn.weight", i), {H}, 'f', 0.2f, 1.0f);
        t.add(fmt("dec.blocks.%d.norm_ffn.weight", i), {H}, 'f', 0.2f, 1.0f);
        t.add(fmt("dec.blocks.%d.attn.q.weight", i), {H, qw}, 'm', 0.3f);
        t.add(fmt("dec.blocks.%d.attn.k.weight", i), {H, kvw}, 'm', 0.3f);
        t.add(fmt("dec.blocks.%d.attn.v.weight", i), {H, kvw}, 'm', 0.3f);
        t.add(fmt("dec.blocks.%d.attn.o.weight", i), {qw, H}, 'm', 0.3f);
        if (dm.qk_norms) {
            t.add(fmt("dec.blocks.%d.attn.q_norm.weight", i), {hd}, 'f', 0.2f, 1.0f);
            t.add(fmt("dec.blocks.%d.attn.k_norm.weight", i), {hd}, 'f', 0.2f, 1.0f);
        }
        t.add(fmt("dec.blocks.%d.ffn.gate.weight", i), {H, I}, 'm', 0.3f);
        t.add(fmt("dec.blocks.%d.ffn.up.weight", i), {H, I}, 'm', 0.3f);
        t.add(fmt("dec.blocks.%d.ffn.down.weight", i), {I, H}, 'm', 0.2f);
    }
    t.add("dec.output_norm.weight", {H}, 'f', 0.2f, 1.0f);
}

} // namespace tolva::test
