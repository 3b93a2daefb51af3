/*
 * Opens, loads and runs fixture models for tests, and writes their files. There are two ways to a
 * session: open_c_session takes a path through the C interface, while load_family_model followed
 * by new_family_session calls a family's hooks directly and keeps model and session under separate
 * owners. write_family_model is the common writer, which takes the keys as a list and the tensors
 * from a callback. The rest builds inputs and vocabularies for those models.
 */
#include "family_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "core/loader.h"
#include "core/model.h"
#include "core/session.h"

namespace tolva::test {

// The deleter must match how the object was made: sessions from the C interface go back through
// transcribe_session_free, those made by a family's hook are deleted directly.
void ModelDeleter::operator()(transcribe_model *m) const { delete m; }
void CSessionFree::operator()(transcribe_session *s) const { transcribe_session_free(s); }

CSession open_c_session(const std::string &path, int kv_type, int threads) {
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    sp.kv_type = kv_type;
    transcribe_session *s = nullptr;
    // EXPECT_EQ records the failure and carries on, so the caller must check the result before
    // using it.
    EXPECT_EQ(transcribe_open(path.c_str(), &lp, &sp, &s), TRANSCRIBE_OK) << path;
    return CSession(s);
}

std::vector<float> noisy_sine(size_t n, uint32_t seed) {
    std::vector<float> x = seeded_values(seed, n);
    // The sine repeats about every 314 samples (2 pi / 0.02). The seed sets its phase as well as
    // the noise.
    for (size_t i = 0; i < n; ++i) x[i] = 0.4f * x[i] + 0.3f * static_cast<float>(std::sin(0.02 * i + seed));
    return x;
}
// The arrays only borrow the clips' data, so the clips must stay alive and unchanged during the
// call. A null clip becomes a null pointer with count 0, which keeps the later results at their
// own index.
int run_c_batch(transcribe_session *s, const std::vector<const std::vector<float> *> &clips,
                const transcribe_run_params *params) {
    std::vector<const float *> ptrs;
    std::vector<int> counts;
    for (const std::vector<float> *c : clips) {
        ptrs.push_back(c != nullptr ? c->data() : nullptr);
        counts.push_back(c != nullptr ? static_cast<int>(c->size()) : 0);
    }
    return transcribe_run_batch(s, ptrs.data(), counts.data(), static_cast<int>(clips.size()), params);
}

void SessionDeleter::operator()(transcribe_session *s) const { delete s; }

// When the file cannot be opened, `out` keeps whatever it held before.
int load_family_model(const transcribe::Arch &arch, const std::string &path, ModelPtr &out, bool header_only) {
    transcribe::Loader loader;
    if (int st = loader.open(path.c_str())) return st;
    transcribe_model_load_params params{};
    params.struct_size = sizeof(params);
    transcribe_model *raw = nullptr;
    int st = arch.load_header(loader, &params, &raw);
    // Takes ownership before the status is looked at, so a model left half built by a failing
    // header is still freed.
    out.reset(raw);
    // What the keys add up to is checked before any weight is placed, as the engine's load does.
    if (st == 0 && arch.check_costs != nullptr) st = arch.check_costs(out.get(), transcribe::cost_limits(loader.gguf));
    if (st != 0 || header_only) return st;
    return arch.load_weights(loader, &params, out.get());
}

// The session points to `model` without owning it, so the model must be destroyed after the
// session.
SessionPtr new_family_session(const transcribe::Arch &arch, transcribe_model *model, int threads, int32_t n_ctx,
                              int32_t kv_type) {
    transcribe_session_params sp{};
    sp.struct_size = sizeof(sp);
    sp.n_threads = threads;
    sp.n_ctx = n_ctx;
    sp.kv_type = kv_type;
    transcribe_session *s = nullptr;
    if (arch.init_context(model, &sp, &s) != 0) return nullptr;
    return SessionPtr(s);
}

// Existing ids stay as they are and the new ones follow: a base of 5 pieces with 2 extras puts
// "<w0>" at 5 and "<w1>" at 6.
std::vector<std::string> pieces_with_extras(const std::vector<std::string> &base, int extra) {
    std::vector<std::string> p = base;
    for (int i = 0; i < extra; ++i) p.push_back("<w" + std::to_string(i) + ">");
    return p;
}

// An id outside the vocabulary throws, a negative one too, since the cast turns it into a huge
// index.
std::string joined_pieces(const std::vector<std::string> &pieces, const std::vector<int32_t> &ids) {
    std::string s;
    for (int32_t id : ids) s += pieces.at(static_cast<size_t>(id));
    std::string out;
    // The marker is searched in the joined text rather than in each piece, so one whose three
    // bytes are spread over several pieces is still found.
    for (size_t i = 0; i < s.size();) {
        if (s.compare(i, 3, "\xE2\x96\x81") == 0) {
            out += ' ';
            i += 3;
        } else {
            out += s[i++];
        }
    }
    return out;
}

// With duplicates the first index is returned.
int32_t index_of_piece(const std::vector<std::string> &pieces, const std::string &piece) {
    const auto it = std::find(pieces.begin(), pieces.end(), piece);
    if (it == pieces.end()) throw std::runtime_error("no piece " + piece);
    return static_cast<int32_t>(it - pieces.begin());
}

// At 16 kHz the window of 400 samples is 25 ms and the hop of 160 is 10 ms.
KvList mel_frontend_keys(int mels) {
    return {
        {"stt.frontend.type", std::string("mel")},
        {"stt.frontend.num_mels", uint32_t(mels)},
        {"stt.frontend.sample_rate", uint32_t{16000}},
        {"stt.frontend.n_fft", uint32_t{512}},
        {"stt.frontend.win_length", uint32_t{400}},
        {"stt.frontend.hop_length", uint32_t{160}},
        {"stt.frontend.window", std::string("hann")},
        {"stt.frontend.normalize", std::string("per_feature")},
        {"stt.frontend.dither", 1e-5f},
        {"stt.frontend.pre_emphasis", 0.97f},
        {"stt.frontend.f_min", 0.0f},
        {"stt.frontend.f_max", 8000.0f},
    };
}

bool write_family_model(const std::string &path, const KvList &keys, const RecipeEdits &recipe,
                        std::map<std::string, TensorValues> *values,
                        const std::function<void(TensorWriter &)> &add_tensors) {
    GgufFixture g;
    for (const auto &[key, value] : keys) put_key(g, key, value);
    TensorWriter writer(g, recipe, values);
    add_tensors(writer);
    // Runs last, so it can add to a file that already has its keys and tensors.
    if (recipe.extra) recipe.extra(g);
    return g.write(path);
}

// Adds 26 tensors per layer: 6 for the norms, 16 for the two attentions and 4 for the
// feed-forward. Shapes are in ggml order, input size first, so {D, G} widens and {G, D} narrows
// back; each bias has the output size.
void add_decoder_layers(TensorWriter &t, const DecoderTensorNames &n, int layers, int64_t D, int64_t G) {
    for (int i = 0; i < layers; ++i) {
        const std::string p = std::string(n.prefix) + "." + std::to_string(i) + ".";
        for (const char *norm : n.norms) {
            t.add(p + norm + ".weight", {D}, 'f', 0.2f, 1.0f);
            t.add(p + norm + ".bias", {D}, 'f', 0.1f);
        }
        for (const char *a : {"self_attn.", "cross_attn."}) {
            for (const char *m : {"q", "k", "v", n.attn_out}) {
                t.add(p + a + m + ".weight", {D, D}, 'm', 0.5f);
                t.add(p + a + m + ".bias", {D}, 'f', 0.2f);
            }
        }
        t.add(p + n.ff_in + ".weight", {D, G}, 'm', 0.5f);
        t.add(p + n.ff_in + ".bias", {G}, 'f', 0.1f);
        t.add(p + n.ff_out + ".weight", {G, D}, 'm', 0.5f);
        t.add(p + n.ff_out + ".bias", {D}, 'f', 0.1f);
    }
}

} // namespace tolva::test
