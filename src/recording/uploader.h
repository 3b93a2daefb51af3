// The segment store and uploader: every segment the capture emits is numbered, kept as a file in the
// recording's segment folder and uploaded at once, two at a time, each with up to four attempts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service/api_client.h"
#include "outbox/outbox.h"

namespace tolva {

// The log target of segment uploads, also where the end of a recording resends them.
inline constexpr std::string_view kUploaderTarget = "tolva_app_lib::uploader";

// The recording's current relay-owner token, renewed by the relay.
struct OwnerTokenSlot {
    std::optional<std::string> get() const;
    void set(std::optional<std::string> token);

private:
    mutable std::mutex mu_;
    std::optional<std::string> token_;
};

// The running recording's journal, shared by the start flow, the uploader's hooks and the stop flow.
struct SharedEntry {
    std::mutex mu;
    Entry entry;
};

// A counting semaphore that serves waiters in the order they asked.
class FifoSemaphore {
public:
    explicit FifoSemaphore(int permits) : free_(permits) {}
    void acquire();
    void release();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int free_;
    uint64_t next_ticket_ = 0;
    uint64_t serving_ = 0;
};

struct SegmentSets {
    std::set<uint32_t> pending, uploaded, refused;
};

// Where the uploader's work runs: tasks and back-off pauses (tests make both immediate).
struct UploaderRuntime {
    std::function<void(std::function<void()>)> spawn;
    std::function<void(std::chrono::milliseconds)> sleep;
};

class Uploader : public std::enable_shared_from_this<Uploader> {
public:
    static std::shared_ptr<Uploader> create(ApiClient api, std::string id, std::filesystem::path segment_dir,
                                            std::shared_ptr<OwnerTokenSlot> owner_token, UploaderRuntime runtime);

    // The capture's segment callback: returns at once.
    void on_segment(std::vector<uint8_t> bytes);
    // The stop flow's resend of one segment from its file.
    void resend(uint32_t seq);
    void set_on_written(std::function<void(uint32_t)> hook);
    // Set once by a discard: nothing is stored or uploaded any more. Returns once no segment is being
    // stored and no uploaded one's file is being removed; from then on the uploader leaves the segment
    // folder alone, so that its removal is final.
    void stop();

    SegmentSets segments() const;
    uint32_t next_seq() const { return next_seq_.load(); }
    const std::filesystem::path &segment_dir() const { return segment_dir_; }
    const std::string &id() const { return id_; }
    std::shared_ptr<OwnerTokenSlot> owner_token() const { return owner_token_; }
    // Waits until no segment is pending, at most `limit`; true when none is.
    bool wait_pending_empty(std::chrono::milliseconds limit) const;

private:
    Uploader(ApiClient api, std::string id, std::filesystem::path dir, std::shared_ptr<OwnerTokenSlot> owner,
             UploaderRuntime runtime);
    void store_and_upload_segment(uint32_t seq, std::string bytes);
    void upload_segment_with_retries(uint32_t seq, std::optional<std::string> bytes);
    void finish_pending(uint32_t seq, std::set<uint32_t> *into);
    void remove_uploaded_file(const std::filesystem::path &path);

    ApiClient api_;
    std::string id_;
    std::filesystem::path segment_dir_;
    std::shared_ptr<OwnerTokenSlot> owner_token_;
    UploaderRuntime runtime_;
    FifoSemaphore permits_{2};
    mutable std::mutex segments_mu_;
    mutable std::condition_variable segments_cv_;
    SegmentSets segments_;
    std::mutex on_written_mu_;
    std::function<void(uint32_t)> on_written_;
    std::atomic<uint32_t> next_seq_{0};
    std::mutex store_mu_; // held while a segment's file is written or removed, and by stop()
    std::atomic<bool> stopping_{false};
};

// Journal hooks made by the start flow. `clock_ms` gives the recording clock once it runs.
void raise_outbox_total(const std::filesystem::path &outbox, SharedEntry &entry,
                        const std::function<std::optional<uint64_t>()> &clock_ms, uint32_t count);
void on_relay_owner(const std::filesystem::path &outbox, OwnerTokenSlot &slot, SharedEntry &entry,
                    const std::string &token);

} // namespace tolva
