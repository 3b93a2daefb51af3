// Rotary position tables computed on the host and applied in the graph: the half-split form, where
// element i pairs with element i + dims/2, with explicit cos/sin inputs instead of ggml's rope op.
#pragma once

#include <vector>

#include "ggml.h"

namespace transcribe {

// cos/sin rows [count, dims] for positions first .. first + count - 1, frequencies theta^(-2i/dims);
// both halves of a row hold the same angles.
void rope_tables(float theta, int dims, int first, int count, std::vector<float> &cos_out,
                 std::vector<float> &sin_out);

// x * cos + rotate_half(x) * sin, with x [dims, ...] and cos/sin broadcast over x's other axes.
ggml_tensor *apply_rope_tables(ggml_context *ctx, ggml_tensor *x, ggml_tensor *cos, ggml_tensor *sin);

} // namespace transcribe
