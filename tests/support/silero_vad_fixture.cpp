/*
 * Writes random Silero VAD weights in two file formats, GGUF and the binary record format.
 * silero_tensors lists names and shapes, silero_values fills them from a seed, and both writers
 * walk that list with the same per-tensor seeds, so one seed and shape give the same default
 * weights in either file. The GGUF side can leave out or alter entries on request. The binary side
 * first builds a SileroBinFile in memory, which a test can change before write_silero_bin puts it
 * on disk.
 */
#include "silero_vad_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "gguf_fixture.h"

namespace tolva::test {

namespace {

// Lookups use `at`, which throws for an unknown name, so a tensor added to silero_tensors needs a
// row here too.
const std::map<std::string, std::string> &record_names() {
    static const std::map<std::string, std::string> names = {
        {"enc.0.conv.weight", "_model.encoder.0.reparam_conv.weight"},
        {"enc.0.conv.bias", "_model.encoder.0.reparam_conv.bias"},
        {"enc.1.conv.weight", "_model.encoder.1.reparam_conv.weight"},
        {"enc.1.conv.bias", "_model.encoder.1.reparam_conv.bias"},
        {"enc.2.conv.weight", "_model.encoder.2.reparam_conv.weight"},
        {"enc.2.conv.bias", "_model.encoder.2.reparam_conv.bias"},
        {"enc.3.conv.weight", "_model.encoder.3.reparam_conv.weight"},
        {"enc.3.conv.bias", "_model.encoder.3.reparam_conv.bias"},
        {"lstm.weight_ih", "_model.decoder.rnn.weight_ih"},
        {"lstm.weight_hh", "_model.decoder.rnn.weight_hh"},
        {"lstm.bias_ih", "_model.decoder.rnn.bias_ih"},
        {"lstm.bias_hh", "_model.decoder.rnn.bias_hh"},
        {"head.weight", "_model.decoder.decoder.2.weight"},
        {"head.bias", "_model.decoder.decoder.2.bias"},
        {"frontend.stft_basis", "_model.stft.forward_basis_buffer"},
    };
    return names;
}

// Seed 2 and slot 3 give 66. Neighbouring seeds share no tensor seed as long as there are at most
// 31 slots.
uint32_t tensor_seed(uint32_t seed, size_t slot) { return seed * 31u + static_cast<uint32_t>(slot) + 1u; }

// The result is still 32-bit but holds only values that a half can represent, so it equals what a
// reader gets back from half storage.
std::vector<float> rounded_to_half(std::vector<float> v) {
    for (float &x : v) x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
    return v;
}

// Lowest byte first, whatever the byte order of the host.
void put_u32(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

template <typename T> std::vector<uint8_t> raw_bytes(const std::vector<T> &v) {
    std::vector<uint8_t> out(v.size() * sizeof(T));
    std::memcpy(out.data(), v.data(), out.size());
    return out;
}

} // namespace

SileroShape SileroShape::small() {
    SileroShape s;
    s.n_fft = 16;
    s.hop_length = 8;
    s.frame_samples = 32;
    s.context_samples = 8;
    s.reflect_pad = 8;
    s.lstm_hidden = 8;
    // Five widths bound four convolutions, each with its own stride. The first width is the bin
    // count of the 16-point transform, 16 / 2 + 1 = 9.
    s.encoder_channels = {9, 6, 5, 4, 8};
    s.encoder_strides = {1, 2, 2, 2};
    return s;
}

// The position in this list picks a tensor's seed and its place in the binary file, so reordering
// it changes both.
std::vector<SileroTensor> silero_tensors(const SileroShape &s) {
    const auto &C = s.encoder_channels;
    const int64_t H = s.lstm_hidden;
    std::vector<SileroTensor> t;
    for (int l = 0; l < 4; ++l) {
        const std::string p = "enc." + std::to_string(l) + ".conv.";
        t.push_back({p + "weight", {3, C[l], C[l + 1]}});
        t.push_back({p + "bias", {C[l + 1]}});
    }
    // The factor 4 stacks the LSTM's three gates and its candidate state in one matrix; a hidden
    // size of 8 gives 32 rows.
    t.push_back({"lstm.weight_ih", {C[4], 4 * H}});
    t.push_back({"lstm.weight_hh", {H, 4 * H}});
    t.push_back({"lstm.bias_ih", {4 * H}});
    t.push_back({"lstm.bias_hh", {4 * H}});
    t.push_back({"head.weight", {H}});
    t.push_back({"head.bias", {1}});
    // Two rows per frequency bin, for the real and the imaginary part: n_fft = 16 gives {16, 18}.
    t.push_back({"frontend.stft_basis", {s.n_fft, 2 * (int64_t(s.n_fft) / 2 + 1)}});
    return t;
}

std::vector<float> silero_values(const SileroTensor &tensor, uint32_t seed) {
    int64_t n = 1;
    for (int64_t e : tensor.ne) n *= e;
    std::vector<float> v = seeded_values(seed, static_cast<size_t>(n));
    // Weights scaled by their fan-in keep a random model's gates and probabilities away from
    // saturation, where differences between implementations would not show.
    const bool bias = tensor.ne.size() == 1;
    // A convolution counts kernel length times input channels, so {3, 9, 6} has a fan-in of 27 and
    // a scale of about 0.385. A matrix counts its first extent. One-dimensional tensors,
    // head.weight among them, use the fixed 10, a scale of about 0.632.
    const double fan_in = bias ? 10.0 : static_cast<double>(tensor.ne[0] * (tensor.ne.size() == 3 ? tensor.ne[1] : 1));
    const float scale = static_cast<float>(2.0 / std::sqrt(fan_in));
    for (float &x : v) x *= scale;
    return v;
}

std::string silero_record_name(const std::string &tensor_name) { return record_names().at(tensor_name); }

bool write_silero_gguf(const std::string &path, const SileroShape &s, uint32_t seed, const SileroGgufOptions &o) {
    GgufFixture f;
    // One set of names covers both metadata keys and tensors.
    auto keep = [&](const std::string &name) { return o.omit.count(name) == 0; };
    f.str("general.architecture", "silero_vad");
    if (o.with_variant) f.str("stt.variant", o.variant);
    const std::pair<const char *, uint32_t> scalars[] = {
        {"stt.frontend.sample_rate", s.sample_rate},
        {"stt.frontend.n_fft", s.n_fft},
        {"stt.frontend.hop_length", s.hop_length},
        {"stt.vad.frame_samples", s.frame_samples},
        {"stt.silero_vad.context_samples", s.context_samples},
        {"stt.silero_vad.reflect_pad", s.reflect_pad},
        {"stt.silero_vad.lstm_hidden", s.lstm_hidden},
    };
    for (const auto &[key, value] : scalars) {
        if (keep(key)) f.u32(key, value);
    }
    if (keep("stt.silero_vad.encoder_channels")) f.i32s("stt.silero_vad.encoder_channels", s.encoder_channels);
    if (keep("stt.silero_vad.encoder_strides")) f.i32s("stt.silero_vad.encoder_strides", s.encoder_strides);

    const std::vector<SileroTensor> tensors = silero_tensors(s);
    // The seed follows the position in the full list, so omitting one tensor leaves the values of
    // the others unchanged.
    for (size_t i = 0; i < tensors.size(); ++i) {
        SileroTensor t = tensors[i];
        if (!keep(t.name)) continue;
        const auto ne = o.tensor_ne.find(t.name);
        if (ne != o.tensor_ne.end()) t.ne = ne->second;
        // A file whose key values are refused still needs tensors ggml can write.
        for (int64_t &e : t.ne) e = std::max<int64_t>(e, 1);
        std::vector<float> values = silero_values(t, tensor_seed(seed, i));
        if (o.round_to_half.count(t.name)) values = rounded_to_half(values);
        const auto type = o.tensor_types.find(t.name);
        if (type == o.tensor_types.end()) {
            f.tensor_f32(t.name, t.ne, values);
        } else if (type->second == GGML_TYPE_F16) {
            // This call takes the seed and not `values`, so the rounding above has no effect on a
            // tensor given this type.
            f.tensor_f16(t.name, t.ne, tensor_seed(seed, i));
        } else {
            // Other types are filled with zero bytes of the right size: the bytes of one row times
            // the number of rows. A Q8_0 tensor of {64, 10} takes 68 * 10 = 680 bytes. For block
            // types the first extent must be a multiple of the block size.
            const size_t bytes = ggml_row_size(type->second, t.ne[0]) * static_cast<size_t>(values.size() / t.ne[0]);
            f.tensor_raw(t.name, type->second, t.ne, std::vector<uint8_t>(bytes, 0));
        }
    }
    return f.write(path);
}

SileroBinFile silero_bin(uint32_t seed, const std::set<std::string> &half_records) {
    SileroBinFile file;
    file.fixed = {512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1};
    const std::vector<SileroTensor> tensors = silero_tensors(SileroShape::standard());
    for (size_t i = 0; i < tensors.size(); ++i) {
        const SileroTensor &t = tensors[i];
        SileroBinRecord r;
        r.name = silero_record_name(t.name);
        // The basis is recorded with an extra middle extent of 1. These sizes are literals and
        // have to be changed along with the standard shape. head.bias keeps an empty extent list
        // and is stored as a scalar with one value.
        if (t.name == "frontend.stft_basis") {
            r.ne = {256, 1, 258};
        } else if (t.name != "head.bias") {
            r.ne.assign(t.ne.begin(), t.ne.end());
        }
        const std::vector<float> values = silero_values(t, tensor_seed(seed, i));
        // The set holds GGUF tensor names, not the longer record names.
        if (half_records.count(t.name)) {
            r.type = 1;
            std::vector<ggml_fp16_t> half(values.size());
            for (size_t k = 0; k < values.size(); ++k) half[k] = ggml_fp32_to_fp16(values[k]);
            r.data = raw_bytes(half);
        } else {
            r.data = raw_bytes(values);
        }
        file.records.push_back(r);
    }
    return file;
}

bool write_silero_bin(const std::string &path, const SileroBinFile &file) {
    std::vector<uint8_t> out;
    // The magic lands on disk as 6C 6D 67 67. The 10 after it is the length of the "silero-16k"
    // string and must change with it.
    put_u32(out, 0x67676D6Cu);
    put_u32(out, 10);
    for (char c : std::string("silero-16k")) out.push_back(static_cast<uint8_t>(c));
    for (uint32_t v : file.version) put_u32(out, v);
    for (uint32_t v : file.fixed) put_u32(out, v);
    // Each record is the extent count, name length and type, then the extents, the name and the
    // data. No data size is written, so a reader has to derive it from the extents and the type.
    for (const SileroBinRecord &r : file.records) {
        put_u32(out, static_cast<uint32_t>(r.ne.size()));
        put_u32(out, static_cast<uint32_t>(r.name.size()));
        put_u32(out, r.type);
        for (uint32_t e : r.ne) put_u32(out, e);
        out.insert(out.end(), r.name.begin(), r.name.end());
        out.insert(out.end(), r.data.begin(), r.data.end());
    }
    // Bytes that follow the last record, for a file that runs on past its expected end; an empty
    // list adds nothing.
    out.insert(out.end(), file.trailing.begin(), file.trailing.end());
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // Closing comes first so that the file is closed even after a short write. Its result counts
    // because buffered data may only fail when it is flushed.
    return std::fclose(f) == 0 && ok;
}

} // namespace tolva::test
