// H.264 (+ optional mono AAC) into fragmented MPEG-4, handed out as an initialization segment and then
// one segment per second, each starting at a key frame. Without a picture size the file holds audio
// alone, of one or more channels, cut into one segment per second of audio.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/screen_source.h"

namespace tolva::platform {

struct SegmentWriterConfig {
    int width = 0;
    int height = 0;
    int frame_rate = 30;
    int64_t video_bit_rate = 2'500'000;
    int64_t max_key_interval_us = 1'000'000; // also the segment length
    uint32_t audio_rate = 0;                 // 0: no audio track
    int64_t audio_bit_rate = 0;
    int audio_channels = 1; // samples of a block are interleaved
};

using SegmentSink = std::function<void(std::vector<uint8_t>)>;

class SegmentWriter {
public:
    virtual ~SegmentWriter() = default;
    // pts_us on the file's time line; frames must come in increasing time. False: the frame was dropped.
    virtual bool append_video(const Frame &frame, int64_t pts_us) = 0;
    // count samples of all channels, interleaved; pts in frames at the audio rate. A later block may
    // start after a gap, which becomes silence.
    virtual bool append_audio(const float *samples, size_t count, int64_t pts_samples) = 0;
    // Writes what is buffered and hands out the last segments. The writer takes nothing afterwards.
    virtual void finish() = 0;
    // Not writing any more (an encoder or muxer error): appends are refused.
    virtual bool failed() const = 0;
    virtual std::string error() const = 0;
};

std::expected<std::unique_ptr<SegmentWriter>, std::string> open_segment_writer(const SegmentWriterConfig &config,
                                                                              SegmentSink on_segment);

} // namespace tolva::platform

namespace tolva {

// Makes the writer of a capture's segments (the program installs the FFmpeg one; tests give fakes).
using WriterFactory = std::function<std::expected<std::unique_ptr<platform::SegmentWriter>, std::string>(
    const platform::SegmentWriterConfig &, platform::SegmentSink)>;

} // namespace tolva
