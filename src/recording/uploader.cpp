/*
 * Keeps the segments of one recording on disk and sends them to the service from tasks started
 * through the runtime's spawn. A new segment goes from on_segment into a numbered file and then
 * into the retry loop; resend enters that loop directly and has it read the file back. A number
 * sits in segments_.pending from before its task starts until finish_pending moves or drops it,
 * which is what wait_pending_empty waits for. File writes and removals run under store_mu_, and
 * stop() takes the same mutex to set stopping_. The two functions at the end update the shared
 * journal entry.
 */
#include "recording/uploader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/atomic_file.h"
#include "service/recording_endpoints.h"
#include "base/log_targets.h"

namespace tolva {

namespace fs = std::filesystem;

namespace {

constexpr int kAttempts = 4;

// Statuses after which a segment is never sent again. 507 (the service is out of room) is not one:
// it is worth trying again later, and a refused segment would be lost with the recording's folder.
bool refused_for_good(const ApiError &e) {
    // A transport failure does not pass the kind test, so it is retried whatever its status field
    // holds.
    return e.kind == ApiError::Kind::Status &&
           (e.status == 400 || e.status == 404 || e.status == 410 || e.status == 413);
}

// Written under a temporary name and renamed, so a crash never leaves a cut-short segment that a
// later resend would upload as if it were whole.
std::optional<std::string> write_segment_file(const fs::path &path, const std::string &bytes) {
    // Returns nothing on success and the system's error text otherwise. The temporary file lies in
    // the same folder, so the rename stays within one file system.
    const fs::path temp = path.string() + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::string(std::strerror(errno));
    size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked: if 6 of 10 are taken, the next round starts at
        // offset 6 with 4 left.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            // The text is taken before close and unlink, either of which may change errno.
            const std::string err = std::strerror(errno);
            ::close(fd);
            ::unlink(temp.c_str());
            return err;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return std::string(std::strerror(errno));
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) return ec.message();
    return std::nullopt;
}


} // namespace

std::optional<std::string> OwnerTokenSlot::get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return token_;
}

void OwnerTokenSlot::set(std::optional<std::string> token) {
    std::lock_guard<std::mutex> lock(mu_);
    token_ = std::move(token);
}

void FifoSemaphore::acquire() {
    std::unique_lock<std::mutex> lock(mu_);
    // Tickets make the order: with two permits, tickets 0 and 1 pass at once and ticket 2 waits
    // until a release, even if ticket 3 wakes first.
    const uint64_t ticket = next_ticket_++;
    cv_.wait(lock, [&] { return ticket == serving_ && free_ > 0; });
    --free_;
    ++serving_;
    // The holder of the next ticket may have slept through an earlier wake-up because it was not
    // yet its turn, so it must look again now that serving_ has moved.
    cv_.notify_all();
}

void FifoSemaphore::release() {
    std::lock_guard<std::mutex> lock(mu_);
    ++free_;
    // notify_one could wake a waiter whose turn it is not, which would go back to sleep and leave
    // the permit unused.
    cv_.notify_all();
}

std::shared_ptr<Uploader> Uploader::create(ApiClient api, std::string id, fs::path segment_dir,
                                           std::shared_ptr<OwnerTokenSlot> owner_token, UploaderRuntime runtime) {
    // The folder must be named after the recording and the id must parse. Otherwise the path is
    // swapped for a placeholder that is not created here, so no file operation touches the folder
    // that was passed in.
    if (segment_dir.filename().string() != id || !parse_recording_id(id)) {
        log_error(kUploaderTarget, "[tolva/uploader] refusing a segment directory that is not a recording id's");
        std::error_code ec;
        fs::path tmp = fs::temp_directory_path(ec);
        if (ec) tmp = "/tmp";
        segment_dir = tmp / "app.tolva.desktop-refused-segments" / "none";
    } else {
        std::error_code ec;
        fs::create_directories(segment_dir, ec);
    }
    // The constructor is private, so make_shared cannot reach it. The object has to be owned by a
    // shared_ptr because the tasks call shared_from_this.
    return std::shared_ptr<Uploader>(
        new Uploader(std::move(api), std::move(id), std::move(segment_dir), std::move(owner_token), std::move(runtime)));
}

Uploader::Uploader(ApiClient api, std::string id, fs::path dir, std::shared_ptr<OwnerTokenSlot> owner,
                   UploaderRuntime runtime)
    : api_(std::move(api)), id_(std::move(id)), segment_dir_(std::move(dir)), owner_token_(std::move(owner)),
      runtime_(std::move(runtime)) {
    if (!owner_token_) owner_token_ = std::make_shared<OwnerTokenSlot>();
}

void Uploader::on_segment(std::vector<uint8_t> bytes) {
    const uint32_t seq = next_seq_.fetch_add(1);
    if (stopping_) return;
    {
        std::lock_guard<std::mutex> lock(segments_mu_);
        // Entered before the task is spawned, so a wait_pending_empty that follows at once already
        // counts this segment. The task's own shared_ptr keeps the uploader alive until it ends.
        segments_.pending.insert(seq);
    }
    auto self = shared_from_this();
    runtime_.spawn([self, seq, data = std::string(bytes.begin(), bytes.end())]() mutable {
        self->store_and_upload_segment(seq, std::move(data));
    });
}

void Uploader::resend(uint32_t seq) {
    {
        std::lock_guard<std::mutex> lock(segments_mu_);
        segments_.pending.insert(seq);
    }
    auto self = shared_from_this();
    // Without bytes the retry loop reads the segment's file; if that cannot be read, the number
    // just leaves pending.
    runtime_.spawn([self, seq] { self->upload_segment_with_retries(seq, std::nullopt); });
}

void Uploader::set_on_written(std::function<void(uint32_t)> hook) {
    std::lock_guard<std::mutex> lock(on_written_mu_);
    on_written_ = std::move(hook);
}

void Uploader::stop() {
    // Waits for a write or removal in progress; the next holder of the mutex then sees the flag.
    std::lock_guard<std::mutex> lock(store_mu_);
    stopping_ = true;
}

SegmentSets Uploader::segments() const {
    std::lock_guard<std::mutex> lock(segments_mu_);
    return segments_;
}

bool Uploader::wait_pending_empty(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(segments_mu_);
    return segments_cv_.wait_for(lock, limit, [&] { return segments_.pending.empty(); });
}

void Uploader::store_and_upload_segment(uint32_t seq, std::string bytes) {
    std::optional<std::string> error;
    {
        // The last segment of a discarded recording can be on its way here while the discard removes
        // the folder: it is stored before stop() returns, or not at all.
        std::lock_guard<std::mutex> store(store_mu_);
        if (stopping_) {
            finish_pending(seq, nullptr);
            return;
        }
        error = write_segment_file(segment_dir_ / std::to_string(seq), bytes);
        std::lock_guard<std::mutex> lock(on_written_mu_);
        // The hook gets a count, not an index: storing segment 4 reports 5. It runs with store_mu_
        // and on_written_mu_ held, so it must not call stop() or set_on_written(), which would
        // deadlock.
        if (on_written_) on_written_(seq + 1);
    }
    // A failed write is only logged: the upload goes on from memory, though there may then be no
    // file for a later resend.
    if (error) log_warn(kUploaderTarget, "[tolva/video] could not keep segment {} on disk: {}", seq, *error);
    upload_segment_with_retries(seq, std::move(bytes));
}

void Uploader::remove_uploaded_file(const fs::path &path) {
    // After a discard the folder is the discard's to remove: an unlink of ours in the middle of its
    // walk makes that removal fail and leaves the folder behind.
    std::lock_guard<std::mutex> store(store_mu_);
    if (stopping_) return;
    std::error_code ec;
    fs::remove(path, ec);
}

void Uploader::finish_pending(uint32_t seq, std::set<uint32_t> *into) {
    // `into` points into segments_, so it is used only under this lock. Erasing and inserting in
    // one step keeps a copy from segments() from missing the number in between.
    std::lock_guard<std::mutex> lock(segments_mu_);
    segments_.pending.erase(seq);
    if (into) into->insert(seq);
    segments_cv_.notify_all();
}

void Uploader::upload_segment_with_retries(uint32_t seq, std::optional<std::string> bytes) {
    // The permit is held through all attempts and the pauses between them, so a failing segment
    // keeps its slot until it is done.
    permits_.acquire();
    struct Release {
        FifoSemaphore &s;
        ~Release() { s.release(); }
    } release{permits_};
    // stop() may have come while this task waited for its permit.
    if (stopping_) {
        finish_pending(seq, nullptr);
        return;
    }
    const fs::path path = segment_dir_ / std::to_string(seq);
    if (!bytes) {
        bytes = read_segment_file(path);
        if (!bytes) {
            finish_pending(seq, nullptr);
            return;
        }
    }
    for (int k = 0; k < kAttempts; ++k) {
        // The owner token is read afresh for each attempt, so one renewed during a pause is used
        // by the next.
        const auto result = upload_segment(api_, id_, seq, *bytes, owner_token_->get());
        if (result) {
            // Gone before it counts as uploaded: whoever removes the folder once nothing is left
            // to upload must not have a file vanish under it.
            remove_uploaded_file(path);
            finish_pending(seq, &segments_.uploaded);
            return;
        }
        if (refused_for_good(result.error())) {
            log_warn(kUploaderTarget, "[tolva/video] segment {} refused: {}", seq, result.error().text());
            finish_pending(seq, &segments_.refused);
            return;
        }
        log_target(kUploaderTarget)->debug("[tolva/video] segment {} attempt {}: {}", seq, k, result.error().text());
        // The pause doubles with k: 400, 800 and 1600 ms between the four attempts.
        runtime_.sleep(std::chrono::milliseconds(400 << k));
    }
    // Out of attempts: the number is in none of the three sets, and a file that was stored stays
    // for resend.
    finish_pending(seq, nullptr);
}

void raise_outbox_total(const fs::path &outbox, SharedEntry &shared, const std::function<std::optional<uint64_t>()> &clock_ms,
                        uint32_t count) {
    std::lock_guard<std::mutex> lock(shared.mu);
    Entry &e = shared.entry;
    // Segments are stored by separate tasks, so counts can arrive out of order: after 5, a late 4
    // is ignored and the total never falls. A stopped entry is left as it is.
    if (e.stopped || count <= e.total) return;
    e.total = count;
    const auto ms = clock_ms ? clock_ms() : std::nullopt;
    e.duration_ms = ms.value_or(0);
    write_outbox_entry(outbox, e);
}

void on_relay_owner(const fs::path &outbox, OwnerTokenSlot &slot, SharedEntry &shared, const std::string &token) {
    // The slot is set even when the journal is stopped or already holds this token, since uploads
    // read the token from the slot.
    slot.set(token);
    std::lock_guard<std::mutex> lock(shared.mu);
    Entry &e = shared.entry;
    if (e.stopped || e.relay_owner == token) return;
    e.relay_owner = token;
    write_outbox_entry(outbox, e);
}

} // namespace tolva
