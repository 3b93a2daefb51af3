// Batch runs on a model loaded from a GGUF file (the shared test family, which has no batched run):
// the serial path must give, utterance by utterance, what single runs give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.h"
#include "test_family.h"
#include "transcribe.h"

namespace {

using tolva::test::append_frames;

// Text, words and times of one utterance, copied out of the session so that results of several
// runs can be held side by side. The defaulted equality compares all three, so one shifted
// timestamp is enough to fail a test.
struct Words {
    std::string text;
    std::vector<std::string> words;
    std::vector<std::pair<int64_t, int64_t>> times;
    bool operator==(const Words &) const = default;
};

Words words_of_batch(transcribe_session *s, int i) {
    Words w{transcribe_batch_full_text(s, i), {}, {}};
    for (int j = 0; j < transcribe_batch_n_words(s, i); ++j) {
        transcribe_word x;
        transcribe_word_init(&x);
        // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
        // void.
        EXPECT_EQ(transcribe_batch_get_word(s, i, j, &x), 0);
        w.words.emplace_back(x.text);
        w.times.emplace_back(x.t0_ms, x.t1_ms);
    }
    return w;
}

// Reads the session's current result through the single-run calls, in the same shape as
// words_of_batch, so the two compare directly.
Words words_of_run(transcribe_session *s) {
    Words w{transcribe_full_text(s), {}, {}};
    for (int j = 0; j < transcribe_n_words(s); ++j) {
        transcribe_word x;
        transcribe_word_init(&x);
        EXPECT_EQ(transcribe_get_word(s, j, &x), 0);
        w.words.emplace_back(x.text);
        w.times.emplace_back(x.t0_ms, x.t1_ms);
    }
    return w;
}

class LoadedBatch : public ::testing::Test {
protected:
    void SetUp() override {
        tolva::test::register_test_family();
        const std::string path = tolva::test::write_test_model(dir_.file("m.gguf"));
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = 1;
        ASSERT_EQ(transcribe_open(path.c_str(), nullptr, &sp, &s_), 0);
        // hello | hello world | silence, world
        append_frames(audio_[0], 2, 0.5f);
        append_frames(audio_[1], 1, 0.5f);
        append_frames(audio_[1], 1, 0.0f);
        append_frames(audio_[1], 3, -0.5f);
        append_frames(audio_[2], 2, 0.0f);
        append_frames(audio_[2], 1, -0.5f);
        // Pointers are taken only once every clip is complete: a later append could reallocate a
        // vector and leave its pointer dangling. The counts are floats, not frames.
        for (auto &a : audio_) {
            ptrs_.push_back(a.data());
            counts_.push_back(static_cast<int>(a.size()));
        }
    }
    void TearDown() override { transcribe_close(s_); }

    tolva::test::TempDir dir_;
    transcribe_session *s_ = nullptr;
    std::vector<float> audio_[3];
    std::vector<const float *> ptrs_;
    std::vector<int> counts_;
};

TEST_F(LoadedBatch, BatchEqualsSerialRuns) {
    std::vector<Words> single;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(transcribe_run(s_, ptrs_[static_cast<size_t>(i)], counts_[static_cast<size_t>(i)], nullptr), 0);
        single.push_back(words_of_run(s_));
    }
    // Without a known answer here, a model that returned nothing would still pass, empty results
    // being equal to each other.
    EXPECT_EQ(single[1].words, (std::vector<std::string>{"hello", "world"})) << "the fixture reads its frames";

    ASSERT_EQ(transcribe_run_batch(s_, ptrs_.data(), counts_.data(), 3, nullptr), 0);
    ASSERT_EQ(transcribe_batch_n_results(s_), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(transcribe_batch_status(s_, i), 0);
        EXPECT_EQ(words_of_batch(s_, i), single[static_cast<size_t>(i)]) << "utterance " << i;
    }
    // The last serial run was the third clip, so a match with the first shows that the batch
    // replaced the current result.
    EXPECT_EQ(words_of_run(s_), single[0]) << "the current result is the first utterance's";
}

TEST_F(LoadedBatch, AbortAfterTheFirstUtterance) {
    // The family polls too: count its polls for the first utterance, then allow exactly those plus
    // the batch's own check before it.
    struct Budget {
        int polls = 0;
        // High enough that the counting run below is not cut short.
        int allowed = 1 << 30;
    } budget;
    auto poll = [](void *p) {
        auto *b = static_cast<Budget *>(p);
        // The increment comes first, so exactly `allowed` polls return false and the next one asks
        // for the abort.
        return ++b->polls > b->allowed;
    };
    transcribe_set_abort_callback(s_, poll, &budget);
    ASSERT_EQ(transcribe_run(s_, ptrs_[0], counts_[0], nullptr), 0);
    // Taken before the counter is reset. If the single run polled 5 times, 6 are allowed and the
    // 7th, after the first utterance, aborts.
    budget.allowed = budget.polls + 1;
    budget.polls = 0;
    EXPECT_EQ(transcribe_run_batch(s_, ptrs_.data(), counts_.data(), 3, nullptr), TRANSCRIBE_ERR_ABORTED);
    // The aborted batch still reports a result for each utterance: the finished one keeps its
    // text, the others carry the abort status and empty text.
    ASSERT_EQ(transcribe_batch_n_results(s_), 3);
    EXPECT_EQ(transcribe_batch_status(s_, 0), 0);
    EXPECT_STRNE(transcribe_batch_full_text(s_, 0), "");
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(transcribe_batch_status(s_, i), TRANSCRIBE_ERR_ABORTED);
        EXPECT_STREQ(transcribe_batch_full_text(s_, i), "");
    }
    EXPECT_TRUE(transcribe_was_aborted(s_));
}

} // namespace
