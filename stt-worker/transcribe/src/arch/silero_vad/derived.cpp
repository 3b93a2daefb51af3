// The weights scoring uses, built once from the loaded ones: the STFT basis padded to whole groups of
// 8 rows, each convolution unrolled into one dense matrix over a whole window (so a block of windows
// is four matrix products, each over the matrix's kernel band where it has one), the summed LSTM
// bias, and host copies for the CPU LSTM step.
#include <cstring>
#include <limits>
#include <vector>

#include "arch/silero_vad/model.h"
#include "ggml-alloc.h"

namespace transcribe::silero_vad {

namespace {

// Saturates instead of wrapping: the sizes are compared with a ceiling, never used as they are.
int64_t mul_sat(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<int64_t>::max();
    return r;
}

int64_t add_sat(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<int64_t>::max();
    return r;
}

std::vector<float> read_tensor(const ggml_tensor *t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

void write_tensor(ggml_tensor *t, const std::vector<float> &v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

std::vector<float> padded_basis(const HParams &hp, const std::vector<float> &basis) {
    const size_t n_fft = static_cast<size_t>(hp.n_fft);
    const size_t B = static_cast<size_t>(hp.n_bins);
    const size_t Bp = static_cast<size_t>(hp.n_bins_padded);
    std::vector<float> out(n_fft * 2 * Bp, 0.0f);
    std::memcpy(out.data(), basis.data(), B * n_fft * sizeof(float));
    std::memcpy(out.data() + Bp * n_fft, basis.data() + B * n_fft, B * n_fft * sizeof(float));
    return out;
}

// Row t*C_out + o, column u*W + i holds the weight of tap k from input channel i to output channel o,
// where u = t*stride + k - 1; taps outside the window stay zero (the convolution's zero padding).
std::vector<float> unrolled_conv(const HParams &hp, int l, const std::vector<float> &w) {
    const int64_t T_in = steps_in(hp, l);
    const int64_t T_out = hp.enc_steps[l];
    const int64_t W = width_in(hp, l);
    const int64_t C_in = hp.encoder_channels[l];
    const int64_t C_out = hp.encoder_channels[l + 1];
    const int64_t stride = hp.encoder_strides[l];
    const int64_t cols = W * T_in;
    std::vector<float> m(static_cast<size_t>(cols * C_out * T_out), 0.0f);
    for (int64_t t = 0; t < T_out; ++t) {
        for (int64_t o = 0; o < C_out; ++o) {
            float *row = m.data() + (t * C_out + o) * cols;
            for (int64_t k = 0; k < 3; ++k) {
                const int64_t u = t * stride + k - 1;
                if (u < 0 || u >= T_in) continue;
                for (int64_t i = 0; i < C_in; ++i) row[u * W + i] = w[static_cast<size_t>(k + 3 * (i + C_in * o))];
            }
        }
    }
    return m;
}

std::vector<float> repeated_bias(const HParams &hp, int l, const std::vector<float> &b) {
    const size_t T_out = static_cast<size_t>(hp.enc_steps[l]);
    std::vector<float> out;
    out.reserve(T_out * b.size());
    for (size_t t = 0; t < T_out; ++t) out.insert(out.end(), b.begin(), b.end());
    return out;
}

} // namespace

int64_t kernel_band_offset(const HParams &hp, int l) {
    const int64_t T_in = steps_in(hp, l);
    const int64_t stride = hp.encoder_strides[l];
    const int64_t cols = width_in(hp, l) * T_in;
    for (int64_t t = 0; t < hp.enc_steps[l]; ++t) {
        const int64_t first = t * stride - 1;
        if (first >= 0 && first + 2 < T_in) {
            const int64_t row = t * hp.encoder_channels[l + 1];
            return (row * cols + first * width_in(hp, l)) * int64_t(sizeof(float));
        }
    }
    return -1;
}

int64_t derived_weight_bytes(const HParams &hp) {
    const int64_t H = hp.lstm_hidden;
    int64_t floats = mul_sat(hp.n_fft, 2 * int64_t(hp.n_bins_padded));
    for (int l = 0; l < kLayers; ++l) {
        const int64_t rows = mul_sat(hp.encoder_channels[l + 1], hp.enc_steps[l]);
        floats = add_sat(floats, mul_sat(mul_sat(width_in(hp, l), steps_in(hp, l)), rows));
        floats = add_sat(floats, rows);
    }
    floats = add_sat(floats, 4 * H);          // summed LSTM bias
    floats = add_sat(floats, H * 4 * H + H);  // host recurrent matrix and head weight
    return mul_sat(floats, int64_t(sizeof(float)));
}

int build_derived_weights(Model &m) {
    const HParams &hp = m.hp;
    if (derived_weight_bytes(hp) > kDerivedBytesCeiling) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const int64_t H = hp.lstm_hidden;

    ggml_init_params ip{};
    ip.mem_size = 11 * ggml_tensor_overhead();
    ip.no_alloc = true;
    if (m.derived_ctx != nullptr) ggml_free(m.derived_ctx);
    m.derived_ctx = ggml_init(ip);
    if (m.derived_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_context *ctx = m.derived_ctx;
    m.stft_basis_padded = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.n_fft, 2 * int64_t(hp.n_bins_padded));
    for (int l = 0; l < kLayers; ++l) {
        const int64_t rows = int64_t(hp.encoder_channels[l + 1]) * hp.enc_steps[l];
        m.layer_matrix[l] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width_in(hp, l) * steps_in(hp, l), rows);
        m.layer_bias[l] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, rows);
    }
    m.lstm_bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4 * H);
    if (m.derived_buffer != nullptr) ggml_backend_buffer_free(m.derived_buffer);
    m.derived_buffer = ggml_backend_alloc_ctx_tensors(ctx, m.plan.primary);
    if (m.derived_buffer == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_backend_buffer_set_usage(m.derived_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    write_tensor(m.stft_basis_padded, padded_basis(hp, read_tensor(m.w.stft_basis)));
    for (int l = 0; l < kLayers; ++l) {
        write_tensor(m.layer_matrix[l], unrolled_conv(hp, l, read_tensor(m.w.conv_w[l])));
        write_tensor(m.layer_bias[l], repeated_bias(hp, l, read_tensor(m.w.conv_b[l])));
        m.kernel_band[l] = kernel_band_offset(hp, l);
    }
    std::vector<float> bias = read_tensor(m.w.lstm_b_ih);
    const std::vector<float> bias_hh = read_tensor(m.w.lstm_b_hh);
    for (size_t j = 0; j < bias.size(); ++j) bias[j] += bias_hh[j];
    write_tensor(m.lstm_bias, bias);

    const std::vector<float> w_hh = read_tensor(m.w.lstm_w_hh); // element j*H + k: unit k to gate row j
    m.w_hh_t.assign(static_cast<size_t>(H * 4 * H), 0.0f);
    for (int64_t j = 0; j < 4 * H; ++j) {
        for (int64_t k = 0; k < H; ++k) m.w_hh_t[static_cast<size_t>(k * 4 * H + j)] = w_hh[static_cast<size_t>(j * H + k)];
    }
    m.head_w = read_tensor(m.w.head_w);
    m.head_b = read_tensor(m.w.head_b)[0];
    return TRANSCRIBE_OK;
}

} // namespace transcribe::silero_vad
