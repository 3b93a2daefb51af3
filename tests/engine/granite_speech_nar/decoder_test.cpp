// The language model's single pass against the double-precision reference (bidirectional, with the four
// multipliers and grouped key/value heads) at each weight type, with flash and plain attention; the
// chunked argmax against the argmax of the full logits; the builder's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arch/granite_speech_nar/decoder.h"
#include "graph_check.h"
#include "graph_compute.h"
#include "log_capture.h"
#include "lm_reference.h"
#include "model_fixture.h"

namespace tolva::test::granite_speech_nar {
namespace {

namespace gn = transcribe::granite_nar;

// Binds the shared loader to this model's write and load functions. Each test asserts that model
// is non-null before it reaches for m(), whose weights and hyperparameters the graph builder
// takes.
struct DecoderFixture : LoadedFixture<gn::GraniteNarModel, ModelRecipe, ModelPtr> {
    explicit DecoderFixture(const ModelRecipe &recipe) : LoadedFixture(recipe, write_model, load_model) {}
};

struct Input {
    std::vector<float> audio;
    std::vector<int32_t> ids;
};

// Audio and text come from neighbouring seeds, so the two sides are independent yet repeat from
// run to run. The ids are drawn from the default recipe's vocabulary, whatever dimensions d holds.
Input make_input(const Dims &d, int n_audio, int n_text, uint32_t seed) {
    Input in;
    in.audio = seeded_values(seed, static_cast<size_t>(n_audio) * d.dec_hidden);
    const auto V = static_cast<float>(vocab_of(ModelRecipe{}).size());
    for (float v : seeded_values(seed + 1, static_cast<size_t>(n_text))) {
        // Moves a value from [-1, 1] to [0, V]. A value of 1 would give V, one past the last
        // embedding row, so the minimum pulls it back to V - 1.
        in.ids.push_back(std::min(static_cast<int32_t>((v * 0.5f + 0.5f) * V), static_cast<int32_t>(V) - 1));
    }
    return in;
}

struct Pass {
    std::vector<float> flat, logits;
    std::vector<int32_t> argmax;
};

// Builds and runs one graph over the whole input. The logits flag selects which output is filled:
// the full logits, or the argmax ids alone. A refused build is recorded as a failure and returns
// an empty Pass, so the caller's size checks fail instead of a null graph being run.
Pass run_pass(DecoderFixture &f, const Input &in, bool flash, bool logits) {
    Pass out;
    const int32_t n_audio = static_cast<int32_t>(in.audio.size() / f.dims.dec_hidden);
    const auto n_text = static_cast<int32_t>(in.ids.size());
    GraphCtx gc(size_t{32} << 20);
    const gn::ForwardBuild g = gn::build_forward_graph(gc.ctx, f.m().w, f.m().hp, n_audio, n_text, flash, logits);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return out;
    std::vector<int32_t> positions(static_cast<size_t>(n_audio + n_text));
    // Positions count straight through audio and then text: with 5 audio rows and 8 ids they are 0
    // to 12, and the text starts at 5.
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<int32_t>(i);
    // flat_embeds is an intermediate result, so it is passed as a tensor to keep; otherwise its
    // memory could be reused by later nodes before it is read. The inputs are set in the callback
    // because they have no memory until the graph is allocated.
    compute_graph(f.sched, g.graph, {g.flat_embeds}, [&] {
        ggml_backend_tensor_set(g.audio_in, in.audio.data(), 0, ggml_nbytes(g.audio_in));
        ggml_backend_tensor_set(g.text_ids, in.ids.data(), 0, ggml_nbytes(g.text_ids));
        ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
    });
    out.flat = tensor_values(g.flat_embeds);
    EXPECT_EQ(g.logits != nullptr, logits);
    EXPECT_EQ(g.argmax.empty(), logits);
    if (g.logits != nullptr) out.logits = tensor_values(g.logits);
    // Chunks are joined in graph order, so argmax[t] belongs to text position t.
    for (ggml_tensor *t : g.argmax) {
        std::vector<int32_t> ids(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, ids.data(), 0, ggml_nbytes(t));
        out.argmax.insert(out.argmax.end(), ids.begin(), ids.end());
    }
    return out;
}

// Lays the reference rows end to end, the order in which the logits tensor stores them: vocabulary
// index fastest, then position.
std::vector<double> flatten(const std::vector<Vec> &rows) {
    std::vector<double> v;
    for (const Vec &r : rows) v.insert(v.end(), r.begin(), r.end());
    return v;
}

TEST(GraniteNarDecoder, OnePassMatchesTheBidirectionalReferenceAtEachWeightType) {
    ModelRecipe unscaled;
    unscaled.dims.logits_scaling = 0.0f;
    ModelRecipe wide;
    wide.dims.dec_heads = 8;
    // Eight query heads over two key/value heads means four queries share each key/value head.
    wide.dims.dec_kv_heads = 2;
    wide.dims.dec_head_dim = 4;
    const struct {
        const char *name;
        ModelRecipe recipe;
        ggml_type type;
        // Upper bound on the relative difference; it widens with the rounding of the weight type.
        double tolerance;
    } cases[] = {
        {"F32", {}, GGML_TYPE_F32, 1e-4},
        {"F16", {}, GGML_TYPE_F16, 2e-2},
        {"Q8_0", {}, GGML_TYPE_Q8_0, 6e-2},
        {"logits not rescaled at 0", unscaled, GGML_TYPE_F32, 1e-4},
        {"eight query heads over two", wide, GGML_TYPE_F32, 1e-4},
    };
    for (const auto &c : cases) {
        ModelRecipe recipe = c.recipe;
        recipe.matrix_type = c.type;
        DecoderFixture f(recipe);
        ASSERT_NE(f.model, nullptr) << c.name;
        const Input in = make_input(recipe.dims, 5, 8, 41);
        // Computed once per case, so flash and plain attention are both held to the same
        // reference.
        const std::vector<double> want = flatten(reference_text_logits(f.values, recipe.dims, in.audio, in.ids));
        for (bool flash : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (flash ? " flash" : " plain"));
            const Pass got = run_pass(f, in, flash, true);
            EXPECT_LT(rel_diff(got.logits, want), c.tolerance);
            // The audio rows go in as given, the text as its embedding rows, before the multiplier.
            const auto D = static_cast<ptrdiff_t>(recipe.dims.dec_hidden);
            ASSERT_EQ(got.flat.size(), in.audio.size() + in.ids.size() * static_cast<size_t>(D));
            EXPECT_TRUE(std::equal(in.audio.begin(), in.audio.end(), got.flat.begin()));
            const std::vector<float> &embd = f.values.at("dec.token_embd.weight").values;
            // Text rows follow the audio rows, so the last D values of flat belong to the last id,
            // whose embedding row starts at id * D. Equality is exact because a row lookup does no
            // arithmetic on the values.
            EXPECT_TRUE(std::equal(got.flat.end() - D, got.flat.end(), embd.begin() + in.ids.back() * D));
        }
    }
}

TEST(GraniteNarDecoder, ChunkedArgmaxEqualsTheArgmaxOfTheFullLogits) {
    // 300 text positions: a full chunk of 256 and a part chunk of 44.
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_Q8_0}) {
        SCOPED_TRACE(ggml_type_name(type));
        ModelRecipe recipe;
        recipe.matrix_type = type;
        DecoderFixture f(recipe);
        ASSERT_NE(f.model, nullptr);
        const Input in = make_input(f.dims, 4, 300, 19);
        const Pass full = run_pass(f, in, true, true);
        const Pass chunked = run_pass(f, in, true, false);
        ASSERT_EQ(chunked.argmax.size(), in.ids.size());
        // Logits exist for the text positions only, so dividing by the number of ids, not by audio
        // plus text, gives the vocabulary size.
        const size_t V = full.logits.size() / in.ids.size();
        for (size_t t = 0; t < in.ids.size(); ++t) {
            const auto row = full.logits.begin() + static_cast<std::ptrdiff_t>(t * V);
            // max_element returns the first maximum, so on a tie the lowest id is expected.
            EXPECT_EQ(chunked.argmax[t], std::max_element(row, row + static_cast<std::ptrdiff_t>(V)) - row) << t;
        }
    }
}

TEST(GraniteNarDecoder, TheBuilderRefusesAnEmptySide) {
    DecoderFixture f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    for (const auto &[n_audio, n_text] : {std::pair{0, 8}, std::pair{4, 0}, std::pair{-1, 8}}) {
        // A fresh capture for each pair, opened before the build, so a message from an earlier
        // pair cannot satisfy the check.
        LogCapture log;
        GraphCtx gc;
        const gn::ForwardBuild g = gn::build_forward_graph(gc.ctx, f.m().w, f.m().hp, n_audio, n_text, true, false);
        EXPECT_EQ(g.graph, nullptr);
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "granite_nar decoder: invalid (n_audio=" + std::to_string(n_audio) +
                                                           ", n_text=" + std::to_string(n_text) + ")"));
    }
}

} // namespace
} // namespace tolva::test::granite_speech_nar
