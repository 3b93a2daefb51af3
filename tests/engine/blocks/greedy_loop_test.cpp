// The greedy loop shared by the step-by-step decoders, driven by a host step whose picks are scripted
// per stream and position.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "blocks/greedy_loop.h"
#include "core/session.h"
#include "log_capture.h"

namespace {

using transcribe::GreedyRules;
using transcribe::GreedyStream;
using Tokens = std::vector<int32_t>;

// No script uses this value as an ordinary token, so picking it means a stop.
constexpr int32_t kEnd = 99;

GreedyRules rules(int64_t limit, bool guard) {
    return {.end_token = kEnd, .position_limit = limit, .repetition_guard = guard, .tag = "test", .log_level = 2};
}

// One call of take_greedy_token: the stream holds before at the given position, takes token, and
// must end up as described by running, stop and after. rules_guard and guard are separate
// switches, and repetition stops a stream only if both are on.
struct TakeCase {
    std::string name;
    Tokens before;
    int64_t position;
    bool rules_guard;
    bool guard;
    int32_t token;
    bool running;
    uint8_t stop;
    Tokens after;
};

TEST(GreedyLoop, TakingATokenAppliesTheStopRulesInOrder) {
    // 63 sevens are one short of the repetition stop, so the next seven triggers it. 31 become 32,
    // which is too few for that stop.
    const Tokens sevens63(63, 7), sevens31(31, 7);
    const std::vector<TakeCase> cases = {
        {"an ordinary token is appended", {4}, 3, true, true, 5, true, transcribe::STOP_END_TOKEN, {4, 5}},
        {"the end token stops and is not kept", {4}, 3, true, true, kEnd, false, transcribe::STOP_END_TOKEN, {4}},
        {"the end token wins at the limit", {4}, 10, true, true, kEnd, false, transcribe::STOP_END_TOKEN, {4}},
        {"the limit stops after appending", {4}, 10, true, true, 5, false, transcribe::STOP_BUDGET, {4, 5}},
        {"the 64th equal token repeats", sevens63, 3, true, true, 7, false, transcribe::STOP_REPETITION, {7}},
        {"repetition wins at the limit", sevens63, 10, true, true, 7, false, transcribe::STOP_REPETITION, {7}},
        {"no guard in the rules", sevens63, 3, false, true, 7, true, transcribe::STOP_END_TOKEN, Tokens(64, 7)},
        {"no guard for this token", sevens63, 3, true, false, 7, true, transcribe::STOP_END_TOKEN, Tokens(64, 7)},
        {"a budget stop keeps a repeating tail", sevens31, 10, true, true, 7, false, transcribe::STOP_BUDGET,
         Tokens(32, 7)},
    };
    tolva::test::LogCapture log;
    for (const TakeCase &c : cases) {
        Tokens tokens = c.before;
        GreedyStream s{.tokens = &tokens, .position = c.position};
        // With a limit of 10 the rules are tried in the order end token, repetition, limit. 63
        // sevens plus one more at position 10 therefore stop as a repetition and shrink to {7},
        // not as a budget stop. A budget stop leaves the tokens alone here; trimming them is the
        // job of run_greedy_loop.
        transcribe::take_greedy_token(s, c.token, rules(10, c.rules_guard), c.guard);
        EXPECT_EQ(s.running, c.running) << c.name;
        // A stream that is still running reports STOP_END_TOKEN, its initial value, so stop has a
        // meaning only once running is false.
        EXPECT_EQ(s.stop, c.stop) << c.name;
        // The token is remembered even when it is the end token, which is not appended to the
        // output.
        EXPECT_EQ(s.last, c.token) << c.name;
        EXPECT_EQ(tokens, c.after) << c.name;
    }
}

// Stream s picks script[s][p] after being fed at position p (the end token past its script).
struct Scripted {
    std::vector<Tokens> script;
    std::vector<std::vector<std::pair<int64_t, int32_t>>> fed; // (position, token) per stream
    // Gets one entry per step that succeeded, so its size is also the number of steps done.
    std::vector<std::vector<size_t>> running_lists;
    int fail_at_step = -1;

    // fed takes its size from the member script, which is declared first and so already filled;
    // the parameter has been moved from by then. Swapping the two declarations would break this.
    explicit Scripted(std::vector<Tokens> s) : script(std::move(s)), fed(script.size()) {}

    // The returned step refers to this object and to streams, so both must outlive the loop.
    // streams must be the same vector that the loop advances, because the step reads position and
    // last from it.
    transcribe::GreedyStep step(std::vector<GreedyStream> &streams) {
        return [this, &streams](const std::vector<size_t> &running, std::vector<int32_t> &picked) -> int {
            // The check comes before the step is recorded, so a failing step leaves no trace. The
            // default of -1 never equals a size.
            if (static_cast<int>(running_lists.size()) == fail_at_step) return TRANSCRIBE_ERR_BACKEND;
            running_lists.push_back(running);
            // picked runs parallel to running: slot k belongs to stream running[k], not to stream
            // k.
            for (size_t k = 0; k < running.size(); ++k) {
                const GreedyStream &s = streams[running[k]];
                fed[running[k]].emplace_back(s.position, s.last);
                const Tokens &mine = script[running[k]];
                const bool scripted = s.position < static_cast<int64_t>(mine.size());
                picked[k] = scripted ? mine[static_cast<size_t>(s.position)] : kEnd;
            }
            return TRANSCRIBE_OK;
        };
    }
};

struct Session : transcribe::SessionCore {};

// The streams keep pointers to the elements of outs, so outs must not be resized while they are in
// use. The 1 in last is the token fed in the first step.
std::vector<GreedyStream> streams_at(std::vector<Tokens> &outs, int64_t position, const std::vector<bool> &running) {
    std::vector<GreedyStream> streams(outs.size());
    for (size_t i = 0; i < outs.size(); ++i)
        streams[i] = GreedyStream{.tokens = &outs[i], .position = position, .last = 1, .running = running[i]};
    return streams;
}

TEST(GreedyLoop, EachStreamIsFedItsLastTokenUntilItStops) {
    // Stream 0 picks the end token at position 4, stream 1 runs into the limit, stream 2 never runs.
    Scripted d({{0, 0, 11, 12, kEnd}, {0, 0, 21, 22, 23, 24, 25}, {0, 0, 31}});
    std::vector<Tokens> outs(3);
    // The streams start at position 2, so the two leading zeros of each script are never picked.
    std::vector<GreedyStream> streams = streams_at(outs, 2, {true, true, false});
    Session session;
    // With a limit of 6, stream 1 is fed at position 5, picks 24 and moves on to 6. It stops after
    // keeping that token, and the 25 in its script is never reached.
    ASSERT_EQ(transcribe::run_greedy_loop(session, streams, rules(6, true), d.step(streams)), TRANSCRIBE_OK);
    EXPECT_EQ(outs, (std::vector<Tokens>{{11, 12}, {21, 22, 23, 24}, {}}));
    EXPECT_EQ(streams[0].stop, transcribe::STOP_END_TOKEN);
    EXPECT_EQ(streams[1].stop, transcribe::STOP_BUDGET);
    EXPECT_EQ(streams[1].position, 6);
    EXPECT_EQ(streams[2].position, 2) << "a stream that does not run is left as it was";
    using Fed = std::vector<std::pair<int64_t, int32_t>>;
    // Each fed token is the previous pick, one position further on. The end token picked at
    // position 4 is not fed again.
    EXPECT_EQ(d.fed[0], (Fed{{2, 1}, {3, 11}, {4, 12}}));
    EXPECT_EQ(d.fed[1], (Fed{{2, 1}, {3, 21}, {4, 22}, {5, 23}}));
    EXPECT_TRUE(d.fed[2].empty());
    // Stream 0 still takes part in the third step, where it picks the end token, and is missing
    // from the fourth. Indices keep referring to the full list of streams after one of them drops
    // out.
    EXPECT_EQ(d.running_lists, (std::vector<std::vector<size_t>>{{0, 1}, {0, 1}, {0, 1}, {1}}));
}

// The loop polls once before each step, so answering true at the fourth poll lets three steps run.
// The counter lives with the caller and arrives through the user data pointer.
bool abort_at_fourth_poll(void *polls) { return ++*static_cast<int *>(polls) >= 4; }

TEST(GreedyLoop, BudgetStopsAreTrimmedOnlyUnderTheGuardAndOnlyOnSuccess) {
    struct Case {
        bool guard, abort;
        Tokens stopped_in_loop, stopped_before;
    };
    const Tokens sevens32(32, 7), sevens40(40, 7);
    for (const Case &c : std::vector<Case>{{true, false, {7}, {7}},
                                           {false, false, sevens32, sevens40},
                                           {true, true, sevens32, sevens40}}) {
        // Stream 0 reaches the limit after two steps with 32 sevens; stream 1 goes on with distinct tokens;
        // stream 2 stopped at the budget before the loop.
        Tokens distinct(10);
        // Distinct tokens keep stream 1 clear of repetition handling, so its length simply counts
        // the steps that ran.
        for (int p = 0; p < 10; ++p) distinct[static_cast<size_t>(p)] = 40 + p;
        Scripted d({Tokens(10, 7), distinct, {}});
        std::vector<Tokens> outs = {Tokens(30, 7), {}, sevens40};
        std::vector<GreedyStream> streams = streams_at(outs, 0, {true, true, false});
        // Two positions remain before the limit of 10, so the 30 sevens grow to 32 and the stream
        // stops on the budget, not on repetition.
        streams[0].position = 8;
        // This stream never runs in the loop, yet its 40 sevens are expected to shrink to {7}:
        // trimming goes by the stop reason and not by where the stop happened.
        streams[2].stop = transcribe::STOP_BUDGET;
        Session session;
        int polls = 0;
        if (c.abort) {
            session.abort_callback = abort_at_fourth_poll;
            session.abort_user_data = &polls;
        }
        tolva::test::LogCapture log;
        const int st = transcribe::run_greedy_loop(session, streams, rules(10, c.guard), d.step(streams));
        const std::string name = std::string(c.guard ? "guard" : "no guard") + (c.abort ? ", abort" : "");
        // In the abort case stream 0 has already stopped at its limit after two steps, but the
        // loop leaves with an error, so its 32 sevens stay untrimmed.
        EXPECT_EQ(st, c.abort ? TRANSCRIBE_ERR_ABORTED : TRANSCRIBE_OK) << name;
        EXPECT_EQ(streams[0].stop, transcribe::STOP_BUDGET) << name;
        EXPECT_EQ(outs[0], c.stopped_in_loop) << name;
        EXPECT_EQ(outs[2], c.stopped_before) << name;
        EXPECT_EQ(outs[1].size(), c.abort ? 3u : 10u) << name;
    }
}

// True at the third poll, which leaves room for two steps.
bool abort_at_third_poll(void *polls) { return ++*static_cast<int *>(polls) >= 3; }

TEST(GreedyLoop, AbortAndStepFailureKeepWhatWasTaken) {
    for (const bool abort : {true, false}) {
        Scripted d({Tokens(40, 5)});
        std::vector<Tokens> outs(1);
        std::vector<GreedyStream> streams = streams_at(outs, 0, {true});
        Session session;
        int polls = 0;
        if (abort) {
            session.abort_callback = abort_at_third_poll;
            session.abort_user_data = &polls;
        } else {
            // Steps 0 and 1 succeed and the third call fails, so both variants end with the same
            // two tokens.
            d.fail_at_step = 2;
        }
        const int st = transcribe::run_greedy_loop(session, streams, rules(30, true), d.step(streams));
        EXPECT_EQ(st, abort ? TRANSCRIBE_ERR_ABORTED : TRANSCRIBE_ERR_BACKEND);
        // The session flag marks an abort only; a failing step is reported through the status
        // alone.
        EXPECT_EQ(session.aborted, abort);
        EXPECT_EQ(outs[0], (Tokens{5, 5})) << "two steps ran before the " << (abort ? "abort" : "failure");
        // Neither way out counts as a stop of the stream, so it still reads as running and its
        // stop reason must not be used.
        EXPECT_TRUE(streams[0].running);
    }
}

} // namespace
