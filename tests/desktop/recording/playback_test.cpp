/*
 * Plays queued mono samples into output buffers and checks each slot that comes out, with no sound
 * device involved. The first group fills a PlaybackQueue by hand and calls PlaybackCallbacks::fill
 * as a device would, with float or 16-bit buffers. The second group goes through
 * start_fallback_playback on a fake output, which either yields a sentence for the user or hands
 * back the queue and its rate. From there samples enter through enqueue_limited and leave through
 * the output's on_data. The queue is shared by both ends and has a lock for that reason.
 */
#include "audio/playback.h"

#include "captured_log.h"
#include "platform/fakes/fake_audio_output.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tolva {
namespace {

// Samples are placed directly, without enqueue_limited, so neither the size limit nor the dropped
// count plays a part in these tests.
std::shared_ptr<PlaybackQueue> queue_of(std::vector<float> samples) {
    auto queue = std::make_shared<PlaybackQueue>();
    queue->samples.assign(samples.begin(), samples.end());
    return queue;
}

TEST(Playback, EmptyQueuePlaysSilence) {
    PlaybackCallbacks callbacks(queue_of({}), 2);
    // The buffer starts out non-zero to prove that fill writes the silence itself; a device buffer
    // may hold old sound.
    std::vector<float> buffer(1024, 0.7f);
    callbacks.fill(std::span<float>(buffer));
    EXPECT_EQ(buffer, std::vector<float>(1024, 0.0f));
}

// One queued sample fills one slot per channel: 100 samples over 2 channels take slots 0 to 199,
// and the other 312 of the 512 must be zero.
TEST(Playback, ShortQueueIsSpreadOverEveryChannelThenSilence) {
    std::vector<float> samples(100);
    for (int i = 0; i < 100; ++i) samples[i] = 0.001f * (i + 1);
    auto queue = queue_of(samples);
    PlaybackCallbacks callbacks(queue, 2);
    std::vector<float> buffer(512, 0.9f);
    callbacks.fill(std::span<float>(buffer));
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(buffer[2 * i], samples[i]);
        EXPECT_EQ(buffer[2 * i + 1], samples[i]);
    }
    EXPECT_EQ(std::vector<float>(buffer.begin() + 200, buffer.end()), std::vector<float>(312, 0.0f));
    EXPECT_TRUE(queue->samples.empty());
}

// A callback takes just what its buffer holds. With one channel the first call takes three of the
// five samples, and the second gets the last two and one zero.
TEST(Playback, LongQueueKeepsTheRestInOrder) {
    auto queue = queue_of({0.1f, 0.2f, 0.3f, 0.4f, 0.5f});
    PlaybackCallbacks callbacks(queue, 1);
    std::vector<float> first(3), second(3);
    callbacks.fill(std::span<float>(first));
    callbacks.fill(std::span<float>(second));
    EXPECT_EQ(first, (std::vector<float>{0.1f, 0.2f, 0.3f}));
    EXPECT_EQ(second, (std::vector<float>{0.4f, 0.5f, 0.0f}));
}

// For 16-bit output a sample is limited to -1..1, scaled by 32767 and cut towards zero: 0.5 gives
// 16383.5 and so 16383, and -0.5 gives -16383. The lowest value reached is -32767, not -32768.
// Float output passes the sample on unchanged, even 1.5.
TEST(Playback, SampleConversion) {
    struct Case {
        float sample;
        std::int16_t as_i16;
    } cases[] = {{1.5f, 32767}, {1.0f, 32767}, {-1.0f, -32767}, {-2.0f, -32767}, {0.5f, 16383}, {-0.5f, -16383},
                 {0.0f, 0}};
    for (const auto &c : cases) {
        PlaybackCallbacks as_int(queue_of({c.sample}), 2);
        std::vector<std::int16_t> ints(2, 99);
        as_int.fill(platform::OutputBuffer{std::span<std::int16_t>(ints)});
        EXPECT_EQ(ints, (std::vector<std::int16_t>{c.as_i16, c.as_i16})) << c.sample;

        PlaybackCallbacks as_float(queue_of({c.sample}), 1);
        std::vector<float> floats(1);
        as_float.fill(platform::OutputBuffer{std::span<float>(floats)});
        EXPECT_EQ(floats[0], c.sample);
    }
    // Converting a NaN to an integer is undefined in C++, so it has to be caught before the cast.
    // The sample after it shows that playback goes on: 0.25 * 32767 = 8191.75, cut to 8191.
    PlaybackCallbacks not_a_number(queue_of({std::nanf(""), 0.25f}), 1);
    std::vector<std::int16_t> ints(2, 99);
    not_a_number.fill(platform::OutputBuffer{std::span<std::int16_t>(ints)});
    EXPECT_EQ(ints, (std::vector<std::int16_t>{0, 8191})) << "a NaN is silence";
}

TEST(Playback, ErrorIsLoggedOnly) {
    test::CapturedLog log({"tolva_app_lib::playback"});
    // The callback is static and touches no queue, so an output error has no effect on playback
    // state; it leaves one warning in the log.
    PlaybackCallbacks::on_error("device gone");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[0].text, "[tolva/jam] output stream error: device gone");
}

} // namespace
} // namespace tolva

namespace tolva {
namespace {

using ScriptedOutput = platform::FakeAudioOutput;

// Each setup breaks one step of an otherwise working output: finding the device, reading its
// configuration, accepting its sample format, opening the stream. The system's own reason appears
// in brackets where there is one.
TEST(FallbackPlayback, EachFailureHasItsSentence) {
    struct Case {
        const char *what;
        std::function<void(ScriptedOutput &)> setup;
        std::string error;
    } cases[] = {
        {"no device", [](ScriptedOutput &o) { o.device.reset(); }, "No speakers are connected."},
        {"no configuration", [](ScriptedOutput &o) { o.config = std::unexpected("busy"); },
         "The speakers could not be opened (busy)."},
        {"8-bit samples", [](ScriptedOutput &o) { o.config->format = platform::SampleFormat::U8; },
         "These speakers' sample format (U8) is not supported."},
        {"no stream", [](ScriptedOutput &o) { o.build_error = "refused"; }, "The speakers could not be opened (refused)."},
    };
    for (const auto &c : cases) {
        // A fresh output for each case keeps one case's fault from reaching the next.
        ScriptedOutput output;
        c.setup(output);
        auto started = start_fallback_playback(output);
        ASSERT_FALSE(started.has_value()) << c.what;
        EXPECT_EQ(started.error(), c.error) << c.what;
    }
}

TEST(FallbackPlayback, PlaysFromAQueueOfThirtySeconds) {
    ScriptedOutput output;
    output.config->format = platform::SampleFormat::I16;
    output.config->sample_rate = 16000;
    auto started = start_fallback_playback(output);
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(started->rate, 16000u);
    // The limit is thirty seconds at the device's own rate: 16,000 * 30 = 480,000 samples. The
    // extra 100 must be refused.
    std::vector<float> voice(16000 * 30 + 100, 0.5f);
    // The return value is the number of samples that did not fit, not the number stored. The queue
    // adds it up in its own counter as well.
    EXPECT_EQ(enqueue_limited(*started->queue, voice), 100u);
    EXPECT_EQ(started->queue->dropped, 100u);
    EXPECT_EQ(enqueue_limited(*started->queue, std::vector<float>{0.5f}), 1u) << "a full queue takes nothing";
    ASSERT_TRUE(output.on_data);
    std::vector<std::int16_t> buffer(4, 99);
    // Four slots are two frames of two channels, so two samples leave the queue and 479,998 remain
    // for the last check.
    output.on_data(platform::OutputBuffer{std::span<std::int16_t>(buffer)});
    EXPECT_EQ(buffer, (std::vector<std::int16_t>{16383, 16383, 16383, 16383})) << "two frames of two channels";
    std::lock_guard lock(started->queue->lock);
    EXPECT_EQ(started->queue->samples.size(), 16000u * 30 - 2);
}

} // namespace
} // namespace tolva
