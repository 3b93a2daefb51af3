// The ecapa_tdnn language-identification run: the session, the host-side input preparation and the
// graph of the whole network for one clip.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/model.h"
#include "core/compute.h"

namespace transcribe::ecapa_tdnn {

struct Session : transcribe_langid_session {
    ~Session() override;

    std::vector<float> mel;            // M rows of T
    std::vector<float> frames;         // T rows of M
    std::vector<float> im2col;         // T rows of W
    std::array<std::vector<int32_t>, kBlocks> reflect; // T + 2·pᵢ entries for blocks 1 … 3
};

struct Graph {
    ggml_cgraph *graph = nullptr;
    ggml_tensor *im2col = nullptr;
    std::array<ggml_tensor *, kBlocks> reflect{};
    ggml_tensor *chunk_ids = nullptr;
    ggml_tensor *logits = nullptr;
    DumpList dumps; // named intermediate tensors
};

inline constexpr size_t kGraphNodes = 2048;

// Frame-major features (T rows of M) unfolded into T rows of W for the stage-0 product.
void build_blk0_im2col(const HParams &hp, const float *frames, int64_t T, std::vector<float> &out);
// Frame order of a sequence padded by p frames at each end by reflection (edge frame not repeated).
void build_reflect_index(int64_t T, int64_t p, std::vector<int32_t> &out);

ggml_tensor *tdnn_1x1(ggml_context *ctx, const TdnnLayer &layer, ggml_tensor *x);
Graph build_graph(ggml_context *ctx, const Model &model, int64_t T);

const LangidLabels *langid_labels(const transcribe_model *model);
transcribe_langid_session *langid_new_session();
int langid_run(transcribe_langid_session *session, const float *samples, int n, std::vector<float> &logits);

} // namespace transcribe::ecapa_tdnn
