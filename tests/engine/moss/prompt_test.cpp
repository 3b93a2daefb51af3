// The audio span with its time markers, the prompt around it, the audio token counts of a sample
// count and the longest audio a model's context holds.
#include <gtest/gtest.h>

#include <vector>

#include "arch/moss/model.h"
#include "arch/moss/prompt.h"

namespace {

namespace mo = transcribe::moss;

// Kept apart from the digit ids 100 to 109 and the prompt ids 1 to 5, so a placeholder cannot be
// mistaken for other tokens in the expected sequences.
constexpr int32_t kAudio = 7;

// Hyperparameters for the prompt functions alone, with no model file behind them. Hop 160, merge 4
// and the encoder's halving make 1280 samples, or 80 ms, per audio token, which matches the rate
// of 12.5 tokens a second that most tests pass in.
mo::MossHParams marked(float rate, int32_t every) {
    mo::MossHParams hp;
    hp.audio_token_id = kAudio;
    hp.audio_tokens_per_second = rate;
    hp.time_marker_every_seconds = every;
    hp.enable_time_marker = true;
    for (int32_t d = 0; d < 10; ++d) hp.digit_tokens.push_back(100 + d);
    hp.prompt_prefix_tokens = {1, 2};
    hp.prompt_suffix_tokens = {3, 4, 5};
    hp.frontend_hop_length = 160;
    hp.frontend_sample_rate = 16000;
    hp.audio_merge_size = 4;
    return hp;
}

// The span written as placeholders ('a') and digits.
std::string spelled(const std::vector<int32_t> &ids) {
    // Anything but the placeholder is taken for a digit id, so 103 becomes '3'. This suits a bare
    // span only, not a prompt with its prefix and suffix.
    std::string s;
    for (int32_t id : ids) s += id == kAudio ? 'a' : static_cast<char>('0' + (id - 100));
    return s;
}

std::string run_of(int n) { return std::string(static_cast<size_t>(n), 'a'); }

// In the first case 40 tokens at 12.5 a second last 3.2 seconds, which gives three markers. The
// spacing of 12.5 tokens is cut to 12, so 36 placeholders come before the last marker and 4 after
// it.
TEST(MossSpan, MarkersFallWhereTheRateSaysAndPlaceholdersKeepTheirIndices) {
    struct Case {
        const char *name;
        mo::MossHParams hp;
        int64_t T;
        std::string span;
    };
    mo::MossHParams off = marked(12.5f, 1);
    // The rate and spacing would otherwise produce markers, so only the flag can be what
    // suppresses them.
    off.enable_time_marker = false;
    const std::vector<Case> cases = {
        {"E 1, R 12.5, T 40", marked(12.5f, 1), 40, run_of(12) + "1" + run_of(12) + "2" + run_of(12) + "3" + run_of(4)},
        {"T / R below E", marked(12.5f, 5), 40, run_of(40)},
        {"two-digit markers", marked(1.0f, 5), 12, run_of(5) + "5" + run_of(5) + "10" + run_of(2)},
        {"markers off", off, 30, run_of(30)},
        {"no spacing", marked(12.5f, 0), 30, run_of(30)},
        {"rate below one token per marker", marked(0.5f, 1), 30, run_of(30)},
        {"negative rate", marked(-12.5f, 1), 30, run_of(30)},
        {"no audio", marked(12.5f, 1), 0, ""},
    };
    for (const Case &c : cases) {
        std::vector<int32_t> ids;
        std::vector<int64_t> idx;
        mo::build_audio_span(c.hp, c.T, ids, idx);
        EXPECT_EQ(spelled(ids), c.span) << c.name;
        // Fatal, because the loop below uses these entries as indices; there must be one for each
        // audio token.
        ASSERT_EQ(static_cast<int64_t>(idx.size()), c.T) << c.name;
        for (size_t j = 0; j < idx.size(); ++j) {
            EXPECT_EQ(ids[static_cast<size_t>(idx[j])], kAudio) << c.name;
            // Strictly rising indices, T of them, all on placeholders, mean that no placeholder is
            // listed twice and that the order of the audio is kept.
            if (j > 0) { EXPECT_GT(idx[j], idx[j - 1]) << c.name; }
        }
    }
}

TEST(MossSpan, PromptPlacesTheSpanBetweenPrefixAndSuffix) {
    const mo::MossHParams hp = marked(12.5f, 1);
    std::vector<int32_t> ids;
    std::vector<int64_t> pos;
    mo::build_prompt_tokens(hp, 13, ids, pos);
    const std::vector<int32_t> head = {1, 2};
    // 13 tokens last 1.04 seconds, so the span is 13 placeholders and one digit.
    ASSERT_EQ(ids.size(), 2u + 14u + 3u);
    EXPECT_EQ(std::vector<int32_t>(ids.begin(), ids.begin() + 2), head);
    EXPECT_EQ(std::vector<int32_t>(ids.end() - 3, ids.end()), hp.prompt_suffix_tokens);
    ASSERT_EQ(pos.size(), 13u);
    // Positions count from the start of the whole prompt, so they are shifted by the two prefix
    // tokens.
    EXPECT_EQ(pos.front(), 2);
    EXPECT_EQ(pos[11], 13);
    EXPECT_EQ(pos[12], 15) << "the digit 1 sits between the 12th and 13th placeholder";

    const std::vector<int32_t> other = {9};
    // The vectors still hold the first prompt, so this also shows that they are replaced, not
    // appended to. The optional last argument takes the place of the default suffix.
    mo::build_prompt_tokens(hp, 2, ids, pos, &other);
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, kAudio, kAudio, 9}));
    EXPECT_EQ(pos, (std::vector<int64_t>{2, 3}));
}

TEST(MossSpan, AudioTokensRoundUpAndSumOverChunks) {
    const mo::MossHParams hp = marked(12.5f, 1); // 1280 samples per audio token
    EXPECT_EQ(mo::audio_token_length(hp, 0), 0u);
    EXPECT_EQ(mo::audio_token_length(hp, 1), 1u);
    EXPECT_EQ(mo::audio_token_length(hp, 1280), 1u);
    EXPECT_EQ(mo::audio_token_length(hp, 1281), 2u);
    mo::MossHParams no_stride = hp;
    // A zero hop makes the samples per token zero; the count must come out as 0 instead of
    // dividing by it.
    no_stride.frontend_hop_length = 0;
    EXPECT_EQ(mo::audio_token_length(no_stride, 5000), 0u);
    EXPECT_EQ(mo::whisper_enc_len(3000), 1500);
    // Halving rounds down, so the odd last frame is dropped.
    EXPECT_EQ(mo::whisper_enc_len(7), 3);
}

TEST(MossLimits, LongestAudioLeavesTheGenerationReserve) {
    mo::MossHParams hp = marked(12.5f, 1);
    hp.enable_time_marker = false;
    const double ms_per_token = 2.0 * 160 * 4 * 1000.0 / 16000; // 80 ms
    hp.dec_max_position_embeddings = 2 + 3 + 256;
    EXPECT_EQ(mo::moss_max_audio_ms(hp), 0) << "no room past the reserve";
    hp.dec_max_position_embeddings = 2 + 3 + 256 + 1000;
    // 1000 free positions at 80 ms give 80000 ms.
    EXPECT_EQ(mo::moss_max_audio_ms(hp), static_cast<int64_t>(1000 * ms_per_token));

    // With markers every second at 12.5 tokens a second, T tokens carry floor(T / 12.5) markers of
    // one digit up to 9, two digits from 10 on: the largest T whose span fits 1000 tokens.
    hp.enable_time_marker = true;
    // Brute force over the real span builder. The span never gets shorter as T grows, so the last
    // T that fits is the largest. Here that is 871: 69 markers take 129 digits, which makes
    // exactly 1000 tokens.
    int64_t best = 0;
    for (int64_t T = 0; T <= 1000; ++T) {
        std::vector<int32_t> ids;
        std::vector<int64_t> idx;
        mo::build_audio_span(hp, T, ids, idx);
        if (static_cast<int64_t>(ids.size()) <= 1000) best = T;
    }
    // The markers have to cost something, or the comparison below would not tell the two modes
    // apart.
    EXPECT_LT(best, 1000);
    EXPECT_EQ(mo::moss_max_audio_ms(hp), static_cast<int64_t>(static_cast<double>(best) * ms_per_token));

    // A context of two billion positions with markers every second still answers at once.
    hp.dec_max_position_embeddings = 2000000000;
    EXPECT_GT(mo::moss_max_audio_ms(hp), 0);
    hp.frontend_sample_rate = 0;
    EXPECT_EQ(mo::moss_max_audio_ms(hp), 0);
}

} // namespace
