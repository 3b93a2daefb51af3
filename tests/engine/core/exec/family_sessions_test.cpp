// Sessions of every family's model, each running every operation the model serves (a run, a batch, a
// stream, diarization whole and streamed, language identification, voice-activity and turn scores):
// - three sessions of one loaded model on threads of their own, with one or two compute threads and
//   a clip each, round after round at the same time: every result equals, bit for bit, what a session
//   computes alone (TOLVA_SESSION_ROUNDS sets the rounds per session, 2 by default, for a longer run by
//   hand);
// - a session with each KV-cache type the C interface accepts, in every family that keeps a cache and
//   with the head layouts its files may have: every operation answers a status of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "canary/model_fixture.h"
#include "canary_qwen/model_fixture.h"
#include "cohere_asr/model_fixture.h"
#include "cohere_v2/model_fixture.h"
#include "cohere_v2/run_model.h"
#include "core/model.h"
#include "core/session.h"
#include "core/shared_cores.h"
#include "family_model.h"
#include "family_outputs.h"
#include "funasr_nano/model_fixture.h"
#include "gigaam/model_fixture.h"
#include "granite_speech5_ctc/model_fixture.h"
#include "granite_speech/model_fixture.h"
#include "granite_speech_nar/model_fixture.h"
#include "loader_seed.h"
#include "medasr/model_fixture.h"
#include "moonshine/model_fixture.h"
#include "moonshine_streaming/model_fixture.h"
#include "moss/model_fixture.h"
#include "nemotron3_diar/model_fixture.h"
#include "parakeet/model_fixture.h"
#include "qwen3_asr/model_fixture.h"
#include "sensevoice/model_fixture.h"
#include "smart_turn/smart_turn_fixture.h"
#include "sortformer/model_fixture.h"
#include "temp_dir.h"
#include "transcribe.h"
#include "transcribe_vad.hpp"
#include "voxtral/model_fixture.h"
#include "voxtral_realtime/model_fixture.h"
#include "whisper/model_fixture.h"
#include "zuzu/zuzu_fixture.h"

namespace tolva::test {
namespace {

constexpr size_t kSessions = 3;

int rounds() {
    const char *v = std::getenv("TOLVA_SESSION_ROUNDS");
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : 2;
}

std::string batch_result(const transcribe_session *s) {
    std::string out;
    for (int i = 0; i < transcribe_batch_n_results(s); ++i) {
        out += "\n utterance";
        put(out, static_cast<long long>(transcribe_batch_status(s, i)));
        put(out, transcribe_batch_full_text(s, i));
        put_entries(out, transcribe_batch_n_tokens(s, i), transcribe_token_init,
                    [&](int j, auto *e) { transcribe_batch_get_token(s, i, j, e); });
        put_entries(out, transcribe_batch_n_speaker_segments(s, i), transcribe_speaker_segment_init,
                    [&](int j, auto *e) { transcribe_batch_get_speaker_segment(s, i, j, e); });
    }
    return out;
}

std::string stream_text(const transcribe_session *s, const transcribe_stream_update &u) {
    std::string out = "\n update";
    put_numbers(out, u.changed, u.final, u.revision, u.audio_ms, u.committed_ms, u.pending_ms);
    transcribe_stream_text t;
    transcribe_stream_text_init(&t);
    transcribe_stream_get_text(s, &t);
    put(out, t.committed);
    put(out, t.tentative);
    return out;
}

std::string langid_result(const transcribe_langid_session *s) {
    transcribe_langid_result r;
    transcribe_langid_result_init(&r);
    transcribe_langid_get_result(s, &r);
    std::string out;
    put(out, r.allowed_mass);
    for (int i = 0; i < r.n_candidates; ++i) {
        transcribe_langid_candidate c;
        transcribe_langid_candidate_init(&c);
        transcribe_langid_get_candidate(s, i, &c);
        out += "\n  candidate";
        put(out, static_cast<long long>(c.label));
        put(out, c.p);
        put(out, c.logit);
    }
    return out;
}

// One operation a model serves, with what it answered: `status` is the first status of its calls
// that is neither a success nor a cut-short result (18, 19), else 0.
struct Outcome {
    std::string op;
    std::string result;
    int status = 0;
};

bool answered(int st) {
    return st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED || st == TRANSCRIBE_ERR_OUTPUT_REPETITION;
}

// Collects the statuses of an operation's calls into its outcome.
struct Calls {
    std::string result;
    int status = 0;
    int operator()(int st) {
        result += " " + std::to_string(st);
        if (status == 0 && !answered(st)) status = st;
        return st;
    }
    Outcome outcome(const char *op, const std::string &more = "") const { return {op, result + more, status}; }
};

// The sessions of one caller of the model, made once and used for every round.
class Caller {
public:
    Caller(transcribe_model *model, int threads, int kv_type = 0)
        : model_(model), threads_(threads), kv_type_(kv_type) {}
    ~Caller() {
        transcribe_session_free(asr_);
        transcribe_diarize_session_free(diarize_);
        transcribe_langid_session_free(langid_);
        transcribe::vad::session_free(vad_);
        delete turn_;
    }
    Caller(const Caller &) = delete;
    Caller &operator=(const Caller &) = delete;

    // Every operation of the model, on the clip, in a fixed order.
    std::vector<Outcome> round(const std::vector<float> &clip) {
        std::vector<Outcome> out;
        const uint32_t roles = transcribe_model_roles(model_);
        if (roles & TRANSCRIBE_ROLE_ASR) speech(clip, out);
        if (roles & TRANSCRIBE_ROLE_DIARIZE) diarize(clip, out);
        if (roles & TRANSCRIBE_ROLE_LANGID) langid(clip, out);
        if (roles & TRANSCRIBE_ROLE_VAD) vad(clip, out);
        if (roles & TRANSCRIBE_ROLE_TURN) turn(clip, out);
        return out;
    }

private:
    // Makes the session at first use with the caller's thread count (and KV-cache type, where its kind
    // has one); false, with the refusal as the operation's outcome, when it cannot be made.
    template <class Session, class Params>
    bool session(Session *&s, void (*init)(Params *), int (*make)(transcribe_model *, const Params *, Session **),
                 const char *op, std::vector<Outcome> &out) {
        if (s != nullptr) return true;
        Params p;
        init(&p);
        p.n_threads = threads_;
        if constexpr (requires { p.kv_type; }) p.kv_type = kv_type_;
        if (int st = make(model_, &p, &s)) {
            out.push_back({op, "refused", st});
            return false;
        }
        return true;
    }

    void speech(const std::vector<float> &clip, std::vector<Outcome> &out) {
        if (!session(asr_, transcribe_session_params_init, transcribe_session_init, "run", out)) return;
        transcribe_run_params rp;
        transcribe_run_params_init(&rp);
        if (transcribe_model_supports(model_, TRANSCRIBE_FEATURE_DIARIZATION)) rp.diarize = 2;
        // Greedy whisper: its fallback to higher temperatures samples, from a seed of its own per run.
        transcribe_whisper_run_ext whisper;
        transcribe_whisper_run_ext_init(&whisper);
        whisper.temperature_increment = 0.0f;
        if (transcribe_model_accepts_ext_kind(model_, TRANSCRIBE_EXT_SLOT_RUN, TRANSCRIBE_WHISPER_RUN_EXT_KIND))
            rp.ext = &whisper;
        const int n = static_cast<int>(clip.size());
        Calls run;
        run(transcribe_run(asr_, clip.data(), n, &rp));
        out.push_back(run.outcome("run", speech_result(asr_)));

        if (model_->arch->run_batch != nullptr) {
            const std::vector<float> half(clip.begin(), clip.begin() + n / 2);
            Calls batch;
            batch(run_c_batch(asr_, {&clip, &half}, &rp));
            for (int i = 0; i < transcribe_batch_n_results(asr_); ++i) batch(transcribe_batch_status(asr_, i));
            out.push_back(batch.outcome("batch", batch_result(asr_)));
        }
        transcribe_capabilities caps;
        transcribe_capabilities_init(&caps);
        transcribe_model_get_capabilities(model_, &caps);
        if (caps.streaming && model_->arch->stream_begin != nullptr) {
            Calls stream;
            stream(transcribe_stream_begin(asr_, &rp, nullptr));
            transcribe_stream_update u;
            for (int part = 0; part < 4; ++part) {
                transcribe_stream_update_init(&u);
                const int from = n * part / 4, to = n * (part + 1) / 4;
                stream(transcribe_stream_feed(asr_, clip.data() + from, to - from, &u));
                stream.result += stream_text(asr_, u);
            }
            transcribe_stream_update_init(&u);
            stream(transcribe_stream_finalize(asr_, &u));
            stream.result += stream_text(asr_, u);
            out.push_back(stream.outcome("stream", speech_result(asr_)));
            transcribe_stream_reset(asr_);
        }
    }

    void diarize(const std::vector<float> &clip, std::vector<Outcome> &out) {
        if (!session(diarize_, transcribe_diarize_session_params_init, transcribe_diarize_session_init, "diarize", out))
            return;
        const int n = static_cast<int>(clip.size());
        Calls run;
        run(transcribe_diarize_run(diarize_, clip.data(), n, nullptr));
        out.push_back(run.outcome("diarize", diarize_result(diarize_)));
        // The speaker probabilities behind the segments, from the family itself: the segments only
        // show where they cross the threshold.
        transcribe_diarize_params dp;
        transcribe_diarize_params_init(&dp);
        transcribe::DiarizeProbs probs;
        Calls family;
        family(model_->arch->diarize_ops->run(diarize_, clip.data(), n, &dp, probs));
        diarize_->release_scratch();
        out.push_back(family.outcome("diarize probabilities", scores(probs.probs)));
        Calls stream;
        stream(transcribe_diarize_stream_begin(diarize_, nullptr));
        stream(transcribe_diarize_stream_feed(diarize_, clip.data(), n / 2));
        stream(transcribe_diarize_stream_feed(diarize_, clip.data() + n / 2, n - n / 2));
        stream(transcribe_diarize_stream_flush(diarize_));
        out.push_back(stream.outcome("diarize stream", diarize_result(diarize_)));
    }

    void langid(const std::vector<float> &clip, std::vector<Outcome> &out) {
        if (!session(langid_, transcribe_langid_session_params_init, transcribe_langid_session_init, "langid", out))
            return;
        Calls run;
        run(transcribe_langid_run(langid_, clip.data(), static_cast<int>(clip.size()), nullptr));
        out.push_back(run.outcome("langid", langid_result(langid_)));
    }

    void vad(const std::vector<float> &clip, std::vector<Outcome> &out) {
        if (vad_ == nullptr) {
            if (int st = transcribe::vad::session_new(model_, threads_, &vad_)) {
                out.push_back({"vad", "refused", st});
                return;
            }
        }
        const int frame = transcribe::vad::frame_samples(model_);
        const int64_t frames = frame > 0 ? static_cast<int64_t>(clip.size()) / frame : 0;
        std::vector<float> probs(static_cast<size_t>(frames));
        transcribe::vad::reset(vad_);
        Calls score;
        score(transcribe::vad::score(vad_, clip.data(), frames, probs.data()));
        out.push_back(score.outcome("vad", scores(probs)));
    }

    void turn(const std::vector<float> &clip, std::vector<Outcome> &out) {
        const transcribe::TurnOps *ops = model_->arch->turn_ops;
        const transcribe::TurnInfo *info = ops->info(model_);
        if (turn_ == nullptr) {
            turn_ = ops->new_session();
            turn_->model = model_;
            turn_->n_threads = threads_;
        }
        if (info->step_samples > 0) {
            const int64_t frames = static_cast<int64_t>(clip.size()) / info->step_samples;
            std::vector<float> p(static_cast<size_t>(frames)), speech(static_cast<size_t>(frames));
            ops->reset(turn_);
            Calls step;
            step(ops->step(turn_, clip.data(), frames, p.data(), speech.data()));
            p.insert(p.end(), speech.begin(), speech.end());
            out.push_back(step.outcome("turn steps", scores(p)));
        } else {
            const int64_t n = std::min<int64_t>(info->max_audio_samples, static_cast<int64_t>(clip.size()));
            std::vector<float> p(1);
            Calls score;
            score(ops->score_clip(turn_, clip.data(), n, p.data()));
            out.push_back(score.outcome("turn clip", scores(p)));
        }
    }

    transcribe_model *model_;
    int threads_;
    int kv_type_;
    transcribe_session *asr_ = nullptr;
    transcribe_diarize_session *diarize_ = nullptr;
    transcribe_langid_session *langid_ = nullptr;
    transcribe_vad_session *vad_ = nullptr;
    transcribe_turn_session *turn_ = nullptr;
};

struct Family {
    const char *name;
    ModelWriter write;
    int samples = 8000; // of the first session's clip; the others take a quarter and a half more
};

void PrintTo(const Family &f, std::ostream *os) { *os << f.name; }
// Test names carry the family's name alone.
std::string family_name(const ::testing::TestParamInfo<Family> &info) { return info.param.name; }

class ConcurrentSessions : public ::testing::TestWithParam<Family> {};

TEST_P(ConcurrentSessions, EachSessionComputesWhatItComputesAlone) {
    TempDir dir;
    const ModelPtr model = load(dir, GetParam().write);
    ASSERT_NE(model, nullptr);

    // Each session its clip and thread count. What it must answer in each round is computed first, one
    // session at a time (a session's later rounds may differ from its first: a stream's revision grows).
    const int n_rounds = rounds();
    std::vector<std::vector<float>> clips;
    std::vector<std::vector<std::vector<Outcome>>> expected(kSessions), got(kSessions);
    for (size_t i = 0; i < kSessions; ++i) {
        clips.push_back(noisy_sine(static_cast<size_t>(GetParam().samples) * (4 + i) / 4, 11u + i));
        Caller alone(model.get(), 1 + i % 2);
        for (int r = 0; r < n_rounds; ++r) expected[i].push_back(alone.round(clips.back()));
    }
    ASSERT_FALSE(expected[0][0].empty()) << "the model serves no operation";

    std::vector<std::thread> threads;
    for (size_t i = 0; i < kSessions; ++i) {
        threads.emplace_back([&, i] {
            Caller caller(model.get(), 1 + i % 2);
            for (int r = 0; r < n_rounds; ++r) got[i].push_back(caller.round(clips[i]));
        });
    }
    for (auto &t : threads) t.join();

    int differing = 0;
    for (size_t i = 0; i < kSessions; ++i) {
        for (size_t r = 0; r < static_cast<size_t>(n_rounds); ++r) {
            const auto &want = expected[i][r], &have = got[i][r];
            ASSERT_EQ(have.size(), want.size());
            bool same = true;
            for (size_t k = 0; k < want.size(); ++k) {
                if (have[k].result == want[k].result) continue;
                same = false;
                ADD_FAILURE() << "session " << i << ", round " << r << ", " << want[k].op << ": got" << have[k].result
                              << "\nalone:" << want[k].result;
            }
            differing += same ? 0 : 1;
        }
    }
    std::printf("%s: %d of %d rounds of %zu sessions gave what a session gives alone (%zu operations)\n",
                GetParam().name, static_cast<int>(kSessions) * n_rounds - differing,
                static_cast<int>(kSessions) * n_rounds, kSessions, expected[0][0].size());
}

const Family kFamilies[] = {
    {"canary", f16(canary::write_model)},
    {"canary_qwen", f16(canary_qwen::write_model)},
    {"cohere_asr", f16(cohere_asr::write_model)},
    {"cohere_v2",
     f16(cohere_v2::write_model, cohere_v2::run_model_recipe(cohere_v2::kRunSeed, cohere_v2::kRunEosScale)),
     cohere_v2::kRunAudioSamples},
    // Loader seeds where no F16 fixture serves: ecapa_tdnn and silero_vad keep every weight in F32,
    // and the parakeet seed's model carries a diarizer and streams.
    {"ecapa_tdnn", seed("ecapa_tdnn_gguf")},
    {"funasr_nano", f16(funasr_nano::write_model)},
    {"gigaam", f16(gigaam::write_model)},
    {"gigaam_ctc", f16(gigaam::write_model, with_dims<gigaam::ModelRecipe>(gigaam::Dims{.rnnt = false}))},
    {"gigaam_zapformer", f16(gigaam::write_model, with_dims<gigaam::ModelRecipe>(gigaam::zapformer_dims()))},
    {"granite5_ctc", f16(granite5_ctc::write_model)},
    {"granite_speech", f16(granite_speech::write_model)},
    {"granite_speech_nar", f16(granite_speech_nar::write_model)},
    {"medasr", f16(medasr::write_model)},
    {"moonshine", f16(moonshine::write_model)},
    {"moonshine_streaming", f16(moonshine_streaming::write_model), 4000},
    {"moss", f16(moss::write_model)},
    {"nemotron3_diar", f16(nemotron3_diar::write_model), 16000},
    {"parakeet", f16(parakeet::write_model)},
    {"parakeet_ctc", f16(parakeet::write_model, with_dims<parakeet::ModelRecipe>(parakeet::Dims{.head = "ctc"}))},
    {"parakeet_rnnt", f16(parakeet::write_model, with_dims<parakeet::ModelRecipe>(parakeet::Dims{.head = "rnnt"}))},
    {"parakeet_diarizer", seed("parakeet_diar_gguf_cpu")},
    {"qwen3_asr", f16(qwen3_asr::write_model)},
    {"sensevoice", f16(sensevoice::write_model)},
    {"silero_vad", seed("silero_vad_gguf")},
    {"smart_turn", f16(smart_turn::write_model)},
    {"sortformer", f16(sortformer::write_model), 16000},
    {"voxtral", f16(voxtral::write_model), 4000},
    {"voxtral_realtime", f16(voxtral_realtime::write_model)},
    {"whisper", f16(whisper::write_model)},
    {"zuzu", f16(zuzu::write_model)},
};

INSTANTIATE_TEST_SUITE_P(Families, ConcurrentSessions, ::testing::ValuesIn(kFamilies), family_name);

// A machine whose other programs leave one core free: every graph computes on one thread instead of
// the three its sessions ask for, and every result is what a quiet machine gives.
class BusyMachine : public ::testing::TestWithParam<Family> {
protected:
    void TearDown() override { transcribe::set_free_cores_for_testing({}); }
};

TEST_P(BusyMachine, ComputesWhatAQuietMachineComputes) {
    TempDir dir;
    const ModelPtr model = load(dir, GetParam().write);
    ASSERT_NE(model, nullptr);
    const std::vector<float> clip = noisy_sine(static_cast<size_t>(GetParam().samples), 11u);
    auto computed_with = [&](double free_cores) {
        transcribe::set_free_cores_for_testing([free_cores] { return free_cores; });
        Caller caller(model.get(), 3);
        return caller.round(clip);
    };
    // One free core: a thread; none: a thread pinned to each CPU (where the kernel grants short slices).
    const std::vector<Outcome> quiet = computed_with(64.0), busy = computed_with(1.0), full = computed_with(0.0);
    ASSERT_FALSE(quiet.empty()) << "the model serves no operation";
    ASSERT_EQ(busy.size(), quiet.size());
    ASSERT_EQ(full.size(), quiet.size());
    for (size_t k = 0; k < quiet.size(); ++k) {
        EXPECT_EQ(busy[k].result, quiet[k].result) << quiet[k].op;
        EXPECT_EQ(full[k].result, quiet[k].result) << quiet[k].op << ", every core wanted by others";
    }
}

INSTANTIATE_TEST_SUITE_P(Families, BusyMachine, ::testing::ValuesIn(kFamilies), family_name);

// Each KV-cache type a session accepts: 1 and 2 name one, every other value up to 2 (0, -1) leaves the
// choice to the family.
constexpr int kKvTypes[] = {-1, 0, 1, 2};

class KvTypes : public ::testing::TestWithParam<Family> {};

TEST_P(KvTypes, EveryAcceptedTypeRunsBatchesAndStreams) {
    TempDir dir;
    const ModelPtr model = load(dir, GetParam().write);
    ASSERT_NE(model, nullptr);
    const std::vector<float> clip = noisy_sine(static_cast<size_t>(GetParam().samples), 5);
    std::vector<std::vector<Outcome>> by_type;
    for (int kv_type : kKvTypes) {
        Caller caller(model.get(), 1, kv_type);
        by_type.push_back(caller.round(clip));
        for (const Outcome &o : by_type.back()) {
            EXPECT_EQ(o.status, TRANSCRIBE_OK) << "kv_type " << kv_type << ", " << o.op << ":" << o.result;
        }
    }
    // -1 and 0 both leave the choice to the family, so they make the same choice.
    ASSERT_EQ(by_type[0].size(), by_type[1].size());
    for (size_t k = 0; k < by_type[0].size(); ++k) {
        EXPECT_EQ(by_type[0][k].result, by_type[1][k].result) << by_type[0][k].op << " with kv_type -1 and 0";
    }
}

template <class Recipe> Recipe with_key(const char *key, uint32_t value) {
    Recipe r;
    r.overrides[key] = value;
    return r;
}

// The families whose sessions keep a key/value cache or take their attention type from kv_type, and
// head layouts the fixtures do not have: heads zero-padded inside attention to a width that is no
// multiple of 2.
std::vector<Family> kv_families() {
    const std::set<std::string> names = {"canary", "canary_qwen", "cohere_asr", "cohere_v2", "funasr_nano",
                                         "granite_speech", "moonshine", "moonshine_streaming", "moss", "parakeet",
                                         "parakeet_diarizer", "qwen3_asr", "voxtral", "voxtral_realtime", "whisper"};
    std::vector<Family> out;
    for (const Family &f : kFamilies)
        if (names.count(f.name) != 0) out.push_back(f);
    out.push_back({"moonshine_padded_heads",
                   f16(moonshine::write_model,
                       with_key<moonshine::ModelRecipe>("stt.moonshine.pad_head_dim_to_multiple_of", 3))});
    out.push_back({"moonshine_streaming_padded_heads",
                   f16(moonshine_streaming::write_model,
                       with_key<moonshine_streaming::ModelRecipe>(
                           "stt.moonshine_streaming.pad_head_dim_to_multiple_of", 3)),
                   4000});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Families, KvTypes, ::testing::ValuesIn(kv_families()), family_name);

} // namespace
} // namespace tolva::test
