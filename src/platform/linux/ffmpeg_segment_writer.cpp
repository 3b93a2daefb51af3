// Segment writer on FFmpeg: libx264 for video, FFmpeg's AAC encoder for audio, the MP4 muxer in
// fragmented mode writing into memory. A fragment is cut just before each key frame, and key frames
// are forced once per interval, so every segment after the initialization segment starts with one.
#include "platform/segment_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <climits>
#include <cstring>

namespace tolva::platform {
namespace {

std::string av_error_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

// Longest stretch of silence put in for a gap in the microphone (10 minutes at 48 kHz).
constexpr int64_t kMaxGapSamples = 48'000LL * 600;

class FfmpegSegmentWriter final : public SegmentWriter {
public:
    FfmpegSegmentWriter(const SegmentWriterConfig &config, SegmentSink sink)
        : config_(config), sink_(std::move(sink)), channels_(std::max(1, config.audio_channels)) {}

    ~FfmpegSegmentWriter() override {
        sws_freeContext(sws_);
        av_frame_free(&video_frame_);
        av_frame_free(&audio_frame_);
        av_packet_free(&packet_);
        av_packet_free(&held_video_);
        avcodec_free_context(&video_encoder_);
        avcodec_free_context(&audio_encoder_);
        if (muxer_ != nullptr) {
            if (io_ != nullptr) {
                av_freep(&io_->buffer);
                avio_context_free(&io_);
            }
            avformat_free_context(muxer_);
        }
    }

    std::string open() {
        int err = avformat_alloc_output_context2(&muxer_, nullptr, "mp4", nullptr);
        if (err < 0 || muxer_ == nullptr) return "no MP4 muxer: " + av_error_text(err);
        constexpr int kIoBuffer = 1 << 16;
        auto *io_buffer = static_cast<unsigned char *>(av_malloc(kIoBuffer));
        io_ = avio_alloc_context(io_buffer, kIoBuffer, 1, this, nullptr, &FfmpegSegmentWriter::write_bytes, nullptr);
        if (io_ == nullptr) return "out of memory";
        io_->seekable = 0;
        muxer_->pb = io_;
        muxer_->flags |= AVFMT_FLAG_CUSTOM_IO;
        packet_ = av_packet_alloc();
        held_video_ = av_packet_alloc();
        if (packet_ == nullptr || held_video_ == nullptr) return "out of memory";

        if (!audio_only()) {
            if (auto e = open_video(); !e.empty()) return e;
        }
        if (config_.audio_rate != 0) {
            if (auto e = open_audio(); !e.empty()) return e;
        }

        AVDictionary *options = nullptr;
        av_dict_set(&options, "movflags", "frag_custom+empty_moov+default_base_moof+skip_trailer", 0);
        err = avformat_write_header(muxer_, &options);
        av_dict_free(&options);
        if (err < 0) {
            if (audio_only()) return "The audio encoder could not start: " + av_error_text(err);
            return "the MP4 muxer refused the tracks: " + av_error_text(err);
        }
        avio_flush(io_);
        emit_pending(); // the initialization segment
        return {};
    }

    bool append_video(const Frame &frame, int64_t pts_us) override {
        if (failed_ || finished_) return false;
        if (frame.width <= 0 || frame.height <= 0 || frame.stride < frame.width * 4 ||
            frame.bgra.size() < static_cast<size_t>(frame.stride) * static_cast<size_t>(frame.height))
            return false;
        // Pictures sit on the grid of the nominal frame rate, one at most per step: a player that
        // steps through the file at that rate never finds two pictures at one time. A picture that
        // comes before the next free step is dropped, which caps the rate without moving the time line.
        if (pts_us < 0) return false;
        const int64_t rate = std::max(1, config_.frame_rate);
        const int64_t step = (pts_us * rate + 500'000) / 1'000'000;
        if (last_video_step_ != INT64_MIN && step <= last_video_step_) return false;
        pts_us = step * 1'000'000 / rate;

        sws_ = sws_getCachedContext(sws_, frame.width, frame.height, AV_PIX_FMT_BGRA, config_.width, config_.height,
                                    AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (sws_ == nullptr) return fail("no pixel converter");
        if (int err = av_frame_make_writable(video_frame_); err < 0) return fail(av_error_text(err));
        const uint8_t *src[1] = {frame.bgra.data()};
        const int src_stride[1] = {frame.stride};
        sws_scale(sws_, src, src_stride, 0, frame.height, video_frame_->data, video_frame_->linesize);

        const bool key = last_key_pts_ == INT64_MIN || pts_us - last_key_pts_ >= config_.max_key_interval_us;
        video_frame_->pts = pts_us;
        video_frame_->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (key) last_key_pts_ = pts_us;
        const bool first = last_video_pts_ == INT64_MIN;
        last_video_pts_ = pts_us;
        last_video_step_ = step;
        if (!encode(video_encoder_, video_frame_, video_stream_, true)) return false;
        if (first && audio_encoder_ != nullptr) {
            // The muxer starts every track's timeline at the first picture: with no edit list in
            // fragmented files it folds an audio track that starts elsewhere onto that point, and its
            // first packet then has no duration (or shares its decode time with the next). So the
            // track starts exactly at the picture. The AAC encoder stamps its first packet (the
            // priming) this many samples before the first sample it is given, so that sample is the
            // one this far after the picture.
            audio_floor_ = pts_us * static_cast<int64_t>(config_.audio_rate) / 1'000'000 +
                           std::max(0, audio_encoder_->initial_padding);
            align_audio_to_floor();
            drain_audio(false); // a failure shows in failed()
        }
        return true;
    }

    bool append_audio(const float *samples, size_t count, int64_t pts_samples) override {
        if (failed_ || finished_ || audio_encoder_ == nullptr) return false;
        const auto channels = static_cast<size_t>(channels_);
        count -= count % channels;
        if (count == 0) return true;
        if (audio_floor_ != INT64_MIN && pts_samples < audio_floor_) {
            const int64_t early = audio_floor_ - pts_samples;
            if (early >= static_cast<int64_t>(count / channels)) return true;
            samples += early * static_cast<int64_t>(channels);
            count -= static_cast<size_t>(early) * channels;
            pts_samples = audio_floor_;
        }
        // Once the start is known the track begins there; a later first sample is preceded by silence.
        if (audio_next_pts_ == INT64_MIN) audio_next_pts_ = audio_floor_ != INT64_MIN ? audio_floor_ : pts_samples;
        const int64_t buffered_end = audio_next_pts_ + static_cast<int64_t>(pending_audio_.size() / channels);
        if (pts_samples > buffered_end) {
            const int64_t gap = std::min(pts_samples - buffered_end, kMaxGapSamples);
            pending_audio_.insert(pending_audio_.end(), static_cast<size_t>(gap) * channels, 0.0f);
        } else if (pts_samples < buffered_end) {
            // Overlapping audio would run the track backwards; keep only what is new.
            const auto overlap = static_cast<size_t>(buffered_end - pts_samples) * channels;
            if (overlap >= count) return false;
            samples += overlap;
            count -= overlap;
        }
        pending_audio_.insert(pending_audio_.end(), samples, samples + count);
        // Audio waits for the first picture: FFmpeg's MP4 muxer aborts the process (an assertion on
        // a sample duration) when audio that starts after the first pictures reaches it before them.
        if (!audio_only() && last_video_pts_ == INT64_MIN) return true;
        return drain_audio(false);
    }

    void finish() override {
        if (finished_) return;
        finished_ = true;
        if (failed_) return;
        if (audio_encoder_ != nullptr) {
            drain_audio(true);
            encode(audio_encoder_, nullptr, audio_stream_, false);
        }
        if (video_encoder_ != nullptr) encode(video_encoder_, nullptr, video_stream_, true);
        if (failed_) return;
        // The last picture has no successor to end it: it lasts one nominal step.
        write_held_video(1'000'000 / std::max(1, config_.frame_rate));
        if (failed_) return;
        flush_fragment();
        av_write_trailer(muxer_);
        avio_flush(io_);
        pending_.clear(); // nothing after the last fragment is a segment
    }

    bool failed() const override { return failed_; }
    std::string error() const override { return error_; }

private:
    std::string open_video() {
        const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
        if (codec == nullptr) return "no H.264 encoder";
        video_encoder_ = avcodec_alloc_context3(codec);
        video_encoder_->width = config_.width;
        video_encoder_->height = config_.height;
        video_encoder_->pix_fmt = AV_PIX_FMT_YUV420P;
        video_encoder_->time_base = AVRational{1, 1'000'000};
        video_encoder_->framerate = AVRational{config_.frame_rate, 1};
        video_encoder_->bit_rate = config_.video_bit_rate;
        video_encoder_->gop_size = INT_MAX / 2; // key frames are forced by time instead
        video_encoder_->max_b_frames = 0;       // no frame reordering
        video_encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        av_opt_set(video_encoder_->priv_data, "preset", "veryfast", 0);
        av_opt_set(video_encoder_->priv_data, "tune", "zerolatency", 0);
        av_opt_set(video_encoder_->priv_data, "profile", "high", 0);
        av_opt_set(video_encoder_->priv_data, "forced-idr", "1", 0);
        av_opt_set(video_encoder_->priv_data, "x264-params", "scenecut=0", 0);
        if (int err = avcodec_open2(video_encoder_, codec, nullptr); err < 0)
            return "the H.264 encoder did not open: " + av_error_text(err);
        video_stream_ = avformat_new_stream(muxer_, nullptr);
        video_stream_->time_base = AVRational{1, 90'000};
        avcodec_parameters_from_context(video_stream_->codecpar, video_encoder_);
        video_frame_ = av_frame_alloc();
        video_frame_->format = AV_PIX_FMT_YUV420P;
        video_frame_->width = config_.width;
        video_frame_->height = config_.height;
        if (int err = av_frame_get_buffer(video_frame_, 0); err < 0) return av_error_text(err);
        return {};
    }

    bool audio_only() const { return config_.width == 0 && config_.height == 0; }

    std::string open_audio() {
        const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (codec == nullptr) return audio_only() ? "The audio encoder is not available." : "no AAC encoder";
        audio_encoder_ = avcodec_alloc_context3(codec);
        audio_encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        audio_encoder_->sample_rate = static_cast<int>(config_.audio_rate);
        av_channel_layout_default(&audio_encoder_->ch_layout, channels_);
        audio_encoder_->bit_rate = config_.audio_bit_rate;
        audio_encoder_->time_base = AVRational{1, static_cast<int>(config_.audio_rate)};
        audio_encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (int err = avcodec_open2(audio_encoder_, codec, nullptr); err < 0) {
            if (audio_only()) return "The audio format could not be described (status " + std::to_string(err) + ").";
            return "the AAC encoder did not open: " + av_error_text(err);
        }
        audio_stream_ = avformat_new_stream(muxer_, nullptr);
        audio_stream_->time_base = AVRational{1, static_cast<int>(config_.audio_rate)};
        avcodec_parameters_from_context(audio_stream_->codecpar, audio_encoder_);
        audio_frame_ = av_frame_alloc();
        audio_frame_->format = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_copy(&audio_frame_->ch_layout, &audio_encoder_->ch_layout);
        audio_frame_->sample_rate = audio_encoder_->sample_rate;
        audio_frame_->nb_samples = audio_encoder_->frame_size;
        if (int err = av_frame_get_buffer(audio_frame_, 0); err < 0) return av_error_text(err);
        return {};
    }

    // Audio held back until the first picture starts exactly at `audio_floor_`: what came earlier goes,
    // and a later start is preceded by silence. Dropping the early part also keeps FFmpeg's MP4 muxer
    // from aborting the process (an assertion on a sample duration) at a segment cut when the track
    // held a single packet from before the first picture, as in a recording stopped right after it began.
    void align_audio_to_floor() {
        if (audio_next_pts_ == INT64_MIN) return;
        if (audio_next_pts_ < audio_floor_) {
            const auto early = static_cast<size_t>(audio_floor_ - audio_next_pts_);
            const size_t dropped = std::min(early, pending_audio_.size());
            pending_audio_.erase(pending_audio_.begin(), pending_audio_.begin() + static_cast<std::ptrdiff_t>(dropped));
            audio_next_pts_ = pending_audio_.empty() ? INT64_MIN : audio_floor_;
        } else if (audio_next_pts_ > audio_floor_) {
            const int64_t late = std::min(audio_next_pts_ - audio_floor_, kMaxGapSamples);
            pending_audio_.insert(pending_audio_.begin(), static_cast<size_t>(late), 0.0f);
            audio_next_pts_ -= late;
        }
    }

    bool drain_audio(bool last) {
        const size_t frame_size = static_cast<size_t>(audio_encoder_->frame_size);
        const auto channels = static_cast<size_t>(channels_);
        const size_t frames = pending_audio_.size() / channels;
        size_t used = 0; // frames
        while (!failed_ && (frames - used >= frame_size || (last && used < frames))) {
            const size_t n = std::min(frame_size, frames - used);
            if (int err = av_frame_make_writable(audio_frame_); err < 0) return fail(av_error_text(err));
            audio_frame_->nb_samples = static_cast<int>(n);
            const float *from = pending_audio_.data() + used * channels;
            for (size_t c = 0; c < channels; ++c) {
                auto *plane = reinterpret_cast<float *>(audio_frame_->data[c]);
                for (size_t i = 0; i < n; ++i) plane[i] = from[i * channels + c];
            }
            audio_frame_->pts = audio_next_pts_;
            audio_next_pts_ += static_cast<int64_t>(n);
            used += n;
            encode(audio_encoder_, audio_frame_, audio_stream_, false);
        }
        pending_audio_.erase(pending_audio_.begin(),
                             pending_audio_.begin() + static_cast<std::ptrdiff_t>(used * channels));
        return !failed_;
    }

    bool encode(AVCodecContext *encoder, AVFrame *frame, AVStream *stream, bool is_video) {
        if (int err = avcodec_send_frame(encoder, frame); err < 0 && err != AVERROR_EOF)
            return fail("encoder: " + av_error_text(err));
        for (;;) {
            const int err = avcodec_receive_packet(encoder, packet_);
            if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return true;
            if (err < 0) return fail("encoder: " + av_error_text(err));
            if (is_video) {
                if (!take_video_packet()) return false;
                continue;
            }
            if (audio_only()) {
                // Without pictures the audio cuts the segments, one per second of its own time line.
                // The first segment also holds the encoder's priming, which comes before 0.
                if (next_audio_cut_ == INT64_MIN) next_audio_cut_ = encoder->sample_rate;
                if (packet_->pts >= next_audio_cut_) {
                    flush_fragment();
                    next_audio_cut_ += encoder->sample_rate;
                }
            }
            if (!write_packet(packet_, encoder, stream)) return false;
        }
    }

    bool write_packet(AVPacket *packet, AVCodecContext *encoder, AVStream *stream) {
        av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
        packet->stream_index = stream->index;
        const int werr = av_write_frame(muxer_, packet);
        av_packet_unref(packet);
        if (werr < 0) return fail("muxer: " + av_error_text(werr));
        return true;
    }

    // Pictures come at a variable rate, and a fragment's last picture lasts until the next fragment
    // begins: the muxer starts the next fragment's time where the last sample's duration ends. So
    // each picture waits for the next one, which gives its exact duration, and a key picture cuts
    // the fragment only after the one before it is written. Taken by guess, the duration would move
    // every later picture at each cut, and a short guess would put two pictures at one time.
    bool take_video_packet() {
        const bool key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
        if (held_video_->data != nullptr) {
            if (!write_held_video(std::max<int64_t>(1, packet_->dts - held_video_->dts))) return false;
            if (key) {
                flush_fragment();
                if (failed_) return false;
            }
        }
        av_packet_unref(held_video_);
        av_packet_move_ref(held_video_, packet_);
        return true;
    }

    bool write_held_video(int64_t duration) {
        if (held_video_ == nullptr || held_video_->data == nullptr) return true;
        held_video_->duration = duration;
        if (!write_packet(held_video_, video_encoder_, video_stream_)) return false;
        return true;
    }

    void flush_fragment() {
        if (av_write_frame(muxer_, nullptr) < 0) {
            fail("muxer could not cut a segment");
            return;
        }
        avio_flush(io_);
        emit_pending();
    }

    void emit_pending() {
        if (pending_.empty()) return;
        std::vector<uint8_t> segment;
        segment.swap(pending_);
        if (sink_) sink_(std::move(segment));
    }

    bool fail(std::string why) {
        if (!failed_) error_ = std::move(why);
        failed_ = true;
        return false;
    }

    static int write_bytes(void *opaque, uint8_t *data, int size) {
        auto *self = static_cast<FfmpegSegmentWriter *>(opaque);
        self->pending_.insert(self->pending_.end(), data, data + size);
        return size;
    }

    SegmentWriterConfig config_;
    SegmentSink sink_;
    AVFormatContext *muxer_ = nullptr;
    AVIOContext *io_ = nullptr;
    AVPacket *packet_ = nullptr;
    AVPacket *held_video_ = nullptr; // the newest picture, written once the next one (or the end) comes
    AVCodecContext *video_encoder_ = nullptr;
    AVStream *video_stream_ = nullptr;
    AVFrame *video_frame_ = nullptr;
    SwsContext *sws_ = nullptr;
    AVCodecContext *audio_encoder_ = nullptr;
    AVStream *audio_stream_ = nullptr;
    AVFrame *audio_frame_ = nullptr;
    std::vector<float> pending_audio_;
    int64_t audio_next_pts_ = INT64_MIN;
    int64_t audio_floor_ = INT64_MIN; // the first sample kept once the first picture is known (see append_video)
    int64_t last_key_pts_ = INT64_MIN;
    int64_t last_video_pts_ = INT64_MIN;
    int64_t last_video_step_ = INT64_MIN; // on the nominal frame rate's grid
    int channels_ = 1;
    int64_t next_audio_cut_ = INT64_MIN; // audio alone: the first sample of the next segment
    bool failed_ = false;
    bool finished_ = false;
    std::string error_;
    std::vector<uint8_t> pending_;
};

} // namespace

std::expected<std::unique_ptr<SegmentWriter>, std::string> open_segment_writer(const SegmentWriterConfig &config,
                                                                              SegmentSink on_segment) {
    const bool audio_only = config.width == 0 && config.height == 0 && config.audio_rate != 0;
    if (!audio_only &&
        (config.width < 2 || config.height < 2 || (config.width % 2) != 0 || (config.height % 2) != 0))
        return std::unexpected("The video encoder is not available.");
    // FFmpeg's own chatter stays out of the program's standard error; failures are reported as values.
    av_log_set_level(AV_LOG_ERROR);
    auto writer = std::make_unique<FfmpegSegmentWriter>(config, std::move(on_segment));
    if (std::string err = writer->open(); !err.empty()) return std::unexpected(err);
    return writer;
}

} // namespace tolva::platform
