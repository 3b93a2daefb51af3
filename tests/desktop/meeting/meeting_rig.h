// A program with meetings switched on, built from fakes: the capture, an audio writer that hands out a
// header and then one part per second of audio, a service whose create answers the test scripts, and
// the free space the test sets. Time moves only when the test moves the fake clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "captured_log.h"
#include "outbox/meeting_folders.h"
#include "base/log_targets.h"
#include "meeting/meeting_run.h"
#include "platform/fakes/fake_meeting_tap.h"
#include "state/publication.h"
#include "state/settings.h"

namespace tolva::test {

// Holds the writer's appends while set, as a writer that falls behind does.
struct WriterHold {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    int waiting = 0; // appends being held now

    void set(bool hold) {
        std::lock_guard lock(mutex);
        held = hold;
        changed.notify_all();
    }
    // Real-time bounded wait until an append is being held.
    bool wait_holding(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [this] { return waiting > 0; });
    }
    void pass() {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [this] { return !held; });
        --waiting;
    }
};

// Hands out a header at once, then a part for every second of audio and the rest at the finish.
class PartWriter final : public platform::SegmentWriter {
public:
    PartWriter(platform::SegmentSink sink, std::shared_ptr<WriterHold> hold)
        : sink_(std::move(sink)), hold_(std::move(hold)) {
        emit("header");
    }
    bool append_video(const platform::Frame &, int64_t) override { return false; }
    bool append_audio(const float *, size_t count, int64_t) override {
        hold_->pass();
        frames_ += count / 2;
        while (frames_ >= 48000) {
            frames_ -= 48000;
            emit("second");
        }
        return true;
    }
    void finish() override {
        if (frames_ > 0) emit("rest");
        frames_ = 0;
    }
    bool failed() const override { return false; }
    std::string error() const override { return {}; }

private:
    void emit(const std::string &what) {
        const std::string text = what + " " + std::to_string(count_++);
        sink_(std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    platform::SegmentSink sink_;
    std::shared_ptr<WriterHold> hold_;
    std::size_t frames_ = 0;
    int count_ = 0;
};

// The service as the meeting sees it: scripted create answers (the last one repeats), part answers,
// and every call in order.
struct ServiceScript {
    std::mutex mutex;
    std::deque<MeetingCreation> creates;
    std::vector<std::string> calls; // "create", "delete <id>", "part <id> <n>"
    std::function<std::optional<std::uint16_t>(std::uint32_t n)> part_status = [](std::uint32_t) { return 204; };

    std::vector<std::string> log() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::size_t count(const std::string &prefix) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(
            std::count_if(calls.begin(), calls.end(), [&](const std::string &c) { return c.starts_with(prefix); }));
    }
};

class ScriptedTransport final : public MeetingTransport {
public:
    explicit ScriptedTransport(std::shared_ptr<ServiceScript> script) : script_(std::move(script)) {}
    MeetingCreation create() override {
        std::lock_guard lock(script_->mutex);
        script_->calls.push_back("create");
        MeetingCreation made = script_->creates.front();
        if (script_->creates.size() > 1) script_->creates.pop_front();
        return made;
    }
    std::optional<std::uint16_t> upload_part(const std::string &id, std::uint32_t n, const std::string &,
                                             const std::optional<std::string> &) override {
        std::function<std::optional<std::uint16_t>(std::uint32_t)> status;
        {
            std::lock_guard lock(script_->mutex);
            script_->calls.push_back("part " + id + " " + std::to_string(n));
            status = script_->part_status;
        }
        return status(n);
    }
    ServiceAnswer post_handover(const std::string &, const nlohmann::json &, const std::optional<std::string> &) override {
        return {true, 200, "", {}};
    }
    ServiceAnswer post_transcript(const std::string &, std::string, const std::optional<std::string> &) override {
        return {true, 200, "", {}};
    }
    void delete_recording(const std::string &id) override {
        std::lock_guard lock(script_->mutex);
        script_->calls.push_back("delete " + id);
    }

private:
    std::shared_ptr<ServiceScript> script_;
};

inline MeetingCreation created(std::string id, std::optional<std::uint64_t> cap_ms = std::nullopt) {
    return {classify_create_answer(true, 201, true), std::move(id), "owner-1", cap_ms, 201, true};
}
inline MeetingCreation answered(std::uint16_t status, bool meeting = false, std::optional<std::string> id = {}) {
    return {classify_create_answer(true, status, meeting), std::move(id), std::nullopt, std::nullopt, status, meeting};
}
inline MeetingCreation unreachable() { return {classify_create_answer(false, 0, false), {}, {}, {}, 0, false}; }

inline const std::string kMeetingId = "MeetRec_0001";

struct MeetingRig {
    AppFixture f;
    CapturedLog log{{std::string(kMeetingTarget)}};
    std::shared_ptr<platform::FakeMeetingTap> tap = std::make_shared<platform::FakeMeetingTap>();
    std::shared_ptr<ServiceScript> service = std::make_shared<ServiceScript>();
    std::shared_ptr<std::atomic<std::uint64_t>> free_bytes =
        std::make_shared<std::atomic<std::uint64_t>>(100'000'000'000ULL);
    std::optional<std::string> writer_error;
    std::shared_ptr<WriterHold> writer_hold = std::make_shared<WriterHold>();
    std::filesystem::path meetings = *meetings_dir(*f.app);

    MeetingRig() {
        service->creates.push_back(created(kMeetingId));
        MeetingEnvironment env;
        env.tap = tap;
        env.make_writer = [this](const platform::SegmentWriterConfig &,
                                 platform::SegmentSink sink) -> std::expected<std::unique_ptr<platform::SegmentWriter>, std::string> {
            if (writer_error) return std::unexpected(*writer_error);
            return std::make_unique<PartWriter>(std::move(sink), writer_hold);
        };
        env.transport = [script = service](ApiClient) -> std::unique_ptr<MeetingTransport> {
            return std::make_unique<ScriptedTransport>(script);
        };
        env.free_disk_bytes = [free = free_bytes](const std::filesystem::path &) { return free->load(); };
        install_meetings(*f.app, std::move(env));
        update_settings(*f.app, [](Settings &s) { s.meetings_enabled = true; });
        f.ctl->set_token("bearer-1");
    }
    ~MeetingRig() {
        // A meeting still recording is finished the way quitting does it.
        if (auto meeting = f.ctl->meeting()) finish_meeting(f.ctl, meeting, "user", false);
    }

    Snapshot state() { return f.ctl->current_snapshot(); }
    std::shared_ptr<MeetingRun> meeting() { return f.ctl->meeting(); }
    std::vector<std::filesystem::path> folders() {
        std::vector<std::filesystem::path> found;
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator(meetings, ec)) found.push_back(entry.path());
        return found;
    }
    // Starts a meeting on a thread of its own; `join` waits for its answer.
    struct Start {
        std::thread thread;
        std::atomic<bool> done{false};
        bool started = false;
        bool join() {
            thread.join();
            return started;
        }
    };
    std::unique_ptr<Start> start_async() {
        auto start = std::make_unique<Start>();
        start->thread = std::thread([this, s = start.get()] {
            s->started = start_meeting_flow(f.ctl);
            s->done.store(true);
        });
        return start;
    }
    bool start() { return start_async()->join(); }
};

} // namespace tolva::test
