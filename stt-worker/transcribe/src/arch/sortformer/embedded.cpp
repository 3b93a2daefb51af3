// The embedded diarizer: the same key reader, binders and folding as a standalone model, under the
// host's tensor-name prefix.
#include "arch/sortformer/embedded.h"

namespace transcribe::sortformer {

// The order is fixed by the data: the keys fill hparams, the geometry is derived from them, and
// the geometry gives the extents the conformer tensors are checked against. The first failing
// stage returns its status, with the record filled up to that point.
int init_embedded_diarizer(const gguf_context *gguf, ggml_context *tensors, const char *prefix,
                           SortformerEmbedded &record) {
    if (gguf == nullptr || tensors == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    if (int st = read_sortformer_hparams(gguf, record.hparams)) return st;
    derive_geometry(record.hparams, record.geometry);
    if (int st = load_conformer_weights(tensors, record.geometry, record.enc, prefix)) return st;
    return build_sortformer_weights(tensors, record.hparams, record.diar, prefix);
}

int fuse_embedded_diar_bn(SortformerEmbedded &record, ggml_backend_t backend, ggml_context *&ctx,
                          ggml_backend_buffer_t &buffer) {
    // Works on the blocks bound by init_embedded_diarizer, so that call has to succeed first.
    return fuse_conformer_bn_core(record.enc.blocks, record.geometry.d_model, backend, ctx, buffer);
}

int run_diar_streaming_core(DiarStreamScratch &scratch, const SortformerHParams &hp,
                            const parakeet::ParakeetHParams &geometry, const parakeet::ParakeetWeights &enc,
                            const SortformerWeights &diar, const char *backend_name, ggml_backend_sched_t sched,
                            int n_threads, const SortformerStreamParams &params, const float *mel, int n_mels,
                            int n_frames, SessionCore *core) {
    // Refused before the scratch is touched, so a rejected call leaves the results of an earlier
    // run in place.
    if (hp.subsampling_factor < 1 || mel == nullptr || sched == nullptr || params.chunk_len < 1) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    diar_stream_start(scratch, geometry.d_model);
    // The view spans the whole input, so one advance call covers all n_frames and no features have
    // to be kept for a later call.
    const DiarMelView view{mel, n_mels, 0, n_frames, false};
    const DiarNet net{hp, geometry, enc, diar, backend_name, sched, n_threads};
    return diar_stream_advance(scratch, net, params, view, n_frames, core);
}

} // namespace transcribe::sortformer
