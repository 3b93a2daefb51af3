// PulseAudio behind the audio input and output interfaces. Each stream and each query has
// its own threaded main loop and context, so streams never share a thread or a lock.
#include "platform/audio_input.h"
#include "platform/audio_output.h"

#include "platform/linux/pulse_context.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tolva::platform {

// Opens a connection for this one query and lets it go on return; callers that already have a
// context use the overload below.
std::expected<ServerDevices, std::string> list_devices(bool sources) {
    auto connected = PulseContext::connect();
    if (!connected) return std::unexpected(connected.error());
    return list_devices(**connected, sources);
}

// Asks for the default name first and then for the full list, both into one Query on this stack
// frame. The callbacks reach it through a raw pointer, so it has to stay in place until both waits
// are over.
ServerDevices list_devices(PulseContext &pulse, bool sources) {
    struct Query {
        PulseContext *pulse;
        ServerDevices result;
        bool sources;
    } query{&pulse, {}, sources};

    Locked lock(pulse.loop());
    pulse.wait(pa_context_get_server_info(
        pulse.context(),
        [](pa_context *, const pa_server_info *info, void *data) {
            auto *q = static_cast<Query *>(data);
            // PulseAudio passes a null info when the request fails. The default name then stays
            // empty, which the callers below treat as having no default device.
            const char *name = info ? (q->sources ? info->default_source_name : info->default_sink_name) : nullptr;
            if (name) q->result.default_name = name;
            pa_threaded_mainloop_signal(q->pulse->loop(), 0);
        },
        &query));
    if (sources) {
        pulse.wait(pa_context_get_source_info_list(
            pulse.context(),
            [](pa_context *, const pa_source_info *info, int eol, void *data) {
                auto *q = static_cast<Query *>(data);
                // The callback runs once per source with eol at 0, then once more with a nonzero
                // eol and no info, to mark the end or an error. Only the first kind carries a
                // device.
                if (eol == 0 && info)
                    q->result.devices.push_back({info->name ? info->name : "",
                                                 info->description ? info->description : "",
                                                 info->monitor_of_sink != PA_INVALID_INDEX, info->sample_spec});
                pa_threaded_mainloop_signal(q->pulse->loop(), 0);
            },
            &query));
    } else {
        pulse.wait(pa_context_get_sink_info_list(
            pulse.context(),
            [](pa_context *, const pa_sink_info *info, int eol, void *data) {
                auto *q = static_cast<Query *>(data);
                // The same protocol as for sources. A sink is never a monitor itself, so that flag
                // is false, and the name of its monitor source goes along instead.
                if (eol == 0 && info)
                    q->result.devices.push_back({info->name ? info->name : "",
                                                 info->description ? info->description : "", false,
                                                 info->sample_spec,
                                                 info->monitor_source_name ? info->monitor_source_name : ""});
                pa_threaded_mainloop_signal(q->pulse->loop(), 0);
            },
            &query));
    }
    // A member of a local is not moved implicitly on return, so without std::move the whole device
    // list would be copied.
    return std::move(query.result);
}

namespace {

// The server's name for the source stays the id, because later lookups and the stream connection
// go by it. The label prefers the description, then the name, and is left out when both are empty.
InputDevice input_device(const SourceInfo &info) {
    std::optional<std::string> name;
    if (!info.description.empty())
        name = info.description;
    else if (!info.name.empty())
        name = info.name;
    return InputDevice{info.name, name};
}

// The server converts for us, so formats that the consumers do not take are asked for as float.
SampleFormat stream_format(pa_sample_format_t format) {
    // Only native-endian 16 and 32 bit integers keep their format; a source running at packed 24
    // bit, for instance, is opened as float.
    switch (format) {
    case PA_SAMPLE_S16NE: return SampleFormat::I16;
    case PA_SAMPLE_S32NE: return SampleFormat::I32;
    default: return SampleFormat::F32;
    }
}

std::expected<pa_sample_format_t, std::string> pulse_format(SampleFormat format) {
    switch (format) {
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    default: return std::unexpected("sample format " + std::string(sample_format_name(format)) + " is not offered");
    }
}

// I32 and F32 both take 4 bytes. Other formats must be turned away by pulse_format first, as they
// would also get 4 here.
std::size_t bytes_per_sample(SampleFormat format) { return format == SampleFormat::I16 ? 2 : 4; }

// A source that is suspended (by a person, a tool, or the system around a sleep or a change of port)
// keeps its record streams and delivers nothing until it resumes; so does, for a couple of seconds, a
// null sink's monitor when a playback with a long latency joins the sink. The stream is there all
// along and must not be taken for gone: this often it hands on the silence a suspended source
// records, and otherwise, when nothing came for that long, an empty buffer.
constexpr pa_usec_t kQuietCheckUs = 250'000;

// One record or playback stream with its own context.
class PulseStream final : public AudioInputStream, public AudioOutputStream {
public:
    using Fill = std::function<void(void *data, std::size_t bytes)>;
    using Take = std::function<void(const void *data, std::size_t bytes)>;

    // Checks the arguments, connects a context of its own, then creates the stream under the
    // loop's lock and returns once the server reports it ready. Failures up to that point come
    // back as the error value and not through on_error. A record stream uses `take`, a playback
    // stream `fill`; the other one may be null.
    static std::expected<std::unique_ptr<PulseStream>, std::string>
    open(bool record, const std::string &device, std::uint32_t rate, std::uint16_t channels, SampleFormat format,
         Take take, Fill fill, std::function<void(const std::string &)> on_error) {
        auto pa_format = pulse_format(format);
        if (!pa_format) return std::unexpected(pa_format.error());
        // PulseAudio's limit also fits the 8-bit channel field of the sample spec, so the cast
        // below loses nothing.
        if (channels == 0 || channels > PA_CHANNELS_MAX) return std::unexpected(std::string("invalid channel count"));
        auto connected = PulseContext::connect();
        if (!connected) return std::unexpected(connected.error());
        auto stream = std::unique_ptr<PulseStream>(new PulseStream());
        stream->pulse_ = std::move(*connected);
        stream->take_ = std::move(take);
        stream->fill_ = std::move(fill);
        stream->on_error_ = std::move(on_error);
        // One sample for every channel: stereo I16 gives 2 * 2 = 4 bytes, stereo F32 gives 4 * 2 =
        // 8.
        stream->frame_bytes_ = bytes_per_sample(format) * channels;
        stream->rate_ = rate;

        pa_sample_spec format_wanted{*pa_format, rate, static_cast<std::uint8_t>(channels)};
        if (!pa_sample_spec_valid(&format_wanted)) return std::unexpected(std::string("invalid sample format"));
        PulseStream *self = stream.get();
        // Declared after `stream`, so an early return releases the lock before the destructor runs
        // and takes it again.
        Locked lock(self->pulse_->loop());
        self->pulse_->on_failure = [self](const std::string &error) { self->report(error); };
        self->stream_ = pa_stream_new(self->pulse_->context(), record ? "Microphone" : "Playback", &format_wanted, nullptr);
        if (!self->stream_) return std::unexpected(self->pulse_->error_text());
        // Set before connecting, and with the lock held, so that no state change can slip past the
        // wait below.
        pa_stream_set_state_callback(self->stream_, &PulseStream::on_state, self);
        // About 10 ms per callback keeps the level meter and the relay steady.
        pa_buffer_attr attr;
        // At 48000 Hz in stereo float this is 480 frames of 8 bytes, 3840 bytes; the playback
        // target below is then 19200 bytes, or 50 ms. Recording goes by fragsize, playback by
        // tlength, prebuf and minreq, and a value of -1 leaves the choice to the server.
        std::uint32_t ten_ms = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &format_wanted));
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = ten_ms;
        attr.tlength = ten_ms * 5;
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = ten_ms;
        int connected_stream;
        if (record) {
            pa_stream_set_read_callback(self->stream_, &PulseStream::on_read, self);
            // An empty device name becomes null, which lets the server pick its default source;
            // playback does the same with the default sink.
            connected_stream = pa_stream_connect_record(self->stream_, device.empty() ? nullptr : device.c_str(), &attr,
                                                        PA_STREAM_ADJUST_LATENCY);
        } else {
            pa_stream_set_write_callback(self->stream_, &PulseStream::on_write, self);
            connected_stream = pa_stream_connect_playback(self->stream_, device.empty() ? nullptr : device.c_str(),
                                                          &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr);
        }
        if (connected_stream < 0) return std::unexpected(self->pulse_->error_text());
        // The wait gives up the lock while it sleeps and on_state's signal ends it. A wake-up does
        // not say what changed, so the state is read afresh each time round.
        while (true) {
            auto state = pa_stream_get_state(self->stream_);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(self->pulse_->error_text());
            pa_threaded_mainloop_wait(self->pulse_->loop());
        }
        // Until this is set, report stays silent and on_read discards what arrives, so the caller
        // hears nothing from a recording that may still fail to open.
        self->running_ = true;
        if (record) self->watch_quiet();
        return stream;
    }

    // Everything that holds a raw pointer to this object is cut off under the lock: the failure
    // hook, the timer and the stream. As callbacks run with that lock held, none can be halfway
    // through meanwhile.
    ~PulseStream() override {
        if (!pulse_) return;
        {
            Locked lock(pulse_->loop());
            // Cleared first, so that a state change caused by the teardown itself is not reported
            // as an error.
            running_ = false;
            pulse_->on_failure = nullptr;
            if (quiet_check_) pa_threaded_mainloop_get_api(pulse_->loop())->time_free(quiet_check_);
            release_stream(stream_);
        }
        // Outside the block above, because the lock has to be released while its loop still
        // exists.
        pulse_.reset();
    }

private:
    PulseStream() = default;

    // Passes on at most one error in the stream's life. A lost server can show up both through the
    // context's failure hook and through the stream's state, and the caller should hear of it
    // once.
    void report(const std::string &error) {
        if (running_ && !reported_ && on_error_) {
            reported_ = true;
            on_error_(error);
        }
    }

    // The caller holds the loop's lock.
    void watch_quiet() {
        // Counting starts now, so a source that never delivers is noticed after one full interval
        // as well.
        last_delivery_ = pa_rtclock_now();
        quiet_check_ = pa_context_rttime_new(pulse_->context(), last_delivery_ + kQuietCheckUs, &PulseStream::on_quiet_check,
                                             this);
    }

    // Runs on the loop's thread like on_read, so the two never call take_ at the same time. An
    // empty buffer leaves last_delivery_ alone, so the notice repeats at every check until sound
    // arrives.
    static void on_quiet_check(pa_mainloop_api *, pa_time_event *event, const struct timeval *, void *self_ptr) {
        auto *self = static_cast<PulseStream *>(self_ptr);
        const pa_usec_t now = pa_rtclock_now();
        if (self->running_ && self->take_) {
            // The call returns a negative value on error, so only an exact 1 counts as suspended.
            if (pa_stream_is_suspended(self->stream_) == 1) self->hand_on_silence(now);
            else if (now - self->last_delivery_ >= kQuietCheckUs) self->take_(nullptr, 0);
        }
        // A time event fires once, so each check has to arm the next, even when there was nothing
        // to hand on.
        pa_context_rttime_restart(self->pulse_->context(), event, now + kQuietCheckUs);
    }

    // The silence of the time since the last delivery, in whole frames.
    void hand_on_silence(pa_usec_t now) {
        // At 48000 Hz, 250010 µs come to 12000.48 frames, cut to 12000.
        const std::uint64_t frames = (now - last_delivery_) * rate_ / PA_USEC_PER_SEC;
        // Too little time for one frame: last_delivery_ stays put, so the time adds up for the
        // next check.
        if (frames == 0) return;
        // All-zero bytes mean silence in each of the three formats a stream can have.
        silence_.assign(frames * frame_bytes_, 0);
        take_(silence_.data(), silence_.size());
        // Moves on by the length of the frames handed over and not to `now`: in the example above
        // by 250000 µs, so the remaining 10 µs count next time and the silence does not drift
        // behind the clock.
        last_delivery_ += frames * PA_USEC_PER_SEC / rate_;
    }

    // Signals on every change, since open sleeps until the stream is ready or has failed. A
    // failure after that has no one waiting and reaches the caller through report.
    static void on_state(pa_stream *stream, void *self_ptr) {
        auto *self = static_cast<PulseStream *>(self_ptr);
        auto state = pa_stream_get_state(stream);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) self->report(self->pulse_->error_text());
        pa_threaded_mainloop_signal(self->pulse_->loop(), 0);
    }

    static void on_read(pa_stream *stream, std::size_t, void *self_ptr) {
        auto *self = static_cast<PulseStream *>(self_ptr);
        // One callback can stand for several fragments, so it reads until nothing is left.
        while (pa_stream_readable_size(stream) > 0) {
            const void *data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0) {
                self->report(self->pulse_->error_text());
                return;
            }
            // No bytes means that the buffer is empty; there is no fragment to drop then, and
            // PulseAudio forbids the call.
            if (bytes == 0) return;
            // A hole (no data) is dropped like any buffer the server could not fill.
            if (data && self->running_ && self->take_) {
                self->take_(data, bytes);
                // Not updated for a hole, so a stream that yields nothing but holes still counts
                // as quiet.
                self->last_delivery_ = pa_rtclock_now();
            }
            // Needed for holes and for discarded data too: peek returns the same fragment until it
            // is dropped, and the loop would not end.
            pa_stream_drop(stream);
        }
    }

    // Asks fill_ for as much sound as the server wants, in whole frames: a request for 3842 bytes
    // with 8-byte frames becomes 3840. The server has to be written whole frames only.
    static void on_write(pa_stream *stream, std::size_t bytes, void *self_ptr) {
        auto *self = static_cast<PulseStream *>(self_ptr);
        bytes -= bytes % self->frame_bytes_;
        if (bytes == 0) return;
        void *data = nullptr;
        // Lends a buffer owned by the stream and may change `bytes` to the size it really has,
        // hence the second rounding below.
        if (pa_stream_begin_write(stream, &data, &bytes) < 0 || !data) {
            self->report(self->pulse_->error_text());
            return;
        }
        bytes -= bytes % self->frame_bytes_;
        if (self->fill_) self->fill_(data, bytes);
        // Every byte of the span is played, so the callback has to fill all of it, with silence if
        // need be. The relative seek with offset 0 appends right behind the previous write.
        pa_stream_write(stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
    }

    std::unique_ptr<PulseContext> pulse_;
    pa_stream *stream_ = nullptr;
    Take take_;
    Fill fill_;
    std::function<void(const std::string &)> on_error_;
    std::size_t frame_bytes_ = 4;
    std::uint32_t rate_ = 0;
    bool running_ = false;  // guarded by the loop lock
    bool reported_ = false; // guarded by the loop lock
    // Record streams: the quiet check and when the callback last got something; under the loop lock.
    pa_time_event *quiet_check_ = nullptr;
    // After silence was handed on, this is the moment up to which the audio reaches, a little
    // before the clock time of the call.
    pa_usec_t last_delivery_ = 0;
    // Kept between checks to reuse its memory; the next check overwrites it, so take_ must not
    // hold on to the pointer.
    std::vector<std::uint8_t> silence_;
};

class PulseAudioInput final : public AudioInput {
public:
    // Monitors are left out: they record what a sink plays and are no microphones.
    std::expected<std::vector<InputDevice>, std::string> input_devices() override {
        auto listed = list_devices(true);
        if (!listed) return std::unexpected(listed.error());
        std::vector<InputDevice> devices;
        for (const auto &info : listed->devices)
            if (!info.monitor) devices.push_back(input_device(info));
        return devices;
    }

    // The server gives its default only by name, so the list is searched for the label. The result
    // is empty when the query fails, no default is set or the name is not listed.
    std::optional<InputDevice> default_input_device() override {
        auto listed = list_devices(true);
        if (!listed || listed->default_name.empty()) return std::nullopt;
        for (const auto &info : listed->devices)
            if (info.name == listed->default_name) return input_device(info);
        return std::nullopt;
    }

    // Looks the device up afresh, so one unplugged since it was listed gives an error. The rate
    // and channel count are the source's own.
    std::expected<InputConfig, std::string> default_input_config(const InputDevice &device) override {
        auto listed = list_devices(true);
        if (!listed) return std::unexpected(listed.error());
        for (const auto &info : listed->devices)
            if (info.name == device.id)
                return InputConfig{info.sample_format.rate, info.sample_format.channels, stream_format(info.sample_format.format)};
        return std::unexpected(std::string("the device is no longer there"));
    }

    std::expected<std::unique_ptr<AudioInputStream>, std::string>
    build_input_stream(const InputDevice &device, const InputConfig &config, DataCallback on_data,
                       ErrorCallback on_error) override {
        SampleFormat format = config.format;
        // Turns raw bytes into a typed span that counts samples over all channels: 480 stereo I16
        // frames are 1920 bytes and 960 samples. The null, zero-byte call of the quiet check
        // becomes an empty span.
        auto take = [format, on_data = std::move(on_data)](const void *data, std::size_t bytes) {
            switch (format) {
            case SampleFormat::I16:
                on_data(InputBuffer{std::span(static_cast<const std::int16_t *>(data), bytes / 2)});
                break;
            case SampleFormat::I32:
                on_data(InputBuffer{std::span(static_cast<const std::int32_t *>(data), bytes / 4)});
                break;
            default:
                on_data(InputBuffer{std::span(static_cast<const float *>(data), bytes / 4)});
                break;
            }
        };
        auto opened = PulseStream::open(true, device.id, config.sample_rate, config.channels, format, std::move(take),
                                        nullptr, std::move(on_error));
        if (!opened) return std::unexpected(opened.error());
        return std::unique_ptr<AudioInputStream>(std::move(*opened));
    }
};

class PulseAudioOutput final : public AudioOutput {
public:
    std::optional<OutputDevice> default_output_device() override {
        auto listed = list_devices(false);
        if (!listed || listed->default_name.empty()) return std::nullopt;
        for (const auto &info : listed->devices)
            if (info.name == listed->default_name)
                return OutputDevice{info.name, info.description.empty() ? info.name : info.description};
        return std::nullopt;
    }

    std::expected<OutputConfig, std::string> default_output_config(const OutputDevice &device) override {
        auto listed = list_devices(false);
        if (!listed) return std::unexpected(listed.error());
        for (const auto &info : listed->devices)
            if (info.name == device.id) {
                // Unlike for input, a 32-bit integer sink is offered as float, because
                // build_output_stream takes only F32 and I16.
                SampleFormat format = info.sample_format.format == PA_SAMPLE_S16NE ? SampleFormat::I16 : SampleFormat::F32;
                return OutputConfig{info.sample_format.rate, info.sample_format.channels, format};
            }
        return std::unexpected(std::string("the device is no longer there"));
    }

    std::expected<std::unique_ptr<AudioOutputStream>, std::string>
    build_output_stream(const OutputDevice &device, const OutputConfig &config, DataCallback on_data,
                        ErrorCallback on_error) override {
        // Checked here because pulse_format would let I32 through, and the fill below would then
        // treat those samples as float.
        if (config.format != SampleFormat::F32 && config.format != SampleFormat::I16)
            return std::unexpected("sample format " + std::string(sample_format_name(config.format)) +
                                   " is not offered");
        SampleFormat format = config.format;
        // The span points straight into the stream's write buffer, so it is valid only during the
        // call.
        auto fill = [format, on_data = std::move(on_data)](void *data, std::size_t bytes) {
            if (format == SampleFormat::I16)
                on_data(OutputBuffer{std::span(static_cast<std::int16_t *>(data), bytes / 2)});
            else
                on_data(OutputBuffer{std::span(static_cast<float *>(data), bytes / 4)});
        };
        auto opened = PulseStream::open(false, device.id, config.sample_rate, config.channels, format, nullptr,
                                        std::move(fill), std::move(on_error));
        if (!opened) return std::unexpected(opened.error());
        return std::unique_ptr<AudioOutputStream>(std::move(*opened));
    }
};

} // namespace

// Neither factory contacts the server; each query or stream connects when it is asked for.
std::unique_ptr<AudioInput> make_pulse_audio_input() { return std::make_unique<PulseAudioInput>(); }
std::unique_ptr<AudioOutput> make_pulse_audio_output() { return std::make_unique<PulseAudioOutput>(); }

} // namespace tolva::platform
