// Builds legacy whisper.cpp ".bin" files byte by byte for the loader tests: small hand-made files, and
// whole models of a geometry (with given tensor values, so that a legacy file and a GGUF file can carry
// one model).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace tolva::test {

// The eleven numbers of a legacy header, in the file's order; the defaults are a small multilingual model.
struct LegacyGeometry {
    int32_t n_vocab = 51865, n_audio_ctx = 1500, n_audio_state = 32, n_audio_head = 4, n_audio_layer = 2;
    int32_t n_text_ctx = 64, n_text_state = 32, n_text_head = 4, n_text_layer = 2, n_mels = 80, ftype = 0;
};

// A tensor under the name the model binds it by, with its extents and F32 values (empty: i * 0.5).
struct LegacyTensor {
    std::string canonical;
    std::vector<int64_t> ne;
    std::vector<float> values;
};

// The name a legacy file gives the tensor the model calls `canonical`.
inline std::string legacy_tensor_name(const std::string &canonical) {
    static const std::pair<const char *, const char *> kWhole[] = {
        {"enc.pos_emb.weight", "encoder.positional_embedding"},
        {"enc.conv.0.", "encoder.conv1."},
        {"enc.conv.1.", "encoder.conv2."},
        {"enc.final_norm.", "encoder.ln_post."},
        {"dec.pos_emb.weight", "decoder.positional_embedding"},
        {"dec.token_embd.weight", "decoder.token_embedding.weight"},
        {"dec.final_norm.", "decoder.ln."},
    };
    static const std::pair<const char *, const char *> kBlock[] = {
        {"norm_attn.", "attn_ln."},     {"norm_self.", "attn_ln."},         {"norm_cross.", "cross_attn_ln."},
        {"norm_ffn.", "mlp_ln."},       {"attn.q.", "attn.query."},         {"attn.k.", "attn.key."},
        {"attn.v.", "attn.value."},     {"attn.out.", "attn.out."},         {"self_attn.q.", "attn.query."},
        {"self_attn.k.", "attn.key."},  {"self_attn.v.", "attn.value."},    {"self_attn.out.", "attn.out."},
        {"cross_attn.q.", "cross_attn.query."}, {"cross_attn.k.", "cross_attn.key."},
        {"cross_attn.v.", "cross_attn.value."}, {"cross_attn.out.", "cross_attn.out."},
        {"ffn.fc1.", "mlp.0."},         {"ffn.fc2.", "mlp.2."},
    };
    for (const auto &[from, to] : kWhole) {
        if (canonical.rfind(from, 0) == 0) return to + canonical.substr(std::strlen(from));
    }
    for (const char *side : {"enc.blocks.", "dec.blocks."}) {
        if (canonical.rfind(side, 0) != 0) continue;
        const size_t dot = canonical.find('.', std::strlen(side));
        const std::string rest = canonical.substr(dot + 1);
        const std::string head = (side[0] == 'e' ? "encoder.blocks." : "decoder.blocks.") +
                                 canonical.substr(std::strlen(side), dot - std::strlen(side)) + ".";
        for (const auto &[from, to] : kBlock) {
            if (rest.rfind(from, 0) == 0) return head + to + rest.substr(std::strlen(from));
        }
    }
    return canonical;
}

// Every tensor of a model of that geometry; the convolution biases [1, n] as legacy files keep them.
inline std::vector<LegacyTensor> legacy_tensors(const LegacyGeometry &g) {
    const int64_t d = g.n_audio_state, D = g.n_text_state;
    std::vector<LegacyTensor> t = {
        {"enc.pos_emb.weight", {d, g.n_audio_ctx}, {}}, {"enc.conv.0.weight", {3, g.n_mels, d}, {}},
        {"enc.conv.0.bias", {1, d}, {}},                {"enc.conv.1.weight", {3, d, d}, {}},
        {"enc.conv.1.bias", {1, d}, {}},                {"enc.final_norm.weight", {d}, {}},
        {"enc.final_norm.bias", {d}, {}},               {"dec.pos_emb.weight", {D, g.n_text_ctx}, {}},
        {"dec.token_embd.weight", {D, g.n_vocab}, {}},  {"dec.final_norm.weight", {D}, {}},
        {"dec.final_norm.bias", {D}, {}},
    };
    auto linear = [&](const std::string &p, int64_t in, int64_t out, bool bias) {
        t.push_back({p + ".weight", {in, out}, {}});
        if (bias) t.push_back({p + ".bias", {out}, {}});
    };
    auto norm = [&](const std::string &p, int64_t n) {
        t.push_back({p + ".weight", {n}, {}});
        t.push_back({p + ".bias", {n}, {}});
    };
    for (int32_t i = 0; i < g.n_audio_layer; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        norm(p + "norm_attn", d);
        for (const char *n : {"q", "k", "v", "out"}) linear(p + "attn." + n, d, d, std::strcmp(n, "k") != 0);
        norm(p + "norm_ffn", d);
        linear(p + "ffn.fc1", d, 4 * d, true);
        linear(p + "ffn.fc2", 4 * d, d, true);
    }
    for (int32_t i = 0; i < g.n_text_layer; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        for (const char *a : {"self_attn", "cross_attn"}) {
            norm(p + (a[0] == 's' ? "norm_self" : "norm_cross"), D);
            for (const char *n : {"q", "k", "v", "out"}) linear(p + a + "." + n, D, D, std::strcmp(n, "k") != 0);
        }
        norm(p + "norm_ffn", D);
        linear(p + "ffn.fc1", D, 4 * D, true);
        linear(p + "ffn.fc2", 4 * D, D, true);
    }
    return t;
}

class LegacyBin {
public:
    LegacyBin &u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return *this;
    }
    LegacyBin &i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    LegacyBin &f32(float v) {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        return u32(u);
    }
    LegacyBin &raw(const std::string &s) {
        bytes += s;
        return *this;
    }

    // Magic, a tiny-but-valid Whisper geometry, a 80 x 201 filter bank and a 3-token vocabulary.
    static LegacyBin header(int32_t n_vocab = 51865, int32_t n_fft = 201) {
        LegacyBin b;
        b.u32(0x67676D6Cu);
        const int32_t hp[11] = {n_vocab, 1500, 64, 2, 2, 448, 64, 2, 2, 80, 1};
        for (int32_t v : hp) b.i32(v);
        b.i32(80).i32(n_fft);
        for (int i = 0; i < 80 * 201; ++i) b.f32(static_cast<float>(i % 7) * 0.125f);
        b.i32(3);
        for (const char *t : {"!", "hello", ""}) b.u32(static_cast<uint32_t>(std::strlen(t))).raw(t);
        return b;
    }

    // The header of `g` with its filter bank (n_mels x 201 values, i % 7 * 0.125 when empty) and
    // vocabulary.
    static LegacyBin header(const LegacyGeometry &g, const std::vector<float> &filters,
                            const std::vector<std::string> &pieces) {
        LegacyBin b;
        b.u32(0x67676D6Cu);
        for (int32_t v : {g.n_vocab, g.n_audio_ctx, g.n_audio_state, g.n_audio_head, g.n_audio_layer, g.n_text_ctx,
                          g.n_text_state, g.n_text_head, g.n_text_layer, g.n_mels, g.ftype}) {
            b.i32(v);
        }
        b.i32(g.n_mels).i32(201);
        for (int i = 0; i < g.n_mels * 201; ++i) {
            b.f32(filters.empty() ? static_cast<float>(i % 7) * 0.125f : filters[static_cast<size_t>(i)]);
        }
        b.i32(static_cast<int32_t>(pieces.size()));
        for (const std::string &p : pieces) b.u32(static_cast<uint32_t>(p.size())).raw(p);
        return b;
    }

    // A whole model: the header, then every tensor in F32 under its legacy name.
    static LegacyBin model(const LegacyGeometry &g, const std::vector<float> &filters,
                           const std::vector<std::string> &pieces, const std::vector<LegacyTensor> &tensors) {
        LegacyBin b = header(g, filters, pieces);
        for (const LegacyTensor &t : tensors) b.tensor_values(legacy_tensor_name(t.canonical), t.ne, t.values);
        return b;
    }

    // An F32 tensor record with these values (empty: i * 0.5).
    LegacyBin &tensor_values(const std::string &name, const std::vector<int64_t> &ne, const std::vector<float> &values) {
        i32(static_cast<int32_t>(ne.size())).i32(static_cast<int32_t>(name.size())).i32(0);
        size_t n = 1;
        for (int64_t e : ne) {
            i32(static_cast<int32_t>(e));
            n *= static_cast<size_t>(e);
        }
        raw(name);
        bytes.reserve(bytes.size() + 4 * n);
        for (size_t i = 0; i < n; ++i) f32(values.empty() ? static_cast<float>(i) * 0.5f : values[i]);
        return *this;
    }

    // A tensor record with F32 data i * 0.5 (type 0) or F16 zeros (type 1).
    LegacyBin &tensor(const std::string &name, std::vector<int32_t> ne, int32_t type = 0) {
        i32(static_cast<int32_t>(ne.size())).i32(static_cast<int32_t>(name.size())).i32(type);
        size_t n = 1;
        for (int32_t e : ne) {
            i32(e);
            n *= static_cast<size_t>(e);
        }
        raw(name);
        for (size_t i = 0; i < n; ++i) {
            if (type == 0) {
                f32(static_cast<float>(i) * 0.5f);
            } else {
                bytes.append(2, '\0');
            }
        }
        return *this;
    }

    std::string bytes;
};

} // namespace tolva::test
