// Streams that go on after an abort: every streaming family's stream, stopped
// by its abort callback at one poll (and at two polls in a row) and then fed
// on, ends with exactly what the same stream ends with when nothing stops it,
// bit for bit.
// - Speech and diarization streams keep the samples of a stopped feed: the
// caller goes on with the
//   next piece of audio, and a stopped finalize or flush is called again.
// - Voice-activity and turn scores write the frames scored before the stop: the
// caller scores on from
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
#include "family_model.h"
#include "family_outputs.h"
#include "temp_dir.h"
#include "transcribe.h"
#include "transcribe_vad.hpp"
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

enum class Kind { speech, diarize, vad, turn };

struct Streamer {
    const char *name;
    ModelWriter write;
    Kind kind;
    int length;                // samples of the clip; frames for voice-activity and turn scores
    int pieces = 4;            // feeds the clip is cut into (speech and diarization)
    const void *ext = nullptr; // the speech stream's extension record
};

void PrintTo(const Streamer &f, std::ostream *os) { *os << f.name; }
std::string streamer_name(const ::testing::TestParamInfo<Streamer> &info) { return info.param.name; }

// What one stream gave, and how often its calls answered 13.
struct Streamed {
    std::string result;
    int stops = 0;
};

// A call the stopper may stop: 13 counts as a stop, anything else must be a
// success.
bool go_on(int status, Streamed &out, const char *call) {
    if (status == TRANSCRIBE_ERR_ABORTED) {
        ++out.stops;
        return false;
    }
    EXPECT_EQ(status, TRANSCRIBE_OK) << call;
    out.result += " " + std::to_string(status);
    return true;
}

// A stopped finish is called again; a stream that stops it more often than the
// stopper asks is wrong.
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
        transcribe_stream_reset(asr_);
        EXPECT_EQ(transcribe_stream_begin(asr_, nullptr, &sp), TRANSCRIBE_OK);
        for (int part = 0; part < f_.pieces; ++part) {
            const int from = piece_end(clip, part), to = piece_end(clip, part + 1);
            go_on(transcribe_stream_feed(asr_, clip.data() + from, to - from, nullptr), out, "feed");
            EXPECT_EQ(transcribe_stream_get_state(asr_), TRANSCRIBE_STREAM_STREAMING) << "after feed " << part;
        }
        finish([&] { return transcribe_stream_finalize(asr_, nullptr); }, out, "finalize", stopper.stop_at.size());
        EXPECT_EQ(transcribe_stream_get_state(asr_), TRANSCRIBE_STREAM_FINALIZED);
        EXPECT_EQ(transcribe_was_aborted(asr_), false) << "the last call was not stopped";
        out.result += speech_result(asr_);
        return out;
    }

    Streamed diarize(const std::vector<float> &clip, Stopper &stopper) {
        Streamed out;
        if (diarize_ == nullptr) {
            transcribe_diarize_session_params p;
            transcribe_diarize_session_params_init(&p);
            p.n_threads = 1;
            if (transcribe_diarize_session_init(model_, &p, &diarize_) != TRANSCRIBE_OK) {
                ADD_FAILURE() << "no session";
                return out;
            }
        }
        transcribe_diarize_set_abort_callback(diarize_, Stopper::poll, &stopper);
        EXPECT_EQ(transcribe_diarize_stream_begin(diarize_, nullptr), TRANSCRIBE_OK);
        for (int part = 0; part < f_.pieces; ++part) {
            const int from = piece_end(clip, part), to = piece_end(clip, part + 1);
            go_on(transcribe_diarize_stream_feed(diarize_, clip.data() + from, to - from), out, "feed");
        }
        finish([&] { return transcribe_diarize_stream_flush(diarize_); }, out, "flush", stopper.stop_at.size());
        transcribe_diarize_result r;
        transcribe_diarize_result_init(&r);
        EXPECT_EQ(transcribe_diarize_get_result(diarize_, &r), TRANSCRIBE_OK);
        out.result += " duration " + std::to_string(r.duration_ms) + diarize_result(diarize_);
        return out;
    }

    // Scores every frame, going on after each stop from the first frame the
    // stopped call left without a value: `score` (first frame, frames, output)
    // scores the frames from `first` on.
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
        // The end-of-turn probabilities, then the speech probabilities of the same
        // frames.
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
    const std::vector<float> clip = noisy_sine(samples, 7);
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
            if (got.result != want.result) return;
        }
    }
    std::printf("%s: stopped at each of %d polls, and at each and the next\n", f.name, polls);
}

const Streamer kStreamers[] = {
    {"silero_vad", seed("silero_vad_gguf"), Kind::vad, 600},
    {"zuzu_vad", f16(zuzu::write_model), Kind::vad, 200},
    {"zuzu_turn", f16(zuzu::write_model), Kind::turn, 200},
};

INSTANTIATE_TEST_SUITE_P(Families, AbortedStreams, ::testing::ValuesIn(kStreamers), streamer_name);

} // namespace
} // namespace tolva::test
