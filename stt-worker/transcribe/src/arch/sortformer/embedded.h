// A sortformer diarizer carried inside another model's file (keys in its key/value section, tensors
// under a name prefix). The host owns the record and the sessions' scratches, computes the mel
// features itself and drives the streaming core over them.
#pragma once

#include "arch/sortformer/stream.h"

namespace transcribe::sortformer {

struct SortformerEmbedded {
    SortformerHParams hparams;
    parakeet::ParakeetHParams geometry;
    parakeet::ParakeetWeights enc;
    SortformerWeights diar;
};

// Reads the keys and binds both tensor tables of the host file (a null prefix means none): 0, 1 or 4.
int init_embedded_diarizer(const gguf_context *gguf, ggml_context *tensors, const char *prefix,
                           SortformerEmbedded &record);
// After the host loaded the tensor data: the folded batch norms on `backend`, in a context and
// buffer the host then owns. 0 or 7.
int fuse_embedded_diar_bn(SortformerEmbedded &record, ggml_backend_t backend, ggml_context *&ctx,
                          ggml_backend_buffer_t &buffer);
// Diarizes band-major mel features (n_mels rows of n_frames values); the rows land in the scratch's
// out_preds. `core` may be null (no abort checks).
int run_diar_streaming_core(DiarStreamScratch &scratch, const SortformerHParams &hp,
                            const parakeet::ParakeetHParams &geometry, const parakeet::ParakeetWeights &enc,
                            const SortformerWeights &diar, const char *backend_name, ggml_backend_sched_t sched,
                            int n_threads, const SortformerStreamParams &params, const float *mel, int n_mels,
                            int n_frames, SessionCore *core);

} // namespace transcribe::sortformer
