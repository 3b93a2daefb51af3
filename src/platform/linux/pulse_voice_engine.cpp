// The Jam's voice engine on PulseAudio: a record stream from the microphone and a playback stream of
// mono float at 24 kHz on the default output, both on one context, so the canceller's two sides meet on
// the main loop's thread. The player writes silence while it has nothing to play, which keeps the
// canceller's reference continuous; a buffer counts as heard once the stream's playback time passes
// its end.
#include "platform/voice_engine.h"

#include "platform/linux/echo_canceller.h"
#include "platform/linux/pulse_context.h"

#include <algorithm>
#include <deque>

namespace tolva::platform {

namespace {

constexpr pa_sample_spec kPlayerSpec{PA_SAMPLE_FLOAT32NE, kVoicePlayerRate, 1};

// The chosen microphone by the name people see (or the server's own name), else the default source.
const SourceInfo *choose_source(const ServerDevices &sources, const std::optional<std::string> &wanted) {
    // Monitor sources are passed over, and a wanted microphone that is absent falls through to the
    // default instead of failing. A match points into the caller's list, so the list must outlive
    // the result.
    if (wanted)
        for (const auto &info : sources.devices)
            if (!info.monitor && (info.description == *wanted || info.name == *wanted)) return &info;
    return find_source(sources, sources.default_name);
}

// Accepts null, so callers can ask about a stream that was never made or has been released.
bool stream_ready(pa_stream *stream) { return stream && pa_stream_get_state(stream) == PA_STREAM_READY; }

class PulseVoiceEngine final : public VoiceEngine {
public:
    PulseVoiceEngine(std::unique_ptr<PulseContext> pulse, std::optional<std::string> microphone)
        : pulse_(std::move(pulse)), microphone_(std::move(microphone)) {}

    ~PulseVoiceEngine() override {
        // stop() takes the loop's lock itself and releases the streams, whose callbacks hold this
        // object's pointer. The subscription callback holds it too, so it is cleared below before
        // the members go away.
        stop();
        Locked lock(pulse_->loop());
        tap_ = nullptr;
        observer_ = nullptr;
        pa_context_set_subscribe_callback(pulse_->context(), nullptr, nullptr);
    }

    std::expected<void, std::string> enable_voice_processing() override {
        // Built before the lock is taken, so the loop keeps serving audio meanwhile. On failure
        // the canceller already in place, if there is one, stays.
        auto made = EchoCanceller::make();
        if (!made) return std::unexpected(made.error());
        Locked lock(pulse_->loop());
        canceller_ = std::move(*made);
        return {};
    }

    bool voice_processing_enabled() override {
        Locked lock(pulse_->loop());
        return canceller_ && canceller_->enabled();
    }

    // Opens nothing: start() makes the playback stream, and this only tells whether the player's
    // format is one PulseAudio accepts.
    bool attach_player() override { return pa_sample_spec_valid(&kPlayerSpec) != 0; }

    // Moves the live playback stream to the server's present default output. It does nothing when
    // the stream is not ready, when the server names no default, or when the stream is already
    // there.
    void connect_player() override {
        Locked lock(pulse_->loop());
        if (!stream_ready(playback_)) return;
        const std::string output = default_sink();
        const char *current = pa_stream_get_device_name(playback_);
        if (output.empty() || (current && output == current)) return;
        pulse_->wait(pa_context_move_sink_input_by_name(
            pulse_->context(), pa_stream_get_index(playback_), output.c_str(),
            [](pa_context *, int, void *loop) { signal_loop(loop); }, pulse_->loop()));
    }

    // Besides answering, this notes the source's name in chosen_source_, which install_tap() then
    // compares with the source being recorded. Call it before install_tap() so that the format and
    // the source belong together.
    VoiceInputFormat input_format() override {
        const ServerDevices sources = list_devices(*pulse_, true);
        const SourceInfo *source = choose_source(sources, microphone_);
        Locked lock(pulse_->loop());
        if (!source) {
            // An empty name makes connect_record() pass a null device, which leaves the choice to
            // the server.
            chosen_source_.clear();
            return {};
        }
        chosen_source_ = source->name;
        return {static_cast<double>(source->sample_format.rate), source->sample_format.channels};
    }

    std::expected<void, std::string> install_tap(const VoiceInputFormat &format, Tap tap) override {
        Locked lock(pulse_->loop());
        // The tap is replaced even when the stream stays as it is, so a new tap on an unchanged
        // source and format costs no reconnection.
        tap_ = std::move(tap);
        const bool moved = chosen_source_ != record_source_ || format.sample_rate != record_format_.sample_rate ||
                           format.channels != record_format_.channels;
        record_source_ = chosen_source_;
        record_format_ = format;
        // Before start() the source and format are only stored, and start() connects with them.
        // Once started, a change of source, rate or channel count needs a new stream: going from
        // 48000 to 44100 Hz replaces it here.
        if (!started_ || !moved) return {};
        release_stream(record_);
        return connect_record();
    }

    void remove_tap() override {
        Locked lock(pulse_->loop());
        tap_ = nullptr;
    }

    // A repeated call leaves ready streams alone and replaces only those that are absent or
    // failed. The record format must have been set by install_tap() first, since connect_record()
    // refuses zero channels or a zero rate.
    std::expected<void, std::string> start() override {
        Locked lock(pulse_->loop());
        started_ = true;
        if (!watching_) {
            if (auto watched = watch(); !watched) return watched;
        }
        if (!stream_ready(record_)) {
            release_stream(record_);
            if (auto connected = connect_record(); !connected) return connected;
        }
        if (!stream_ready(playback_)) {
            release_stream(playback_);
            if (auto connected = connect_playback(); !connected) return connected;
        }
        return {};
    }

    bool running() override {
        Locked lock(pulse_->loop());
        // A stream that is still being connected does not count as running, and neither does a
        // pair of streams on a context that has failed.
        return pa_context_get_state(pulse_->context()) == PA_CONTEXT_READY && stream_ready(record_) &&
               stream_ready(playback_);
    }

    void stop() override {
        Locked lock(pulse_->loop());
        // Cleared before the streams are released, so that on_state() does not report a failure
        // during the teardown. The subscription stays in place, as watching_ is left set.
        started_ = false;
        release_stream(record_);
        release_stream(playback_);
        // Dropping the queues destroys the played callbacks without calling them, so a caller must
        // not count on one for every buffer it scheduled.
        scheduled_.clear();
        awaiting_.clear();
        playing_ = false;
    }

    // Buffers may be queued before play(); they wait until on_write() finds playing_ set. An empty
    // buffer takes up no samples, but its callback still gets its turn in order.
    void schedule(std::vector<float> samples, Played played) override {
        Locked lock(pulse_->loop());
        scheduled_.push_back({std::move(samples), 0, std::move(played)});
    }

    bool player_playing() override {
        Locked lock(pulse_->loop());
        return playing_;
    }

    void play() override {
        Locked lock(pulse_->loop());
        // Only the flag changes. The next on_write() sees it and begins taking samples from the
        // queue.
        playing_ = true;
    }

    void stop_player() override {
        Locked lock(pulse_->loop());
        // The flag and the queues are cleared before the waits below, because waiting lets the
        // loop's thread run: an on_write() in between then finds nothing to play and writes
        // silence. As in stop(), the callbacks are dropped uncalled.
        playing_ = false;
        scheduled_.clear();
        awaiting_.clear();
        if (!stream_ready(playback_)) return;
        pulse_->wait(pa_stream_flush(playback_, [](pa_stream *, int, void *loop) { signal_loop(loop); },
                                     pulse_->loop()));
        // A flush moves the write position back to what is playing: learn where it is now.
        pulse_->wait(pa_stream_update_timing_info(playback_, [](pa_stream *, int, void *loop) { signal_loop(loop); },
                                                  pulse_->loop()));
        const pa_timing_info *timing = pa_stream_get_timing_info(playback_);
        // The index is in bytes and written_ in samples, so 96000 becomes 24000, one second.
        // Keeping the old count after a flush would place the ends of later buffers too far ahead
        // and report them late. With no usable timing the old count stays.
        if (timing && !timing->write_index_corrupt && timing->write_index >= 0)
            written_ = static_cast<std::uint64_t>(timing->write_index) / sizeof(float);
    }

    void observe_configuration(std::function<void()> changed) override {
        Locked lock(pulse_->loop());
        // The observer is called on the loop's thread, so it must not wait on the loop. Calling
        // start() from it, for example, could end in wait_ready(), which must run on another
        // thread.
        observer_ = std::move(changed);
    }

private:
    struct Buffer {
        std::vector<float> samples;
        // Samples already copied to the stream, as one buffer may be spread over several write
        // requests.
        std::size_t offset;
        Played played;
    };
    struct Awaited {
        std::uint64_t end; // in samples written to the stream
        Played played;
    };

    // The caller holds the loop's lock.
    std::expected<void, std::string> wait_ready(pa_stream *stream) {
        for (;;) {
            auto state = pa_stream_get_state(stream);
            if (state == PA_STREAM_READY) return {};
            if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(pulse_->error_text());
            // Waiting gives up the lock while asleep, which lets on_state() run and signal. Other
            // callbacks signal the same loop, so a wake-up proves nothing and the state is read
            // again.
            pa_threaded_mainloop_wait(pulse_->loop());
        }
    }

    std::expected<void, std::string> connect_record() {
        // Checked before the casts below, which would otherwise narrow a bad count into a
        // plausible one: 257 channels would become 1 in eight bits.
        if (record_format_.channels == 0 || record_format_.channels > PA_CHANNELS_MAX || record_format_.sample_rate <= 0)
            return std::unexpected(std::string(pa_strerror(PA_ERR_INVALID)));
        pa_sample_spec format{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(record_format_.sample_rate),
                            static_cast<std::uint8_t>(record_format_.channels)};
        pa_channel_map map;
        // Extending the map gives auxiliary positions to channels the default layout does not
        // define, so an interface with an unusual number of inputs still gets a valid map.
        pa_channel_map_init_extend(&map, format.channels, PA_CHANNEL_MAP_DEFAULT);
        record_ = pa_stream_new(pulse_->context(), "Jam microphone", &format, &map);
        if (!record_) return std::unexpected(pulse_->error_text());
        // Set before connecting, because on_read() takes the channel count and rate from it.
        record_spec_ = format;
        pa_stream_set_state_callback(record_, &on_state, this);
        pa_stream_set_read_callback(record_, &on_read, this);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        // Asks for fragments of 10 ms: at 48000 Hz in stereo that is 480 frames of 8 bytes, or
        // 3840 bytes.
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &format));
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        if (canceller_) canceller_->clear();
        if (pa_stream_connect_record(record_, record_source_.empty() ? nullptr : record_source_.c_str(), &attr,
                                     PA_STREAM_ADJUST_LATENCY) < 0) {
            std::string error = pulse_->error_text();
            release_stream(record_);
            return std::unexpected(error);
        }
        if (auto ready = wait_ready(record_); !ready) {
            release_stream(record_);
            return ready;
        }
        return {};
    }

    std::expected<void, std::string> connect_playback() {
        playback_ = pa_stream_new(pulse_->context(), "Jam voice", &kPlayerSpec, nullptr);
        if (!playback_) return std::unexpected(pulse_->error_text());
        pa_stream_set_state_callback(playback_, &on_state, this);
        pa_stream_set_write_callback(playback_, &on_write, this);
        pa_buffer_attr attr;
        const auto ten_ms = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &kPlayerSpec));
        attr.maxlength = static_cast<std::uint32_t>(-1);
        // Ten milliseconds are 240 samples or 960 bytes, so the target is 3840 bytes, 40 ms queued
        // ahead. A longer target would delay both speech and the reaction to a stop.
        attr.tlength = ten_ms * 4;
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = ten_ms;
        attr.fragsize = static_cast<std::uint32_t>(-1);
        // A new stream counts its time from zero, and report_heard() compares written_ with that
        // time.
        written_ = 0;
        // Interpolation and automatic updates keep timing data at hand between the server's
        // answers, so report_heard() and delay_ms() can ask for it inside a callback without
        // waiting.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                          PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_playback(playback_, nullptr, &attr, flags, nullptr, nullptr) < 0) {
            std::string error = pulse_->error_text();
            release_stream(playback_);
            return std::unexpected(error);
        }
        if (auto ready = wait_ready(playback_); !ready) {
            release_stream(playback_);
            return ready;
        }
        return {};
    }

    // Default devices and the disappearance of ours, as the server announces them.
    std::expected<void, std::string> watch() {
        // Runs while watching_ is still false, so the defaults are recorded without calling the
        // observer. If subscribing fails, watching_ stays false and the next start() tries again.
        pulse_->wait(pa_context_get_server_info(pulse_->context(), &on_server_info, this));
        pa_context_set_subscribe_callback(pulse_->context(), &on_event, this);
        pa_operation *subscribed = pa_context_subscribe(
            pulse_->context(),
            static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                                PA_SUBSCRIPTION_MASK_SOURCE),
            [](pa_context *, int, void *loop) { signal_loop(loop); }, pulse_->loop());
        if (!subscribed) return std::unexpected(pulse_->error_text());
        pulse_->wait(subscribed);
        watching_ = true;
        return {};
    }

    // Asks the server afresh and leaves default_sink_ alone. Updating that member here would hide
    // the difference on_server_info() looks for, and the observer would not hear of the change.
    std::string default_sink() {
        struct Answer {
            PulseVoiceEngine *self;
            std::string sink;
        } answer{this, {}};
        // The answer lives in this stack frame, so the callback must be finished before the
        // function returns.
        pulse_->wait(pa_context_get_server_info(
            pulse_->context(),
            [](pa_context *, const pa_server_info *info, void *data) {
                auto *a = static_cast<Answer *>(data);
                if (info && info->default_sink_name) a->sink = info->default_sink_name;
                signal_loop(a->self->pulse_->loop());
            },
            &answer));
        return answer.sink;
    }

    void changed() {
        if (observer_) observer_();
    }

    static void on_event(pa_context *context, pa_subscription_event_type_t type, std::uint32_t index, void *self_ptr) {
        auto *self = static_cast<PulseVoiceEngine *>(self_ptr);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            // The event does not say what changed, so the defaults are asked for again. This is
            // the loop's own thread, which may not wait; dropping the reference does not cancel
            // the request.
            if (pa_operation *asked = pa_context_get_server_info(context, &on_server_info, self))
                pa_operation_unref(asked);
            return;
        }
        if (kind != PA_SUBSCRIPTION_EVENT_REMOVE) return;
        pa_stream *ours = facility == PA_SUBSCRIPTION_EVENT_SOURCE ? self->record_
                          : facility == PA_SUBSCRIPTION_EVENT_SINK ? self->playback_
                                                                   : nullptr;
        // Indexes are counted separately for sources and sinks, which is why the facility picks
        // the stream first. The removal of a device we do not use is ignored.
        if (ours && pa_stream_get_device_index(ours) == index) self->changed();
    }

    // The first answer only notes the defaults; later ones report a change.
    static void on_server_info(pa_context *, const pa_server_info *info, void *self_ptr) {
        auto *self = static_cast<PulseVoiceEngine *>(self_ptr);
        // Signalled before the early return, so that a waiter wakes on a failed answer too. It
        // cannot go on until this callback ends, since the loop holds its lock while dispatching.
        signal_loop(self->pulse_->loop());
        if (!info) return;
        std::string source = info->default_source_name ? info->default_source_name : "";
        std::string sink = info->default_sink_name ? info->default_sink_name : "";
        const bool moved = self->watching_ && (source != self->default_source_ || sink != self->default_sink_);
        self->default_source_ = std::move(source);
        self->default_sink_ = std::move(sink);
        if (moved) self->changed();
    }

    static void on_state(pa_stream *stream, void *self_ptr) {
        auto *self = static_cast<PulseVoiceEngine *>(self_ptr);
        if (pa_stream_get_state(stream) == PA_STREAM_FAILED && self->started_) self->changed();
        signal_loop(self->pulse_->loop());
    }

    // The echo delay handed to the canceller, in whole milliseconds: 45,000 and 12,000
    // microseconds give 57. A query that fails leaves its zero, and the sum is capped at 500.
    int delay_ms() {
        pa_usec_t played = 0, recorded = 0;
        int negative = 0;
        if (playback_) pa_stream_get_latency(playback_, &played, &negative);
        if (record_) pa_stream_get_latency(record_, &recorded, &negative);
        return static_cast<int>(std::min<pa_usec_t>((played + recorded) / 1000, 500));
    }

    // Only computes: the canceller's frame, then the tap, which queues without waiting.
    static void on_read(pa_stream *stream, std::size_t, void *self_ptr) {
        auto *self = static_cast<PulseVoiceEngine *>(self_ptr);
        const std::uint32_t channels = self->record_spec_.channels, rate = self->record_spec_.rate;
        // Clearing keeps the capacity, so a steady stream soon needs no new memory here.
        self->processed_.clear();
        while (pa_stream_readable_size(stream) > 0) {
            const void *data = nullptr;
            std::size_t bytes = 0;
            // An error from the size query is a huge unsigned number that passes the loop's test,
            // so the failing peek is what ends the loop. With zero bytes there is nothing to drop.
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
            const auto *samples = static_cast<const float *>(data);
            const std::size_t count = bytes / sizeof(float);
            // A hole the server could not fill is skipped.
            if (samples && self->canceller_)
                self->canceller_->capture(samples, count, channels, rate, self->delay_ms(), self->processed_);
            else if (samples)
                self->processed_.insert(self->processed_.end(), samples, samples + count);
            // A hole has a length but no data, and must be dropped as well or the next peek would
            // return it again.
            pa_stream_drop(stream);
        }
        if (!self->processed_.empty() && self->tap_) self->tap_(self->processed_, channels, rate);
    }

    static void on_write(pa_stream *stream, std::size_t bytes, void *self_ptr) {
        auto *self = static_cast<PulseVoiceEngine *>(self_ptr);
        void *data = nullptr;
        // The call may grant fewer bytes than were asked for, so everything below goes by the size
        // it returns.
        if (pa_stream_begin_write(stream, &data, &bytes) < 0 || !data) return;
        const std::size_t frames = bytes / sizeof(float);
        auto *out = static_cast<float *>(data);
        std::size_t filled = 0;
        // Fills the request from as many queued buffers as it takes, back to back, with no gap
        // between them.
        while (filled < frames && self->playing_ && !self->scheduled_.empty()) {
            Buffer &front = self->scheduled_.front();
            const std::size_t take = std::min(frames - filled, front.samples.size() - front.offset);
            std::copy_n(front.samples.data() + front.offset, take, out + filled);
            filled += take;
            front.offset += take;
            if (front.offset == front.samples.size()) {
                // The end is a position in the whole stream: with 1000 samples written before this
                // request and the buffer ending 100 samples into it, the end is 1100. This needs
                // written_ to stay unchanged until the request is complete.
                self->awaiting_.push_back({self->written_ + filled, std::move(front.played)});
                self->scheduled_.pop_front();
            }
        }
        std::fill(out + filled, out + frames, 0.0f);
        // Given after the silence is filled in and before the write, so the reference is exactly
        // what the stream receives.
        if (self->canceller_) self->canceller_->reverse(out, frames, kVoicePlayerRate);
        pa_stream_write(stream, data, frames * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
        self->written_ += frames;
        self->report_heard(stream);
    }

    // Runs after each write, and the silence written between buffers keeps those calls coming, so
    // the last buffer is reported too.
    void report_heard(pa_stream *stream) {
        pa_usec_t time = 0;
        if (awaiting_.empty() || pa_stream_get_time(stream, &time) < 0) return;
        // Microseconds to samples: 500,000 become 12,000. Ends never decrease along the queue, so
        // looking at its front is enough.
        const std::uint64_t heard = time * kVoicePlayerRate / 1'000'000;
        while (!awaiting_.empty() && awaiting_.front().end <= heard) {
            // Taken out of the queue before the call, so the entry is already gone if the callback
            // changes the queue. It runs on the loop's thread and must not wait on the loop.
            Played played = std::move(awaiting_.front().played);
            awaiting_.pop_front();
            if (played) played();
        }
    }

    // Declared first and so destroyed last: the context and its loop outlive the members below.
    std::unique_ptr<PulseContext> pulse_;
    std::optional<std::string> microphone_;
    // Everything below is touched on the loop's thread or under its lock.
    std::unique_ptr<EchoCanceller> canceller_;
    pa_stream *record_ = nullptr;
    pa_stream *playback_ = nullptr;
    pa_sample_spec record_spec_{};
    std::string chosen_source_;
    std::string record_source_;
    VoiceInputFormat record_format_;
    Tap tap_;
    std::vector<float> processed_;
    std::deque<Buffer> scheduled_;
    std::deque<Awaited> awaiting_;
    bool playing_ = false;
    std::uint64_t written_ = 0;
    std::function<void()> observer_;
    bool started_ = false;
    bool watching_ = false;
    std::string default_source_;
    std::string default_sink_;
};

} // namespace

// Only connects to the server. The microphone's name is not checked here but looked up at each
// input_format(), so a device plugged in later can still be found.
std::expected<std::unique_ptr<VoiceEngine>, std::string>
make_pulse_voice_engine(const std::optional<std::string> &microphone) {
    auto connected = PulseContext::connect();
    if (!connected) return std::unexpected(connected.error());
    return std::make_unique<PulseVoiceEngine>(std::move(*connected), microphone);
}

} // namespace tolva::platform
