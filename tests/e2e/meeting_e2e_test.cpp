// Meetings in the running program, driven through test control against the stand-in service with
// real sound: speech played into the microphone and other speech into the speakers while a meeting
// records, a mark and a stop; a kill in the middle of a meeting whose parts the service turns away,
// and the restart that hands it over; a meeting that starts while the service is busy.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <regex>
#include <set>

#include "child_process.h"
#include "e2e_harness.h"
#include "speech_clips.h"
#include "temp_dir.h"

namespace tolva::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const fs::path kSpeech = "/usr/share/pocketsphinx/test/data/librivox";
// Two different passages: one the user says, one the other side plays.
const fs::path kMicClip = kSpeech / "sense_and_sensibility_01_austen_64kb-0870.wav";
const fs::path kSpeakerClip = kSpeech / "sense_and_sensibility_01_austen_64kb-0920.wav";
constexpr int kCompareRate = 8000;

long long elapsed_ms(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

std::vector<std::string> folder_names(const fs::path &folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- comparing sound ----

using Complex = std::complex<double>;

void fft(std::vector<Complex> &a, bool inverse) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = 2 * M_PI / static_cast<double>(len) * (inverse ? 1 : -1);
        for (std::size_t i = 0; i < n; i += len)
            for (std::size_t k = 0; k < len / 2; ++k) {
                const Complex w = std::polar(1.0, angle * static_cast<double>(k));
                const Complex u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
    }
    if (inverse)
        for (auto &x : a) x /= static_cast<double>(n);
}

// How well `clip` shows up somewhere in `track`: the largest normalised correlation over every
// placement of the whole clip inside the track (1 is the clip itself, louder or softer).
double best_match(const std::vector<float> &track, const std::vector<float> &clip) {
    const std::size_t m = clip.size();
    if (m == 0 || track.size() < m) return 0;
    std::size_t n = 1;
    while (n < track.size() + m) n <<= 1;
    std::vector<Complex> a(n), b(n);
    std::copy(track.begin(), track.end(), a.begin());
    std::copy(clip.begin(), clip.end(), b.begin());
    fft(a, false);
    fft(b, false);
    for (std::size_t i = 0; i < n; ++i) a[i] *= std::conj(b[i]);
    fft(a, true);

    const double clip_energy = std::inner_product(clip.begin(), clip.end(), clip.begin(), 0.0);
    std::vector<double> prefix(track.size() + 1, 0.0);
    for (std::size_t i = 0; i < track.size(); ++i) prefix[i + 1] = prefix[i] + double(track[i]) * track[i];
    double best = 0;
    for (std::size_t lag = 0; lag + m <= track.size(); ++lag) {
        const double window = prefix[lag + m] - prefix[lag];
        if (window < 1e-6) continue;
        best = std::max(best, a[lag].real() / std::sqrt(window * clip_energy));
    }
    return best;
}

// The share of `clip`'s half-second pieces found in `track` in order at 0.8 or more. A busy machine
// can drop a moment of playback, which shifts everything after it and sinks a whole-clip match.
double share_heard_in_order(const std::vector<float> &track, const std::vector<float> &clip) {
    const std::vector<ClipMatch> pieces = find_clip_pieces(track, clip, kCompareRate / 2);
    if (pieces.empty()) return 0;
    std::size_t heard = 0, last_at = 0;
    for (const ClipMatch &p : pieces) {
        if (p.correlation < 0.8 || p.at < last_at) continue;
        ++heard;
        last_at = p.at;
    }
    return static_cast<double>(heard) / static_cast<double>(pieces.size());
}

// `file` decoded by ffmpeg into `channels` channels at the comparison rate, one vector per channel.
std::vector<std::vector<float>> decode(const std::string &file, int channels) {
    auto decoded = run_process("/usr/bin/ffmpeg", {"-v", "error", "-i", file, "-ac", std::to_string(channels), "-ar",
                                                   std::to_string(kCompareRate), "-f", "f32le", "-"},
                               "", {}, 60);
    std::vector<std::vector<float>> out(channels);
    if (decoded.exit_status != 0) {
        ADD_FAILURE() << "ffmpeg could not decode " << file << ": " << decoded.err;
        return out;
    }
    const std::size_t frames = decoded.out.size() / (4 * channels);
    for (auto &channel : out) channel.resize(frames);
    for (std::size_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            std::memcpy(&out[c][f], decoded.out.data() + 4 * (f * channels + c), 4);
    return out;
}

// ---- figures ----

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Per part: when the service first took it minus when it was written to disk, in ms.
std::vector<double> upload_lags(const fs::path &folder, const std::vector<PartArrival> &arrivals) {
    std::vector<double> lags;
    for (std::uint32_t n : part_files(folder)) {
        auto taken = std::find_if(arrivals.begin(), arrivals.end(),
                                  [n](const PartArrival &a) { return a.seq == n && a.status < 300; });
        if (taken == arrivals.end()) continue;
        const auto written = std::chrono::file_clock::to_sys(fs::last_write_time(folder / std::to_string(n)));
        lags.push_back(std::chrono::duration<double, std::milli>(taken->at - written).count());
    }
    return lags;
}

class MeetingE2E : public MeetingProgramTest {
protected:
    // No live text, so parts travel while the meeting records.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(write_settings({{"meetings_live_text", false}})); }
};

TEST_F(MeetingE2E, SpeechOnBothSidesIsRecordedUploadedAndHandedOverWithItsMark) {
    const std::string id = "e2eMeeting01";
    program.script_meetings({{id}});
    ASSERT_NO_FATAL_FAILURE(launch());

    const auto start_sent = Clock::now();
    const json started = start_meeting();
    ASSERT_TRUE(phase_is(started, "meetingRecording"));
    const auto recording_seen = Clock::now();
    EXPECT_EQ(started["recordingId"], id);
    EXPECT_EQ(started["meeting"]["offline"], false);
    const fs::path folder = meetings() / id;

    auto mic = program.play("micfeed", kMicClip);
    auto speaker = program.play("spk", kSpeakerClip);
    ASSERT_TRUE(mic && speaker);
    // A mark a couple of seconds in, while both sides speak.
    ASSERT_TRUE(eventually([&] { return part_files(folder).size() >= 3; }, 20s)) << "no parts are kept";
    ASSERT_EQ(program.command("meeting.mark").json, json({{"ok", true}}));
    const json marked = program.snapshot();
    ASSERT_EQ(marked["meeting"]["marks"], 1) << marked.dump();
    const auto mark_ms = marked["meeting"]["lastMarkMs"].get<std::uint64_t>();

    // Both clips played out, then at least one more second of audio kept, so all of both is captured.
    const auto mic_played = mic->wait(30s), speaker_played = speaker->wait(30s);
    ASSERT_TRUE(mic_played && speaker_played) << "the players did not end";
    ASSERT_EQ(*mic_played, 0);
    ASSERT_EQ(*speaker_played, 0);
    const std::size_t kept = part_files(folder).size();
    ASSERT_TRUE(eventually([&] { return part_files(folder).size() >= kept + 2; }, 20s));
    // Parts travel while the meeting records, not only at its end.
    EXPECT_TRUE(eventually([&] { return program.meeting_requests_of(id).parts.size() >= 2; }, 20s));

    const auto stop_sent = Clock::now();
    ASSERT_NO_FATAL_FAILURE(stop_meeting());
    const json journal = handed_over(folder);

    auto seen = program.meeting_requests_of(id);
    ASSERT_EQ(seen.creates.size(), 1u);
    EXPECT_EQ(seen.creates[0].body, R"({"capture":"audio","meeting":true,"offline":true})");
    EXPECT_EQ(seen.creates[0].header("authorization"), kBearer);

    // Every part, none missing, each with the sign-in and the lease.
    const auto on_disk = part_files(folder);
    ASSERT_GE(on_disk.size(), 8u) << "about 8 s were recorded";
    EXPECT_TRUE(numbered_without_gap(on_disk)) << ::testing::PrintToString(on_disk);
    EXPECT_EQ(distinct(seen.parts), on_disk);
    for (const auto &request : seen.part_requests) {
        EXPECT_EQ(request.header("authorization"), kBearer);
        EXPECT_EQ(request.header("x-tolva-relay-owner"), "owner-" + id);
    }
    expect_parts_sent_whole(folder, seen.part_requests);

    // One hand-over naming every part, the length, the mark and who stopped.
    ASSERT_EQ(seen.handovers.size(), 1u);
    EXPECT_EQ(seen.handovers[0].header("authorization"), kBearer);
    EXPECT_EQ(seen.handovers[0].header("x-tolva-relay-owner"), "owner-" + id);
    const json body = json::parse(seen.handovers[0].body, nullptr, false);
    EXPECT_EQ(body["declared"], on_disk.size()) << body.dump();
    const long long recorded = elapsed_ms(recording_seen, stop_sent);
    const auto duration = body["durationMs"].get<long long>();
    EXPECT_LE(std::llabs(duration - recorded), 1000) << "recorded for about " << recorded << " ms";
    EXPECT_EQ(body["marks"], json::array({mark_ms}));
    EXPECT_EQ(body["reason"], "user");
    EXPECT_EQ(journal["total"], on_disk.size());
    EXPECT_TRUE(seen.transcripts.empty());
    EXPECT_TRUE(seen.deletes.empty());
    EXPECT_TRUE(fs::is_directory(folder)) << "without a transcript the local copy stays";
    EXPECT_FALSE(fs::exists(folder / "transcript.json"));

    // The uploaded parts joined: the microphone on the left, the speakers on the right.
    TempDir scratch;
    const std::string joined = scratch.file("meeting.mp4");
    {
        std::ofstream out(joined, std::ios::binary);
        for (std::uint32_t n : on_disk) {
            auto request = std::find_if(seen.part_requests.begin(), seen.part_requests.end(), [n](const auto &r) {
                return r.query_value("seq") == std::to_string(n);
            });
            ASSERT_NE(request, seen.part_requests.end());
            out << request->body;
        }
    }
    const auto channels = decode(joined, 2);
    const auto mic_clip = decode(kMicClip.string(), 1);
    const auto speaker_clip = decode(kSpeakerClip.string(), 1);
    ASSERT_FALSE(channels[0].empty());
    const double left_mic = best_match(channels[0], mic_clip[0]), left_speaker = best_match(channels[0], speaker_clip[0]);
    const double right_speaker = best_match(channels[1], speaker_clip[0]),
                 right_mic = best_match(channels[1], mic_clip[0]);
    // Each clip comes back close to whole (0.95 and more on a quiet machine); the other side's clip
    // stays near 0.07. Whether a clip was recorded at all is judged piece by piece.
    const double mic_heard = share_heard_in_order(channels[0], mic_clip[0]),
                 speaker_heard = share_heard_in_order(channels[1], speaker_clip[0]);
    // Half of the pieces in order is far past chance; a machine busy enough to drop moments of
    // playback loses some of the rest.
    EXPECT_GE(mic_heard, 0.5) << "whole-clip match " << left_mic;
    EXPECT_GE(speaker_heard, 0.5) << "whole-clip match " << right_speaker;
    EXPECT_LT(left_speaker, 0.25) << "the speakers leaked into the microphone's channel";
    EXPECT_LT(right_mic, 0.25) << "the microphone leaked into the speakers' channel";

    const auto lags = upload_lags(folder, seen.arrivals);
    std::cout << "[ figures  ] start to MeetingRecording " << elapsed_ms(start_sent, recording_seen)
              << " ms; part upload lag median " << median(lags) << " ms, max "
              << (lags.empty() ? 0 : *std::max_element(lags.begin(), lags.end())) << " ms over " << lags.size()
              << " part(s); correlation left/mic " << left_mic << " right/speaker " << right_speaker << " left/speaker "
              << left_speaker << " right/mic " << right_mic << "; pieces heard in order left " << mic_heard << " right "
              << speaker_heard << "\n";
}

TEST_F(MeetingE2E, AMeetingKilledWhileItsPartsAreTurnedAwayIsHandedOverWholeAfterTheRestart) {
    const std::string id = "e2eMeetKill1";
    program.script_meetings({{.id = id, .part_status = 503}});
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(phase_is(start_meeting(), "meetingRecording"));
    const fs::path folder = meetings() / id;
    ASSERT_TRUE(eventually(
        [&] {
            auto seen = program.meeting_requests_of(id);
            return part_files(folder).size() >= 3 && !seen.parts.empty();
        },
        30s))
        << "no parts were kept and offered";

    // A killed process still has to be torn down, thread by thread, which a crowded machine can
    // take seconds to schedule.
    const auto killed = program.stop(SIGKILL, 60s);
    ASSERT_TRUE(killed);
    EXPECT_EQ(*killed, 128 + SIGKILL);
    const auto on_disk = part_files(folder);
    EXPECT_TRUE(numbered_without_gap(on_disk)) << ::testing::PrintToString(on_disk);
    EXPECT_EQ(read_json(folder / "journal.json").value("state", ""), "recording");

    program.serve_meeting({.id = id});
    program.service().clear_log();
    ASSERT_NO_FATAL_FAILURE(launch());
    const json journal = handed_over(folder);

    EXPECT_NE(program.program_log().find("[tolva/meeting] " + id + ": found unfinished at launch; " +
                                         std::to_string(on_disk.size()) + " part(s) on disk"),
              std::string::npos);
    auto seen = program.meeting_requests_of(id);
    EXPECT_TRUE(seen.creates.empty()) << "the meeting keeps its recording";
    EXPECT_EQ(part_files(folder), on_disk);
    expect_parts_sent_whole(folder, seen.part_requests);
    ASSERT_EQ(seen.handovers.size(), 1u);
    const json body = json::parse(seen.handovers[0].body, nullptr, false);
    EXPECT_EQ(body["declared"], on_disk.size()) << body.dump();
    EXPECT_EQ(body["reason"], "track_ended");
    EXPECT_FALSE(body.contains("lost")) << body.dump();
    EXPECT_EQ(journal["total"], on_disk.size());
}

TEST_F(MeetingE2E, AMeetingStartedWhileTheServiceIsBusyRecordsHereThenGetsItsRecording) {
    const std::string id = "e2eMeetLate1";
    program.script_meetings({{id}}, {503});
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(phase_is(start_meeting(), "meetingRecording"));
    const auto recording_seen = Clock::now();

    const auto names = folder_names(meetings());
    ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
    EXPECT_TRUE(std::regex_match(names[0], std::regex("pending-[0-9a-f]{8}"))) << names[0];
    const fs::path folder = meetings() / names[0];

    auto [created, state] = program.wait_for(
        [&](const json &s) { return field(s, "/recordingId") == id && field(s, "/meeting/offline") == false; }, 40s);
    ASSERT_TRUE(created) << state.dump();
    EXPECT_LE(elapsed_ms(recording_seen, Clock::now()), 32'000);
    EXPECT_TRUE(phase_is(state, "meetingRecording"));
    // Its parts follow while it records.
    ASSERT_TRUE(eventually([&] { return distinct(program.meeting_requests_of(id).parts).size() >= 2; }, 20s));

    ASSERT_NO_FATAL_FAILURE(stop_meeting());
    const json journal = handed_over(folder);
    EXPECT_EQ(journal["local"], names[0]);
    EXPECT_EQ(journal["id"], id);
    EXPECT_EQ(journal["lease"], "owner-" + id);

    auto seen = program.meeting_requests_of(id);
    EXPECT_EQ(seen.creates.size(), 2u);
    const auto on_disk = part_files(folder);
    EXPECT_TRUE(numbered_without_gap(on_disk)) << ::testing::PrintToString(on_disk);
    EXPECT_EQ(distinct(seen.parts), on_disk);
    expect_parts_sent_whole(folder, seen.part_requests);
    ASSERT_EQ(seen.handovers.size(), 1u);
    EXPECT_EQ(json::parse(seen.handovers[0].body, nullptr, false)["declared"], on_disk.size());
}

} // namespace
} // namespace tolva::test
