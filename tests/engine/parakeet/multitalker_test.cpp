// Speaker-attributed decoding with an embedded diarizer: the loading of the diarizer, the rules that
// pick speakers, keep frames, map times back and merge the speakers (on scripted diarizer output),
// and whole runs of a tiny streaming model carrying a tiny diarizer steered to hear two speakers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "arch/parakeet/model.h"
#include "arch/parakeet/multitalker.h"
#include "arch/parakeet/run.h"
#include "arch/sortformer/embedded.h"
#include "loader_seed.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "model_fixture.h"
#include "transcribe.h"
#include "worker_run.h"

namespace tolva::test::parakeet {
namespace {

namespace pk = transcribe::parakeet;
using Token = transcribe_session::TokenEntry;
using Word = transcribe_session::WordEntry;
using Segment = transcribe_session::SegmentEntry;

// Sets an environment variable for a scope (null: unset), restoring what was there.
class ScopedEnv {
public:
    // The destructor puts the old state back even when a failed ASSERT returns from the test
    // early. The variable belongs to the whole process, so a leaked value would reach the tests
    // that run after this one.
    ScopedEnv(const char *name, const char *value) : name_(name) {
        // The old value is copied into a string before anything is changed, because the pointer
        // from getenv may no longer be valid after the next setenv or unsetenv.
        if (const char *old = std::getenv(name)) had_ = true, old_ = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        // The flag keeps "was unset" apart from "was set to an empty string". The two differ for
        // TRANSCRIBE_MULTITALKER_OFFLINE, which counts as on when present and empty.
        if (had_) {
            setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

// A scripted diarizer output: `frames` rows of `speakers` columns, 0.1 except where a column is
// listed as active over [from, to).
struct Script {
    int frames, speakers;
    std::vector<float> probs;
    // The cells lie frame by frame, so frame t of column k is at t * speakers + k. With 4 columns,
    // frame 2 of column 3 is element 11. Zero frames give an empty array.
    Script(int f, int s) : frames(f), speakers(s), probs(static_cast<size_t>(f) * s, 0.1f) {}
    // The end frame is exclusive, so on(3, 0, 1) raises one cell. Returning the script lets calls
    // be chained, and a later call overwrites an earlier one where they overlap on the same
    // column.
    Script &on(int speaker, int from, int to, float p = 0.9f) {
        for (int t = from; t < to; ++t) probs[static_cast<size_t>(t) * speakers + speaker] = p;
        return *this;
    }
    // This passes the address of probs, so the script has to outlive the use of the result. A
    // temporary script inside a call's argument list lives until that call returns, which is long
    // enough.
    pk::DiarOutput out() const { return {probs.data(), frames, speakers}; }
};

TEST(ParakeetMultitalkerRules, ActiveSpeakersAreColumnsStrictlyAboveHalf) {
    struct Case {
        const char *name;
        Script script;
        std::vector<int> want;
    };
    // The third case switches its columns on in the order 3, 0, 2, so the ascending result cannot
    // come from the order of the calls. Each column is raised for one frame, which is enough to
    // make it active, and 0.51 is enough where 0.5 is not.
    const std::vector<Case> cases = {
        {"nobody", Script(10, 4), {}},
        {"exactly one half is not speech", Script(10, 4).on(1, 3, 4, 0.5f), {}},
        {"columns in ascending order", Script(10, 4).on(3, 0, 1).on(0, 9, 10).on(2, 4, 5, 0.51f), {0, 2, 3}},
        {"no frames", Script(0, 4), {}},
    };
    for (const Case &c : cases) EXPECT_EQ(pk::active_speakers(c.script.out()), c.want) << c.name;
}

TEST(ParakeetMultitalkerRules, BackgroundIsAnyOtherActiveSpeaker) {
    // Column 3 talks at frame 2 but is not among the active list given.
    const Script s = Script(5, 4).on(0, 0, 2).on(1, 1, 4).on(3, 2, 3);
    const pk::DiarOutput d = s.out();
    EXPECT_EQ(pk::background_activity(d, {0, 1}, 0), (std::vector<float>{0, 1, 1, 1, 0}));
    // This call is the one that shows column 3 being left out. At frame 2 it is the only column
    // talking besides the target, so counting it would give 1 there. In the call for target 0,
    // column 1 already fills frame 2.
    EXPECT_EQ(pk::background_activity(d, {0, 1}, 1), (std::vector<float>{1, 1, 0, 0, 0}));
    // The older reference's chunk background: columns below m other than the target, from frame N.
    EXPECT_EQ(pk::compat_background(d, 1, 3, 2, 0), (std::vector<float>{1, 1, 1}));
    // The arguments after the output are the first frame, the number of frames, m and the target.
    // From frame 1, column 0 fills the first place, column 3 fills frame 2, and at frame 3 only
    // the target talks, which gives 1, 1, 0.
    EXPECT_EQ(pk::compat_background(d, 1, 3, 4, 1), (std::vector<float>{1, 1, 0}));
    // Four frames from frame 3 on reach frames 5 and 6 of a five-frame output. They read as
    // silence, and the result still has the full four entries.
    EXPECT_EQ(pk::compat_background(d, 3, 4, 4, 1), (std::vector<float>{0, 0, 0, 0})) << "frames past the output";
}

TEST(ParakeetMultitalkerRules, KeepListTakesChunksWithSpeechOrSpeechJustBefore) {
    // Builds one speaker's activity with values on either side of one half: 0.8 over [from, to)
    // and 0.2 elsewhere. Equal bounds give a speaker who never talks.
    const auto activity = [](int frames, int from, int to) {
        std::vector<float> v(static_cast<size_t>(frames), 0.2f);
        for (int t = from; t < to; ++t) v[static_cast<size_t>(t)] = 0.8f;
        return v;
    };
    // Unlike the helper above, both ends are included here, so range(14, 40) has 27 entries.
    const auto range = [](int from, int to) {
        std::vector<int32_t> v;
        for (int t = from; t <= to; ++t) v.push_back(t);
        return v;
    };
    // c = 14, O = 40, speech in frames 20 to 25: chunk 1 (14 … 27) and chunk 2 (28 … 39, plus 40 as
    // the last chunk).
    EXPECT_EQ(pk::offline_keep_list(activity(40, 20, 26), 14), range(14, 40));
    // Speech in chunk 0 only keeps chunks 0 and 1; the last chunk is not reached.
    EXPECT_EQ(pk::offline_keep_list(activity(40, 2, 3), 14), range(0, 27));
    EXPECT_TRUE(pk::offline_keep_list(activity(40, 0, 0), 14).empty()) << "never above 0.5: no pass";
    EXPECT_TRUE(pk::offline_keep_list({}, 14).empty());
    EXPECT_TRUE(pk::offline_keep_list(activity(40, 0, 40), 0).empty()) << "no chunk length";
}

TEST(ParakeetMultitalkerRules, CompressedTimesMapBackThroughTheKeepList) {
    // The list holds frames 14 to 39, so entry i stands for frame 14 + i of the clip and the last
    // entry is number 25.
    std::vector<int32_t> keep;
    for (int32_t f = 14; f < 40; ++f) keep.push_back(f);
    pk::SpeakerDecode d;
    Token t;
    // At 80 ms a frame the start, 160, is entry 2, which is frame 16. The end, 240, belongs to the
    // frame that finishes there, again entry 2, so it maps to the end of frame 16: 80 + 80 * 16 =
    // 1360 ms. Mapping the end like a start would give entry 3 and stretch the token.
    t.t0_ms = 160, t.t1_ms = 240;
    d.tokens = {t};
    Word w;
    // An end of 0 has no frame before it, so it falls back to entry 0. The word comes out as the
    // whole of frame 14, from 1120 to 1200 ms, and not with an end before its start.
    w.t0_ms = 0, w.t1_ms = 0;
    d.words = {w};
    Segment g;
    g.t0_ms = -5, g.t1_ms = 100000; // beyond the list: its last entry
    d.segments = {g};
    pk::remap_compressed_times(d, 80, keep);
    EXPECT_EQ(d.tokens[0].t0_ms, 80 * 16);
    EXPECT_EQ(d.tokens[0].t1_ms, 80 + 80 * 16);
    EXPECT_EQ(d.words[0].t0_ms, 80 * 14);
    EXPECT_EQ(d.words[0].t1_ms, 80 + 80 * 14);
    EXPECT_EQ(d.segments[0].t0_ms, 80 * 14);
    EXPECT_EQ(d.segments[0].t1_ms, 80 + 80 * 39);
}

TEST(ParakeetMultitalkerRules, MaskedFeaturesFloorExactZerosAndBlankSilence) {
    // Two mel rows of four frames; frames 1 and 3 are the speaker's.
    std::vector<float> mel = {0.0f, 2.0f, 3.0f, 0.0f, -1.0f, 0.0f, 5.0f, 7.0f};
    // Zeros are judged on the incoming values. At frames 0 and 2, which are not the speaker's, the
    // 3, -1 and 5 become 0, while the 0 that was already there becomes the floor. Flooring after
    // the blanking would turn the blanked cells into the floor too. The speaker's own frames lose
    // only their exact zeros.
    pk::mask_speaker_features(mel.data(), 2, 4, pk::kSilenceLogMel, [](int64_t t) { return t % 2 == 1; });
    EXPECT_EQ(mel, (std::vector<float>{pk::kSilenceLogMel, 2.0f, 0.0f, pk::kSilenceLogMel, 0.0f, pk::kSilenceLogMel,
                                       0.0f, 7.0f}));
    EXPECT_EQ(pk::kSilenceLogMel, -16.6355f);
    // The exact logarithm is about -16.63553, which a float can tell from -16.6355, so replacing
    // the constant by a computed one fails here.
    EXPECT_NE(pk::kSilenceLogMel, static_cast<float>(std::log(std::ldexp(1.0, -24)))) << "the rounded value, on purpose";
}

TEST(ParakeetMultitalkerRules, EnvironmentChoosesModeAndPasses) {
    {
        const ScopedEnv mode("TRANSCRIBE_MULTITALKER_MODE", "masked");
        EXPECT_TRUE(pk::multitalker_masked_mode());
    }
    // Only the exact lower-case word selects masked mode. An empty value counts like an unset one
    // here, unlike the offline switch below, which looks at presence alone.
    for (const char *other : {"Masked", "diarize", ""}) {
        const ScopedEnv mode("TRANSCRIBE_MULTITALKER_MODE", other);
        EXPECT_FALSE(pk::multitalker_masked_mode()) << other;
    }
    {
        const ScopedEnv mode("TRANSCRIBE_MULTITALKER_MODE", nullptr);
        EXPECT_FALSE(pk::multitalker_masked_mode());
    }
    {
        const ScopedEnv offline("TRANSCRIBE_MULTITALKER_OFFLINE", "");
        EXPECT_TRUE(pk::multitalker_offline()) << "present, even empty";
    }
    const ScopedEnv offline("TRANSCRIBE_MULTITALKER_OFFLINE", nullptr);
    EXPECT_FALSE(pk::multitalker_offline());
}

// One speaker's decode of `texts` as one segment starting at `start` ms, a word and a token per text.
pk::SpeakerDecode decode_of(int speaker, int64_t start, const std::vector<std::string> &texts) {
    // Text i lasts 80 ms from start + 80 * i. For speaker 0 at 1200 with "the" and "cat", the
    // tokens run 1200 to 1280 and 1280 to 1360, and the segment runs 1200 to 1360 with the text
    // "the cat".
    pk::SpeakerDecode d;
    d.speaker = speaker;
    Segment g;
    g.t0_ms = start;
    g.n_words = g.n_tokens = static_cast<int32_t>(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        Token t;
        t.id = static_cast<int32_t>(i);
        t.text = texts[i];
        t.t0_ms = start + 80 * static_cast<int64_t>(i);
        t.t1_ms = t.t0_ms + 80;
        // The word and token indexes count from 0 within this one speaker, so a merge has to shift
        // them by what precedes this speaker in the result.
        t.word = static_cast<int32_t>(i);
        d.tokens.push_back(t);
        Word w;
        w.text = texts[i];
        w.t0_ms = t.t0_ms, w.t1_ms = t.t1_ms;
        w.first_token = static_cast<int32_t>(i), w.n_tokens = 1;
        d.words.push_back(w);
        d.text += (i > 0 ? " " : "") + texts[i];
    }
    g.t1_ms = start + 80 * static_cast<int64_t>(texts.size());
    g.text = d.text;
    // Without texts there is no segment at all, not an empty one, as for a speaker whose pass
    // decoded nothing.
    if (!texts.empty()) d.segments.push_back(g);
    // The "raw " prefix makes the raw text differ from the plain text, so a merge that mixed up
    // the two fields would be noticed.
    d.raw_text = d.text.empty() ? "" : "raw " + d.text;
    return d;
}

TEST(ParakeetMultitalkerRules, MergeOrdersSegmentsByStartAndRebasesIndexes) {
    LoadedRecipe f{ModelRecipe{}};
    ASSERT_TRUE(f.model);
    SessionPtr session = new_session(f.model.get());
    transcribe_session &s = *session;
    // At 80 ms a frame column 0 talks from 1200 to 1600 ms and column 1 from 400 to 800 ms. These
    // stretches are longer than the decoded segments, so the two kinds of segment can be told
    // apart below.
    const Script diar = Script(30, 4).on(0, 15, 20).on(1, 5, 10);
    // Column 0 comes first in the list but starts later, so the merge has to reorder the two.
    // Column 2 decoded nothing and should leave no trace.
    std::vector<pk::SpeakerDecode> decodes = {decode_of(0, 1200, {"the", "cat"}), decode_of(1, 400, {"sat"}),
                                              decode_of(2, 900, {})};
    pk::merge_speaker_decodes(s, decodes, diar.out(), 80.0, TRANSCRIBE_TIMESTAMPS_AUTO);
    ASSERT_EQ(s.segments.size(), 2u) << "a speaker without tokens adds no segment";
    // Decodes carry the column counted from 0, the result a speaker counted from 1. That leaves 0
    // for segments decoded without speakers, which the batch and worker tests below look for.
    EXPECT_EQ(s.segments[0].speaker, 2);
    EXPECT_EQ(s.segments[0].first_token, 0);
    EXPECT_EQ(s.segments[0].first_word, 0);
    EXPECT_EQ(s.segments[1].speaker, 1);
    // The segment placed first holds one token and one word, so the indexes of the second start at
    // 1.
    EXPECT_EQ(s.segments[1].first_token, 1);
    EXPECT_EQ(s.segments[1].first_word, 1);
    EXPECT_EQ(s.full_text, "sat the cat");
    EXPECT_EQ(s.raw_text, "raw sat raw the cat") << "no raw text from the silent speaker";
    ASSERT_EQ(s.tokens.size(), 3u);
    EXPECT_EQ(s.tokens[1].segment, 1);
    EXPECT_EQ(s.tokens[2].word, 2);
    // Within its own decode "cat" is word 1 with first token 1. The one token of "sat" ahead of it
    // moves both to 2.
    EXPECT_EQ(s.words[2].first_token, 2);
    EXPECT_EQ(s.words[2].segment, 1);
    EXPECT_EQ(s.returned_timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
    EXPECT_TRUE(s.has_result);
    ASSERT_EQ(s.speaker_segments.size(), 2u) << "the diarizer's own segments";
    for (const auto &seg : s.speaker_segments) {
        // The diarizer's segments use the same numbering from 1, so speaker 1 is column 0 of the
        // script. The lookup by speaker leaves their order open.
        EXPECT_EQ(seg.t0_ms, seg.speaker == 1 ? 1200 : 400) << seg.speaker;
        EXPECT_EQ(seg.t1_ms, seg.speaker == 1 ? 1600 : 800) << seg.speaker;
    }
    // The merge empties the list it is given, so a caller that still needs a decode has to copy it
    // beforehand. The loop below builds a new list for each case for this reason.
    EXPECT_TRUE(decodes.empty());

    // Equal starts keep the lower column first; the run's timestamp kind thins the result.
    struct KindCase {
        int32_t kind;
        size_t tokens, words;
        int64_t end;
    };
    // Both decodes run from 80 to 160 ms, so 160 is the end where segment times are kept. Kind 2
    // keeps segments only, 3 adds the words and 4 the tokens too. Kind 0 clears the times as well,
    // but the segments stay with their speakers and text.
    for (const KindCase &k : {KindCase{2, 0, 0, 160}, KindCase{0, 0, 0, 0}, KindCase{3, 0, 2, 160},
                              KindCase{4, 2, 2, 160}}) {
        std::vector<pk::SpeakerDecode> tie = {decode_of(1, 80, {"sat"}), decode_of(3, 80, {"cat"})};
        // The session still holds the result of the merge before. Finding two segments and no
        // diarizer segments therefore also shows that a merge replaces the old result and does not
        // add to it.
        pk::merge_speaker_decodes(s, tie, Script(0, 4).out(), 80.0, k.kind);
        ASSERT_EQ(s.segments.size(), 2u);
        EXPECT_EQ(s.segments[0].speaker, 2);
        EXPECT_EQ(s.segments[1].speaker, 4);
        EXPECT_EQ(s.full_text, "sat cat");
        EXPECT_EQ(s.tokens.size(), k.tokens) << k.kind;
        EXPECT_EQ(s.words.size(), k.words) << k.kind;
        EXPECT_EQ(s.segments[1].t1_ms, k.end) << k.kind;
        EXPECT_EQ(s.returned_timestamp_kind, k.kind);
        EXPECT_TRUE(s.speaker_segments.empty());
    }
}

// ---- loading ----

ModelRecipe streaming_speaker_model(const char *head = "rnnt") {
    ModelRecipe r;
    r.dims.head = head;
    r.dims.style = "chunked_limited";
    r.dims.spk_layers = {0};
    r.dims.bg_spk = true;
    r.seed = 301; // this seed's model emits several different tokens, also under a speaker's masks
    r.overrides["stt.parakeet.encoder.conv_context_left"] = int32_t{2};
    r.overrides["stt.parakeet.encoder.conv_context_right"] = int32_t{0};
    r.overrides["stt.parakeet.encoder.streaming.sampling_frames_first"] = int32_t{1};
    r.overrides["stt.parakeet.encoder.streaming.pre_encode_cache_size"] = int32_t{9};
    r.overrides["stt.parakeet.encoder.streaming.drop_extra_pre_encoded"] = int32_t{2};
    r.overrides["stt.frontend.normalize"] = std::string("none");
    // Called with a tensor's name and values, so the weights of the seeded model can be adjusted
    // by name. A tensor not named here is multiplied by 1 and stays as it was.
    r.edit_values = [](const std::string &name, std::vector<float> &v) {
        float scale = 1.0f;
        if (name == "joint.enc.weight" || name == "enc.pre_encode.out.weight") scale = 4.0f;
        if (name == "joint.out.bias") scale = 0.1f;
        // Strong speaker kernels: a speaker's masks change what the encoder hears.
        if (name.find("spk_kernel") != std::string::npos) scale = 2.0f;
        for (float &x : v) x *= scale;
        // Added after the scaling, so the blank gets the full 0.5. Added before, it would shrink
        // to 0.05 with the rest of the bias.
        if (name == "joint.out.bias") v[static_cast<size_t>(blank_id())] += 0.5f;
    };
    return r;
}

// A diarizer whose head ignores the audio: columns with a positive bias talk everywhere.
sortformer::ModelRecipe steered_diarizer(std::vector<float> bias) {
    sortformer::ModelRecipe d;
    d.dims.layers = 1, d.dims.tf_layers = 1;
    // The bias is captured by value because the function is kept in the recipe and called after
    // this function has returned.
    d.edit_values = [bias](const std::string &name, std::vector<float> &v) {
        // With zero weights the head's output equals its bias on each frame, whatever the audio. A
        // bias of 6 lies far above one half as a probability and -6 far below. The names are
        // matched by their ending because a recipe can put a prefix before them.
        if (name.ends_with("diar.single_spk_head.weight")) v.assign(v.size(), 0.0f);
        // This replaces the whole tensor, so the list needs one value per diarizer column, four in
        // these tests.
        if (name.ends_with("diar.single_spk_head.bias")) v = bias;
    };
    return d;
}

TEST(ParakeetMultitalkerLoad, EmbeddedDiarizerLoadsWithItsFrontEnd) {
    LoadedRecipe f(with_diarizer(streaming_speaker_model(), steered_diarizer({6, 6, -6, -6})));
    ASSERT_TRUE(f.model);
    const pk::ParakeetModel &m = f.m();
    EXPECT_TRUE(m.features & (uint64_t{1} << TRANSCRIBE_FEATURE_DIARIZATION));
    ASSERT_TRUE(m.diarizer);
    EXPECT_EQ(m.diarizer->hparams.max_speakers, 4);
    EXPECT_NE(m.diarizer->enc.blocks.at(0).bn_scale, nullptr) << "folded batch norm";
    EXPECT_NE(m.diar_bn_buffer, nullptr);
    ASSERT_TRUE(m.diar_mel);
    EXPECT_EQ(m.diar_mel->n_frames_for(16000), 100) << "the diarizer counts ceil(n / hop) frames";
    // The recognizer's own front end counts one frame more for the same second of audio, so the
    // two frame counts must not be exchanged.
    EXPECT_EQ(m.mel->n_frames_for(16000), 101);

    // The header alone advertises the diarizer.
    ModelPtr header;
    ASSERT_EQ(load_recipe(with_diarizer(streaming_speaker_model()), header, nullptr, true), TRANSCRIBE_OK);
    EXPECT_TRUE(transcribe_model_supports(header.get(), TRANSCRIBE_FEATURE_DIARIZATION));
    ModelPtr plain;
    // The counterpart without a diarizer: the feature must come from the embedded model and not
    // from the speaker kernels, which this recipe has as well.
    ASSERT_EQ(load_recipe(streaming_speaker_model(), plain), TRANSCRIBE_OK);
    EXPECT_FALSE(transcribe_model_supports(plain.get(), TRANSCRIBE_FEATURE_DIARIZATION));
    EXPECT_FALSE(static_cast<pk::ParakeetModel &>(*plain).diarizer);
}

TEST(ParakeetMultitalkerLoad, BrokenDiarizersAreRefused) {
    struct Case {
        const char *name;
        ModelRecipe recipe;
        const char *log;
    };
    sortformer::ModelRecipe named;
    named.prefix = "spk.";
    // The tensor is named here without the prefix, while the expected message has it with "spk.",
    // so the log has to give the name as it stands in the file.
    named.removed_tensors = {"diar.fc1.bias"};
    sortformer::ModelRecipe short_hop;
    // 8 samples at 16000 Hz last half a millisecond, just under the smallest hop accepted.
    short_hop.overrides["stt.sortformer.frame_hop"] = uint32_t{8};
    ModelRecipe wrong_prefix = with_diarizer(ModelRecipe{}, named);
    const std::vector<Case> cases = {
        {"missing tensor under the prefix", with_diarizer(ModelRecipe{}, named), "spk.diar.fc1.bias"},
        {"frame hop below one millisecond", with_diarizer(ModelRecipe{}, short_hop),
         "parakeet: embedded diarizer frame_hop (8 samples at 16000 Hz) must last from 1 ms to 2^31 ms"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        ModelPtr model;
        EXPECT_EQ(load_recipe(c.recipe, model), TRANSCRIBE_ERR_GGUF) << c.name;
        EXPECT_GT(log.count_containing(c.log), 0u) << c.name;
    }
    // The tensors under another prefix than the file names.
    wrong_prefix.overrides["stt.parakeet.diarizer.tensor_prefix"] = std::string("diar.");
    ModelPtr model;
    EXPECT_EQ(load_recipe(wrong_prefix, model), TRANSCRIBE_ERR_GGUF);
}

// ---- runs ----

struct Talk : LoadedRecipe {
    // Being a member of the derived class, the session is destroyed before the model held by the
    // base, which it was created from.
    SessionPtr session;
    // A failed load leaves the session null, so a test has to check the model before it calls run
    // or s.
    explicit Talk(const ModelRecipe &r) : LoadedRecipe(r) {
        if (model) session = new_session(model.get());
    }
    pk::ParakeetSession &s() { return static_cast<pk::ParakeetSession &>(*session); }
    int run(const std::vector<float> &pcm, int32_t timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN) {
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        // 2 asks for speakers outright. The warnings tested further down call this setting
        // diarize=ON.
        p.diarize = 2;
        p.timestamps = timestamps;
        // Special tokens are kept so that comparisons of ids cover them too. The runs compared
        // with this one set the same option.
        p.keep_special_tokens = 1;
        return transcribe_run(session.get(), pcm.data(), static_cast<int>(pcm.size()), &p);
    }
};

// A segment index picks the tokens of one speaker's segment. The default of -1 takes the tokens of
// the whole result.
std::vector<int32_t> ids_of(const std::vector<Token> &tokens, int32_t segment = -1) {
    std::vector<int32_t> ids;
    for (const Token &t : tokens) {
        if (segment < 0 || t.segment == segment) ids.push_back(t.id);
    }
    return ids;
}

// The clip through the cache-aware stream hooks in one feed: what one speaker's stream must decode
// when its activity covers the whole clip and masking changes no feature.
std::vector<int32_t> single_stream_ids(Talk &f, const std::vector<float> &pcm) {
    // A second session on the same model keeps this stream's caches and result apart from those of
    // the session under test.
    SessionPtr other = new_session(f.model.get());
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
    p.keep_special_tokens = 1;
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    EXPECT_EQ(transcribe_stream_begin(other.get(), &p, &sp), TRANSCRIBE_OK);
    EXPECT_EQ(transcribe_stream_feed(other.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(transcribe_stream_finalize(other.get(), nullptr), TRANSCRIBE_OK);
    return ids_of(other->tokens);
}

TEST(ParakeetMultitalkerRun, MaskedStreamsOfTwoSpeakersEqualTheSingleStream) {
    const ScopedEnv mode("TRANSCRIBE_MULTITALKER_MODE", "masked");
    const ScopedEnv offline("TRANSCRIBE_MULTITALKER_OFFLINE", nullptr);
    Talk f(with_diarizer(streaming_speaker_model(), steered_diarizer({6, -6, 6, -6})));
    ASSERT_TRUE(f.model);
    // 3 s: chunks of 105, 112 and 84 new mel frames, the same cut as the stream's.
    const std::vector<float> pcm = speechlike(48000, 5);
    // Both speakers are compared with this one list. Steering makes them active on each frame, so
    // nothing is blanked for either.
    const std::vector<int32_t> want = single_stream_ids(f, pcm);
    // Two empty or constant lists would also compare equal, so the length and variety are checked
    // before the comparisons are allowed to count.
    ASSERT_GE(want.size(), 3u) << "the fixture should talk";
    EXPECT_GT(std::count_if(want.begin(), want.end(), [&](int32_t id) { return id != want[0]; }), 0)
        << "several different tokens";
    ASSERT_EQ(f.run(pcm), TRANSCRIBE_OK);
    const pk::ParakeetSession &s = f.s();
    ASSERT_EQ(s.segments.size(), 2u);
    // Both columns talk from the start; equal starts keep column 0 first.
    EXPECT_EQ(s.segments[0].speaker, 1);
    EXPECT_EQ(s.segments[1].speaker, 3);
    EXPECT_EQ(ids_of(s.tokens, 0), want);
    EXPECT_EQ(ids_of(s.tokens, 1), want);
    EXPECT_EQ(s.full_text, s.segments[0].text + " " + s.segments[1].text);
    EXPECT_FALSE(s.speaker_segments.empty());
    for (const auto &seg : s.speaker_segments) EXPECT_TRUE(seg.speaker == 1 || seg.speaker == 3) << seg.speaker;
    EXPECT_LE(s.tokens.back().t1_ms, 3200);
    // The session's own stream records end as they began.
    EXPECT_EQ(s.streaming_caches.cache_buffer, nullptr);
    EXPECT_FALSE(s.chunk_graph.valid);
    EXPECT_TRUE(s.stream_tokens.empty());
    EXPECT_GT(s.encode_us, 0);
}

TEST(ParakeetMultitalkerRun, DiarizeModeStreamsFeedEachSpeakersMasks) {
    const ScopedEnv mode("TRANSCRIBE_MULTITALKER_MODE", nullptr);
    const ScopedEnv offline("TRANSCRIBE_MULTITALKER_OFFLINE", nullptr);
    const std::vector<float> pcm = speechlike(40000, 7);
    // Columns 1 and 2 both talk throughout, so each is the other's background and both passes get
    // the same masks.
    Talk two(with_diarizer(streaming_speaker_model(), steered_diarizer({-6, 6, 6, -6})));
    ASSERT_TRUE(two.model);
    ASSERT_EQ(two.run(pcm), TRANSCRIBE_OK);
    ASSERT_EQ(two.s().segments.size(), 2u);
    const std::vector<int32_t> a = ids_of(two.s().tokens, 0), b = ids_of(two.s().tokens, 1);
    EXPECT_EQ(a, b) << "the same activity and background give the same stream";
    ASSERT_FALSE(a.empty());
    EXPECT_GT(std::count_if(a.begin(), a.end(), [&](int32_t id) { return id != a[0]; }), 0) << "several tokens";
    // A lone speaker has no background: its kernels see another input and decode differently.
    Talk one(with_diarizer(streaming_speaker_model(), steered_diarizer({-6, 6, -6, -6})));
    ASSERT_EQ(one.run(pcm), TRANSCRIBE_OK);
    ASSERT_EQ(one.s().segments.size(), 1u);
    EXPECT_EQ(one.s().segments[0].speaker, 2);
    // The clip and the seed are the same as above and only the second talker is gone, so a
    // difference here comes from the background mask reaching the kernels.
    EXPECT_NE(ids_of(one.s().tokens), a);
}

// Speakers in chosen stretches (a scripted diarizer output over 3 s: 38 frames, chunks of 14): the
// first talks in chunk 0 only, so its stream runs chunks 0 and 1 and skips chunk 2; the second talks
// in chunk 2 only, so its stream starts there. Each speaker's times stay within its chunks.
TEST(ParakeetMultitalkerRun, StreamsRunOnlyTheChunksAroundTheirSpeakersSpeech) {
    // The embedded diarizer would report nobody. The passes are called directly with the scripted
    // output and the columns 0 and 2, so a pass that went back to the model's own diarizer could
    // not give the expected speakers.
    Talk f(with_diarizer(streaming_speaker_model(), steered_diarizer({-6, -6, -6, -6})));
    ASSERT_TRUE(f.model);
    const std::vector<float> pcm = speechlike(48000, 5);
    const Script diar = Script(38, 4).on(0, 2, 12).on(2, 30, 37);
    std::vector<pk::SpeakerDecode> out;
    int64_t mel_us = 0, enc_us = 0, dec_us = 0;
    for (bool diarize_mode : {true, false}) {
        SCOPED_TRACE(diarize_mode ? "diarize" : "masked");
        // Emptied before each call so that the sizes checked below count the decodes of one call.
        out.clear();
        ASSERT_EQ(pk::run_streaming_passes(f.s(), f.m(), pcm.data(), static_cast<int>(pcm.size()), nullptr, diar.out(),
                                           {0, 2}, diarize_mode, out, mel_us, enc_us, dec_us),
                  TRANSCRIBE_OK);
        ASSERT_EQ(out.size(), 2u) << "both speakers decode tokens";
        // No merge has happened yet, so the speakers are still columns counted from 0.
        EXPECT_EQ(out[0].speaker, 0);
        EXPECT_EQ(out[1].speaker, 2);
        ASSERT_FALSE(out[0].tokens.empty());
        ASSERT_FALSE(out[1].tokens.empty());
        // With 14 frames to a chunk, chunk 2 starts at frame 28, or 2240 ms. Column 0 talks in
        // frames 2 to 11, so a token at or after that time would mean its stream ran a chunk too
        // far.
        for (const Token &t : out[0].tokens) EXPECT_LT(t.t0_ms, 28 * 80) << t.id;
        // Times have to count from the start of the clip. Counted from the start of this speaker's
        // own stream, they would begin near 0 and fail here.
        for (const Token &t : out[1].tokens) EXPECT_GE(t.t0_ms, 28 * 80) << t.id;
        // The session's own stream records are untouched.
        EXPECT_EQ(f.s().streaming_caches.cache_buffer, nullptr);
        EXPECT_TRUE(f.s().stream_tokens.empty());
        // Talking throughout, the first speaker's stream does decode tokens in chunk 2.
        out.clear();
        // The control for the first bound: without it, no tokens after 2240 ms could also mean
        // that the model falls silent there by itself.
        const Script throughout = Script(38, 4).on(0, 0, 38);
        ASSERT_EQ(pk::run_streaming_passes(f.s(), f.m(), pcm.data(), static_cast<int>(pcm.size()), nullptr,
                                           throughout.out(), {0}, diarize_mode, out, mel_us, enc_us, dec_us),
                  TRANSCRIBE_OK);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_GE(out[0].tokens.back().t0_ms, 28 * 80);
    }
    EXPECT_GT(enc_us, 0);
}

// Speakers are decoded on chunks of the right context plus one frame: a model without a right
// context (full attention with length masking) has no chunks, and is refused with a message.
TEST(ParakeetMultitalkerRun, ModelWithoutRightContextIsRefused) {
    ModelRecipe r;
    r.overrides["stt.parakeet.encoder.length_masking"] = std::string("kestrel");
    Talk f(with_diarizer(r, steered_diarizer({6, -6, -6, -6})));
    ASSERT_TRUE(f.model);
    // The chunk length is the right context plus one, so -1 would give chunks of 0 frames.
    ASSERT_EQ(f.m().hparams.att_context_right, -1);
    LogCapture log;
    // The model loads without complaint, and the refusal comes when speakers are asked for.
    EXPECT_EQ(f.run(speechlike(20000, 3)), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "parakeet multitalker: needs a right attention context of 0 or more "
                                                   "frames (att_context_right=-1)"));
    EXPECT_FALSE(f.s().has_result);
}

TEST(ParakeetMultitalkerRun, NobodyTalkingGivesAnEmptyPresentResult) {
    Talk f(with_diarizer(streaming_speaker_model(), steered_diarizer({-6, -6, -6, -6})));
    ASSERT_TRUE(f.model);
    ASSERT_EQ(f.run(speechlike(20000, 3)), TRANSCRIBE_OK);
    const pk::ParakeetSession &s = f.s();
    // Silence is a success with an empty result, which a caller can tell from an aborted or
    // refused run, where has_result stays false.
    EXPECT_TRUE(s.has_result);
    EXPECT_TRUE(s.segments.empty());
    EXPECT_TRUE(s.full_text.empty());
    // The run asked for token timestamps, but with no tokens to time the kind comes back as 0.
    EXPECT_EQ(s.returned_timestamp_kind, 0);
    // With no active speaker no pass runs, so the mel and decode times stay at zero and only the
    // diarization is counted.
    EXPECT_EQ(s.mel_us, 0);
    EXPECT_EQ(s.decode_us, 0);
    EXPECT_GT(s.encode_us, 0) << "the diarization time";
}

TEST(ParakeetMultitalkerRun, OfflinePassesEqualTheOneShotPassOfEachSpeaker) {
    const ScopedEnv offline("TRANSCRIBE_MULTITALKER_OFFLINE", "");
    const std::vector<float> pcm = speechlike(30000, 11);
    for (const char *head : {"tdt", "rnnt"}) {
        for (const char *mode : {"diarize", "masked"}) {
            const ScopedEnv env("TRANSCRIBE_MULTITALKER_MODE", mode);
            Talk f(with_diarizer(streaming_speaker_model(head), steered_diarizer({6, -6, -6, 6})));
            ASSERT_TRUE(f.model);
            ASSERT_EQ(f.run(pcm), TRANSCRIBE_OK) << head << " " << mode;
            const pk::ParakeetSession &s = f.s();
            ASSERT_EQ(s.segments.size(), 2u) << head << " " << mode;
            // The same pass by hand on another session: the whole clip, every frame kept.
            const int O = std::min(s.diar_scratch->state.emitted_frames,
                                   (f.m().diar_mel->n_frames_for(pcm.size()) + 7) / 8);
            // Adding 7 before dividing by 8 rounds the frame count above upwards: 100 mel frames
            // would give 13. The smaller of that and the frames the diarizer really emitted is
            // used, so the loop below reads no row beyond its output.
            pk::MultitalkerPass pass;
            pass.diarize_mode = std::string(mode) == "diarize";
            pass.spk_activity.assign(static_cast<size_t>(O), 0.0f);
            pass.bg_activity.assign(static_cast<size_t>(O), 0.0f);
            for (int t = 0; t < O; ++t) {
                // The predictions have four columns per frame, so t * 4 with nothing added is
                // column 0, the speaker of segment 0.
                pass.spk_activity[static_cast<size_t>(t)] = s.diar_scratch->state.out_preds[static_cast<size_t>(t) * 4];
                // Column 3 is steered to talk on each frame, so the background of column 0 is 1
                // throughout.
                pass.bg_activity[static_cast<size_t>(t)] = 1.0f;
            }
            // The chunk length is 14 as in the keep-list test. In masked mode the list stays
            // empty, since that mode marks frames in the features and does not leave any out.
            if (pass.diarize_mode) pass.keep_frames = pk::offline_keep_list(pass.spk_activity, 14);
            SessionPtr other = new_session(f.model.get());
            auto &o = static_cast<pk::ParakeetSession &>(*other);
            transcribe_run_params p;
            transcribe_run_params_init(&p);
            p.timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
            p.keep_special_tokens = 1;
            ASSERT_EQ(pk::run_one_shot_inner(o, f.m(), pcm.data(), static_cast<int>(pcm.size()), &p, &pass), 0);
            pk::SpeakerDecode want;
            // The tokens and segments are copied so that the mapping of the times changes the
            // copy, while the other session keeps its own result for the comparisons of ids and
            // text.
            want.tokens = o.tokens;
            want.segments = o.segments;
            // Diarize mode decodes the kept frames only; times come back through the keep list.
            if (pass.diarize_mode) pk::remap_compressed_times(want, 80, pass.keep_frames);
            EXPECT_EQ(ids_of(s.tokens, 0), ids_of(o.tokens)) << head << " " << mode;
            EXPECT_EQ(s.segments[0].text, o.full_text);
            EXPECT_EQ(s.segments[0].t0_ms, want.segments.at(0).t0_ms);
            EXPECT_EQ(s.segments[0].t1_ms, want.segments.at(0).t1_ms);
            EXPECT_EQ(s.tokens.at(0).t1_ms, want.tokens.at(0).t1_ms);
        }
    }
}

TEST(ParakeetMultitalkerRun, StreamingPassesNeedAnRnntHead) {
    const ScopedEnv offline("TRANSCRIBE_MULTITALKER_OFFLINE", nullptr);
    // The offline test above runs the same tdt recipe with success, so this refusal concerns the
    // streaming passes and not the head as such.
    Talk f(with_diarizer(streaming_speaker_model("tdt"), steered_diarizer({6, -6, -6, -6})));
    ASSERT_TRUE(f.model);
    LogCapture log;
    EXPECT_EQ(f.run(speechlike(20000, 3)), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    EXPECT_FALSE(f.s().has_result);
    // The refusal must not leave part of a result or the caches of a started stream in the
    // session.
    EXPECT_TRUE(f.s().segments.empty());
    EXPECT_EQ(f.s().streaming_caches.cache_buffer, nullptr);
}

TEST(ParakeetMultitalkerRun, AbortDuringThePassesLeavesNoResult) {
    const ScopedEnv offline("TRANSCRIBE_MULTITALKER_OFFLINE", nullptr);
    Talk f(with_diarizer(streaming_speaker_model(), steered_diarizer({6, 6, -6, -6})));
    ASSERT_TRUE(f.model);
    const std::vector<float> pcm = speechlike(40000, 13);
    struct Counter {
        // A stop_at of -1 never matches, so the first run only counts how often the callback is
        // asked.
        int calls = 0, stop_at = -1;
    } counter;
    transcribe_set_abort_callback(f.session.get(), [](void *u) {
        auto &c = *static_cast<Counter *>(u);
        // The count is raised in the first operand, so the second one sees the new value. From
        // call number stop_at on the answer stays true, and a check made after the abort cannot
        // let the run go on.
        return ++c.calls == c.stop_at || (c.stop_at >= 0 && c.calls > c.stop_at);
    }, &counter);
    ASSERT_EQ(f.run(pcm), TRANSCRIBE_OK);
    const int total = counter.calls;
    // With more than two checks, stopping at the last one and stopping at the first are different
    // places.
    ASSERT_GT(total, 2);
    // The last check is at the last chunk of the speakers' streams.
    counter = {0, total};
    // The session still holds the result of the full run, so the empty fields below show that an
    // aborted run drops the earlier result as well as its own unfinished work.
    EXPECT_EQ(f.run(pcm), TRANSCRIBE_ERR_ABORTED);
    EXPECT_FALSE(f.s().has_result);
    EXPECT_TRUE(f.s().segments.empty());
    EXPECT_TRUE(f.s().full_text.empty());
    EXPECT_EQ(f.s().streaming_caches.cache_buffer, nullptr);
    // The count has to start again from 0, or the run would begin beyond its stopping point.
    counter = {0, 1};
    EXPECT_EQ(f.run(pcm), TRANSCRIBE_ERR_ABORTED) << "at the start";
}

TEST(ParakeetMultitalkerRun, BatchAndStreamStaySingleSpeakerWithAWarning) {
    Talk f(with_diarizer(streaming_speaker_model(), steered_diarizer({6, 6, -6, -6})));
    ASSERT_TRUE(f.model);
    const std::vector<float> pcm = speechlike(20000, 3);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.diarize = 2;
    {
        LogCapture log;
        const float *clips[1] = {pcm.data()};
        const int counts[1] = {static_cast<int>(pcm.size())};
        ASSERT_EQ(transcribe_run_batch(f.session.get(), clips, counts, 1, &p), TRANSCRIBE_OK);
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN, "parakeet: diarize=ON is not yet supported in "
                                                      "transcribe_run_batch; utterances are decoded single-speaker (use "
                                                      "transcribe_run for multitalker)"));
        // Speaker 0 means that no speaker was assigned, since numbered speakers start at 1.
        for (const auto &seg : f.s().segments) EXPECT_EQ(seg.speaker, 0);
    }
    LogCapture log;
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    ASSERT_EQ(transcribe_stream_begin(f.session.get(), &p, &sp), TRANSCRIBE_OK);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN, "parakeet: diarize=ON is not yet supported on the streaming API; the "
                                                  "stream is decoded single-speaker (use transcribe_run for multitalker)"));
    // Nothing was fed, and ending the stream must still succeed.
    EXPECT_EQ(transcribe_stream_finalize(f.session.get(), nullptr), TRANSCRIBE_OK);
}

// The worker asks for no speakers: it loads a model carrying a diarizer and replies with the
// single-speaker text.
TEST(ParakeetMultitalkerRun, WorkerLoadsTheModelAndTranscribesOneSpeaker) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    const ModelRecipe recipe = with_diarizer(streaming_speaker_model(), steered_diarizer({6, 6, -6, -6}));
    ASSERT_TRUE(write_model(path, recipe, nullptr));
    const std::vector<float> clip = speechlike(24000, 5);
    Talk f(recipe);
    ASSERT_TRUE(f.model);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    // This calls the library directly because Talk::run would turn diarization on. The default
    // parameters match the worker, which does not ask for speakers.
    ASSERT_EQ(transcribe_run(f.session.get(), clip.data(), static_cast<int>(clip.size()), &p), TRANSCRIBE_OK);
    const std::string want = transcribe_full_text(f.session.get());
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(f.s().segments.at(0).speaker, 0);
    const auto r = run_worker(path, clip);
    EXPECT_EQ(r.out, worker_reply(want));
    EXPECT_EQ(r.exit_status, 0);
}

// The loader's fuzz seed of a model carrying a diarizer (CPU, the first byte) loads and decodes its
// speakers, and copies with one byte of the key table damaged give statuses, not crashes.
TEST(ParakeetMultitalkerFuzzSeed, ReachesTheSpeakersAndSurvivesDamage) {
    const std::string seed_path =
        std::string(TOLVA_TEST_SOURCE_DIR) + "/fuzz/corpus/model_loader/parakeet_diar_gguf_cpu";
    TempDir dir;
    // The stored seed is rewritten only when this variable is set. An ordinary run just reads it,
    // so a change to the file format or the recipes needs one run with the variable set.
    if (std::getenv("TOLVA_PARAKEET_WRITE_SEEDS") != nullptr) {
        ModelRecipe r = streaming_speaker_model();
        // One layer and 64 mel bands keep the stored file small, and the diarizer is given the
        // same number of bands below.
        r.dims.layers = 1, r.dims.mels = 64;
        sortformer::ModelRecipe d = steered_diarizer({6, 6, -6, -6});
        d.dims.mels = 64;
        ASSERT_TRUE(write_model(dir.file("seed.gguf"), with_diarizer(r, d), nullptr));
        // The leading byte is no part of the model: it selects the load parameters. The function
        // below splits the input the same way, with the first byte for the parameters and the rest
        // written out as the model file.
        ASSERT_TRUE(write_bytes(seed_path, std::string(1, '\x01') + read_bytes(dir.file("seed.gguf"))));
    }
    const std::string seed = read_bytes(seed_path);
    // This also catches a missing or cut-off seed before its first byte is used.
    ASSERT_GT(seed.size(), 4096u);
    LogCapture quiet;
    // As the fuzz target runs a model that diarizes: a fifth of a second with diarization on.
    const auto load_and_run_speakers = [&](const std::string &input, int *segments) {
        write_bytes(dir.file("m.gguf"), input.substr(1));
        const transcribe_model_load_params p = seed_load_params(uint8_t(input[0]));
        transcribe_model *raw = nullptr;
        const int st = transcribe_model_load_file(dir.file("m.gguf").c_str(), &p, &raw);
        // Ownership is taken before the status is looked at, so the model is freed on each way out
        // of the function.
        ModelPtr m(raw);
        if (st != 0) return st;
        // Damage to the key table can cost the model its diarizer without failing the load. The
        // negative values mark endings that are not statuses of the library.
        if (!transcribe_model_supports(m.get(), TRANSCRIBE_FEATURE_DIARIZATION)) return -1;
        SessionPtr s = new_session(m.get());
        if (!s) return -2;
        transcribe_run_params rp;
        transcribe_run_params_init(&rp);
        rp.diarize = 2;
        // 3200 samples at 16 kHz are the fifth of a second. A constant signal will do, since the
        // steered diarizer hears its speakers whatever the audio.
        const std::vector<float> audio(3200, 0.5f);
        const int rs = transcribe_run(s.get(), audio.data(), static_cast<int>(audio.size()), &rp);
        if (segments != nullptr) *segments = static_cast<int>(s->speaker_segments.size());
        return rs;
    };
    // Starts at -1 so that a run which never reached the count cannot pass the check below.
    int segments = -1;
    EXPECT_EQ(load_and_run_speakers(seed, &segments), 0);
    EXPECT_GT(segments, 0) << "the diarizer's speakers reach the result";
    // The values come from a fixed seed, so the same damaged copies are made on each run and a
    // crash can be reproduced.
    const std::vector<float> noise = seeded_values(97, 48);
    for (size_t i = 0; i < 24; ++i) {
        load_and_run_speakers(damaged_copy(seed, noise, i, 24, 3000), nullptr); // any status; a crash fails the binary
    }
}

} // namespace
} // namespace tolva::test::parakeet
