// What the engine families' model fixtures share beside the recipe: owners of a loaded model and its
// sessions, loading through a family's own hooks, a piece vocabulary with extra ordinary pieces, and
// writing a fixture file from its keys and its tensors.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model_recipe.h"
#include "transcribe.h"

namespace transcribe {
struct Arch;
}

namespace tolva::test {

struct ModelDeleter {
    void operator()(transcribe_model *m) const;
};
struct SessionDeleter {
    void operator()(transcribe_session *s) const;
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelDeleter>;
using SessionPtr = std::unique_ptr<transcribe_session, SessionDeleter>;

// A session opened through the engine's C interface (transcribe_open) with `threads` threads and the
// KV type `kv_type`; empty (and a test failure) when it cannot be opened.
struct CSessionFree {
    void operator()(transcribe_session *s) const;
};
using CSession = std::unique_ptr<transcribe_session, CSessionFree>;
CSession open_c_session(const std::string &path, int kv_type = 1, int threads = 1);

// n samples of seeded noise over a slow sine: input a fixture model encodes to varied frames.
std::vector<float> noisy_sine(size_t n, uint32_t seed);

// transcribe_run_batch over the clips; a null clip is an empty entry.
int run_c_batch(transcribe_session *s, const std::vector<const std::vector<float> *> &clips,
                const transcribe_run_params *params);

// Loads through the family's own hooks: the header, the checks of what its keys add up to, then the
// weights unless `header_only`. Answers 0 or the status of the failing step; `out` holds what was made.
int load_family_model(const transcribe::Arch &arch, const std::string &path, ModelPtr &out, bool header_only);

// A session of `model` through the family's init_context; none when it cannot be made.
SessionPtr new_family_session(const transcribe::Arch &arch, transcribe_model *model, int threads, int32_t n_ctx,
                              int32_t kv_type);

// The "stt.frontend." keys of a 16 kHz log-mel front end (n_fft 512, window 400, hop 160, per-feature
// normalisation, 0 to 8000 Hz) with `mels` bins.
KvList mel_frontend_keys(int mels);

// `base`, then `extra` ordinary pieces "<w0>", "<w1>", ...
std::vector<std::string> pieces_with_extras(const std::vector<std::string> &base, int extra);

// The pieces of `ids` joined, each word marker "\xE2\x96\x81" turned into a space.
std::string joined_pieces(const std::vector<std::string> &pieces, const std::vector<int32_t> &ids);

// The index of `piece` in `pieces`; throws when it is not there.
int32_t index_of_piece(const std::vector<std::string> &pieces, const std::string &piece);

// Writes the keys, then the tensors `add_tensors` adds, then the recipe's extras; false on failure.
bool write_family_model(const std::string &path, const KvList &keys, const RecipeEdits &recipe,
                        std::map<std::string, TensorValues> *values,
                        const std::function<void(TensorWriter &)> &add_tensors);

// How a family names a decoder layer's tensors below "<prefix>.<index>.": the three norms (self,
// cross, feed-forward), the attention output projection next to "q", "k" and "v", the feed-forward's
// two matrices. Every tensor has a bias.
struct DecoderTensorNames {
    const char *prefix;
    const char *norms[3];
    const char *attn_out;
    const char *ff_in, *ff_out;
};
void add_decoder_layers(TensorWriter &t, const DecoderTensorNames &names, int layers, int64_t D, int64_t G);

} // namespace tolva::test
