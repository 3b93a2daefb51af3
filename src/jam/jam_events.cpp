/*
 * Applies relay events to a running Jam. Status, turn, source and tool messages change the
 * conversation view under its lock and are then published to the UI snapshot, while voice frames
 * go to the voice engine or, without one, to the fallback speaker queue. An interrupted answer
 * raises a flag that discards voice frames until the next answer starts. The event handlers and
 * the playback poll share one set of timing marks, changed under `timing_lock` and logged after it
 * is released. Chips are cleared by delayed tasks that carry a generation, so an old task leaves a
 * newer chip alone.
 */
#include "jam/jam_events.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/app.h"
#include "base/log.h"
#include "jam/jam_picker.h"
#include "jam/jam_state.h"
#include "platform/clock.h"
#include "recording/recording.h"
#include "state/controller.h"

namespace tolva {

namespace {

auto events_log() { return log_target(kJamTarget); }

jam::JamStatusKind view_status(JamStatus status) {
    switch (status) {
    case JamStatus::Connecting: return jam::JamStatusKind::Connecting;
    case JamStatus::Listening: return jam::JamStatusKind::Listening;
    case JamStatus::Thinking: return jam::JamStatusKind::Thinking;
    case JamStatus::Speaking: return jam::JamStatusKind::Speaking;
    case JamStatus::Unavailable: return jam::JamStatusKind::Unavailable;
    }
    // Reached only by a value outside the enumerators; the switch has no default, which lets the
    // compiler point out a new one that is not mapped.
    return jam::JamStatusKind::Connecting;
}

jam::SourceKind view_source(SourceKind kind) {
    switch (kind) {
    case SourceKind::Search: return jam::SourceKind::Search;
    case SourceKind::Url: return jam::SourceKind::Page;
    case SourceKind::Window: return jam::SourceKind::Window;
    case SourceKind::Recording: return jam::SourceKind::Recordings;
    case SourceKind::File: return jam::SourceKind::File;
    }
    return jam::SourceKind::Search;
}

jam::TurnRole view_role(TurnRole role) { return role == TurnRole::Model ? jam::TurnRole::Assistant : jam::TurnRole::User; }

void log_answer_timing(const jam::AnswerTiming &timing) {
    auto log = events_log();
    // Checked first so that the text is not built when info messages are off.
    if (!log->should_log(spdlog::level::info)) return;
    log->info("[tolva/jam] {}", jam::answer_timing_text(timing));
}

// The view's five keys, copied under the view lock and written with the Controller's lock; the two
// locks are never held together.
void publish_view(Controller &ctl, jam::JamState &jam) {
    std::string line;
    jam::TurnRole line_role;
    jam::JamStatusKind status;
    std::optional<std::string> chip;
    std::vector<Turn> turns;
    {
        std::lock_guard lock(jam.view_lock);
        const jam::JamView &v = jam.view;
        line = v.line;
        line_role = v.line_role;
        status = v.status;
        chip = v.chip;
        turns.reserve(v.turns.size());
        for (const jam::Turn &t : v.turns)
            turns.push_back(Turn{t.seq, std::string(jam::turn_side(t.role)), t.text, t.sources});
    }
    // The lambda moves out of locals it holds by reference, so it has to run once, before this
    // function returns.
    ctl.publish([&](Snapshot &s) {
        s.jam.speaker = std::string(jam::status_name(status));
        s.jam.line = std::move(line);
        s.jam.line_role = std::string(jam::line_role_name(line_role));
        s.jam.chip = std::move(chip);
        s.jam.turns = std::move(turns);
    });
}

void spawn_chip_clear(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<jam::JamState> &jam,
                      std::uint64_t generation) {
    // The task holds its own shared pointers, which keep the Controller and the Jam alive through
    // its sleep.
    ctl->app().tasks().spawn([ctl, jam, generation] { clear_jam_chip_later(ctl, jam, generation); });
}

void on_audio_start(Controller &ctl, jam::JamState &jam) {
    const std::uint64_t now = jam.clock_ms(ctl.app().clock());
    {
        std::lock_guard lock(jam.timing_lock);
        // A new number and an empty first-frame mark make the next voice frame count as this
        // answer's first. `playing_since_ms` is left to the playback poll, as sound from the
        // previous answer may still be running.
        ++jam.timing.answer;
        jam.timing.audio_start_ms = now;
        jam.timing.first_frame_ms.reset();
    }
    std::lock_guard lock(jam.interrupted_lock);
    jam.interrupted = false;
}

void on_audio_end(jam::JamState &jam, bool interrupted) {
    // After a normal end the queued voice must still play out, so only an interruption empties
    // anything.
    if (!interrupted) return;
    {
        std::lock_guard lock(jam.interrupted_lock);
        jam.interrupted = true;
    }
    {
        std::lock_guard lock(jam.audio_lock);
        if (jam.jam_audio) jam.jam_audio->interrupt();
    }
    std::lock_guard lock(jam.speaker_lock);
    if (jam.speaker_out && jam.speaker_out->queue) {
        // Taken inside `speaker_lock`, the same order as in `voice_playing`; keep it so, or the
        // two could deadlock.
        std::lock_guard queue_lock(jam.speaker_out->queue->lock);
        jam.speaker_out->queue->samples.clear();
    }
}

std::int16_t to_pcm16(float sample) {
    const float clamped = std::clamp(sample, -1.0f, 1.0f);
    // The two halves scale differently because 16-bit samples reach -32768 but only 32767: 1.0
    // becomes 32767, -1.0 becomes -32768, and 0.5 becomes 16383.5, rounded to 16384.
    const double scaled = clamped >= 0.0f ? static_cast<double>(clamped) * 32767.0 : static_cast<double>(clamped) * 32768.0;
    return static_cast<std::int16_t>(std::clamp(std::round(scaled), -32768.0, 32767.0));
}

// Logs the first frame of an answer with its delay after the answer's start.
void note_voice_frame(Controller &ctl, jam::JamState &jam) {
    const std::uint64_t now = jam.clock_ms(ctl.app().clock());
    std::optional<jam::AnswerTiming> first;
    {
        std::lock_guard lock(jam.timing_lock);
        jam::AnswerClock &t = jam.timing;
        // The mark stays set until the next answer starts, so later frames of the same answer end
        // here.
        if (t.first_frame_ms) return;
        jam::AnswerTiming timing;
        timing.kind = jam::AnswerTimingKind::FirstFrame;
        if (t.audio_start_ms) {
            timing.answer = t.answer;
            // A start at 1000 ms and a frame at 1240 give a delay of 240 ms.
            timing.delay_ms = now > *t.audio_start_ms ? now - *t.audio_start_ms : 0;
        } else {
            // No answer start was recorded, so nothing has advanced the number for this voice; it
            // is done here and the delay stays empty.
            timing.answer = ++t.answer;
        }
        t.first_frame_ms = now;
        first = timing;
    }
    log_answer_timing(*first);
}

void on_voice(Controller &ctl, jam::JamState &jam, const RelayEvent::Audio &voice) {
    {
        std::lock_guard lock(jam.interrupted_lock);
        // Frames of an interrupted answer can still arrive after its end; dropping them here also
        // keeps them out of the timing marks.
        if (jam.interrupted) return;
    }
    note_voice_frame(ctl, jam);
    // A rate of 0 is raised to 1 so that no resampler is built with a zero input rate.
    const std::uint32_t rate = std::max<std::uint32_t>(voice.sample_rate, 1);
    {
        // Held until the samples are handed over, so the engine cannot be replaced meanwhile by
        // code that takes this lock.
        std::lock_guard lock(jam.audio_lock);
        if (jam.jam_audio) {
            if (voice.sample_rate == kJamVoiceRate) {
                jam.jam_audio->play(voice.pcm);
                return;
            }
            std::vector<std::uint8_t> bytes;
            {
                std::lock_guard resampler_lock(jam.resampler_lock);
                jam::VoiceResampler &r = jam.voice_resampler;
                // The resampler is kept from frame to frame and rebuilt only when the incoming
                // rate changes.
                if (!r.resampler || r.rate != voice.sample_rate) {
                    r.resampler.emplace(rate, kJamVoiceRate);
                    r.rate = voice.sample_rate;
                }
                const std::vector<float> samples = r.resampler->process(jam::first_channel_to_f32(voice.pcm, 2));
                bytes.reserve(samples.size() * 2);
                for (float sample : samples) {
                    // The unsigned cast keeps the bit pattern, so the low byte can go first as
                    // `play` expects: -2 is 0xFFFE and is sent as FE, FF.
                    const auto value = static_cast<std::uint16_t>(to_pcm16(sample));
                    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
                    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
                }
            }
            jam.jam_audio->play(bytes);
            return;
        }
    }
    // Reached only without a voice engine; with no fallback queue either, the frame is dropped.
    std::lock_guard lock(jam.speaker_lock);
    if (!jam.speaker_out || !jam.speaker_out->queue) return;
    FallbackPlayback &out = *jam.speaker_out;
    std::vector<float> samples = jam::first_channel_to_f32(voice.pcm, 2);
    if (out.rate != voice.sample_rate) {
        // `out.rate` is the speaker's rate and `voice_rate` the one the resampler was built for.
        // Voice at 24000 Hz for a 48000 Hz speaker builds a 24000 to 48000 resampler once and
        // reuses it until the voice's rate changes.
        if (!out.resampler || out.voice_rate != voice.sample_rate) {
            out.resampler.emplace(rate, out.rate != 0 ? out.rate : rate);
            out.voice_rate = voice.sample_rate;
        }
        samples = out.resampler->process(samples);
    }
    enqueue_limited(*out.queue, samples);
}

void on_jam_event(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<jam::JamState> &jam,
                  const JamEvent &event) {
    // The branches are chosen at compile time by the held type; a type without a branch does
    // nothing.
    std::visit(
        [&](const auto &value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, JamEvent::AudioStart>) {
                on_audio_start(*ctl, *jam);
            } else if constexpr (std::is_same_v<T, JamEvent::AudioEnd>) {
                on_audio_end(*jam, value.interrupted);
            } else if constexpr (std::is_same_v<T, JamEvent::Status>) {
                bool changed;
                {
                    // The inner scope ends before `publish_view`, which takes `view_lock` itself.
                    // An update that changes nothing is not published.
                    std::lock_guard lock(jam->view_lock);
                    changed = jam::apply_jam_status(jam->view, view_status(value.status));
                }
                if (changed) publish_view(*ctl, *jam);
            } else if constexpr (std::is_same_v<T, JamEvent::Turn>) {
                bool changed;
                {
                    std::lock_guard lock(jam->view_lock);
                    changed = jam::apply_jam_turn(jam->view, value.text, value.seq, view_role(value.role));
                }
                if (changed) publish_view(*ctl, *jam);
            } else if constexpr (std::is_same_v<T, JamEvent::Source>) {
                // A source sets a chip, so it is published without a change test, and the returned
                // generation ties the clearing task to that chip. Tools take the same path.
                std::uint64_t generation;
                {
                    std::lock_guard lock(jam->view_lock);
                    generation = jam::apply_jam_source(jam->view, view_source(value.kind), value.title, value.url,
                                                       value.turn_seq);
                }
                publish_view(*ctl, *jam);
                spawn_chip_clear(ctl, jam, generation);
            } else if constexpr (std::is_same_v<T, JamEvent::Tool>) {
                std::uint64_t generation;
                {
                    std::lock_guard lock(jam->view_lock);
                    generation = jam::apply_jam_tool(jam->view, view_source(value.kind), value.url);
                }
                publish_view(*ctl, *jam);
                spawn_chip_clear(ctl, jam, generation);
            }
        },
        event.value);
}

bool voice_playing(jam::JamState &jam) {
    {
        std::lock_guard lock(jam.audio_lock);
        // A stopped engine is not asked; the fallback queue then decides. For a running one,
        // samples accepted but not yet heard count as playing.
        if (jam.jam_audio && !jam.jam_audio->stopped()) return jam.jam_audio->queued() > 0;
    }
    std::lock_guard lock(jam.speaker_lock);
    if (!jam.speaker_out || !jam.speaker_out->queue) return false;
    std::lock_guard queue_lock(jam.speaker_out->queue->lock);
    return !jam.speaker_out->queue->samples.empty();
}

void playback_tick(Controller &ctl, jam::JamState &jam) {
    // Asked before `timing_lock` is taken, so that lock is never held together with the audio or
    // speaker locks here.
    const bool playing = voice_playing(jam);
    const std::uint64_t now = jam.clock_ms(ctl.app().clock());
    std::optional<jam::AnswerTiming> change;
    {
        std::lock_guard lock(jam.timing_lock);
        jam::AnswerClock &t = jam.timing;
        // `playing_since_ms` is both the remembered state and the start mark, so only a change
        // between two polls is logged. Playing seen at 5000 ms and silence at 8025 give 3025 ms. A
        // queue that runs empty in mid-answer counts as a stop, so one answer can log several
        // pairs.
        if (t.playing_since_ms && !playing) {
            change = jam::AnswerTiming{jam::AnswerTimingKind::PlaybackStopped, t.answer, std::nullopt,
                                       now > *t.playing_since_ms ? now - *t.playing_since_ms : 0};
            t.playing_since_ms.reset();
        } else if (!t.playing_since_ms && playing) {
            std::optional<std::uint64_t> delay;
            // Measured from the first frame's arrival: a frame at 4960 ms and playing seen at 5000
            // give 40 ms. Without a first frame the delay stays empty.
            if (t.first_frame_ms) delay = now > *t.first_frame_ms ? now - *t.first_frame_ms : 0;
            change = jam::AnswerTiming{jam::AnswerTimingKind::PlaybackStarted, t.answer, delay, 0};
            t.playing_since_ms = now;
        }
    }
    if (change) log_answer_timing(*change);
}

} // namespace

void jam_event_loop(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<jam::JamState> &jam,
                    const RelayEvent &event) {
    if (const auto *message = std::get_if<RelayEvent::Jam>(&event.value)) on_jam_event(ctl, jam, message->event);
    else if (const auto *voice = std::get_if<RelayEvent::Audio>(&event.value)) on_voice(*ctl, *jam, *voice);
}

void watch_jam_playback(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<ActiveRecording> &session,
                        const std::shared_ptr<jam::JamState> &jam) {
    platform::Clock &clock = ctl->app().clock();
    for (;;) {
        // Runs before the end test, so a change that came during the last sleep is still logged
        // once the session is finishing.
        playback_tick(*ctl, *jam);
        if (session->finishing.load() || clock.waits_ended()) return;
        clock.sleep_for(kJamPlaybackWatch);
    }
}

void clear_jam_chip_later(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<jam::JamState> &jam,
                          std::uint64_t generation) {
    ctl->app().clock().sleep_for(kJamChipShown);
    if (ctl->app().clock().waits_ended()) return;
    {
        std::lock_guard lock(jam->view_lock);
        // False when the chip on view is not this generation's; the snapshot is then left as it
        // is.
        if (!jam::clear_chip_of(jam->view, generation)) return;
    }
    // Only the chip key is written, outside `view_lock`, so the turns are not copied again.
    ctl->publish([](Snapshot &s) { s.jam.chip.reset(); });
}

} // namespace tolva
