// A meeting handed over through its transcript, from the folder on disk through the real service
// adapter to the stand-in service: the bytes the service receives, and what a transcript of the
// largest size costs on the way.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>

#include "json_lists.h"
#include "meeting/driver.h"
#include "meeting/meeting_transport.h"
#include "outbox/meeting_folders.h"
#include "peak_memory.h"
#include "stand_in_service.h"
#include "temp_dir.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using test::ServiceReply;

const std::string kSpokenMeetingId = "MeetRec_0007";
const std::string kTranscriptCallPath = "/api/recordings/" + kSpokenMeetingId + "/meeting-transcript";
constexpr std::uint64_t kHandoverNow = 1'800'000'000'000ULL;

// The meeting folder's transcript and journal as the hand-over pass reaches them. A meeting with a
// transcript goes without its parts, so none is read.
class TranscriptFolderStore final : public MeetingStore {
public:
    explicit TranscriptFolderStore(fs::path folder) : folder_(std::move(folder)) {}
    std::expected<std::string, std::string> read_part(const std::string &, std::uint32_t) override {
        std::abort();
    }
    std::optional<MeetingTranscript> read_transcript(const std::string &) override {
        return read_transcript_file(folder_);
    }
    void save_journal(const Journal &journal) override { write_journal(folder_, journal); }

private:
    fs::path folder_;
};

class CapabilityIgnored final : public CapabilityRecorder {
public:
    void record(bool) override {}
};

struct SpokenMeeting {
    test::StandInService service;
    test::TempDir dir;
    fs::path folder = dir.path() / kSpokenMeetingId;
    Journal journal = stopped();

    SpokenMeeting() {
        fs::create_directories(folder);
        service.on("POST", kTranscriptCallPath, ServiceReply{.status = 200, .body = "{}"});
        write_journal(folder, journal);
    }
    Journal stopped() const {
        auto j = new_journal(kSpokenMeetingId, kSpokenMeetingId, service.origin(), "owner-1", 10'800'000, kHandoverNow - 60'000);
        journal_stop(j, "user", 3, 3000, kHandoverNow - 1000);
        return j;
    }
    DriveOutcome hand_over() {
        ServiceMeetingTransport transport(new_api_client(service.origin(), "bearer-1"));
        TranscriptFolderStore store(folder);
        CapabilityIgnored recorder;
        return drive_meeting(transport, store, recorder, journal, kHandoverNow);
    }
};

// The smallest word a transcript holds, as the file writes it and as the service gets it.
constexpr std::string_view kFileWord = R"({"t0_ms":0,"t1_ms":0,"text":"","channel":0,"speaker":""})";
constexpr std::string_view kBodyWord = R"({"channel":0,"speaker":"","t0_ms":0,"t1_ms":0,"text":""})";

// A transcript.json as large as the service takes a body, spent on the smallest words (the first one
// not blank, so that the transcript is what goes): it reaches the service byte for byte, the meeting
// is handed over, and the whole hand-over needs at most four times the file's size.
TEST(TranscriptHandover, TheLargestTranscriptGoesInAtMostFourTimesItsSize) {
    constexpr std::uint64_t kLargest = std::uint64_t{255} << 20;
    const std::string file_head = R"({"duration_ms":1,"words":[{"t0_ms":0,"t1_ms":0,"text":"a","channel":0,"speaker":""},)";
    const std::string body_head = R"({"duration_ms":1,"words":[{"channel":0,"speaker":"","t0_ms":0,"t1_ms":0,"text":"a"},)";
    SpokenMeeting m;
    const auto count = test::copies_within(kLargest, file_head, kFileWord, "]}");
    const auto size = test::write_json_list(m.folder / "transcript.json", file_head, kFileWord, "]}", count);
    ASSERT_GT(size, kLargest - 64);

    const auto start = std::chrono::steady_clock::now();
    const auto growth = test::peak_memory_growth([&] {
        if (m.hand_over() != DriveOutcome{DriveOutcome::Kind::Ended, MeetingState::HandedOver, {}}) std::abort();
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(growth) << "the peak memory cannot be measured here (or the meeting was not handed over)";
    std::cout << size / double(1 << 20) << " MiB of transcript handed over in " << seconds << " s at a peak of "
              << *growth / double(1 << 20) << " MiB\n";
    EXPECT_GE(*growth, size) << "the measurement missed the hand-over: the file's text alone is this large";
    EXPECT_LE(*growth, 4 * size);

    auto sent = m.service.requests_to(kTranscriptCallPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer bearer-1");
    EXPECT_EQ(sent[0].header("x-tolva-relay-owner"), "owner-1");
    EXPECT_EQ(sent[0].body.size(), size);
    EXPECT_TRUE(test::is_json_list(sent[0].body, body_head, kBodyWord, "]}", count))
        << "the body is not the transcript in byte-sorted keys";
    auto journal = read_journal(m.folder);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->state, MeetingState::HandedOver);
}

} // namespace
} // namespace tolva
