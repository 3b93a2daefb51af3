/*
 * Turns microphone blocks into fixed-size frames, each with a start time and a peak level. The
 * loop at the end takes messages off the queue and feeds one converter, made when the first block
 * comes. A block is mixed to mono, resampled if its rate differs, and cut into frames, with
 * leftovers kept for the next block. Frame times come from a running sample count, and a block's
 * arrival time serves only to anchor that count and to detect holes. The converter takes no lock,
 * so one thread must own it.
 */
#include "jam/jam_audio_conversion.h"

#include "base/log.h"

#include "audio/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tolva::jam {

namespace {

// Unsigned subtraction would wrap to a huge time if `at_ms` came before `start_ms`; such a time
// becomes 0.
std::uint64_t since(std::uint64_t start_ms, std::uint64_t at_ms) { return at_ms > start_ms ? at_ms - start_ms : 0; }

void cannot_convert(const std::string &reason) {
    log_target(kJamAudioTarget)->warn("[tolva/jam-audio] cannot convert the microphone's audio: {}", reason);
}

} // namespace

// One millisecond is 16 samples, so a first block ending at 100 ms starts the count at 1600.
MicConverter::MicConverter(std::uint64_t first_end_ms) : position_(first_end_ms * 16) {}
// Defined here because destroying the unique_ptr needs the complete Resampler, which the header
// only forward-declares.
MicConverter::~MicConverter() = default;
MicConverter::MicConverter(MicConverter &&) noexcept = default;

void MicConverter::restart_at(std::uint64_t ms) {
    converter_input_.clear();
    pending_.clear();
    converter_.reset();
    // Must be cleared along with the resampler: a null `converter_` by itself means the input is
    // already at the frame rate and would be passed through.
    converter_ready_ = false;
    position_ = std::max(position_, ms * 16);
}

void MicConverter::convert(const PcmMessage::Block &block, std::uint64_t end_ms, const FrameCallback &frame,
                           const LevelCallback &level) {
    // The divisors are raised to at least 1 because zero channels or rate are rejected only
    // further down. 960 samples in 2 channels at 48000 Hz last 10 ms.
    const std::uint64_t duration_ms = block.samples.size() / std::max<std::uint64_t>(block.channels, 1) * 1000 /
                                      std::max<std::uint64_t>(block.rate, 1);
    const std::uint64_t produced_ms = position_ / 16 + pending_.size() / 16;
    const std::uint64_t start_ms = end_ms > duration_ms ? end_ms - duration_ms : 0;
    // With 1010 ms produced, a 100 ms block ending at 1700 starts at 1600, which is past 1510, so
    // the timeline jumps to 1600. Smaller delays are absorbed and the count simply runs on.
    if (start_ms > produced_ms + kGapMs) {
        log_target(kJamAudioTarget)->warn("[tolva/jam-audio] narration gap {}..{} ms", produced_ms, start_ms);
        restart_at(start_ms);
    }
    if (block.channels == 0 || block.rate == 0) {
        cannot_convert(std::to_string(block.channels) + " channels at " + std::to_string(block.rate) + " Hz");
        return;
    }
    if ((!converter_ready_ || block.rate != converter_rate_) && !set_up_converter(block.rate)) return;
    reduce_to_mono(block);
    if (!converter_) {
        pending_.insert(pending_.end(), mono_.begin(), mono_.end());
    } else {
        converter_input_.insert(converter_input_.end(), mono_.begin(), mono_.end());
        if (!resample()) return;
    }
    cut_frames(frame, level);
}

// Samples collected at an old rate are dropped; what is already at 16 kHz stays.
bool MicConverter::set_up_converter(std::uint32_t rate) {
    std::unique_ptr<Resampler> made;
    if (rate != kFrameRate) {
        std::string error;
        made = Resampler::create(rate, kFrameRate, 1, &error);
        if (!made) {
            cannot_convert("resampler " + std::to_string(rate) + "->16000: " + error);
            return false;
        }
    }
    converter_ = std::move(made);
    converter_input_.clear();
    converter_ready_ = true;
    converter_rate_ = rate;
    return true;
}

// Whole frames only: two channels are averaged, of more only the first is kept.
void MicConverter::reduce_to_mono(const PcmMessage::Block &block) {
    const std::size_t channels = block.channels;
    const std::size_t frames = block.samples.size() / channels;
    mono_.resize(frames);
    const float *in = block.samples.data();
    for (std::size_t i = 0; i < frames; ++i, in += channels)
        mono_[i] = channels == 2 ? (in[0] + in[1]) / 2 : in[0];
}

bool MicConverter::resample() {
    std::size_t offset = 0;
    bool ok = true;
    // The resampler is fed whole chunks only; a shorter rest stays in `converter_input_` until
    // later blocks fill it.
    while (converter_input_.size() - offset >= kConverterChunk) {
        if (!converter_->process({converter_input_.data() + offset, kConverterChunk}, pending_)) {
            cannot_convert("resample: " + converter_->last_error());
            ok = false;
        }
        // Advanced on failure too, so the erase below removes the failed chunk and it is not tried
        // again with the next block.
        offset += kConverterChunk;
        if (!ok) break;
    }
    converter_input_.erase(converter_input_.begin(), converter_input_.begin() + static_cast<std::ptrdiff_t>(offset));
    return ok;
}

void MicConverter::cut_frames(const FrameCallback &frame, const LevelCallback &level) {
    std::size_t offset = 0;
    std::int16_t values[kFrameSamples];
    while (pending_.size() - offset >= kFrameSamples) {
        int largest = 0;
        for (std::size_t i = 0; i < kFrameSamples; ++i) {
            values[i] = pcm16_from(pending_[offset + i]);
            // Widened to int before abs, since 32768 does not fit in 16 bits. A peak of 16384
            // gives level 0.5.
            largest = std::max(largest, std::abs(static_cast<int>(values[i])));
        }
        offset += kFrameSamples;
        // Read before the count advances: position 1600 gives 100 ms, and the next frame, 480
        // samples on, gives 130 ms.
        const std::uint64_t start_ms = position_ / 16;
        position_ += kFrameSamples;
        // The span points into a local array that the next frame overwrites, so the callback must
        // copy what it wants to keep.
        if (frame) frame(start_ms, std::span<const std::int16_t>(values, kFrameSamples));
        if (level) level(std::min(static_cast<float>(largest) / 32768.0f, 1.0f));
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
}

void jam_mic_to_16k(Receiver<PcmMessage> &queue, std::uint64_t start_ms, const std::atomic<bool> &stop,
                    const FrameCallback &frame, const LevelCallback &level) {
    std::optional<MicConverter> converter;
    while (true) {
        PcmMessage message;
        // The wait is bounded so that `stop` is noticed even when no message comes.
        auto status = queue.recv_for(message, kPcmWake);
        if (status == Receiver<PcmMessage>::Status::Closed) return;
        if (stop.load()) return;
        if (status == Receiver<PcmMessage>::Status::Empty) continue;
        if (auto *restarted = std::get_if<PcmMessage::Restarted>(&message.what)) {
            // Before the first block there is no timeline to move, so a restart is ignored and
            // that block sets the anchor.
            if (converter) converter->restart_at(since(start_ms, restarted->at_ms));
            continue;
        }
        const auto &block = std::get<PcmMessage::Block>(message.what);
        const std::uint64_t end_ms = since(start_ms, block.at_ms);
        if (!converter) converter.emplace(end_ms);
        converter->convert(block, end_ms, frame, level);
    }
}

} // namespace tolva::jam
