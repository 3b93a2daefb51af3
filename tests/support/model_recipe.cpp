#include "model_recipe.h"

#include <algorithm>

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
    for (const auto &key : edits.removed) {
        kv.erase(std::remove_if(kv.begin(), kv.end(), [&](const auto &e) { return e.first == key; }), kv.end());
    }
    return kv;
}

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
            else g.strings(key, x);
        },
        v);
}

bool TensorWriter::removed(const std::string &name) const {
    const auto &list = edits_.removed_tensors;
    return std::find(list.begin(), list.end(), name) != list.end();
}

void TensorWriter::add(const std::string &name, const std::vector<int64_t> &ne, char kind, float scale, float offset) {
    if (removed(name)) return;
    int64_t n = 1;
    for (int64_t e : ne) n *= e;
    std::vector<float> v = seeded_values(seed_++, static_cast<size_t>(n));
    for (float &x : v) x = x * scale + offset;
    ggml_type type = GGML_TYPE_F32;
    if (kind == 'm') type = edits_.matrix_type;
    if (kind == 'c' && edits_.matrix_type == GGML_TYPE_F16) type = GGML_TYPE_F16;
    if (auto it = edits_.tensor_types.find(name); it != edits_.tensor_types.end()) type = it->second;
    store(name, ne, type, std::move(v));
}

void TensorWriter::add_values(const std::string &name, const std::vector<int64_t> &ne, ggml_type type,
                              std::vector<float> v) {
    if (!removed(name)) store(name, ne, type, std::move(v));
}

void TensorWriter::store(const std::string &name, const std::vector<int64_t> &ne, ggml_type type,
                         std::vector<float> v) {
    const int64_t n = static_cast<int64_t>(v.size());
    if (edits_.edit_values) edits_.edit_values(name, v);
    std::vector<uint8_t> bytes(ggml_row_size(type, ne[0]) * static_cast<size_t>(n / ne[0]));
    ggml_quantize_chunk(type, v.data(), bytes.data(), 0, n / ne[0], ne[0], nullptr);
    std::vector<float> back(v.size());
    if (type == GGML_TYPE_F32) {
        back = v;
    } else {
        ggml_get_type_traits(type)->to_float(bytes.data(), back.data(), n);
    }
    g_.tensor_raw(name, type, ne, bytes);
    if (values_ != nullptr) (*values_)[name] = TensorValues{ne, back};
}

} // namespace tolva::test
