// The segment writer with audio alone: stereo AAC at 48 kHz cut into one segment per second, the
// header first, checked with ffprobe and decoded with ffmpeg.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/segment_writer.h"
#include "command_output.h"
#include "temp_dir.h"

namespace tolva {
namespace {

std::string run(const std::string &cmd) { return test::command_output(cmd); }

// ffprobe reads the file as 48 kHz stereo AAC of `seconds` (within 50 ms); its samples decoded by ffmpeg,
// interleaved.
std::vector<float> probe_and_decode(const std::string &file, double seconds) {
    // The output is plain key=value lines, so each fact can be checked by a text search.
    const std::string probe = run("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels "
                                  "-show_entries format=duration -of default=nw=1 '" + file + "'");
    EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=2"), std::string::npos) << probe;
    const auto at = probe.find("duration=");
    EXPECT_NE(at, std::string::npos) << probe;
    // The number starts 9 characters on, after "duration=", and stod stops at the line's end. The
    // guard is needed because a failed EXPECT does not leave the function.
    if (at != std::string::npos) { EXPECT_NEAR(std::stod(probe.substr(at + 9)), seconds, 0.05) << probe; }

    const std::string pcm = run("ffmpeg -v error -i '" + file + "' -f f32le -ac 2 -ar 48000 -");
    // Four bytes make one float, and an incomplete one at the end is dropped. A 5.5 s file gives
    // 2,112,000 bytes, so 528,000 values or 264,000 stereo frames.
    std::vector<float> decoded(pcm.size() / 4);
    std::memcpy(decoded.data(), pcm.data(), decoded.size() * 4);
    return decoded;
}

// Sign changes per second of one channel of interleaved stereo: twice the frequency of a pure tone.
double crossings_per_second(const std::vector<float> &stereo, int channel, std::size_t from, std::size_t to) {
    // Counts over the frames from `from` up to but not including `to`, which must lie within the
    // data. For 440 Hz over 192,000 frames there are about 3,520 changes, and 3,520 * 48,000 /
    // 192,000 = 880.
    int changes = 0;
    for (std::size_t f = from + 1; f < to; ++f)
        if ((stereo[2 * (f - 1) + channel] < 0) != (stereo[2 * f + channel] < 0)) ++changes;
    return changes * 48000.0 / static_cast<double>(to - from);
}

TEST(AudioSegmentWriter, StereoAacInOneSecondSegments) {
    platform::SegmentWriterConfig config;
    // No picture size: this writer gets sound alone.
    config.width = 0;
    config.height = 0;
    config.audio_rate = 48000;
    config.audio_bit_rate = 128'000;
    config.audio_channels = 2;
    std::vector<std::vector<uint8_t>> segments;
    // The callback already runs while the writer opens, so the list it fills has to exist
    // beforehand and outlive the writer.
    auto writer = platform::open_segment_writer(config, [&](std::vector<uint8_t> s) { segments.push_back(std::move(s)); });
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_EQ(segments.size(), 1u) << "the header comes out on opening";

    // 5.5 s in blocks of 480 frames: 440 Hz on the left, 1 kHz on the right.
    constexpr std::size_t kFrames = 48000 * 11 / 2;
    std::vector<float> block;
    for (std::size_t start = 0; start < kFrames; start += 480) {
        block.clear();
        for (std::size_t f = start; f < start + 480; ++f) {
            // Time is taken from the frame's place in the whole recording, so the tones run on
            // smoothly from block to block without clicks.
            const double t = static_cast<double>(f) / 48000.0;
            block.push_back(static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * t)));
            block.push_back(static_cast<float>(0.5 * std::sin(2 * M_PI * 1000 * t)));
        }
        // The size counts single samples, 960 for a block of 480 stereo frames, while the position
        // counts frames.
        ASSERT_TRUE((*writer)->append_audio(block.data(), block.size(), static_cast<int64_t>(start)));
    }
    (*writer)->finish();
    ASSERT_FALSE((*writer)->failed()) << (*writer)->error();
    // The header, five whole seconds and the half second left at the finish.
    EXPECT_EQ(segments.size(), 7u);

    test::TempDir dir;
    const std::string file = (dir.path() / "joined.mp4").string();
    {
        // The inner scope closes the file, so all bytes are written before ffprobe opens it.
        std::ofstream out(file, std::ios::binary);
        for (const auto &s : segments) out.write(reinterpret_cast<const char *>(s.data()), static_cast<std::streamsize>(s.size()));
    }
    const auto decoded = probe_and_decode(file, 5.5);
    // More than 240,000 frames are needed, or the ranges below would read past the end.
    ASSERT_GT(decoded.size() / 2, 48000u * 5);
    // Only seconds 1 to 5 are measured, which keeps the edges of the encoded sound out. Swapped
    // channels would give 2000 here and 880 below.
    EXPECT_NEAR(crossings_per_second(decoded, 0, 48000, 48000 * 5), 880, 10);
    EXPECT_NEAR(crossings_per_second(decoded, 1, 48000, 48000 * 5), 2000, 10);
}

TEST(AudioSegmentWriter, RefusedFormatIsDescribedWithItsStatus) {
    platform::SegmentWriterConfig config;
    config.width = 0;
    config.height = 0;
    config.audio_rate = 1234; // no AAC sampling frequency
    config.audio_bit_rate = 128'000;
    config.audio_channels = 2;
    auto writer = platform::open_segment_writer(config, [](std::vector<uint8_t>) {});
    ASSERT_FALSE(writer);
    // Only the text around the code is fixed. The minus sign is part of the match, so the status
    // has to be negative.
    EXPECT_TRUE(writer.error().starts_with("The audio format could not be described (status -")) << writer.error();
    EXPECT_TRUE(writer.error().ends_with(").")) << writer.error();
}

} // namespace
} // namespace tolva

#include "outbox/meeting_folders.h"
#include "meeting/meeting_parts.h"
#include "meeting/meeting_pump.h"
#include "platform/clock.h"

namespace tolva {
namespace {

// A LibriVox clip of pocketsphinx-testdata as 48 kHz mono floats.
std::vector<float> clip(const std::string &name) {
    // Needs the test clips installed. If ffmpeg cannot read one it writes no samples, and the
    // empty result is caught by the caller's checks.
    const std::string pcm = run("ffmpeg -v error -i /usr/share/pocketsphinx/test/data/librivox/" + name +
                                " -f f32le -ac 1 -ar 48000 -");
    std::vector<float> samples(pcm.size() / 4);
    std::memcpy(samples.data(), pcm.data(), samples.size() * 4);
    return samples;
}

// The largest normalised correlation of a channel of `stereo` with `mono` over its first 5 s, at lags
// up to the encoder's delay and a little more.
double best_correlation(const std::vector<float> &stereo, int channel, const std::vector<float> &mono) {
    // 2048 frames are held back so that i + lag stays inside the decoded sound at the largest lag.
    // Both inputs must be longer than that, as the subtraction is unsigned.
    const std::size_t n = std::min<std::size_t>(5 * 48000, std::min(stereo.size() / 2, mono.size()) - 2048);
    double best = 0;
    for (std::size_t lag = 0; lag < 2048; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        // Every fifth frame is enough for a comparison and keeps the work down: 48,000 products
        // per lag instead of 240,000.
        for (std::size_t i = 0; i < n; i += 5) {
            const double x = stereo[2 * (i + lag) + channel], y = mono[i];
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        // Dividing by both energies makes the result independent of loudness. Silence has no
        // energy and is passed over, which avoids dividing by zero.
        if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
    }
    return best;
}

TEST(AudioSegmentWriter, ThePumpsPartsMakeOneFileWithBothSides) {
    auto mic = clip("sense_and_sensibility_01_austen_64kb-0870.wav");
    auto other = clip("sense_and_sensibility_01_austen_64kb-0880.wav");
    ASSERT_FALSE(mic.empty());
    ASSERT_FALSE(other.empty());
    constexpr std::size_t kFrames = 61 * 48000;
    for (auto *s : {&mic, &other}) {
        // The clip's own length is kept before it grows, so it repeats from its start: with a
        // length of 100, sample 250 copies sample 150, itself a copy of sample 50.
        const std::size_t once = s->size();
        while (s->size() < kFrames) s->push_back((*s)[s->size() % once]);
        s->resize(kFrames);
    }

    platform::SegmentWriterConfig config;
    config.audio_rate = kMeetingRate;
    config.audio_bit_rate = 128'000;
    config.audio_channels = 2;
    // The writer's callback sends finished parts into this channel and the parts thread takes them
    // out and stores them.
    auto [parts_tx, parts_rx] = make_channel<PartMessage>();
    auto writer = platform::open_segment_writer(config, make_part_handler(parts_tx));
    ASSERT_TRUE(writer) << writer.error();
    test::TempDir dir;
    // The pump and the parts thread work on the same journal and clock, which the test reads once
    // both are done.
    PumpShared shared{std::make_shared<SharedJournal>(), std::make_shared<MeetingAudioStatus>(),
                      std::make_shared<std::atomic<std::uint64_t>>(0)};
    auto parts_thread = start_parts_thread({std::move(parts_rx), dir.path(), shared.journal, shared.audio_clock,
                                            nullptr, {}});
    MeetingPump pump(std::move(*writer), shared, platform::system_clock(), {});
    for (std::size_t start = 0; start < kFrames; start += 480) {
        TapChunk chunk;
        chunk.rate = 48000;
        // Only the opening chunk is marked as the first; the rest continue it.
        chunk.first = start == 0;
        for (std::size_t f = start; f < start + 480; ++f) {
            // The microphone goes first in each pair and so ends up on the left, the other side on
            // the right.
            chunk.samples.push_back(mic[f]);
            chunk.samples.push_back(other[f]);
        }
        pump.take(chunk);
    }
    // The order matters: finishing the pump sends out the last part, and only then may the thread
    // be stopped. After that the files and the journal no longer change.
    pump.finish();
    stop_parts_thread(parts_tx, parts_thread);

    std::uint32_t parts = 0;
    std::string joined;
    // Parts are joined by rising number from 0, the header, until one is absent; a gap would end
    // the joining early and show in the count.
    while (auto part = read_part_file(dir.path(), parts)) {
        joined += *part;
        ++parts;
    }
    EXPECT_EQ(parts, 62u) << "the header and 61 one-second segments";
    EXPECT_EQ(shared.journal->journal.total, parts);
    // The clock counts milliseconds: 2,928,000 frames at 48 per millisecond are 61,000.
    EXPECT_EQ(shared.audio_clock->load(), 61'000u);
    const std::string file = (dir.path() / "joined.mp4").string();
    // The unnamed stream closes at the end of this statement, so the file is complete before it is
    // probed.
    std::ofstream(file, std::ios::binary) << joined;

    const auto decoded = probe_and_decode(file, 61.0);
    const double left_mic = best_correlation(decoded, 0, mic);
    const double right_other = best_correlation(decoded, 1, other);
    const double left_other = best_correlation(decoded, 0, other);
    std::printf("correlation: left/mic %.3f, right/system %.3f, left/system %.3f\n", left_mic, right_other, left_other);
    // The high limits show each voice on its own side and the low one shows that they were not
    // mixed. An even mix of two unrelated voices would give about 0.7 for each and fail both kinds
    // of limit.
    EXPECT_GT(left_mic, 0.9);
    EXPECT_GT(right_other, 0.9);
    EXPECT_LT(left_other, 0.3);
}

} // namespace
} // namespace tolva
