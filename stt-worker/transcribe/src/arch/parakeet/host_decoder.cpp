// Building the host copies of the decoder head once at load.
#include "arch/parakeet/host_decoder.h"

#include <cstring>

#include "arch/parakeet/model.h"
#include "core/backend.h"
#include "core/log.h"
#include "core/scratch.h"

namespace transcribe::parakeet {

namespace {

// Turns the decoder head's weights into host memory that the decode steps can read.
// build_host_decoder_weights picks the path by head kind: a CTC head stays as plain float lists,
// while a transducer head passes through build_predictor and build_joint, which read the tensors
// and hand them to the matching weight builder. Every weight leaves the model through
// read_tensor_to_f32. Each builder makes a CPU backend, then a context, the tensors and one
// buffer, and uploads last; a failure on the way releases whatever exists. Release runs the other
// way, buffer before context before backend.
void free_parts(ggml_context *&ctx, ggml_backend_t &backend, ggml_backend_buffer_t &buffer) {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
    safe_backend_free(backend);
    backend = nullptr;
}

// With no_alloc the context holds only tensor headers, so its size is a header per tensor plus a
// little slack; the weight data lives in the backend buffer allocated later.
ggml_context *new_weight_ctx(size_t tensors) {
    ggml_init_params ip{};
    ip.mem_size = tensors * ggml_tensor_overhead() + 256;
    ip.no_alloc = true;
    return ggml_init(ip);
}

// Copies the values into an allocated tensor, then drops the host list so that the weights are not
// held twice. The list is empty afterwards and cannot be uploaded again.
void upload(ggml_tensor *t, std::vector<float> &values) {
    ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
    values.clear();
    values.shrink_to_fit();
}

int build_ctc(const ParakeetModel &m, HostDecoderWeights &out) {
    const ParakeetHParams &hp = m.hparams;
    out.head_kind = HEAD_CTC;
    out.ctc_classes = static_cast<uint32_t>(hp.ctc_classes);
    // The blank is the last class: 1025 classes give blank 1024.
    out.ctc_blank = hp.ctc_classes - 1;
    out.enc_dim = static_cast<uint32_t>(hp.d_model);
    if (!read_tensor_to_f32(m.weights.ctc_w, out.ctc_weight) || !read_tensor_to_f32(m.weights.ctc_b, out.ctc_bias)) {
        return TRANSCRIBE_ERR_GGUF;
    }
    // Both factors are widened before the multiplication, so the product cannot overflow 32 bits.
    const size_t expected = static_cast<size_t>(hp.ctc_classes) * static_cast<size_t>(hp.d_model);
    if (out.ctc_weight.size() != expected) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu",
                out.ctc_weight.size(), expected);
        return TRANSCRIBE_ERR_GGUF;
    }
    if (out.ctc_bias.size() != static_cast<size_t>(hp.ctc_classes)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: head.ctc.bias size %zu != n_classes %d", out.ctc_bias.size(),
                hp.ctc_classes);
        return TRANSCRIBE_ERR_GGUF;
    }
    // A CTC head has neither a duration table nor a symbol cap, so both are reset in case the
    // record was filled before.
    out.durations.clear();
    out.max_symbols = 0;
    out.blank_id = hp.ctc_classes - 1;
    return TRANSCRIBE_OK;
}

// Reads the prediction network and checks each size against the hyper-parameters before any CPU
// tensor is made. The embedding stays a host list; the LSTM layers move into tensors.
int build_predictor(const ParakeetModel &m, HostPredictor &p) {
    const ParakeetHParams &hp = m.hparams;
    const ParakeetWeights &w = m.weights;
    p.hidden = hp.pred_hidden;
    p.vocab = hp.pred_vocab;
    const size_t H = static_cast<size_t>(hp.pred_hidden);
    if (!read_tensor_to_f32(w.pred_embed, p.embed)) return TRANSCRIBE_ERR_GGUF;
    if (p.embed.size() != static_cast<size_t>(hp.pred_vocab) * H) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu",
                p.embed.size(), static_cast<size_t>(hp.pred_vocab) * H);
        return TRANSCRIBE_ERR_GGUF;
    }
    p.layers.assign(w.pred_lstm.size(), {});
    for (size_t i = 0; i < w.pred_lstm.size(); ++i) {
        HostLstmLayer &l = p.layers[i];
        // The input and recurrent matrices have the same size, so each layer takes H inputs, as
        // wide as an embedding row. With H = 640 each matrix holds 4 * 640 * 640 = 1638400 floats
        // and the bias 2560. An unreadable tensor and a wrong size share one message.
        if (!read_tensor_to_f32(w.pred_lstm[i].wx, l.wx) || !read_tensor_to_f32(w.pred_lstm[i].wh, l.wh) ||
            l.wx.size() != 4 * H * H || l.wh.size() != 4 * H * H) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: pred.lstm.%d Wx/Wh wrong size", static_cast<int>(i));
            return TRANSCRIBE_ERR_GGUF;
        }
        if (!read_tensor_to_f32(w.pred_lstm[i].bias, l.bias) || l.bias.size() != 4 * H) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: pred.lstm.%d bias wrong size", static_cast<int>(i));
            return TRANSCRIBE_ERR_GGUF;
        }
    }
    if (!build_predictor_weights(p)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: predictor ggml weight build failed");
        return TRANSCRIBE_ERR_BACKEND;
    }
    return TRANSCRIBE_OK;
}

int build_joint(const ParakeetModel &m, HostJoint &j) {
    const ParakeetHParams &hp = m.hparams;
    const ParakeetWeights &w = m.weights;
    j.enc_dim = hp.d_model;
    j.pred_dim = hp.pred_hidden;
    j.hidden = hp.joint_hidden;
    // One output per vocabulary entry, blank included, plus the extra ones: 1025 entries and 5
    // durations give 1030.
    j.n_out = hp.pred_vocab + hp.joint_num_extra_outputs;
    j.activation = hp.joint_activation;
    HostJointValues host;
    if (!read_tensor_to_f32(w.joint_enc_w, host.enc_w) || !read_tensor_to_f32(w.joint_enc_b, host.enc_b) ||
        !read_tensor_to_f32(w.joint_pred_w, host.pred_w) || !read_tensor_to_f32(w.joint_pred_b, host.pred_b) ||
        !read_tensor_to_f32(w.joint_out_b, host.out_b)) {
        return TRANSCRIBE_ERR_GGUF;
    }
    const ggml_tensor *out_w = w.joint_out_w;
    if (out_w == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: joint out_w missing");
        return TRANSCRIBE_ERR_GGUF;
    }
    // The shape is compared per dimension, before the data is read, because the element count that
    // build_joint_weights checks would be the same for a transposed matrix.
    if (out_w->ne[0] != j.hidden || out_w->ne[1] != j.n_out) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]",
                static_cast<int>(out_w->ne[0]), static_cast<int>(out_w->ne[1]), j.hidden, j.n_out);
        return TRANSCRIBE_ERR_GGUF;
    }
    // Any quantised output weight is dequantised here, once.
    if (!read_tensor_to_f32(out_w, host.out_w)) return TRANSCRIBE_ERR_GGUF;
    if (!build_joint_weights(j, host)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: joint ggml weight build failed");
        return TRANSCRIBE_ERR_BACKEND;
    }
    return TRANSCRIBE_OK;
}

} // namespace

// The layer tensors live in the context being freed, so their pointers are cleared with it. Sizes,
// embedding and layer records stay. The destructor calls this again after an explicit release,
// hence the nulling.
void HostPredictor::release() {
    free_parts(ctx, backend, buffer);
    for (HostLstmLayer &l : layers) l.wx_t = l.wh_t = l.bias_t = nullptr;
    ready = false;
}

HostPredictor::~HostPredictor() { release(); }

void HostJoint::release() {
    free_parts(ctx, backend, buffer);
    enc_w = enc_b = pred_w = pred_b = out_w = out_b = nullptr;
    ready = false;
}

HostJoint::~HostJoint() { release(); }

bool build_predictor_weights(HostPredictor &p) {
    const int64_t H = p.hidden;
    const auto fail = [&p] {
        p.release();
        return false;
    };
    // The sizes are checked again here because this builder takes a record from any caller. H is
    // 64-bit, so 4 * H * H does not wrap. Layers that were already uploaded have empty lists and
    // fail this check.
    if (p.layers.empty() || H <= 0) return fail();
    for (const HostLstmLayer &l : p.layers) {
        if (l.wx.size() != static_cast<size_t>(4 * H * H) || l.wh.size() != l.wx.size() ||
            l.bias.size() != static_cast<size_t>(4 * H)) {
            return fail();
        }
    }
    p.backend = new_cpu_backend();
    if (p.backend == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: ggml CPU backend init failed (pred)");
        return fail();
    }
    // Three tensors per layer and one spare header.
    p.ctx = new_weight_ctx(3 * p.layers.size() + 1);
    if (p.ctx == nullptr) return fail();
    for (HostLstmLayer &l : p.layers) {
        // ggml puts the row length first, so this is 4H rows of H floats, the layout of the host
        // list.
        l.wx_t = ggml_new_tensor_2d(p.ctx, GGML_TYPE_F32, H, 4 * H);
        l.wh_t = ggml_new_tensor_2d(p.ctx, GGML_TYPE_F32, H, 4 * H);
        l.bias_t = ggml_new_tensor_1d(p.ctx, GGML_TYPE_F32, 4 * H);
    }
    p.buffer = ggml_backend_alloc_ctx_tensors(p.ctx, p.backend);
    if (p.buffer == nullptr) return fail();
    // Uploading empties the host lists, so it waits until every step that can fail has passed.
    for (HostLstmLayer &l : p.layers) {
        upload(l.wx_t, l.wx);
        upload(l.wh_t, l.wh);
        upload(l.bias_t, l.bias);
    }
    p.ready = true;
    return true;
}

bool build_joint_weights(HostJoint &j, HostJointValues &v) {
    const auto fail = [&j] {
        j.release();
        return false;
    };
    const size_t D = static_cast<size_t>(j.enc_dim), H = static_cast<size_t>(j.pred_dim);
    const size_t J = static_cast<size_t>(j.hidden), N = static_cast<size_t>(j.n_out);
    // The signed sizes are tested first: a negative one would have become a huge value in the
    // casts above, and the short circuit keeps those products from being used.
    if (j.enc_dim < 1 || j.pred_dim < 1 || j.hidden < 1 || j.n_out < 1 || v.enc_w.size() != D * J ||
        v.enc_b.size() != J || v.pred_w.size() != H * J || v.pred_b.size() != J || v.out_w.size() != J * N ||
        v.out_b.size() != N) {
        return fail();
    }
    j.backend = new_cpu_backend();
    if (j.backend == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: ggml CPU backend init failed");
        return fail();
    }
    // Room for eight headers; six are used.
    j.ctx = new_weight_ctx(8);
    if (j.ctx == nullptr) return fail();
    j.enc_w = ggml_new_tensor_2d(j.ctx, GGML_TYPE_F32, j.enc_dim, j.hidden);
    j.enc_b = ggml_new_tensor_1d(j.ctx, GGML_TYPE_F32, j.hidden);
    j.pred_w = ggml_new_tensor_2d(j.ctx, GGML_TYPE_F32, j.pred_dim, j.hidden);
    j.pred_b = ggml_new_tensor_1d(j.ctx, GGML_TYPE_F32, j.hidden);
    j.out_w = ggml_new_tensor_2d(j.ctx, GGML_TYPE_F32, j.hidden, j.n_out);
    j.out_b = ggml_new_tensor_1d(j.ctx, GGML_TYPE_F32, j.n_out);
    j.buffer = ggml_backend_alloc_ctx_tensors(j.ctx, j.backend);
    if (j.buffer == nullptr) return fail();
    upload(j.enc_w, v.enc_w);
    upload(j.enc_b, v.enc_b);
    upload(j.pred_w, v.pred_w);
    upload(j.pred_b, v.pred_b);
    upload(j.out_w, v.out_w);
    upload(j.out_b, v.out_b);
    j.ready = true;
    return true;
}

// The data is fetched through the backend because the tensor may live in device memory. On failure
// the caller must not use the output.
bool read_tensor_to_f32(const ggml_tensor *t, std::vector<float> &out) {
    if (t == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: read_tensor_to_f32: null tensor");
        return false;
    }
    const size_t bytes = ggml_nbytes(t);
    const int64_t n = ggml_nelements(t);
    if (bytes == 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: tensor \"%s\" has 0 bytes", t->name);
        return false;
    }
    if (n < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: tensor \"%s\" has nelem=%lld", t->name,
                static_cast<long long>(n));
        return false;
    }
    if (t->type == GGML_TYPE_F32) {
        // F32 data is copied straight across, which needs the bytes to match the elements exactly,
        // with no gaps between rows.
        if (bytes != static_cast<size_t>(n) * sizeof(float)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: tensor \"%s\" f32 nbytes %zu != nelem*sizeof(float) %zu",
                    t->name, bytes, static_cast<size_t>(n) * sizeof(float));
            return false;
        }
        out.resize(static_cast<size_t>(n));
        ggml_backend_tensor_get(t, out.data(), 0, bytes);
        return true;
    }
    const auto *traits = ggml_get_type_traits(t->type);
    if (traits == nullptr || traits->to_float == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: tensor \"%s\" type %s has no to_float", t->name,
                ggml_type_name(t->type));
        return false;
    }
    // The type's converter needs a plain host pointer, so the raw bytes are staged here first.
    // Rows of a quantised tensor are whole blocks, so one call converts all n elements.
    std::vector<uint8_t> raw(bytes);
    ggml_backend_tensor_get(t, raw.data(), 0, bytes);
    out.resize(static_cast<size_t>(n));
    traits->to_float(raw.data(), out.data(), n);
    return true;
}

// Returns the first non-zero status. For a CTC head the predictor and the joint are left
// untouched, so their ready flags stay as they were.
int build_host_decoder_weights(const ParakeetModel &m, HostDecoderWeights &out) {
    const ParakeetHParams &hp = m.hparams;
    if (hp.head_kind == HEAD_CTC) return build_ctc(m, out);
    out.head_kind = static_cast<uint32_t>(hp.head_kind);
    if (int st = build_predictor(m, out.predictor)) return st;
    if (int st = build_joint(m, out.joint)) return st;
    out.durations = hp.tdt_durations;
    out.max_symbols = hp.tdt_max_symbols;
    out.budget_global = hp.symbol_budget_global;
    // The blank is the last vocabulary entry, so in the joint's output it sits just before the
    // duration logits.
    out.blank_id = hp.pred_vocab - 1;
    return TRANSCRIBE_OK;
}

} // namespace transcribe::parakeet
