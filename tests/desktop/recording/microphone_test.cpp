// The microphone with a scripted device and a clock the tests move by hand.
#include "recording/microphone.h"

#include "captured_log.h"
#include "eventually.h"
#include "gate.h"
#include "platform/fakes/fake_audio_input.h"
#include "platform/fakes/fake_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <future>
#include <thread>

namespace tolva {
namespace {

using namespace std::chrono_literals;
using platform::InputBuffer;
using platform::SampleFormat;
using test::eventually;

// The fixture's fake clock, counting how often the consumer looks at the time. While no block
// comes, a consumer with a sink looks once per health check until it reports a loss, and its checks
// run one after another: two looks after a moment prove that one whole check ran after it.
class CountingClock final : public platform::Clock {
public:
    explicit CountingClock(platform::FakeClock &time) : time_(time) {}
    std::uint64_t now_unix_ms() override { return time_.now_unix_ms(); }
    // Only this call is counted; the wall clock and the waits pass straight through to the
    // fixture's clock.
    std::uint64_t monotonic_ms() override {
        ++looks_;
        return time_.monotonic_ms();
    }
    bool sleep_for(std::chrono::milliseconds duration, Notify *wake) override { return time_.sleep_for(duration, wake); }
    bool wait_until(std::unique_lock<std::mutex> &lock, std::condition_variable &cv, std::uint64_t deadline_ms,
                    const std::function<bool()> &ready) override {
        return time_.wait_until(lock, cv, deadline_ms, ready);
    }
    void end_waits() override { time_.end_waits(); }
    bool waits_ended() override { return time_.waits_ended(); }
    int looks() const { return looks_.load(); }

private:
    platform::FakeClock &time_;
    // Atomic because the consumer raises it while the test thread reads it.
    std::atomic<int> looks_{0};
};

TEST(Microphone, ErrorSentences) {
    const std::string privacy = "Tolva can't hear you: allow the microphone in the system's settings (PulseAudio's input device).";
    // A null sentence stands for the privacy text above. The first three errors must be recognised
    // in any mix of upper and lower case, while other errors are quoted with their spelling
    // unchanged.
    struct Case {
        const char *error, *sentence;
    } cases[] = {
        {"Operation NOT PERMITTED", nullptr},
        {"Permission denied", nullptr},
        {"access DeNiEd by policy", nullptr},
        {"device busy", "The microphone could not be opened (device busy)."},
        {"Device Busy (code 16)", "The microphone could not be opened (Device Busy (code 16))."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(microphone_error_text(c.error), c.sentence ? std::string(c.sentence) : privacy) << c.error;
}

TEST(Microphone, Downmix) {
    // Five samples on two channels leave a last frame with one sample. It is still divided by the
    // channel count, so 0.8 becomes 0.4 and is not dropped.
    std::vector<float> five = {0.1f, 0.3f, 0.5f, -0.5f, 0.8f};
    EXPECT_EQ(downmix(InputBuffer{std::span<const float>(five)}, 2),
              (std::vector<float>{(0.1f + 0.3f) / 2, (0.5f + -0.5f) / 2, 0.8f / 2}));
    // 16-bit samples are divided by 32768, so -32768 gives exactly -1.0 and 16384 gives 0.5.
    std::vector<std::int16_t> shorts = {16384, -16384, -32768};
    EXPECT_EQ(downmix(InputBuffer{std::span<const std::int16_t>(shorts)}, 1), (std::vector<float>{0.5f, -0.5f, -1.0f}));
    // 1 << 30 is half of the 32-bit full scale. As a stereo frame the two opposite values cancel
    // to 0; the first one alone, read as mono, gives 0.5.
    std::vector<std::int32_t> ints = {1 << 30, -(1 << 30), 0, 0};
    EXPECT_EQ(downmix(InputBuffer{std::span<const std::int32_t>(ints)}, 2), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_EQ(downmix(InputBuffer{std::span<const std::int32_t>(ints.data(), 1)}, 1), (std::vector<float>{0.5f}));
    // The full frame gives 0.9 / 3 = 0.3 and the incomplete one 0.6 / 3 = 0.2. Adding 0.3f three
    // times rounds, hence the tolerant comparison.
    std::vector<float> three = {0.3f, 0.3f, 0.3f, 0.6f};
    auto block = downmix(InputBuffer{std::span<const float>(three)}, 3);
    ASSERT_EQ(block.size(), 2u);
    EXPECT_FLOAT_EQ(block[0], 0.3f);
    EXPECT_FLOAT_EQ(block[1], 0.2f);
}

TEST(Microphone, LevelFormula) {
    // The arguments are a sum of squares and a sample count; a count of zero must give 0, not the
    // result of a division by zero.
    EXPECT_EQ(level_from(0.0, 0), 0.0f);
    EXPECT_EQ(level_from(0.0, 480), 0.0f);
    EXPECT_EQ(level_from(480.0, 480), 1.0f); // full-scale square wave
    // A sum of 4.8 over 480 samples is a mean square of 0.01, so an rms of 0.1. The expected value
    // is 0.875 to the power 0.8, about 0.899, the number the next line checks.
    EXPECT_NEAR(level_from(0.01 * 480, 480), std::pow(42.0 / 48.0, 0.8), 1e-6); // rms 0.1
    EXPECT_NEAR(level_from(0.01 * 480, 480), 0.899, 1e-3);
    EXPECT_EQ(level_from(1e-12 * 480, 480), 0.0f); // far below the floor
}

TEST(Microphone, SixteenBitSamples) {
    // The expected values fit a positive scale of 32767 and a negative one of 32768 with the
    // fraction dropped: 0.5 * 32767 = 16383.5 gives 16383, and -0.5 * 32768 gives -16384. Values
    // beyond full scale, infinities included, stop at the limits, and NaN becomes 0.
    struct Case {
        float in;
        std::int16_t out;
    } cases[] = {{1.0f, 32767}, {-1.0f, -32768}, {2.0f, 32767}, {-3.0f, -32768}, {0.5f, 16383}, {-0.5f, -16384},
                 {0.0f, 0},     {1e-5f, 0},     {std::nanf(""), 0},  {-std::nanf(""), 0},
                 {std::numeric_limits<float>::infinity(), 32767}, {-std::numeric_limits<float>::infinity(), -32768}};
    for (const auto &c : cases) EXPECT_EQ(pcm16_from(c.in), c.out) << c.in;
}

// Opens streams on a fake device with two microphones and records what the consumer hands out:
// levels, chunks and captures under mutex_, losses and ended consumers as atomics. A test pushes
// samples or moves the clock and then waits for the effect, because the consumer works on its own
// thread.
class MicrophoneTest : public ::testing::Test {
protected:
    // Also called by hand from the opening test, to put the devices, the default and the
    // configurations back between its failure cases.
    void SetUp() override {
        input_.devices = {{"mic1", std::string("Desk Mic")}, {"mic2", std::string("USB Mic")}};
        input_.default_id = "mic1";
        input_.configs["mic1"] = platform::InputConfig{16000, 1, SampleFormat::F32};
        input_.configs["mic2"] = platform::InputConfig{48000, 2, SampleFormat::I16};
        recording_clock_->started_ms = clock_.monotonic_ms();
    }

    void TearDown() override {
        // Dropping the stream is what lets its consumer end; the wait then compares the ends
        // reported with the successful openings.
        mic_.reset();
        // The consumer threads use the clock: they must be gone before it is.
        EXPECT_TRUE(eventually([&] { return ended_ == opened_; }));
    }

    MicEnvironment env() {
        MicEnvironment env;
        env.clock = &counting_clock_;
        env.emit_level = [this](float level) {
            std::lock_guard lock(mutex_);
            levels_.push_back(level);
        };
        env.report_loss = [this] { ++losses_; };
        env.on_consumer_end = [this] { ++ended_; };
        return env;
    }

    std::expected<MicStream, std::string> open(std::optional<std::string> name = std::nullopt) {
        auto opened = open_microphone(input_, name, env());
        // A failed opening is not counted, since TearDown waits for one consumer end per counted
        // stream.
        if (opened) ++opened_;
        return opened;
    }

    void open_default() {
        auto opened = open();
        // A fatal failure here returns from this helper, not from the test that called it.
        ASSERT_TRUE(opened.has_value()) << opened.error();
        mic_ = std::move(*opened);
    }

    MicSink sink() {
        MicSink sink;
        sink.relay_target = [this](std::span<const std::int16_t> samples, std::uint64_t at_ms) {
            std::lock_guard lock(mutex_);
            // The span is just a view of the consumer's samples, so they are copied for reading
            // after the call.
            chunks_.push_back({std::vector<std::int16_t>(samples.begin(), samples.end()), at_ms});
        };
        // Stores the size, rate and time of a block but not its samples; the tests compare these
        // three through Capture's equality.
        sink.capture_target = [this](std::span<const float> block, std::uint32_t rate, std::optional<std::uint64_t> at) {
            std::lock_guard lock(mutex_);
            captures_.push_back({block.size(), rate, at});
        };
        sink.clock = recording_clock_;
        sink.audio_gaps = gaps_;
        return sink;
    }

    struct Chunk {
        std::vector<std::int16_t> samples;
        std::uint64_t at_ms;
    };
    struct Capture {
        std::size_t size;
        std::uint32_t rate;
        std::optional<std::uint64_t> at_ms;
        bool operator==(const Capture &) const = default;
    };

    std::vector<Chunk> chunks() {
        std::lock_guard lock(mutex_);
        return chunks_;
    }
    std::vector<Capture> captures() {
        std::lock_guard lock(mutex_);
        return captures_;
    }
    std::vector<float> levels() {
        std::lock_guard lock(mutex_);
        return levels_;
    }
    std::vector<std::uint64_t> chunk_times() {
        std::vector<std::uint64_t> out;
        // chunks() returns a copy, so the loop runs over one snapshot without holding mutex_.
        for (const auto &chunk : chunks()) out.push_back(chunk.at_ms);
        return out;
    }

    // Pushes samples and waits until the consumer has handed them to the capture.
    void feed(const std::vector<float> &samples) {
        // Needs a sink with the fixture's capture target and a recording that is not paused, or
        // the wait below fails. Chunks may still be on their way when it returns, so tests wait
        // for those separately.
        std::size_t before = captures().size();
        ASSERT_TRUE(input_.push(samples));
        ASSERT_TRUE(eventually([&] { return captures().size() > before; }));
    }

    // Blocks the consumer is done with, the sink's part included.
    std::uint64_t handled() {
        // mic_ must hold a stream here, because its route is read.
        std::lock_guard lock(mic_->route->lock);
        return mic_->route->blocks_handled;
    }

    void close_and_wait() {
        // The wait covers the consumers of earlier streams too. Once it succeeds, the last partial
        // chunk has been delivered and chunks() no longer changes.
        int target = opened_;
        mic_.reset();
        ASSERT_TRUE(eventually([&] { return ended_ == target; }));
    }

    test::CapturedLog log_{{"tolva_app_lib::audio", "tolva_app_lib::session"}};
    platform::FakeClock clock_;
    // Keeps a reference to clock_, so it has to be declared after it.
    CountingClock counting_clock_{clock_};
    platform::FakeAudioInput input_;
    std::shared_ptr<RecordingClock> recording_clock_ = std::make_shared<RecordingClock>();
    std::shared_ptr<AudioGaps> gaps_ = std::make_shared<AudioGaps>();
    // The containers and counters declared below are destroyed before this member, so TearDown
    // must have closed the stream by then.
    std::optional<MicStream> mic_;
    std::mutex mutex_;
    std::vector<float> levels_;
    std::vector<Chunk> chunks_;
    std::vector<Capture> captures_;
    std::atomic<int> losses_{0};
    std::atomic<int> ended_{0};
    // A plain int is enough: it is read and changed on the test thread alone.
    int opened_ = 0;
};

TEST_F(MicrophoneTest, OpeningChoosesTheDeviceOrSaysWhy) {
    auto opened = open("USB Mic");
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(input_.last_device_id(), "mic2");
    EXPECT_EQ(opened->sample_rate, 48000u);
    EXPECT_EQ(log_.count("[tolva/audio] opened USB Mic"), 1u);
    opened->capture.reset();

    // An unknown name is not an error: the system default is opened and the log says so.
    opened = open("Headset");
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(input_.last_device_id(), "mic1");
    EXPECT_EQ(log_.count("[tolva/audio] Headset is not connected; using the system default"), 1u);
    EXPECT_EQ(log_.count("[tolva/audio] opened Desk Mic"), 1u);
    opened->capture.reset();

    // With the device list failing, the wanted name cannot be found, so the opening takes the same
    // way to the default as for an unknown name.
    input_.list_error = "no devices";
    opened = open("USB Mic");
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(input_.last_device_id(), "mic1");
    EXPECT_EQ(log_.count("USB Mic is not connected"), 1u);
    opened->capture.reset();
    input_.list_error.reset();

    struct Failure {
        const char *what;
        std::function<void()> script;
        std::string sentence;
    } failures[] = {
        {"no default", [&] { input_.default_id.reset(); }, "No microphone is connected."},
        {"U16", [&] { input_.configs["mic1"] = platform::InputConfig{44100, 1, SampleFormat::U16}; },
         "This microphone's sample format (U16) is not supported."},
        {"F64", [&] { input_.configs["mic1"] = platform::InputConfig{44100, 1, SampleFormat::F64}; },
         "This microphone's sample format (F64) is not supported."},
        {"config denied", [&] { input_.configs["mic1"] = std::unexpected(std::string("Access Denied")); },
         "Tolva can't hear you: allow the microphone in the system's settings (PulseAudio's input device)."},
        {"no channels", [&] { input_.configs["mic1"] = platform::InputConfig{44100, 0, SampleFormat::F32}; },
         "The microphone could not be opened (the device reports no channels or no rate)."},
        {"build fails", [&] { input_.build_error = "device busy"; },
         "The microphone could not be opened (device busy)."},
    };
    for (const auto &f : failures) {
        SetUp();
        // SetUp does not touch build_error, so it is cleared here; otherwise an error set by one
        // case would carry over into the next.
        input_.build_error.reset();
        f.script();
        auto failed = open();
        ASSERT_FALSE(failed.has_value()) << f.what;
        EXPECT_EQ(failed.error(), f.sentence) << f.what;
    }
}

TEST_F(MicrophoneTest, LevelEventsEveryFiftyMilliseconds) {
    open_default();
    set_mic_sink(*mic_->route, sink());
    struct Case {
        const char *what;
        std::vector<float> block;
        float level;
    } cases[] = {
        {"silence", std::vector<float>(800, 0.0f), 0.0f},
        {"full-scale square", [] {
             std::vector<float> square(800);
             // The sign changes every 20 samples while the size stays 1, so the mean square is 1
             // and the level full.
             for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 20) % 2 ? 1.0f : -1.0f;
             return square;
         }(), 1.0f},
        {"rms 0.1", std::vector<float>(800, 0.1f), 0.899f},
    };
    // The clock stands still between cases, so a case starts at the moment of the last event. The
    // first case is quiet at 49 ms and emits at 50, the second is quiet at 99 and emits at 100.
    for (const auto &c : cases) {
        std::size_t before = levels().size();
        feed(c.block);
        clock_.advance(49ms);
        feed(c.block);
        EXPECT_EQ(levels().size(), before) << c.what << ": no event before 50 ms";
        clock_.advance(1ms);
        feed(c.block);
        // Read right after feed without waiting, so the test relies on the level being emitted
        // before the block reaches the capture.
        ASSERT_EQ(levels().size(), before + 1) << c.what;
        EXPECT_NEAR(levels().back(), c.level, 1e-3) << c.what;
    }
}

TEST_F(MicrophoneTest, ChunksCarryTheirRecordingTime) {
    // SetUp took the start of the recording before this advance, so the first sample belongs at
    // 2000 ms.
    clock_.advance(2000ms);
    open_default();
    set_mic_sink(*mic_->route, sink());
    // 720 samples are 45 ms, one and a half chunks; two such blocks make exactly three chunks, the
    // middle one built from both.
    std::vector<float> block(720);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = i % 2 ? 1.0f : -1.0f;
    feed(block);
    feed(block);
    ASSERT_TRUE(eventually([&] { return chunks().size() == 3; }));
    // The fake clock does not move between the blocks, so the steps of 30 ms come from counting
    // samples and not from the time of arrival.
    EXPECT_EQ(chunk_times(), (std::vector<std::uint64_t>{2000, 2030, 2060}));
    EXPECT_EQ(chunks()[0].samples[0], -32768);
    EXPECT_EQ(chunks()[0].samples[1], 32767);
    // The capture gets a time with the first block only; the second carries none and simply
    // continues.
    EXPECT_EQ(captures(), (std::vector<Capture>{{720, 16000, 2000}, {720, 16000, std::nullopt}}));
    std::lock_guard lock(gaps_->lock);
    // The end of the last chunk, 2060 + 30, is noted as a possible start of a gap. It is not
    // listed as a gap while no later stream has closed it.
    EXPECT_EQ(gaps_->open_since_ms, 2090u);
    EXPECT_TRUE(gaps_->gaps.empty());
}

TEST_F(MicrophoneTest, WithoutASinkOnlyTheMeterRuns) {
    open_default();
    // The condition pushes a block and advances 60 ms at each try, more than the 50 ms between
    // level events, so it may run several times before the consumer emits one.
    ASSERT_TRUE(eventually([&] {
        input_.push(std::vector<float>(800, 0.1f));
        clock_.advance(60ms);
        return !levels().empty();
    }));
    EXPECT_NEAR(levels().back(), 0.899f, 1e-3);
    clock_.advance(5000ms);
    // The consumer's wait for a block runs in real time, so a real sleep longer than kMicBlockWait
    // gives it the chance to notice the 5 s of silence on the fake clock.
    std::this_thread::sleep_for(kMicBlockWait + 100ms);
    EXPECT_EQ(losses_, 0) << "a silent device without a sink is not a loss";
    EXPECT_TRUE(chunks().empty());
    EXPECT_TRUE(captures().empty());
}

TEST_F(MicrophoneTest, ResamplesFortyEightKilohertzStereo) {
    auto opened = open("USB Mic");
    ASSERT_TRUE(opened.has_value());
    mic_ = std::move(*opened);
    set_mic_sink(*mic_->route, sink());
    // One second of a 440 Hz tone at half scale, in 10 ms stereo buffers.
    const double pi = std::acos(-1.0);
    for (int buffer = 0; buffer < 100; ++buffer) {
        std::vector<std::int16_t> stereo(960);
        for (int frame = 0; frame < 480; ++frame) {
            // The phase counts frames across buffers, so the tone has no jumps at their borders.
            // Both channels carry the same value, which the downmix leaves unchanged.
            auto value = static_cast<std::int16_t>(16384 * std::sin(2 * pi * 440 * (buffer * 480 + frame) / 48000.0));
            stereo[2 * frame] = stereo[2 * frame + 1] = value;
        }
        ASSERT_TRUE(input_.push(InputBuffer{std::span<const std::int16_t>(stereo)}));
    }
    ASSERT_TRUE(eventually([&] { return captures().size() == 100; }));
    for (const auto &capture : captures()) {
        // The capture gets the block as mono at the device's own rate; just the chunks are brought
        // to 16 kHz.
        EXPECT_EQ(capture.size, 480u);
        EXPECT_EQ(capture.rate, 48000u);
    }
    // Closing flushes what the consumer still holds, so the chunks can be counted afterwards.
    close_and_wait();
    auto all = chunks();
    // 16000 samples at 16 kHz, the last chunk filled up with silence.
    ASSERT_GE(all.size(), 33u);
    // 16000 / 480 is 33.3, which makes 34 chunks with the last one filled up; the bounds allow one
    // chunk either way.
    ASSERT_LE(all.size(), 35u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].samples.size(), 480u);
        EXPECT_EQ(all[i].at_ms, 30 * i);
    }
    double sum = 0;
    std::size_t count = 0;
    // Leaves out the chunks near the start and the end, where the edges of the tone and the added
    // silence would change the strength. A sine of amplitude 0.5 has an rms of 0.5 / sqrt(2),
    // about 0.354.
    for (std::size_t i = 5; i < 28; ++i)
        for (auto s : all[i].samples) {
            sum += (s / 32768.0) * (s / 32768.0);
            ++count;
        }
    EXPECT_NEAR(std::sqrt(sum / count), 0.5 / std::sqrt(2.0), 0.01) << "the tone keeps its strength";
}

TEST_F(MicrophoneTest, PauseDeliversNothingAndResumeContinues) {
    open_default();
    set_mic_sink(*mic_->route, sink());
    feed(std::vector<float>(960, 0.2f));
    ASSERT_TRUE(eventually([&] { return chunks().size() == 2; }));
    feed(std::vector<float>(100, 0.2f)); // waits for the next chunk
    {
        // Pausing means storing the recording time at which the clock stops; a value in
        // paused_at_ms marks the pause.
        std::uint64_t frozen = recording_clock_ms(*recording_clock_, clock_);
        std::lock_guard lock(recording_clock_->lock);
        recording_clock_->paused_at_ms = frozen;
    }
    std::size_t captured = captures().size();
    const std::uint64_t before = handled();
    input_.push(std::vector<float>(4800, 0.2f));
    clock_.advance(10000ms);
    input_.push(std::vector<float>(4800, 0.2f));
    // The count of handled blocks shows that the consumer took both and dropped them, so the
    // unchanged chunks below are not just late.
    ASSERT_TRUE(eventually([&] { return handled() == before + 2; })) << "the consumer never took the blocks";
    EXPECT_EQ(chunks().size(), 2u);
    EXPECT_EQ(captures().size(), captured);
    {
        std::lock_guard lock(recording_clock_->lock);
        // The pause lasted the 10000 ms advanced above. Adding it to the total takes it out of the
        // recording time, so the next chunk follows at 60 ms and not at 10060.
        recording_clock_->paused_total_ms += 10000;
        recording_clock_->paused_at_ms.reset();
    }
    feed(std::vector<float>(480, 0.2f));
    ASSERT_TRUE(eventually([&] { return chunks().size() == 3; }));
    EXPECT_EQ(chunk_times(), (std::vector<std::uint64_t>{0, 30, 60}));
}

TEST_F(MicrophoneTest, NewMicrophoneLeavesANarrationGap) {
    open_default();
    set_mic_sink(*mic_->route, sink());
    feed(std::vector<float>(960, 0.2f));
    ASSERT_TRUE(eventually([&] { return chunks().size() == 2; }));
    // 960 samples fill two chunks exactly, so closing adds no partial third one.
    close_and_wait();

    clock_.advance(3000ms);
    open_default();
    // The new sink shares the recording clock and the gap list with the first, which is how the
    // second stream can close the gap opened at 60 ms.
    set_mic_sink(*mic_->route, sink());
    feed(std::vector<float>(480, 0.2f));
    ASSERT_TRUE(eventually([&] { return chunks().size() == 3; }));
    EXPECT_EQ(chunk_times(), (std::vector<std::uint64_t>{0, 30, 3000}));
    // The first block of a new stream carries a time again, which tells the capture where the
    // sound resumes.
    EXPECT_EQ(captures().back(), (Capture{480, 16000, 3000}));
    std::lock_guard lock(gaps_->lock);
    EXPECT_EQ(gaps_->gaps, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{60, 3000}}));
    EXPECT_EQ(log_.count("[tolva/audio] narration gap 60..3000 ms while the microphone changed"), 1u);
}

TEST_F(MicrophoneTest, ClosingDeliversTheLastPartialChunk) {
    open_default();
    set_mic_sink(*mic_->route, sink());
    // 500 samples are one chunk of 480 and 20 left over. Closing sends these as a full chunk, so
    // index 19 is the last real sample and 20 to 479 are silence.
    std::vector<float> block(500, 0.5f);
    feed(block);
    close_and_wait();
    auto all = chunks();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].at_ms, 30u);
    EXPECT_EQ(all[1].samples[19], pcm16_from(0.5f));
    EXPECT_EQ(all[1].samples[20], 0);
    EXPECT_EQ(all[1].samples[479], 0);
}

TEST_F(MicrophoneTest, SilenceWithASinkIsALossReportedOnce) {
    open_default();
    set_mic_sink(*mic_->route, sink());
    // Samples of value zero are still a block: a loss is about blocks that stop coming, not about
    // quiet sound.
    feed(std::vector<float>(480));
    // The clock moves only after the block is handled, so the 1500 ms count from a settled moment.
    ASSERT_TRUE(eventually([&] { return handled() == 1u; }));
    clock_.advance(1500ms);
    const int looks = counting_clock_.looks();
    // Stops early on a loss as well, since the consumer may then no longer look at the clock and
    // the two looks would not come.
    ASSERT_TRUE(eventually([&] { return losses_ > 0 || counting_clock_.looks() >= looks + 2; }, 60'000ms))
        << "no health check ran";
    EXPECT_EQ(losses_, 0) << "1.5 s is not yet a loss";
    // One more millisecond makes 1501: the limit has to be passed, not just reached.
    clock_.advance(1ms);
    ASSERT_TRUE(eventually([&] { return losses_ == 1; }));
    clock_.advance(5000ms);
    std::this_thread::sleep_for(kMicBlockWait + 100ms);
    // The silence goes on for another 5 s, yet the same stream must not report it a second time.
    EXPECT_EQ(losses_, 1);
}

// A stream that is there but has nothing to hand on (a suspended source) says so with empty buffers:
// however long that lasts it is no loss, and nothing reaches the sink, the meter or the chunks.
TEST_F(MicrophoneTest, EmptyBuffersKeepAQuietMicrophoneFromCountingAsLost) {
    open_default();
    set_mic_sink(*mic_->route, sink());
    feed(std::vector<float>(480));
    ASSERT_TRUE(eventually([&] { return handled() == 1u; }));
    const auto levels_before = levels().size();
    // The first block was the sound above, so n runs from 2 to 13 for twelve empty buffers. They
    // come 1000 ms apart, below the 1500 ms limit, though together they last far longer.
    for (std::uint64_t n = 2; n <= 13; ++n) {
        clock_.advance(1000ms);
        ASSERT_TRUE(input_.push(std::vector<float>{}));
        ASSERT_TRUE(eventually([&] { return handled() == n; }));
    }
    const int looks = counting_clock_.looks();
    ASSERT_TRUE(eventually([&] { return counting_clock_.looks() >= looks + 2; }, 60'000ms)) << "no health check ran";
    EXPECT_EQ(losses_, 0) << "twelve seconds of empty buffers were taken for a lost microphone";
    // The one capture is the block fed at the start; the empty buffers were handled without
    // reaching the sink.
    EXPECT_EQ(captures().size(), 1u);
    EXPECT_EQ(levels().size(), levels_before);
    // Once they stop too, the silence is a loss as before.
    clock_.advance(1501ms);
    // The 1501 ms count from the last empty buffer, not from the last sound.
    ASSERT_TRUE(eventually([&] { return losses_ == 1; }));
}

TEST_F(MicrophoneTest, StreamErrorIsALossEvenWithoutASink) {
    open_default();
    ASSERT_TRUE(input_.fail("device unplugged"));
    // Read without waiting, so the error has to be in the log by the time fail() returns.
    EXPECT_EQ(log_.count("[tolva/audio] stream error: device unplugged"), 1u);
    std::this_thread::sleep_for(kMicBlockWait + 100ms);
    EXPECT_EQ(losses_, 0) << "without a sink the error waits for the next block";
    input_.push(std::vector<float>(480));
    ASSERT_TRUE(eventually([&] { return losses_ == 1; }));
}

// A stop on a busy machine: the consumer runs behind, and the blocks the microphone took before the
// stop still reach the recording. Behind by more than the limit, the stop waits no longer than that.
TEST_F(MicrophoneTest, TheStopHandsOverEveryBlockQueuedBeforeIt) {
    open_default();
    test::Gate consumer_released;
    std::atomic<int> handed{0};
    MicSink held = sink();
    // The gate holds the consumer inside its first block while the others queue up behind it. The
    // lambda refers to locals of this test, so the sink must be detached before they go.
    held.capture_target = [&](std::span<const float>, std::uint32_t, std::optional<std::uint64_t>) {
        consumer_released.wait();
        ++handed;
    };
    set_mic_sink(*mic_->route, held);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(input_.push(std::vector<float>(320, 0.1f)));
    // Counts blocks queued for the consumer, handled or not, so it reaches 5 although the first is
    // still held.
    ASSERT_TRUE(eventually([&] { return mic_->route->blocks_queued.load() == 5u; }));

    std::atomic<bool> detached{false};
    std::thread stop([&] {
        // The limit is far longer than the test needs, so the stop returns because the queue was
        // handed over and not because time ran out.
        detach_mic_sink_after_queued(*mic_->route, 20'000ms);
        detached = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(detached.load()) << "the stop waits for the queued blocks";
    consumer_released.open();
    stop.join();
    // Read right after the join: the stop may return only once the fifth block has been through
    // the sink.
    EXPECT_EQ(handed.load(), 5) << "every block taken before the stop is kept";

    // After the stop the sink is gone: a new block feeds only the meter.
    ASSERT_TRUE(input_.push(std::vector<float>(320, 0.1f)));
    ASSERT_TRUE(eventually([&] { return handled() == 6u; }));
    EXPECT_EQ(handed.load(), 5);
}

// However slow the sink, the stop gives up at its limit: the consumer here stays inside its first
// block until the stop has returned, and it calls the sink without holding what the stop needs.
TEST_F(MicrophoneTest, AConsumerFarBehindHoldsTheStopOnlyForTheLimit) {
    open_default();
    test::Gate inside, released;
    std::atomic<int> handed{0};
    MicSink slow = sink();
    slow.capture_target = [&](std::span<const float>, std::uint32_t, std::optional<std::uint64_t>) {
        // Tells the test that the consumer is now inside the sink, which then blocks until
        // released.
        inside.open();
        released.wait();
        ++handed;
    };
    set_mic_sink(*mic_->route, slow);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(input_.push(std::vector<float>(320, 0.1f)));
    ASSERT_TRUE(eventually([&] { return mic_->route->blocks_queued.load() == 20u; }, 60'000ms));
    // Without this wait the stop could remove the sink before the first block reached it, and the
    // final count would be 0 and not 1.
    ASSERT_TRUE(inside.wait_for(60'000ms));

    auto started = std::chrono::steady_clock::now();
    // The future's destructor waits for the task, so the gate must be open before an assertion can
    // leave the test.
    auto stop = std::async(std::launch::async, [&] { detach_mic_sink_after_queued(*mic_->route, 300ms); });
    const bool returned = stop.wait_for(60s) == std::future_status::ready;
    auto waited = std::chrono::steady_clock::now() - started;
    released.open(); // lets a stop that hangs end before the assertions report it
    ASSERT_TRUE(returned) << "the stop waited for a sink that was still inside a block";
    // Only a lower bound is checked, as a busy machine can stretch the wait; started is taken
    // before the stop begins, so the measured time cannot fall short of its limit.
    EXPECT_GE(waited, 300ms) << "the stop gave the queue its limit";
    {
        std::lock_guard lock(mic_->route->lock);
        EXPECT_FALSE(mic_->route->sink.has_value());
    }
    // The block under way ends in the sink; the nineteen behind it feed only the meter.
    ASSERT_TRUE(eventually([&] { return handled() == 20u; }, 60'000ms));
    // With the twenty blocks handled, no call into the sink is left that could still use this
    // test's locals.
    EXPECT_EQ(handed.load(), 1);
}

} // namespace
} // namespace tolva
