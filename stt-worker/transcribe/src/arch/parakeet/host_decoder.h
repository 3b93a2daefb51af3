// Host copies of a parakeet model's decoder head, made once at load: the CTC head as host floats, and
// for the transducer heads the prediction network and the joint as F32 tensors on CPU backends of
// their own, so that no decode step dequantises anything.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::parakeet {

struct ParakeetModel;

enum HeadKind : int32_t { HEAD_TDT = 0, HEAD_RNNT = 1, HEAD_CTC = 2 };

// One decoded token: the frame it was emitted at and the frames it covers (the TDT head's predicted
// duration, which may be 0; 1 for the other heads).
struct TdtToken {
    int32_t id = 0;
    float confidence = 0.0f;
    int32_t frame = 0;
    int32_t duration = 0;
};

// Gate blocks in the order input, forget, cell candidate, output: Wx and Wh are 4H rows of H floats.
struct HostLstmLayer {
    std::vector<float> wx, wh, bias; // emptied once uploaded
    ggml_tensor *wx_t = nullptr, *wh_t = nullptr, *bias_t = nullptr;
};

struct HostPredictor {
    HostPredictor() = default;
    HostPredictor(const HostPredictor &) = delete;
    HostPredictor &operator=(const HostPredictor &) = delete;
    ~HostPredictor();

    int32_t hidden = 0;
    int32_t vocab = 0;
    std::vector<float> embed; // V rows of H floats; the blank (V - 1) has a row too
    std::vector<HostLstmLayer> layers;
    ggml_context *ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    bool ready = false;

    void release();
};

struct HostJoint {
    HostJoint() = default;
    HostJoint(const HostJoint &) = delete;
    HostJoint &operator=(const HostJoint &) = delete;
    ~HostJoint();

    int32_t enc_dim = 0, pred_dim = 0, hidden = 0, n_out = 0;
    std::string activation;
    ggml_context *ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    bool ready = false;
    ggml_tensor *enc_w = nullptr, *enc_b = nullptr; // D x J, J
    ggml_tensor *pred_w = nullptr, *pred_b = nullptr; // H x J, J
    ggml_tensor *out_w = nullptr, *out_b = nullptr; // J x n_out, n_out: V token logits, then the durations

    void release();
};

struct HostDecoderWeights {
    uint32_t head_kind = 0; // 0 TDT, 1 RNN-T, 2 CTC
    HostPredictor predictor;
    HostJoint joint;
    uint32_t ctc_classes = 0;
    int32_t ctc_blank = -1;
    uint32_t enc_dim = 0;
    std::vector<float> ctc_weight; // n rows of D floats
    std::vector<float> ctc_bias;
    std::vector<int32_t> durations;
    int32_t max_symbols = 0;
    bool budget_global = false;
    int32_t blank_id = -1;
};

// The joint's weights as host floats, before they become its CPU tensors.
struct HostJointValues {
    std::vector<float> enc_w, enc_b, pred_w, pred_b, out_w, out_b;
};

// The CPU tensors of a predictor from its layers' host lists (emptied once uploaded), and of a joint
// from host values, both with the sizes already set in the record; false (everything made freed)
// when a backend, context or buffer cannot be made or there is no layer.
bool build_predictor_weights(HostPredictor &p);
bool build_joint_weights(HostJoint &j, HostJointValues &values);

// 0, 4 (a head tensor of the wrong size or unreadable) or 8 (a CPU weight build failed).
int build_host_decoder_weights(const ParakeetModel &model, HostDecoderWeights &out);

// Copies or dequantises a weight tensor to host floats; false (logged) when it cannot.
bool read_tensor_to_f32(const ggml_tensor *t, std::vector<float> &out);

} // namespace transcribe::parakeet
