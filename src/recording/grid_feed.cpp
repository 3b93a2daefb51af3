/*
 * Sends the newest frame's brightness grid to the island window at a fixed period, as base64
 * inside a small JSON event. run_grid_feed checks that the recording has its parts, then feed_grid
 * loops on the calling thread until the recording is finishing or the clock's waits have ended.
 */
#include "recording/grid_feed.h"

#include "recording/frames.h"
#include "recording/recording.h"

#include <openssl/evp.h>

namespace tolva {

std::string base64_encode(const std::vector<uint8_t> &bytes) {
    // Four characters per started group of three bytes: the 16,000-byte grid gives 21,336.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string grid_event_payload(uint64_t at_ms, const std::string &luma) {
    // Keys in ascending order; base64 needs no escaping.
    return "{\"atMs\":" + std::to_string(at_ms) + ",\"luma\":\"" + luma + "\"}";
}

void feed_grid(App &app, CaptureShared &capture, RecordingClock &clock, const std::atomic<bool> &finishing) {
    platform::Clock &time = app.clock();
    const uint64_t period = static_cast<uint64_t>(kGridPeriod.count());
    uint64_t next_tick = time.monotonic_ms(); // the first tick comes at once
    std::shared_ptr<const std::vector<uint8_t>> last_grid;
    std::string last_luma;
    while (true) {
        if (finishing.load() || time.waits_ended()) return;
        uint64_t now = time.monotonic_ms();
        // With next_tick 1000 and now 1450 there is no sleep, and the advance below adds 600,
        // making the next tick 1600.
        if (now < next_tick) {
            time.sleep_for(std::chrono::milliseconds(next_tick - now));
            now = time.monotonic_ms();
        }
        // The next tick lies after now: ticks missed while busy are skipped, not sent in a burst.
        next_tick += ((now - next_tick) / period + 1) * period;

        bool paused;
        {
            std::lock_guard lock(clock.lock);
            paused = clock.paused_at_ms.has_value();
        }
        if (paused) continue;
        uint64_t at_ms = recording_clock_ms(clock, time);
        auto grid = brightness_grid(capture);
        if (!grid) continue;
        // brightness_grid returns the same pointer while its cache holds, so comparing pointers is
        // enough to skip the encoding. Keeping last_grid alive stops a new grid from reusing its
        // address.
        if (grid != last_grid) {
            last_luma = base64_encode(*grid);
            last_grid = grid;
        }
        (void)app.shell().emit_to(kIslandWindow, kGridEvent, grid_event_payload(at_ms, last_luma));
    }
}

void run_grid_feed(App &app, const std::shared_ptr<ActiveRecording> &rec) {
    if (!rec || !rec->capture_shared || !rec->clock) return;
    feed_grid(app, *rec->capture_shared, *rec->clock, rec->finishing);
}

} // namespace tolva
