/*
 * Computes cosine and sine tables for a run of positions on the host, then rotates feature rows in
 * the graph with them. The table layout and the graph side must agree on the pairing of columns i
 * and i + dims/2.
 */
#include "blocks/rotary.h"

#include <cmath>
#include <cstddef>

namespace transcribe {

void rope_tables(float theta, int dims, int first, int count, std::vector<float> &cos_out,
                 std::vector<float> &sin_out) {
    const size_t n = static_cast<size_t>(count) * static_cast<size_t>(dims > 0 ? dims : 0);
    cos_out.assign(n, 0.0f);
    sin_out.assign(n, 0.0f);
    const int half = dims / 2;
    std::vector<float> inv(static_cast<size_t>(half > 0 ? half : 0));
    for (int i = 0; i < half; ++i) {
        const float exponent = static_cast<float>(2 * i) / static_cast<float>(dims);
        inv[static_cast<size_t>(i)] =
            1.0f / static_cast<float>(std::pow(static_cast<double>(theta), static_cast<double>(exponent)));
    }
    // With dims = 4 and theta = 10000, inv is {1, 0.01}, so position 3 gets the angles {3, 0.03,
    // 3, 0.03} across its row. An odd dims leaves the last column at zero.
    for (int r = 0; r < count; ++r) {
        const float p = static_cast<float>(first + r);
        float *c = cos_out.data() + static_cast<size_t>(r) * static_cast<size_t>(dims);
        float *s = sin_out.data() + static_cast<size_t>(r) * static_cast<size_t>(dims);
        for (int i = 0; i < half; ++i) {
            const float angle = inv[static_cast<size_t>(i)] * p;
            c[i] = c[i + half] = static_cast<float>(std::cos(static_cast<double>(angle)));
            s[i] = s[i + half] = static_cast<float>(std::sin(static_cast<double>(angle)));
        }
    }
}

ggml_tensor *apply_rope_tables(ggml_context *ctx, ggml_tensor *x, ggml_tensor *cos, ggml_tensor *sin) {
    const int64_t half = x->ne[0] / 2;
    const size_t es = ggml_element_size(x);
    // The halves are read in place: negation and concatenation take strided rows.
    ggml_tensor *x1 = ggml_view_3d(ctx, x, half, x->ne[1], x->ne[2], x->nb[1], x->nb[2], 0);
    ggml_tensor *x2 = ggml_view_3d(ctx, x, half, x->ne[1], x->ne[2], x->nb[1], x->nb[2], half * es);
    // A row {a, b, c, d} gives rotated = {-c, -d, a, b}, so element 0 becomes a cos - c sin and
    // element 2 becomes c cos + a sin.
    ggml_tensor *rotated = ggml_concat(ctx, ggml_neg(ctx, x2), x1, 0);
    return ggml_add(ctx, ggml_mul(ctx, x, cos), ggml_mul(ctx, rotated, sin));
}

} // namespace transcribe
