// The carried voice-activity model: written into the models folder and loaded (a damaged copy of
// the right size is written again), its detector's frame bookkeeping, and real speech from
// LibriVox through the detector, the gate and the speech stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "captured_log.h"
#include "speech_clips.h"
#include "temp_dir.h"
#include "speech/models.h"
#include "speech/speech_log.h"
#include "speech/voice_model.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path &path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

using test::librivox_clips;
using test::read_wav;

std::shared_ptr<VoiceModel> real_model() {
    static std::shared_ptr<VoiceModel> model = VoiceModel::load(TOLVA_SILERO_VAD_GGUF).value();
    return model;
}

TEST(VoiceModel, TheProgramCarriesTheConvertedModel) {
    std::string converted = test::read_file(TOLVA_SILERO_VAD_GGUF);
    ASSERT_GT(converted.size(), 1'000'000u);
    EXPECT_TRUE(carried_vad_model() == converted);
}

TEST(VoiceModel, WrittenAndLoaded) {
    const std::string carried(carried_vad_model());
    std::string damaged = carried;
    std::fill(damaged.begin() + 64, damaged.begin() + 4096, '\xff');
    struct Case {
        const char *name;
        std::optional<std::string> present;
        bool rewritten;
    };
    const Case cases[] = {
        {"no file yet", std::nullopt, true},
        {"a whole copy stays as it is", carried, false},
        {"a shorter file is written again", carried.substr(0, 1000), true},
        {"a same-size copy that does not load is written again", damaged, true},
    };
    for (const auto &c : cases) {
        test::TempDir dir;
        fs::path file = dir.path() / "models" / kVadModelName;
        const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
        if (c.present) {
            write_file(file, *c.present);
            fs::last_write_time(file, old_time);
        }
        auto model = load_voice_model(dir.path() / "models", carried);
        ASSERT_TRUE(model.has_value()) << c.name << ": " << model.error();
        EXPECT_TRUE(test::read_file(file) == carried) << c.name;
        EXPECT_EQ(c.present && fs::last_write_time(file) == old_time, !c.rewritten) << c.name;
        EXPECT_FALSE(fs::exists(dir.path() / "models" / (std::string(kVadModelName) + ".tmp"))) << c.name;
    }
}

TEST(VoiceModel, CarriedBytesThatDoNotLoadAreAnError) {
    test::TempDir dir;
    auto model = load_voice_model(dir.path() / "models", "not a model at all");
    ASSERT_FALSE(model.has_value());
    EXPECT_NE(model.error().find("the voice-activity model did not load"), std::string::npos) << model.error();
}

// The engine runs in the program for the voice model: what it says goes to the program's log under
// the engine's target at its own level, once which CPU module it loaded (ctest runs each test in a
// process of its own, so this load is the process's first).
TEST(VoiceModel, TheEngineSpeaksThroughTheProgramsLog) {
    test::CapturedLog log({std::string(kEngineTarget)});
    test::TempDir dir;
    ASSERT_TRUE(load_voice_model(dir.path() / "models", carried_vad_model()).has_value());
    ASSERT_TRUE(VoiceModel::load(dir.path() / "models" / kVadModelName).has_value());
    std::size_t variant_lines = 0;
    for (const auto &line : log.lines()) {
        if (line.text.starts_with("transcribe: CPU backend variant ")) {
            ++variant_lines;
            EXPECT_EQ(line.level, spdlog::level::info);
        }
    }
    EXPECT_EQ(variant_lines, 1u);

    // A model file that is not one: the engine's error arrives as an error.
    const auto before = log.lines().size();
    write_file(dir.path() / "broken.gguf", "GGUF and nothing after it");
    ASSERT_FALSE(VoiceModel::load(dir.path() / "broken.gguf").has_value());
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(),
                            [](const test::LogLine &line) { return line.level == spdlog::level::err; }))
        << "no error line from the engine";
}

TEST(ModelVoiceDetector, FramesOtherThan480SamplesAreRefused) {
    auto detector = ModelVoiceDetector::create(real_model()).value();
    for (std::size_t size : {0u, 479u, 481u, 512u}) {
        std::vector<float> frame(size, 0.0f);
        auto kept = detector->process(frame);
        ASSERT_FALSE(kept.has_value()) << size;
        EXPECT_EQ(kept.error(), "expected 480 samples, got " + std::to_string(size));
        EXPECT_FALSE(detector->is_speech(frame).has_value()) << size;
    }
    EXPECT_EQ(detector->scored(), 0u);
    EXPECT_FALSE(detector->flush().has_value());
}

// The stream's frames through a detector: which were speech, and how many model frames were scored.
std::pair<std::vector<bool>, std::size_t> decisions(ModelVoiceDetector &detector, const std::vector<float> &audio) {
    std::vector<bool> speech;
    for (std::size_t at = 0; at + kFrameSamples <= audio.size(); at += kFrameSamples) {
        auto kept = detector.process(std::span<const float>(audio).subspan(at, kFrameSamples));
        EXPECT_TRUE(kept.has_value());
        if (*kept) { EXPECT_TRUE(std::equal((*kept)->begin(), (*kept)->end(), audio.begin() + static_cast<std::ptrdiff_t>(at))); }
        speech.push_back(kept.has_value() && kept->has_value());
    }
    return {speech, detector.scored()};
}

TEST(ModelVoiceDetector, ScoresAModelFrameWheneverOneIsQueued) {
    auto detector = ModelVoiceDetector::create(real_model()).value();
    std::vector<float> silence(16 * kFrameSamples, 0.0f);
    auto [speech, scored] = decisions(*detector, silence);
    EXPECT_EQ(std::count(speech.begin(), speech.end(), true), 0);
    EXPECT_EQ(scored, 16 * kFrameSamples / 512); // 15: one per stream frame at most, none skipped
}

TEST(ModelVoiceDetector, SpeechIsFoundAndResetStartsOver) {
    auto detector = ModelVoiceDetector::create(real_model()).value();
    auto clip = read_wav(librivox_clips().at(0));
    ASSERT_GT(clip.size(), 16'000u);
    // The first stream frame cannot be speech: no model frame has been scored yet.
    std::vector<float> loud(kFrameSamples, 0.5f);
    EXPECT_FALSE(detector->is_speech(loud).value());
    detector->reset();
    auto first = decisions(*detector, clip);
    auto speech_frames = std::count(first.first.begin(), first.first.end(), true);
    EXPECT_GT(speech_frames, static_cast<std::ptrdiff_t>(first.first.size() / 2));
    detector->reset();
    EXPECT_EQ(decisions(*detector, clip), first);
    // A second detector on the same model keeps its own state.
    auto other = ModelVoiceDetector::create(real_model()).value();
    EXPECT_EQ(decisions(*other, clip), first);
}

// Real speech padded with 2 s of silence on both sides, through the model detector, the gate and
// the stream: every segment lies within the speech and the gate's margins, the silence beyond the
// pre-roll is not handed on, and every loud frame of the speech reaches a segment.
TEST(ModelVoiceDetector, LibriVoxSpeechThroughTheStream) {
    constexpr std::size_t kPad = 2 * kStreamRate;
    // The model's frame can straddle the edge of the speech, so a margin may reach one frame further.
    constexpr std::size_t kSlack = kFrameSamples;
    for (const auto &path : librivox_clips()) {
        SCOPED_TRACE(path.filename().string());
        auto clip = read_wav(path);
        std::vector<float> audio(kPad, 0.0f);
        audio.insert(audio.end(), clip.begin(), clip.end());
        audio.insert(audio.end(), kPad, 0.0f);
        const std::size_t speech_end = kPad + clip.size();

        auto gate = std::make_unique<VoiceGate>(ModelVoiceDetector::create(real_model()).value());
        auto stream = create_resampler(std::move(gate), kStreamRate).value();
        std::vector<SegmentEvent> segments;
        auto on_segment = [&](SegmentEvent e) { segments.push_back(std::move(e)); };
        push_samples(stream, audio, on_segment);
        flush_stream(stream, on_segment);
        ASSERT_FALSE(segments.empty());

        std::vector<bool> covered(audio.size() / kFrameSamples, false);
        for (auto &segment : segments) {
            auto &samples = segment.samples;
            if (segment.kind == SegmentKind::Final) {
                ASSERT_GE(samples.size(), kFinalSilenceSamples);
                samples.resize(samples.size() - kFinalSilenceSamples);
            }
            if (samples.empty()) continue;
            ASSERT_EQ(samples.size() % kFrameSamples, 0u);
            // Segments are whole frames of the input: find where this one starts.
            std::optional<std::size_t> start;
            for (std::size_t at = 0; at + samples.size() <= audio.size() && !start; at += kFrameSamples)
                if (std::equal(samples.begin(), samples.end(), audio.begin() + static_cast<std::ptrdiff_t>(at))) start = at;
            ASSERT_TRUE(start.has_value()) << "a segment that is not a stretch of the input";
            EXPECT_GE(*start + kPreRollFrames * kFrameSamples + kSlack, kPad) << "silence beyond the pre-roll";
            EXPECT_LE(*start + samples.size(), speech_end + kHangOverFrames * kFrameSamples + kSlack)
                << "silence beyond the hang-over";
            for (std::size_t f = *start / kFrameSamples; f < (*start + samples.size()) / kFrameSamples; ++f) covered[f] = true;
        }
        for (std::size_t f = kPad / kFrameSamples; f < speech_end / kFrameSamples; ++f) {
            double energy = 0;
            for (std::size_t i = 0; i < kFrameSamples; ++i) energy += double(audio[f * kFrameSamples + i]) * audio[f * kFrameSamples + i];
            if (std::sqrt(energy / kFrameSamples) > 0.05) { EXPECT_TRUE(covered[f]) << "loud frame " << f << " was dropped"; }
        }
    }
}

} // namespace
} // namespace tolva
