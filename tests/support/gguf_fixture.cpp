/*
 * Collects key-value pairs and tensors in one gguf context and writes them out as a GGUF file.
 * Setters and tensor methods return the fixture, so a test chains them and ends with write(), the
 * step that touches the disk. Each tensor gets its own ggml context, held until the destructor,
 * because the gguf context keeps a pointer to the tensor's data instead of a copy. Extents or
 * value counts that do not fit throw std::invalid_argument.
 */
#include "gguf_fixture.h"

#include <cstring>
#include <stdexcept>

#include "gguf.h"

namespace tolva::test {

std::vector<float> seeded_values(uint32_t seed, size_t n) {
    std::vector<float> v(n);
    // Multiplying by an odd constant modulo 2^32 maps different seeds to different states, so
    // neighbouring seeds such as 1 and 2 start far apart. The unsigned wrap-around is well
    // defined.
    uint32_t s = seed * 2654435761u + 0x9E3779B9u;
    for (size_t i = 0; i < n; ++i) {
        // xorshift32
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        // The top 24 bits fit a float exactly; dividing by 2^23 gives [0, 2) and subtracting 1
        // gives [-1, 1). For s = 0x80000000 the shift leaves 2^23, so the value is 0.
        v[i] = static_cast<float>(s >> 8) / static_cast<float>(1u << 23) - 1.0f;
    }
    return v;
}

GgufFixture::GgufFixture() : gguf_(gguf_init_empty()) {}

GgufFixture::~GgufFixture() {
    gguf_free(gguf_);
    // The tensor data must last this long, since write() reads it through the gguf context and may
    // be called more than once.
    for (ggml_context *c : tensor_ctxs_) ggml_free(c);
}

GgufFixture &GgufFixture::str(const std::string &key, const std::string &value) {
    gguf_set_val_str(gguf_, key.c_str(), value.c_str());
    return *this;
}

GgufFixture &GgufFixture::u32(const std::string &key, uint32_t value) {
    gguf_set_val_u32(gguf_, key.c_str(), value);
    return *this;
}

GgufFixture &GgufFixture::i32(const std::string &key, int32_t value) {
    gguf_set_val_i32(gguf_, key.c_str(), value);
    return *this;
}

GgufFixture &GgufFixture::f32(const std::string &key, float value) {
    gguf_set_val_f32(gguf_, key.c_str(), value);
    return *this;
}

GgufFixture &GgufFixture::f64(const std::string &key, double value) {
    gguf_set_val_f64(gguf_, key.c_str(), value);
    return *this;
}

GgufFixture &GgufFixture::boolean(const std::string &key, bool value) {
    gguf_set_val_bool(gguf_, key.c_str(), value);
    return *this;
}

GgufFixture &GgufFixture::strings(const std::string &key, const std::vector<std::string> &values) {
    // These pointers borrow from `values` and are needed only during the call below, which copies
    // the strings.
    std::vector<const char *> ptrs;
    for (const auto &s : values) ptrs.push_back(s.c_str());
    gguf_set_arr_str(gguf_, key.c_str(), ptrs.data(), ptrs.size());
    return *this;
}

GgufFixture &GgufFixture::i32s(const std::string &key, const std::vector<int32_t> &values) {
    gguf_set_arr_data(gguf_, key.c_str(), GGUF_TYPE_INT32, values.data(), values.size());
    return *this;
}

GgufFixture &GgufFixture::u32s(const std::string &key, const std::vector<uint32_t> &values) {
    gguf_set_arr_data(gguf_, key.c_str(), GGUF_TYPE_UINT32, values.data(), values.size());
    return *this;
}

GgufFixture &GgufFixture::f32s(const std::string &key, const std::vector<float> &values) {
    gguf_set_arr_data(gguf_, key.c_str(), GGUF_TYPE_FLOAT32, values.data(), values.size());
    return *this;
}

GgufFixture &GgufFixture::bytes(const std::string &key, const std::vector<uint8_t> &values) {
    gguf_set_arr_data(gguf_, key.c_str(), GGUF_TYPE_UINT8, values.data(), values.size());
    return *this;
}

ggml_tensor *GgufFixture::new_tensor(const std::string &name, ggml_type type, const std::vector<int64_t> &ne) {
    // ggml tensors have at most four dimensions.
    if (ne.empty() || ne.size() > 4) throw std::invalid_argument("tensor extents: 1 to 4 values");
    int64_t n = 1;
    for (int64_t e : ne) n *= e;
    ggml_init_params p{};
    // Room for the tensor's header, its data and some slack for alignment. Extents {3, 4} in F32
    // need 12 elements, so 48 bytes of data.
    p.mem_size = ggml_tensor_overhead() + ggml_row_size(type, n) + 256;
    // With allocation on, t->data points into this context, and the callers copy straight into it.
    p.no_alloc = false;
    ggml_context *ctx = ggml_init(p);
    // Recorded before the callers check their counts, so the destructor also frees the context of
    // a tensor that was rejected.
    tensor_ctxs_.push_back(ctx);
    ggml_tensor *t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.data());
    // The name must be set before gguf_add_tensor, which takes it from the tensor.
    ggml_set_name(t, name.c_str());
    return t;
}

GgufFixture &GgufFixture::tensor_f32(const std::string &name, const std::vector<int64_t> &ne, uint32_t seed) {
    int64_t n = 1;
    for (int64_t e : ne) n *= e;
    return tensor_f32(name, ne, seeded_values(seed, static_cast<size_t>(n)));
}

GgufFixture &GgufFixture::tensor_f32(const std::string &name, const std::vector<int64_t> &ne,
                                     const std::vector<float> &values) {
    ggml_tensor *t = new_tensor(name, GGML_TYPE_F32, ne);
    // Checked before the copy, which would otherwise run past one of the two buffers.
    if (static_cast<size_t>(ggml_nelements(t)) != values.size()) throw std::invalid_argument("value count");
    std::memcpy(t->data, values.data(), values.size() * sizeof(float));
    gguf_add_tensor(gguf_, t);
    return *this;
}

GgufFixture &GgufFixture::tensor_f16(const std::string &name, const std::vector<int64_t> &ne, uint32_t seed) {
    ggml_tensor *t = new_tensor(name, GGML_TYPE_F16, ne);
    const auto v = seeded_values(seed, static_cast<size_t>(ggml_nelements(t)));
    ggml_fp32_to_fp16_row(v.data(), static_cast<ggml_fp16_t *>(t->data), static_cast<int64_t>(v.size()));
    gguf_add_tensor(gguf_, t);
    return *this;
}

GgufFixture &GgufFixture::tensor_raw(const std::string &name, ggml_type type, const std::vector<int64_t> &ne,
                                     const std::vector<uint8_t> &bytes) {
    ggml_tensor *t = new_tensor(name, type, ne);
    // For block-quantised types the byte size counts whole blocks, so it is not the element count
    // times a fixed element size.
    if (ggml_nbytes(t) != bytes.size()) throw std::invalid_argument("byte count");
    std::memcpy(t->data, bytes.data(), bytes.size());
    gguf_add_tensor(gguf_, t);
    return *this;
}

// The last argument, false, asks for the tensor data as well as the metadata.
bool GgufFixture::write(const std::string &path) const { return gguf_write_to_file(gguf_, path.c_str(), false); }

std::string write_minimal_gguf(const std::string &path, const std::string &architecture) {
    GgufFixture f;
    f.str("general.architecture", architecture);
    if (!f.write(path)) throw std::runtime_error("cannot write " + path);
    return path;
}

} // namespace tolva::test
