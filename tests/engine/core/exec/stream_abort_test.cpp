// Streams that go on after an abort: every streaming family's stream, stopped by its abort callback
// at one poll (and at two polls in a row) and then fed on, ends with exactly what the same stream ends
// with when nothing stops it, bit for bit; each feed after a stop leaves the stream as that feed
// leaves it unstopped.
// - Speech and diarization streams keep the samples of a stopped feed: the caller goes on with the
//   next piece of audio, and a stopped finalize or flush is called again.
// - Voice-activity and turn scores write the frames scored before the stop: the caller scores on from
//   the first frame without a probability.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/model.h"
#include "core/session.h"
#include "core/stream.h"
#include "family_model.h"
#include "family_outputs.h"
#include "moonshine_streaming/model_fixture.h"
#include "nemotron3_diar/model_fixture.h"
#include "parakeet/model_fixture.h"
#include "sortformer/model_fixture.h"
#include "temp_dir.h"
#include "transcribe.h"
#include "transcribe_vad.hpp"
#include "voxtral_realtime/model_fixture.h"
#include "zuzu/zuzu_fixture.h"

namespace tolva::test {
namespace {

// The abort callback: counts its polls and asks to stop at the ones listed.
struct Stopper {
    std::set<int> stop_at;
    int polls = 0;
    static bool poll(void *user) {
        auto *s = static_cast<Stopper *>(user);
        return s->stop_at.count(++s->polls) != 0;
    }
};

// speech and diarize run through the C interface; diarize_probs runs the family's diarize operations,
// whose probabilities show what the segments of the C interface only show where they cross 0.5.
enum class Kind { speech, diarize, diarize_probs, vad, turn };

struct Streamer {
    const char *name;
    ModelWriter write;
    Kind kind;
    int length;                // samples of the clip; frames for voice-activity and turn scores
    int pieces = 4;            // feeds the clip is cut into (speech and diarization)
    const void *ext = nullptr; // the speech stream's extension record
    std::vector<float> (*clip)(size_t n, uint32_t seed) = noisy_sine; // audio the model gives some output on
    bool special_tokens = false; // the text keeps special tokens (the model emits little else)
};

void PrintTo(const Streamer &f, std::ostream *os) { *os << f.name; }
std::string streamer_name(const ::testing::TestParamInfo<Streamer> &info) { return info.param.name; }

// What one stream gave, how often its calls answered 13, and what the caller saw after each feed
// (empty after a stopped one).
struct Streamed {
    std::string result;
    int stops = 0;
    std::vector<std::string> after_feed;
};

// A call the stopper may stop: 13 counts as a stop, anything else must be a success.
bool go_on(int status, Streamed &out, const char *call) {
    if (status == TRANSCRIBE_ERR_ABORTED) {
        ++out.stops;
        return false;
    }
    EXPECT_EQ(status, TRANSCRIBE_OK) << call;
    return true;
}

// A stopped finish is called again; a stream that stops it more often than the stopper asks is wrong.
template <class Finish> void finish(Finish &&call, Streamed &out, const char *name, size_t stops_asked) {
    for (size_t tries = 0; tries <= stops_asked; ++tries)
        if (go_on(call(), out, name)) return;
    ADD_FAILURE() << name << " answered 13 more often than the callback asked to stop";
}

class Streams {
public:
    Streams(transcribe_model *model, const Streamer &f) : model_(model), f_(f) {}
    ~Streams() {
        transcribe_session_free(asr_);
        transcribe_diarize_session_free(diarize_);
        transcribe::vad::session_free(vad_);
        delete turn_;
    }
    Streams(const Streams &) = delete;
    Streams &operator=(const Streams &) = delete;

    Streamed run(const std::vector<float> &clip, Stopper &stopper) {
        switch (f_.kind) {
        case Kind::speech: return speech(clip, stopper);
        case Kind::diarize: return diarize(clip, stopper);
        case Kind::diarize_probs: return diarize_probs(clip, stopper);
        case Kind::vad: return vad(clip, stopper);
        case Kind::turn: return turn(clip, stopper);
        }
        return {};
    }

private:
    int piece_end(const std::vector<float> &clip, int part) const {
        return static_cast<int>(clip.size() * static_cast<size_t>(part) / static_cast<size_t>(f_.pieces));
    }

    Streamed speech(const std::vector<float> &clip, Stopper &stopper) {
        Streamed out;
        if (asr_ == nullptr) {
            transcribe_session_params p;
            transcribe_session_params_init(&p);
            p.n_threads = 1;
            if (transcribe_session_init(model_, &p, &asr_) != TRANSCRIBE_OK) {
                ADD_FAILURE() << "no session";
                return out;
            }
        }
        transcribe_set_abort_callback(asr_, Stopper::poll, &stopper);
        transcribe_stream_params sp;
        transcribe_stream_params_init(&sp);
        sp.ext = f_.ext;
        transcribe_run_params rp;
        transcribe_run_params_init(&rp);
        rp.keep_special_tokens = f_.special_tokens ? 1 : 0;
        transcribe_stream_reset(asr_);
        EXPECT_EQ(transcribe_stream_begin(asr_, &rp, &sp), TRANSCRIBE_OK);
        for (int part = 0; part < f_.pieces; ++part) {
            const int from = piece_end(clip, part), to = piece_end(clip, part + 1);
            const std::string before = transcribe_full_text(asr_);
            const bool fed = go_on(transcribe_stream_feed(asr_, clip.data() + from, to - from, nullptr), out, "feed");
            out.after_feed.push_back(fed ? speech_result(asr_) + committed_text() : "");
            if (!fed) {
                EXPECT_EQ(transcribe_full_text(asr_), before) << "a stopped feed leaves the text as it was";
                EXPECT_TRUE(transcribe_was_aborted(asr_));
            }
            EXPECT_EQ(transcribe_stream_get_state(asr_), TRANSCRIBE_STREAM_STREAMING) << "after feed " << part;
        }
        finish([&] { return transcribe_stream_finalize(asr_, nullptr); }, out, "finalize", stopper.stop_at.size());
        EXPECT_EQ(transcribe_stream_get_state(asr_), TRANSCRIBE_STREAM_FINALIZED);
        EXPECT_EQ(transcribe_was_aborted(asr_), false) << "the last call was not stopped";
        out.result += speech_result(asr_);
        return out;
    }

    // The committed text, where the family commits by its own counts. A family that commits by the
    // agreement of hypotheses commits later after a stop: the stopped feed gave no hypothesis.
    std::string committed_text() const {
        if (transcribe::stream_stable_prefix_impl_for_arch(model_->arch->name) == 0) return "";
        transcribe_stream_text t;
        transcribe_stream_text_init(&t);
        EXPECT_EQ(transcribe_stream_get_text(asr_, &t), TRANSCRIBE_OK);
        return std::string("\n committed ") + std::string(t.committed, t.committed_len);
    }

    Streamed diarize(const std::vector<float> &clip, Stopper &stopper) {
        Streamed out;
        if (!diarize_session()) return out;
        transcribe_diarize_set_abort_callback(diarize_, Stopper::poll, &stopper);
        EXPECT_EQ(transcribe_diarize_stream_begin(diarize_, nullptr), TRANSCRIBE_OK);
        for (int part = 0; part < f_.pieces; ++part) {
            const int from = piece_end(clip, part), to = piece_end(clip, part + 1);
            const bool fed =
                go_on(transcribe_diarize_stream_feed(diarize_, clip.data() + from, to - from), out, "feed");
            out.after_feed.push_back(fed ? diarize_result(diarize_) : "");
        }
        finish([&] { return transcribe_diarize_stream_flush(diarize_); }, out, "flush", stopper.stop_at.size());
        transcribe_diarize_result r;
        transcribe_diarize_result_init(&r);
        EXPECT_EQ(transcribe_diarize_get_result(diarize_, &r), TRANSCRIBE_OK);
        out.result += " duration " + std::to_string(r.duration_ms) + diarize_result(diarize_);
        return out;
    }

    bool diarize_session() {
        if (diarize_ != nullptr) return true;
        transcribe_diarize_session_params p;
        transcribe_diarize_session_params_init(&p);
        p.n_threads = 1;
        if (transcribe_diarize_session_init(model_, &p, &diarize_) == TRANSCRIBE_OK) return true;
        ADD_FAILURE() << "no session";
        return false;
    }

    // The frames each call handed out, a stopped one's included.
    Streamed diarize_probs(const std::vector<float> &clip, Stopper &stopper) {
        Streamed out;
        if (!diarize_session()) return out;
        const transcribe::DiarizeOps *ops = model_->arch->diarize_ops;
        transcribe_diarize_params params;
        transcribe_diarize_params_init(&params);
        ops->stream_reset(diarize_);
        diarize_->abort_callback = Stopper::poll;
        diarize_->abort_user_data = &stopper;
        EXPECT_EQ(ops->stream_begin(diarize_, &params), TRANSCRIBE_OK);
        std::vector<float> probs;
        const auto take = [&](int status, const transcribe::DiarizeProbs &block) {
            probs.insert(probs.end(), block.probs.begin(),
                         block.probs.begin() + static_cast<std::ptrdiff_t>(block.n_frames) * block.n_speakers);
            return status;
        };
        for (int part = 0; part < f_.pieces; ++part) {
            const int from = piece_end(clip, part), to = piece_end(clip, part + 1);
            transcribe::DiarizeProbs block;
            const bool fed =
                go_on(take(ops->stream_feed(diarize_, clip.data() + from, to - from, block), block), out, "feed");
            out.after_feed.push_back(fed ? scores(probs) : "");
        }
        finish(
            [&] {
                transcribe::DiarizeProbs block;
                return take(ops->stream_flush(diarize_, block), block);
            },
            out, "flush", stopper.stop_at.size());
        out.result += scores(probs);
        return out;
    }

    // Scores every frame, going on after each stop from the first frame the stopped call left without a
    // value: `score` (first frame, frames, output) scores the frames from `first` on.
    template <class Score> Streamed frames(int64_t n, Score &&score) {
        Streamed out;
        EXPECT_GT(n, 0);
        std::vector<float> probs(static_cast<size_t>(n), NAN);
        int64_t first = 0;
        while (first < n) {
            const int st = score(first, n - first, probs.data() + first);
            if (st == TRANSCRIBE_OK) break;
            EXPECT_EQ(st, TRANSCRIBE_ERR_ABORTED);
            if (st != TRANSCRIBE_ERR_ABORTED) break;
            ++out.stops;
            while (first < n && !std::isnan(probs[static_cast<size_t>(first)])) ++first;
        }
        for (float p : probs) EXPECT_FALSE(std::isnan(p)) << "every frame is scored in the end";
        out.result += scores(probs);
        return out;
    }

    Streamed vad(const std::vector<float> &clip, Stopper &stopper) {
        if (vad_ == nullptr && transcribe::vad::session_new(model_, 1, &vad_) != TRANSCRIBE_OK) {
            ADD_FAILURE() << "no session";
            return {};
        }
        transcribe::vad::reset(vad_);
        transcribe::vad::set_abort_callback(vad_, Stopper::poll, &stopper);
        const int frame = transcribe::vad::frame_samples(model_);
        return frames(static_cast<int64_t>(clip.size()) / frame, [&](int64_t first, int64_t n, float *p) {
            return transcribe::vad::score(vad_, clip.data() + first * frame, n, p);
        });
    }

    Streamed turn(const std::vector<float> &clip, Stopper &stopper) {
        const transcribe::TurnOps *ops = model_->arch->turn_ops;
        if (turn_ == nullptr) {
            turn_ = ops->new_session();
            turn_->model = model_;
            turn_->n_threads = 1;
        }
        ops->reset(turn_);
        turn_->abort_callback = Stopper::poll;
        turn_->abort_user_data = &stopper;
        // The end-of-turn probabilities, then the speech probabilities of the same frames.
        const int frame = ops->info(model_)->step_samples;
        const int64_t n = static_cast<int64_t>(clip.size()) / frame;
        std::vector<float> speech(static_cast<size_t>(n), NAN);
        Streamed out = frames(n, [&](int64_t first, int64_t count, float *p) {
            return ops->step(turn_, clip.data() + first * frame, count, p, speech.data() + first);
        });
        out.result += scores(speech);
        return out;
    }

    transcribe_model *model_;
    const Streamer &f_;
    transcribe_session *asr_ = nullptr;
    transcribe_diarize_session *diarize_ = nullptr;
    transcribe_vad_session *vad_ = nullptr;
    transcribe_turn_session *turn_ = nullptr;
};

class AbortedStreams : public ::testing::TestWithParam<Streamer> {};

TEST_P(AbortedStreams, GoOnAsIfNeverStopped) {
    const Streamer &f = GetParam();
    TempDir dir;
    const ModelPtr model = load(dir, f.write);
    ASSERT_NE(model, nullptr);
    size_t samples = static_cast<size_t>(f.length);
    if (f.kind == Kind::vad) samples *= static_cast<size_t>(transcribe::vad::frame_samples(model.get()));
    if (f.kind == Kind::turn) samples *= static_cast<size_t>(model->arch->turn_ops->info(model.get())->step_samples);
    const std::vector<float> clip = f.clip(samples, 7);
    Streams streams(model.get(), f);

    Stopper never;
    const Streamed want = streams.run(clip, never);
    ASSERT_EQ(want.stops, 0);
    const int polls = never.polls;
    ASSERT_GT(polls, 0) << "the stream never asks its callback";
    Stopper again;
    ASSERT_EQ(streams.run(clip, again).result, want.result) << "a stream gives the same twice";

    for (int at = 1; at <= polls; ++at) {
        for (const std::set<int> &stops : {std::set<int>{at}, std::set<int>{at, at + 1}}) {
            Stopper stopper{stops};
            const Streamed got = streams.run(clip, stopper);
            int reached = 0;
            for (int poll : stops) reached += poll <= stopper.polls ? 1 : 0;
            const std::string where = "stopped at poll " + std::to_string(at) +
                                      (stops.size() > 1 ? " and the next" : "") + " of " + std::to_string(polls);
            EXPECT_EQ(got.stops, reached) << where;
            EXPECT_EQ(got.result, want.result) << where;
            // Every feed that was not stopped leaves the stream as it stands after that feed unstopped.
            ASSERT_EQ(got.after_feed.size(), want.after_feed.size());
            for (size_t i = 0; i < got.after_feed.size(); ++i) {
                if (got.after_feed[i].empty()) continue;
                EXPECT_EQ(got.after_feed[i], want.after_feed[i]) << where << ", feed " << i;
            }
            if (got.result != want.result) return;
        }
    }
    std::printf("%s: stopped at each of %d polls, and at each and the next\n", f.name, polls);
}

// A family's stream extension record, initialised and then edited, for the whole test program (each
// edit its own record).
template <class Ext, class Init, class Edit> const Ext *stream_ext(Init init, Edit edit) {
    static const Ext ext = [&] {
        Ext e;
        init(&e);
        edit(e);
        return e;
    }();
    return &ext;
}

// A recipe written as it is.
template <class Recipe> ModelWriter
written(bool (*write)(const std::string &, const Recipe &, std::map<std::string, TensorValues> *), Recipe recipe) {
    return [write, recipe](const std::string &path) { return write(path, recipe, nullptr); };
}

const Streamer kStreamers[] = {
    // A partial decode on every feed, with the last hypothesis as its draft.
    {"moonshine_streaming", f16(moonshine_streaming::write_model), Kind::speech, 4000, 4,
     stream_ext<transcribe_moonshine_streaming_stream_ext>(transcribe_moonshine_streaming_stream_ext_init,
                                                           [](auto &e) { e.decode_interval_ms = 40; })},
    // A processing pass on every feed.
    {"voxtral_realtime", f16(voxtral_realtime::write_model), Kind::speech, 16000, 4,
     stream_ext<transcribe_voxtral_realtime_stream_ext>(transcribe_voxtral_realtime_stream_ext_init,
                                                        [](auto &e) { e.process_interval_ms = 0; })},
    {"parakeet_cache_aware", written(parakeet::write_model, parakeet::cache_aware_recipe()), Kind::speech, 16000, 4,
     // Chunks of two encoder frames, so that every feed runs some.
     stream_ext<transcribe_parakeet_stream_ext>(transcribe_parakeet_stream_ext_init,
                                                [](auto &e) { e.att_context_right = 1; }),
     parakeet::speechlike, true},
    {"parakeet_buffered", written(parakeet::write_model, parakeet::buffered_recipe()), Kind::speech, 16000, 4, nullptr,
     parakeet::speechlike},
    // The diarizers' clips end inside a hop, so that their flush pads a last frame.
    {"sortformer", f16(sortformer::write_model), Kind::diarize, 16077},
    {"nemotron3_diar", f16(nemotron3_diar::write_model), Kind::diarize, 16077},
    {"sortformer_probabilities", f16(sortformer::write_model), Kind::diarize_probs, 16077},
    {"nemotron3_diar_probabilities", f16(nemotron3_diar::write_model), Kind::diarize_probs, 16077},
    {"silero_vad", seed("silero_vad_gguf"), Kind::vad, 600},
    {"zuzu_vad", f16(zuzu::write_model), Kind::vad, 200},
    {"zuzu_turn", f16(zuzu::write_model), Kind::turn, 200},
};

INSTANTIATE_TEST_SUITE_P(Families, AbortedStreams, ::testing::ValuesIn(kStreamers), streamer_name);

} // namespace
} // namespace tolva::test
