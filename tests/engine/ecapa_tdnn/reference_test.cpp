// The whole network against a double-precision reference written from the model's description,
// fed with the engine's own front-end features (the front end has its own tests).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/run.h"
#include "core/threads.h"
#include "family_model.h"
#include "fixture.h"
#include "temp_dir.h"

namespace {

using tolva::test::TensorValues;
using tolva::test::ecapa::EcapaRecipe;
namespace et = transcribe::ecapa_tdnn;
using Act = std::vector<std::vector<double>>; // [channel][frame]

// Runs the network's forward pass in plain loops over doubles, straight from the weight values in
// `v`. Both members are references, so the value map and the model that owns `hp` must outlive a
// Ref. `at` throws on a tensor name the map lacks, so a misspelt name stops the test instead of
// reading as zeros.
struct Ref {
    const std::map<std::string, TensorValues> &v;
    const et::HParams &hp;
    const std::vector<float> &at(const std::string &n) const { return v.at(n).values; }

    // W·x for W stored [in, out].
    Act mat(const std::string &n, const Act &x) const {
        const auto &w = at(n);
        // The output width is derived from the weight's element count, so one routine serves every
        // matrix: 128 values against 16 input channels give 8 outputs. `x` needs at least one
        // channel, since the frame count is read from its first row.
        const size_t in = x.size(), out = w.size() / in, T = x[0].size();
        Act y(out, std::vector<double>(T, 0.0));
        for (size_t o = 0; o < out; ++o)
            for (size_t i = 0; i < in; ++i)
                for (size_t t = 0; t < T; ++t) y[o][t] += double(w[i + in * o]) * x[i][t];
        return y;
    }
    void add(Act &y, const std::string &n) const {
        const auto &b = at(n);
        for (size_t o = 0; o < y.size(); ++o)
            for (double &e : y[o]) e += b[o];
    }
    // The order matters: ReLU comes first, then the normalisation as a single scale and shift per
    // channel. With scale 2 and shift 0.5, an input of -3 gives 0.5 and an input of 1 gives 2.5.
    void relu_bn(Act &y, const std::string &p) const {
        const auto &s = at(p + ".bn.scale"), &h = at(p + ".bn.shift");
        for (size_t o = 0; o < y.size(); ++o)
            for (double &e : y[o]) e = std::max(e, 0.0) * s[o] + h[o];
    }
    Act tdnn(const std::string &p, const Act &x) const {
        Act y = mat(p + ".weight", x);
        add(y, p + ".bias");
        relu_bn(y, p);
        return y;
    }
    // Dilated convolution with reflect padding; weight [in, out, k].
    Act conv(const std::string &n, const Act &x, int k, int d) const {
        const auto &w = at(n);
        // The output count follows from the weight size, as in `mat`, but here the kernel length
        // `k` has to be divided out as well.
        const int64_t in = int64_t(x.size()), T = int64_t(x[0].size()), out = int64_t(w.size()) / (in * k);
        const int64_t p = int64_t(d) * (k - 1) / 2;
        Act y(size_t(out), std::vector<double>(size_t(T), 0.0));
        for (int64_t o = 0; o < out; ++o)
            for (int64_t t = 0; t < T; ++t)
                for (int64_t j = 0; j < k; ++j) {
                    int64_t s = t - p + j * d;
                    // Mirrors about the edge frames without repeating them. With T = 5, k = 5 and
                    // d = 1 the padding is 2, so frame 0 reads frames 2, 1, 0, 1, 2 and frame 4
                    // reads 2, 3, 4, 3, 2. One reflection suffices only while the padding is at
                    // most T - 1; a larger one would still index outside the input.
                    if (s < 0) s = -s;
                    if (s >= T) s = 2 * T - 2 - s;
                    for (int64_t i = 0; i < in; ++i) y[size_t(o)][size_t(t)] += double(w[size_t(i + in * (o + out * j))]) * x[size_t(i)][size_t(s)];
                }
        return y;
    }

    // The logits; with `stages`, also every stage the graph names, by the graph's names.
    std::vector<double> logits(const Act &feats, std::map<std::string, Act> *stages = nullptr) const {
        // Stores a copy, so `x`, `a` and the others can be changed in place afterwards without
        // altering the stage already kept.
        const auto keep = [&](const std::string &name, const Act &value) {
            if (stages != nullptr) (*stages)[name] = value;
        };
        Act x = conv("blk.0.conv.weight", feats, hp.kernel_sizes[0], hp.dilations[0]);
        add(x, "blk.0.conv.bias");
        relu_bn(x, "blk.0");
        keep("enc.blk.0.out", x);
        // The channels are cut into eight equal groups, so C has to be a multiple of 8. The rows
        // of `res` start out empty and are filled group by group below; leftover channels would
        // stay empty rows.
        const size_t C = x.size(), Cs = C / 8, T = x[0].size();
        std::vector<Act> outs;
        for (int i = 1; i <= 3; ++i) {
            const std::string p = "blk." + std::to_string(i);
            Act h = tdnn(p + ".tdnn1", x), res(C);
            if (i == 1) keep("enc.blk.1.tdnn1.out", h);
            // Group 0 skips the convolutions altogether, which ResidualGroupZeroPassesUnchanged
            // checks on the engine's graph.
            for (size_t c = 0; c < Cs; ++c) res[c] = h[c];
            Act r;
            for (int g = 1; g < 8; ++g) {
                Act a(h.begin() + long(g * Cs), h.begin() + long((g + 1) * Cs));
                // From group 2 on, a group's input also includes the finished output of the group
                // before it, so the groups must run in order. Group 1 has no such predecessor,
                // because `r` is still empty, and takes its slice of `h` alone.
                if (!r.empty())
                    for (size_t c = 0; c < Cs; ++c)
                        for (size_t t = 0; t < T; ++t) a[c][t] += r[c][t];
                // Seven convolutions serve groups 1 to 7, so the tensor names lag the group number
                // by one: group 1 uses `res2.0` and group 7 uses `res2.6`.
                const std::string gp = p + ".res2." + std::to_string(g - 1);
                r = conv(gp + ".conv.weight", a, hp.kernel_sizes[size_t(i)], hp.dilations[size_t(i)]);
                add(r, gp + ".conv.bias");
                relu_bn(r, gp);
                for (size_t c = 0; c < Cs; ++c) res[g * Cs + c] = r[c];
            }
            if (i == 1) keep("enc.blk.1.res2.out", res);
            Act v = tdnn(p + ".tdnn2", res);
            // Squeeze and excitation: each channel is averaged over all frames into a one-frame
            // Act, so `mat` and `add` can be reused on it unchanged.
            Act s(C, std::vector<double>(1, 0.0));
            for (size_t c = 0; c < C; ++c) {
                for (double e : v[c]) s[c][0] += e;
                s[c][0] /= double(T);
            }
            Act e = mat(p + ".se.c1.weight", s);
            add(e, p + ".se.c1.bias");
            for (auto &row : e) row[0] = std::max(row[0], 0.0);
            Act wgt = mat(p + ".se.c2.weight", e);
            add(wgt, p + ".se.c2.bias");
            // Dividing by 1 + exp(-w) is multiplying by the sigmoid of w. A gate input of 0 halves
            // the channel, and a large positive one leaves it nearly as it was.
            for (size_t c = 0; c < C; ++c)
                for (size_t t = 0; t < T; ++t) v[c][t] /= 1.0 + std::exp(-wgt[c][0]);
            if (i == 1) keep("enc.blk.1.se.out", v);
            // Here `x` is still the block's input, so this is the residual sum, and it becomes the
            // input of the next block. The copy put in `outs` is what the aggregation after the
            // loop reads.
            for (size_t c = 0; c < C; ++c)
                for (size_t t = 0; t < T; ++t) x[c][t] += v[c][t];
            keep("enc." + p + ".out", x);
            outs.push_back(x);
        }
        // Three matrices, one per block output, whose products are summed. This equals a single
        // matrix applied to the three outputs stacked along the channels, which is why there is
        // only one bias, added after the sum.
        Act a = mat("mfa.w3.weight", outs[2]), a1 = mat("mfa.w1.weight", outs[0]), a2 = mat("mfa.w2.weight", outs[1]);
        for (size_t c = 0; c < a.size(); ++c)
            for (size_t t = 0; t < T; ++t) a[c][t] += a1[c][t] + a2[c][t];
        add(a, "mfa.bias");
        relu_bn(a, "mfa");
        keep("enc.mfa.out", a);
        const size_t Cm = a.size();
        const double eps = hp.asp_eps;
        // Each row holds a single element, so these statistics are one-frame Acts that can go
        // through `mat` like the squeezed means above.
        Act mu(Cm, {0.0}), sd(Cm, {0.0});
        for (size_t c = 0; c < Cm; ++c) {
            for (double e : a[c]) mu[c][0] += e / double(T);
            double var = 0;
            for (double e : a[c]) var += (e - mu[c][0]) * (e - mu[c][0]) / double(T);
            // The floor sits under the square root, so a channel that is constant over time, or a
            // one-frame input, gives sqrt(eps) and not zero.
            sd[c][0] = std::sqrt(std::max(var, eps));
        }
        // The mean and deviation terms are the same for every frame. They are therefore computed
        // once, together with the bias, and then added to each frame of the per-frame product.
        Act ctx = mat("asp.tdnn.mean.weight", mu), ctx2 = mat("asp.tdnn.std.weight", sd);
        for (size_t k = 0; k < ctx.size(); ++k) ctx[k][0] += ctx2[k][0];
        add(ctx, "asp.tdnn.bias");
        Act hdn = mat("asp.tdnn.x.weight", a);
        for (size_t k = 0; k < hdn.size(); ++k)
            for (double &e : hdn[k]) e += ctx[k][0];
        relu_bn(hdn, "asp.tdnn");
        for (auto &row : hdn)
            for (double &e : row) e = std::tanh(e);
        // No bias is added here. A constant added to all frames of a channel cancels in the
        // softmax below, as AttentionBiasChangesNoLogit checks on the engine.
        Act att = mat("asp.attn.weight", hdn);
        Act pooled(2 * Cm, {0.0});
        for (size_t c = 0; c < Cm; ++c) {
            // The softmax runs over the frames of one channel. Subtracting the maximum first makes
            // the largest exponent 0, so exp cannot overflow and `z` is at least 1.
            double mx = att[c][0], z = 0, m1 = 0, m2 = 0;
            for (double e : att[c]) mx = std::max(mx, e);
            for (double e : att[c]) z += std::exp(e - mx);
            for (size_t t = 0; t < T; ++t) {
                // The moments are taken about the plain mean `mu`, which is added back only to the
                // pooled mean, because a shift leaves the variance alone. Offsets -1 and 1 with
                // weights 0.25 and 0.75 give m1 = 0.5 and m2 = 1, hence a variance of 0.75.
                const double al = std::exp(att[c][t] - mx) / z, dl = a[c][t] - mu[c][0];
                m1 += al * dl;
                m2 += al * dl * dl;
            }
            pooled[c][0] = mu[c][0] + m1;
            // The deviations fill the second half of the pooled vector, after all Cm means.
            // `fc.weight` depends on that order.
            pooled[Cm + c][0] = std::sqrt(std::max(m2 - m1 * m1, eps));
        }
        const double slope = hp.classifier_leaky_slope;
        auto leaky = [&](Act &y) {
            for (auto &row : y) row[0] = row[0] > 0 ? row[0] : row[0] * slope;
        };
        keep("enc.asp.out", pooled);
        Act emb = mat("fc.weight", pooled);
        add(emb, "fc.bias");
        // Kept before the leaky slope is applied, whereas `cls.hidden` is kept after it. Moving
        // either call would change the negative entries that are compared with the graph.
        keep("enc.emb", emb);
        leaky(emb);
        Act hid = mat("cls.l1.weight", emb);
        add(hid, "cls.l1.bias");
        leaky(hid);
        keep("cls.hidden", hid);
        Act out = mat("cls.out.weight", hid);
        add(out, "cls.out.bias");
        keep("cls.logits_raw", out);
        std::vector<double> l;
        for (auto &row : out) l.push_back(row[0]);
        return l;
    }
};

// A recipe's model loaded through the family's hooks, with the values its file holds.
struct LoadedModel {
    tolva::test::TempDir dir;
    std::map<std::string, TensorValues> values;
    tolva::test::ModelPtr m;
    // The cast is unchecked. It holds because `load` fills `m` through the ecapa_tdnn hooks only.
    const et::Model &model() const { return *static_cast<const et::Model *>(m.get()); }
};

// Returns void because ASSERT macros need that, so the result goes out through `l`. A failed
// ASSERT leaves only this function, which is why callers wrap the call in ASSERT_NO_FATAL_FAILURE.
void load(const EcapaRecipe &recipe, LoadedModel &l) {
    const std::string path = l.dir.file("m.gguf");
    ASSERT_TRUE(tolva::test::ecapa::write_model(path, recipe, &l.values));
    const transcribe::Arch hooks = {.name = "ecapa_tdnn", .load_header = et::load_header, .load_weights = et::load_weights};
    ASSERT_EQ(tolva::test::load_family_model(hooks, path, l.m, false), 0);
}

// The engine's front-end features of `audio`, as the reference takes them: [mel][frame].
Act features(const et::Model &model, const std::vector<float> &audio, std::vector<float> &mel, int32_t &n_mels,
             int32_t &T) {
    EXPECT_EQ(model.frontend->compute(audio.data(), audio.size(), mel, n_mels, T, 1), 0);
    Act feats(static_cast<size_t>(n_mels), std::vector<double>(static_cast<size_t>(T)));
    // The engine's buffer holds all frames of one band before the next: with T = 76, band 2 at
    // frame 3 is element 155. The untouched buffer also goes back to the caller through `mel`, for
    // `graph_stages`.
    for (int32_t b = 0; b < n_mels; ++b)
        for (int32_t t = 0; t < T; ++t) feats[size_t(b)][size_t(t)] = mel[size_t(b * T + t)];
    return feats;
}

// Every stage the graph names, computed on one thread from the mel frames `mel` ([mel][frame]); each
// as the graph stores it, frame by frame.
std::map<std::string, std::vector<float>> graph_stages(const et::Model &model, const std::vector<float> &mel,
                                                       int32_t n_mels, int32_t T) {
    const et::HParams &hp = model.hp;
    std::vector<float> frames(mel.size()), im2col;
    // Transposes to one frame after another, the layout `build_blk0_im2col` reads.
    for (int32_t t = 0; t < T; ++t)
        for (int32_t b = 0; b < n_mels; ++b) frames[size_t(t * n_mels + b)] = mel[size_t(b * T + t)];
    et::build_blk0_im2col(hp, frames.data(), T, im2col);

    std::map<std::string, std::vector<float>> out;
    // With the last field true, the context holds only tensor and graph descriptions; the
    // scheduler allocates the data.
    ggml_context *ctx = ggml_init(ggml_init_params{4 << 20, nullptr, true});
    EXPECT_NE(ctx, nullptr);
    if (ctx == nullptr) return out;
    et::Graph g = et::build_graph(ctx, model, T);
    // Must come before the allocation: without the output flag, the allocator may reuse a stage's
    // memory for later tensors, and the read-back would return other data.
    for (auto &[name, t] : g.dumps) ggml_set_output(t);
    // A copy, because the model is const here and the scheduler takes a pointer to non-const
    // handles.
    std::vector<ggml_backend_t> backends = model.plan.backends;
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends.data(), nullptr, int(backends.size()), et::kGraphNodes, false, true);
    transcribe::configure_sched_n_threads(sched, 1);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
    ggml_backend_tensor_set(g.im2col, im2col.data(), 0, im2col.size() * sizeof(float));
    // Stage 0 needs no index table, since its reflected frames are already unfolded into `im2col`
    // on the host. The tables therefore belong to stages 1 and up, hence i + 1.
    for (int i = 0; i < et::kBlocks; ++i) {
        std::vector<int32_t> idx;
        et::build_reflect_index(T, et::stage_padding(hp, i + 1), idx);
        ggml_backend_tensor_set(g.reflect[size_t(i)], idx.data(), 0, idx.size() * sizeof(int32_t));
    }
    const int32_t ids[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    ggml_backend_tensor_set(g.chunk_ids, ids, 0, sizeof ids);
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
    // The values are copied out before the scheduler is freed, because it owns the memory behind
    // these tensors.
    for (auto &[name, t] : g.dumps) {
        std::vector<float> v(size_t(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        out[name] = std::move(v);
    }
    ggml_backend_sched_free(sched);
    ggml_free(ctx);
    return out;
}

TEST(EcapaReference, LogitsMatchADoublePrecisionReference) {
    const struct {
        ggml_type type;
        double tolerance;
    } cases[] = {{GGML_TYPE_F32, 2e-4}, {GGML_TYPE_F16, 2e-2}, {GGML_TYPE_Q8_0, 2e-2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(ggml_type_name(c.type));
        EcapaRecipe recipe;
        recipe.matrix_type = c.type;
        LoadedModel l;
        ASSERT_NO_FATAL_FAILURE(load(recipe, l));
        // The recipe's values are what the file holds (rounded or dequantised); the half-precision
        // products also round their activations, hence the wider tolerance of those runs.
        const std::vector<float> audio = tolva::test::noisy_sine(12000, 11);
        std::vector<float> mel;
        int32_t n_mels = 0, T = 0;
        // The reference takes the engine's own features for this clip, while `langid_run` below
        // computes them again from the audio. What is left to differ is the network itself.
        const std::vector<double> want = Ref{l.values, l.model().hp}.logits(features(l.model(), audio, mel, n_mels, T));

        std::unique_ptr<transcribe_langid_session> s(et::langid_new_session());
        s->model = l.m.get();
        s->n_threads = 1;
        std::vector<float> got;
        ASSERT_EQ(et::langid_run(s.get(), audio.data(), int(audio.size()), got), 0);
        ASSERT_EQ(got.size(), want.size());
        // The bound is absolute near zero and relative for large logits: at 2e-4, a reference
        // value of -9 allows an error of 2e-3.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], c.tolerance * (1.0 + std::abs(want[i]))) << i;
    }
}

// Group 0 of a Res2Net block reaches the block's Res2Net output unchanged; the other groups change.
TEST(EcapaReference, ResidualGroupZeroPassesUnchanged) {
    LoadedModel l;
    ASSERT_NO_FATAL_FAILURE(load(EcapaRecipe{}, l));
    const et::HParams &hp = l.model().hp;
    std::vector<float> mel;
    int32_t n_mels = 0, T = 0;
    // Called only for what it writes to `mel`, `n_mels` and `T`; the double-precision features are
    // not needed here.
    features(l.model(), tolva::test::noisy_sine(9000, 13), mel, n_mels, T);
    const auto stages = graph_stages(l.model(), mel, n_mels, T);
    const std::vector<float> &before = stages.at("enc.blk.1.tdnn1.out"), &after = stages.at("enc.blk.1.res2.out");
    const int64_t C = hp.channels[0], Cs = C / 8;
    size_t changed = 0;
    for (int64_t t = 0; t < T; ++t)
        for (int64_t c = 0; c < C; ++c) {
            const size_t at = size_t(t * C + c);
            if (c < Cs) {
                // Exact equality is intended: the group is copied and not computed, so even
                // rounding would be a failure.
                ASSERT_EQ(after[at], before[at]) << "frame " << t << " channel " << c;
            } else if (after[at] != before[at]) {
                ++changed;
            }
        }
    // More than half of the remaining values must differ, not all of them, so chance equalities do
    // not fail the test. With C = 16 and T = 10 that means at least 71 of 140.
    EXPECT_GT(changed, size_t(T) * size_t(C - Cs) / 2);
}

// Every stage the graph names against the same stage of the reference, at each weight type's tolerance
// scaled by the stage's largest value.
TEST(EcapaReference, NamedStagesMatchTheReference) {
    const struct {
        ggml_type type;
        double tolerance;
    } cases[] = {{GGML_TYPE_F32, 2e-4}, {GGML_TYPE_F16, 2e-2}, {GGML_TYPE_Q8_0, 2e-2}};
    // Only these names are compared. A new stage in the graph also needs a `keep` call in
    // Ref::logits and an entry here, or it goes unchecked.
    const std::vector<std::string> named = {"enc.blk.0.out",     "enc.blk.1.tdnn1.out", "enc.blk.1.res2.out",
                                            "enc.blk.1.se.out",  "enc.blk.1.out",       "enc.blk.2.out",
                                            "enc.blk.3.out",     "enc.mfa.out",         "enc.asp.out",
                                            "enc.emb",           "cls.hidden",          "cls.logits_raw"};
    for (const auto &c : cases) {
        SCOPED_TRACE(ggml_type_name(c.type));
        EcapaRecipe recipe;
        recipe.matrix_type = c.type;
        LoadedModel l;
        ASSERT_NO_FATAL_FAILURE(load(recipe, l));
        std::vector<float> mel;
        int32_t n_mels = 0, T = 0;
        const Act feats = features(l.model(), tolva::test::noisy_sine(12000, 11), mel, n_mels, T);
        std::map<std::string, Act> want;
        Ref{l.values, l.model().hp}.logits(feats, &want);
        const auto got = graph_stages(l.model(), mel, n_mels, T);
        for (const std::string &name : named) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(got.contains(name));
            ASSERT_TRUE(want.contains(name));
            const Act &w = want.at(name);
            const std::vector<float> &g = got.at(name);
            const size_t channels = w.size(), frames = w[0].size();
            // Checked before any indexing. Stages after the pooling have one frame, so their size
            // is just the channel count.
            ASSERT_EQ(g.size(), channels * frames);
            double peak = 0.0;
            for (const auto &row : w)
                for (double e : row) peak = std::max(peak, std::abs(e));
            // One limit serves the whole stage: with a peak of 4 and the F32 tolerance it is 1e-3,
            // even for entries close to zero.
            const double limit = c.tolerance * (1.0 + peak);
            double worst = 0.0;
            for (size_t t = 0; t < frames; ++t)
                for (size_t ch = 0; ch < channels; ++ch) worst = std::max(worst, std::abs(g[t * channels + ch] - w[ch][t]));
            EXPECT_LE(worst, limit);
        }
    }
}

} // namespace
