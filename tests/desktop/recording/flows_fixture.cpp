#include "flows_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>

#include "base/task_runtime.h"
#include "recording/microphone.h"
#include "state/publication.h"
#include "recording/relay.h"

namespace tolva::test {

namespace fs = std::filesystem;

FlowsFixture::FlowsFixture()
    : AppFixture(AppSetup{.server = service.origin(), .accounts_enabled = true, .record_surfaces = false}) {
    ctl->set_token("token-1");

    microphone->devices = {{"mic1", std::string("Desk Mic")}};
    microphone->default_id = "mic1";
    microphone->configs["mic1"] = platform::InputConfig{48000, 1, platform::SampleFormat::F32};
    install_microphone(*app, microphone);

    platform::SyntheticScreenSource::Options options;
    options.realtime = false;
    options.displays = {platform::DisplayInfo{1, platform::Rect{0, 0, 320, 240}, 1.0}};
    screen = std::make_shared<platform::SyntheticScreenSource>(options);

    RecordingEnvironment env;
    env.screen = screen;
    env.make_writer = platform::open_segment_writer;
    env.uploads.sleep = [](std::chrono::milliseconds) {}; // retries go at once
    install_recording(*app, std::move(env));

    service.on("POST", "/api/recordings/" + std::string(kRecordingId) + "/video-chunks", ServiceReply{200, "{}"});
    service.on("GET", "/api/recordings/" + std::string(kRecordingId) + "/video-chunks", ServiceReply{200, R"({"missing":[]})"});
    service.on("POST", "/api/recordings/" + std::string(kRecordingId) + "/stop", ServiceReply{200, R"({"committed":true})"});
    service.on("DELETE", "/api/recordings/" + std::string(kRecordingId), ServiceReply{200, "{}"});
}

FlowsFixture::~FlowsFixture() {
    with_clock_running(
        [&] {
            // A recording still running is thrown away, so that its relay and event loop end.
            if (ctl->recording() && !discard_active_recording(ctl)) finish_before_exit(ctl);
            ctl->release_microphone();
            tasks->wait_idle();
            // A relay told to finish or stop ends on a thread of its own: it must be gone before the
            // stand-in and, at the end of the run, before the process tears its libraries down.
            EXPECT_TRUE(wait_for_relays_to_end(std::chrono::seconds(10))) << "a relay was still running";
            // The screen-content query and the microphone consumer run on dedicated threads that the
            // program joins only at its exit; each test joins its own so none outlives the test.
            EXPECT_TRUE(dedicated_threads().join_all(std::chrono::seconds(30))) << "a dedicated thread was still running";
        },
        std::chrono::hours(1));
    ctl->set_recording(nullptr);
}

void FlowsFixture::answer_create(std::uint64_t cap_ms, const std::string &id, bool jam) {
    nlohmann::ordered_json body{{"id", id},
                                {"capMs", cap_ms},
                                {"wsAudioPath", "/relay/" + id},
                                {"relayOwner", "owner-1"},
                                {"jam", jam}};
    service.on("POST", "/api/recordings", ServiceReply{200, body.dump()});
    service.relay("/relay/" + id);
}

bool FlowsFixture::drive_until(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        // Small steps: the stop flow's 20 s upload deadline must not run out while a real upload
        // to the stand-in is still on its way on a busy machine.
        if (clock.sleepers() > 0) {
            clock.advance(std::chrono::milliseconds(20));
            // An open microphone delivers as time passes, as a real device would; otherwise the
            // recording would count it as lost.
            if (microphone->open_streams() > 0) speak(20);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

bool FlowsFixture::wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

bool FlowsFixture::run_driven(std::function<void()> flow, std::chrono::milliseconds limit) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    app->tasks().spawn([flow = std::move(flow), finished] {
        flow();
        finished->store(true);
    });
    return drive_until([&] { return finished->load(); }, limit);
}

bool FlowsFixture::start_recording() {
    auto returned = std::make_shared<std::atomic<bool>>(false);
    auto keep = ctl;
    app->tasks().spawn([keep, returned] {
        begin_recording(keep);
        returned->store(true);
    });
    bool ended = drive_until([&] { return returned->load() || phase() == Phase::Recording; });
    if (phase() == Phase::Recording) {
        // Frames count from the capture's start on the machine's own monotonic clock.
        next_frame_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    }
    return ended && phase() == Phase::Recording;
}

void FlowsFixture::show_frames(double seconds) {
    const std::int64_t frame_ns = 1'000'000'000 / 30;
    const int count = static_cast<int>(seconds * 30);
    for (int k = 0; k < count; ++k) {
        next_frame_ns += frame_ns;
        screen->emit(next_frame_ns);
    }
}

void FlowsFixture::speak(int ms) {
    std::vector<float> samples(static_cast<std::size_t>(48 * ms));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
    microphone->push(samples);
}

bool FlowsFixture::uploads_settled() {
    auto rec = ctl->recording();
    if (!rec) return false;
    return rec->uploader->wait_pending_empty(std::chrono::seconds(10));
}

std::vector<ServiceRequest> FlowsFixture::requests_to(const std::string &suffix) {
    std::vector<ServiceRequest> out;
    for (auto &r : service.requests())
        if (r.path.size() >= suffix.size() && r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(r);
    return out;
}

std::vector<std::string> FlowsFixture::data_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(data_dir(), ec)) return out;
    for (auto it = fs::recursive_directory_iterator(data_dir(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // The empty parents of segments and journals are the app's own folders.
        std::error_code gone;
        if (it->is_directory(gone) && (it->path().filename() == "segments" || it->path().filename() == "outbox")) continue;
        // Lexical: the app removes files while the walk runs, and resolving a vanished one throws.
        out.push_back(it->path().lexically_relative(data_dir()).string());
    }
    return out;
}

} // namespace tolva::test
