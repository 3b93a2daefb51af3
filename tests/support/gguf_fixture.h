// Tiny GGUF model files made at test time with ggml's own GGUF writer. Tensor values come from a
// seeded generator, so the same seed always gives the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"

struct gguf_context;

namespace tolva::test {

// Values in [-1, 1) from a fixed generator; the same (seed, n) always gives the same values.
std::vector<float> seeded_values(uint32_t seed, size_t n);

class GgufFixture {
public:
    GgufFixture();
    ~GgufFixture();
    GgufFixture(const GgufFixture &) = delete;
    GgufFixture &operator=(const GgufFixture &) = delete;

    // Key-value pairs, in the order they are added.
    GgufFixture &str(const std::string &key, const std::string &value);
    GgufFixture &u32(const std::string &key, uint32_t value);
    GgufFixture &i32(const std::string &key, int32_t value);
    GgufFixture &f32(const std::string &key, float value);
    GgufFixture &f64(const std::string &key, double value);
    GgufFixture &boolean(const std::string &key, bool value);
    GgufFixture &strings(const std::string &key, const std::vector<std::string> &values);
    GgufFixture &i32s(const std::string &key, const std::vector<int32_t> &values);
    GgufFixture &u32s(const std::string &key, const std::vector<uint32_t> &values);
    GgufFixture &f32s(const std::string &key, const std::vector<float> &values);
    GgufFixture &bytes(const std::string &key, const std::vector<uint8_t> &values); // an array of UINT8

    // An F32 tensor (ggml order: ne[0] fastest) filled with seeded_values(seed, n).
    GgufFixture &tensor_f32(const std::string &name, const std::vector<int64_t> &ne, uint32_t seed);
    // An F32 tensor with the given values (their count must match the extents).
    GgufFixture &tensor_f32(const std::string &name, const std::vector<int64_t> &ne, const std::vector<float> &values);
    // An F16 tensor with seeded values, rounded to half precision.
    GgufFixture &tensor_f16(const std::string &name, const std::vector<int64_t> &ne, uint32_t seed);
    // A tensor of any type from raw bytes (their count must be the tensor's byte size).
    GgufFixture &tensor_raw(const std::string &name, ggml_type type, const std::vector<int64_t> &ne,
                            const std::vector<uint8_t> &bytes);

    // Writes the file; false on failure.
    bool write(const std::string &path) const;

private:
    ggml_tensor *new_tensor(const std::string &name, ggml_type type, const std::vector<int64_t> &ne);

    gguf_context *gguf_ = nullptr;
    std::vector<ggml_context *> tensor_ctxs_;
};

// The smallest valid GGUF: only general.architecture. Returns the path.
std::string write_minimal_gguf(const std::string &path, const std::string &architecture);

} // namespace tolva::test
