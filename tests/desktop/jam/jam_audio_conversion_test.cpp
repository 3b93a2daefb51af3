// The microphone's frames: 16 kHz mono 16-bit frames of 480 samples on a timeline that follows the
// blocks' arrival times, one level per frame, gaps and restarts.
#include <gtest/gtest.h>

#include "captured_log.h"
#include "jam/jam_audio_conversion.h"

#include <cmath>
#include <limits>
#include <thread>

namespace tolva::jam {
namespace {

using namespace std::chrono_literals;

struct Frame {
    std::uint64_t start_ms;
    std::vector<std::int16_t> samples;
};

// What a converter hands out.
struct Outputs {
    std::vector<Frame> frames;
    std::vector<float> levels;
    // The callbacks hold this, so an Outputs must stay where it was made: those of a copy would
    // still write to the original. The samples are copied because the span does not own them.
    FrameCallback frame = [this](std::uint64_t at, std::span<const std::int16_t> samples) {
        frames.push_back({at, {samples.begin(), samples.end()}});
    };
    LevelCallback level = [this](float value) { levels.push_back(value); };
};

// The last field is the arrival time that the worker tests fill in; it stays 0 here because these
// tests hand convert the time as an argument.
PcmMessage::Block block(std::vector<float> samples, std::uint32_t channels = 1, std::uint32_t rate = 16000) {
    return PcmMessage::Block{std::move(samples), channels, rate, 0};
}

// Each block adds to the rest of the one before: 1024 leaves 64 after two frames, and 64 + 1024 =
// 1088 leaves 128 after two more. Both blocks arrive at 1000, yet the frames start at 1000, 1030,
// 1060 and 1090, since samples already cut push the position on.
TEST(MicConverter, CutsFramesOf480AndKeepsTheRest) {
    MicConverter converter(1000);
    Outputs out;
    struct Step {
        std::size_t frames_total;
        std::size_t pending;
    };
    for (Step step : {Step{2, 64}, Step{4, 128}}) {
        converter.convert(block(std::vector<float>(1024, 0.25f)), 1000, out.frame, out.level);
        EXPECT_EQ(out.frames.size(), step.frames_total);
        EXPECT_EQ(converter.pending(), step.pending);
    }
    ASSERT_EQ(out.frames.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(out.frames[i].start_ms, 1000 + 30 * i) << "frame " << i;
        EXPECT_EQ(out.frames[i].samples.size(), kFrameSamples);
    }
    EXPECT_EQ(out.levels.size(), 4u) << "one level per frame";
}

// Positive results scale by 32767 and negative ones by 32768, then lose their fraction. Two
// channels give (0.5 - 0.25) / 2 = 0.125, and 0.125 * 32767 = 4095.875 becomes 4095.
TEST(MicConverter, ReducesChannelsToMono) {
    struct Case {
        const char *name;
        std::uint32_t channels;
        std::vector<float> frame; // one interleaved frame, repeated
        std::int16_t expected;
    };
    const Case cases[] = {
        {"mono as is", 1, {0.5f}, 16383},
        {"two channels averaged", 2, {0.5f, -0.25f}, 4095},
        {"three channels: the first only", 3, {-0.5f, 1.0f, 1.0f}, -16384},
        {"four channels: the first only", 4, {0.25f, -1.0f, -1.0f, -1.0f}, 8191},
    };
    for (const auto &c : cases) {
        std::vector<float> samples;
        for (std::size_t i = 0; i < kFrameSamples; ++i) samples.insert(samples.end(), c.frame.begin(), c.frame.end());
        MicConverter converter(0);
        Outputs out;
        converter.convert(block(samples, c.channels), 30, out.frame, out.level);
        ASSERT_EQ(out.frames.size(), 1u) << c.name;
        EXPECT_EQ(out.frames[0].samples.front(), c.expected) << c.name;
        EXPECT_EQ(out.frames[0].samples.back(), c.expected) << c.name;
    }
}

// 1001 floats of two channels are 500 whole pairs and one left-over value. Sent and pending
// samples are summed, so 480 + 20 must account for the 500.
TEST(MicConverter, IgnoresATrailingIncompleteFrame) {
    MicConverter converter(0);
    Outputs out;
    converter.convert(block(std::vector<float>(1001, 0.1f), 2), 31, out.frame, out.level);
    EXPECT_EQ(out.frames.size() * kFrameSamples + converter.pending(), 500u);
}

// Values outside -1..1 are clamped and NaN becomes silence. The level is the magnitude of the
// converted 16-bit value over 32768: full scale upwards gives 32767 / 32768, downwards exactly 1,
// and 0.00003 truncates to 0 and so has level 0.
TEST(MicConverter, SamplesBecomeTruncated16BitValuesWithALevelPerFrame) {
    struct Case {
        float sample;
        std::int16_t value;
        float level;
    };
    const Case cases[] = {
        {1.0f, 32767, 32767.0f / 32768.0f},
        {-1.0f, -32768, 1.0f},
        {2.0f, 32767, 32767.0f / 32768.0f},
        {-2.0f, -32768, 1.0f},
        {std::numeric_limits<float>::quiet_NaN(), 0, 0.0f},
        {0.0f, 0, 0.0f},
        {0.5f, 16383, 16383.0f / 32768.0f},
        {-0.5f, -16384, 0.5f},
        {0.00003f, 0, 0.0f},
    };
    for (const auto &c : cases) {
        MicConverter converter(0);
        Outputs out;
        converter.convert(block(std::vector<float>(kFrameSamples, c.sample)), 30, out.frame, out.level);
        ASSERT_EQ(out.frames.size(), 1u);
        EXPECT_EQ(out.frames[0].samples[0], c.value) << c.sample;
        EXPECT_FLOAT_EQ(out.levels[0], c.level) << c.sample;
    }
    // The level is the frame's largest magnitude, wherever it sits.
    std::vector<float> mostly_silent(kFrameSamples, 0.0f);
    mostly_silent[300] = -0.25f;
    MicConverter converter(0);
    Outputs out;
    converter.convert(block(mostly_silent), 30, out.frame, out.level);
    EXPECT_FLOAT_EQ(out.levels.at(0), 0.25f);
}

// A block's start is its arrival time less its length: 160 samples are 10 ms, hence start_ms + 10.
// The position counts 16 samples per millisecond. A hole of exactly 500 ms leaves it at 16000; one
// of 501 ms moves it to 1501 * 16 = 24016 and logs the gap.
TEST(MicConverter, AHoleOfMoreThan500MsMovesThePositionOn) {
    struct Case {
        std::uint64_t start_ms;
        bool gap;
        std::uint64_t position;
    };
    for (Case c : {Case{1500, false, 16000}, Case{1501, true, 24016}}) {
        test::CapturedLog log({std::string(kJamAudioTarget)});
        MicConverter converter(1000);
        Outputs out;
        converter.convert(block(std::vector<float>(160, 0.0f)), c.start_ms + 10, out.frame, out.level);
        EXPECT_EQ(converter.position(), c.position) << c.start_ms;
        EXPECT_EQ(converter.pending(), 160u);
        EXPECT_EQ(log.count("[tolva/jam-audio] narration gap 1000..1501 ms"), c.gap ? 1u : 0u) << c.start_ms;
    }
}

// 700 samples give one frame and leave 220. The position counts what went out in frames, not what
// is pending, so it is 16000 + 480. A restart at 500 ms would mean 8000 and cannot pull it back;
// 2000 ms means 32000 and is taken.
TEST(MicConverter, RestartNeverMovesThePositionBack) {
    MicConverter converter(1000);
    Outputs out;
    converter.convert(block(std::vector<float>(700, 0.1f)), 1000, out.frame, out.level);
    ASSERT_EQ(converter.position(), 16480u);
    ASSERT_EQ(converter.pending(), 220u);
    converter.restart_at(500);
    EXPECT_EQ(converter.position(), 16480u);
    EXPECT_EQ(converter.pending(), 0u) << "the buffers are emptied all the same";
    converter.restart_at(2000);
    EXPECT_EQ(converter.position(), 32000u);
}

// A block with no channels or a rate of zero is logged and leaves the converter usable. The next
// block begins 30 ms after the position, well under the 500 ms a hole must exceed.
TEST(MicConverter, DropsABlockItCannotConvertAndGoesOn) {
    test::CapturedLog log({std::string(kJamAudioTarget)});
    struct Case {
        std::uint32_t channels, rate;
        const char *warning;
    };
    for (Case c : {Case{0, 16000, "0 channels at 16000 Hz"}, Case{1, 0, "1 channels at 0 Hz"}}) {
        MicConverter converter(0);
        Outputs out;
        converter.convert(block(std::vector<float>(960, 0.5f), c.channels, c.rate), 30, out.frame, out.level);
        EXPECT_TRUE(out.frames.empty());
        EXPECT_EQ(log.count(std::string("[tolva/jam-audio] cannot convert the microphone's audio: ") + c.warning), 1u);
        converter.convert(block(std::vector<float>(480, 0.5f)), 60, out.frame, out.level);
        ASSERT_EQ(out.frames.size(), 1u) << c.warning;
        EXPECT_EQ(out.frames[0].samples[0], 16383);
    }
}

// 48 kHz goes through the 1,024-sample resampler: a second of tone becomes about a second of frames
// that still carry the tone.
TEST(MicConverter, ResamplesOtherRatesTo16k) {
    MicConverter converter(0);
    Outputs out;
    const double pi = std::acos(-1.0);
    std::uint64_t end_ms = 0;
    std::size_t n = 0;
    for (int b = 0; b < 100; ++b) {
        std::vector<float> samples(480);
        // n runs on across blocks, so the sine has no jump at their edges that would disturb the
        // levels.
        for (auto &s : samples) s = static_cast<float>(0.5 * std::sin(2 * pi * 440 * static_cast<double>(n++) / 48000));
        end_ms += 10;
        converter.convert(block(samples, 1, 48000), end_ms, out.frame, out.level);
    }
    // 48,000 samples make 46 whole chunks, about 15,700 samples at 16 kHz minus the converter's delay.
    EXPECT_GE(out.frames.size(), 30u);
    // 46 chunks of 1024 are 47,104 samples; a third of that is about 15,701, which fills 32 frames
    // before the delay is taken off.
    EXPECT_LE(out.frames.size(), 33u);
    ASSERT_GE(out.levels.size(), 20u);
    // A 30 ms frame holds about 13 periods of 440 Hz, so its largest magnitude comes close to the
    // amplitude of 0.5.
    EXPECT_NEAR(out.levels[20], 0.5f, 0.03f);
    // A change of rate starts a new converter; frames keep coming.
    std::size_t before = out.frames.size();
    converter.convert(block(std::vector<float>(4800, 0.25f), 1, 16000), end_ms + 300, out.frame, out.level);
    EXPECT_GT(out.frames.size(), before);
}

// The worker: restarts re-anchor only once a block has come, and it ends on the stop flag or a closed queue.
TEST(JamMicTo16k, RestartsBeforeTheFirstBlockChangeNothing) {
    auto [sender, receiver] = make_channel<PcmMessage>(kPcmQueueBlocks);
    std::atomic<bool> stop{false};
    Outputs out;
    // Restart and block times are on the clock, and the 10,000 passed to the worker is where the
    // timeline starts, so this one stands for 5000.
    sender.try_send(PcmMessage{PcmMessage::Restarted{10'000 + 5000}});
    sender.try_send(PcmMessage{PcmMessage::Block{std::vector<float>(480, 0.1f), 1, 16000, 10'000 + 1000}});
    sender.try_send(PcmMessage{PcmMessage::Restarted{10'000 + 900}});
    sender.try_send(PcmMessage{PcmMessage::Block{std::vector<float>(480, 0.1f), 1, 16000, 10'000 + 1040}});
    // The second frame leaves the position at 1060, so 3000 lies ahead and moves it. The block
    // then starts at 3040 - 30 = 3010, too small a hole to shift the frame from 3000.
    sender.try_send(PcmMessage{PcmMessage::Restarted{10'000 + 3000}});
    sender.try_send(PcmMessage{PcmMessage::Block{std::vector<float>(480, 0.1f), 1, 16000, 10'000 + 3040}});
    // Closing the sender lets the worker drain the six messages and return. The stop flag stays
    // false, so without this the call below would not end.
    sender.reset();
    jam_mic_to_16k(receiver, 10'000, stop, out.frame, out.level);
    ASSERT_EQ(out.frames.size(), 3u);
    EXPECT_EQ(out.frames[0].start_ms, 1000u) << "the first block anchors, not the earlier restart";
    EXPECT_EQ(out.frames[1].start_ms, 1030u) << "a restart behind the position leaves it";
    EXPECT_EQ(out.frames[2].start_ms, 3000u);
}

TEST(JamMicTo16k, EndsOnTheStopFlag) {
    auto [sender, receiver] = make_channel<PcmMessage>(kPcmQueueBlocks);
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    Outputs out;
    // The receiver moves into the worker's closure and is destroyed with it, which the closed()
    // check after the join relies on.
    std::thread worker([&, r = std::move(receiver)]() mutable {
        jam_mic_to_16k(r, 0, stop, out.frame, out.level);
        ended = true;
    });
    sender.try_send(PcmMessage{PcmMessage::Block{std::vector<float>(480, 0.1f), 1, 16000, 30}});
    stop = true;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ended) << "the worker looks at the flag at least every 200 ms";
    worker.join();
    EXPECT_TRUE(sender.closed()) << "its queue went with it";
}

} // namespace
} // namespace tolva::jam
