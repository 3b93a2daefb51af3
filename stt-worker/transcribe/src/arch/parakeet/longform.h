// Long recordings on a model with a voice-activity head: the recording is scanned in large blocks
// for speech, cut in the middle of pauses whenever the uncut audio grows past one segment, and each
// piece is transcribed on its own. The cutting arithmetic sees the audio only through a callback, so
// it is testable without a model.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "arch/parakeet/model.h"
#include "transcribe.h"

namespace transcribe::parakeet {

namespace longform {

struct Params {
    int32_t sample_rate = 16000;
    double frame_seconds = 0.08;       // one voice-activity frame
    float speech_threshold = 0.5f;
    double min_speech_seconds = 0.1;
    double min_gap_seconds = 0.1;
    double max_segment_seconds = 30.0;
    double min_segment_seconds = 1.0;
    double min_pause_seconds = 0.2;
    double scan_block_seconds = 120.0;
    double short_block_seconds = 0.1;
    double min_block_seconds = 0.5;
    int32_t min_audio_samples = 320;   // shorter blocks are not worth a voice-activity pass
};

struct Segment {
    int64_t start = 0;  // first sample
    int64_t length = 0; // samples
};

// (start, end) in seconds.
using Span = std::pair<double, double>;

// Regions of speech of one block, in seconds from the block's start.
using BlockScan = std::function<int(int64_t start, int64_t length, std::vector<Span> &regions)>;

int64_t round_half_even(double v);
bool fits_one_segment(int64_t samples, const Params &p);
std::vector<int64_t> scan_block_sizes(int64_t samples, const Params &p);
std::vector<Span> speech_regions(const float *probs, int64_t count, const Params &p);
std::vector<Span> pauses_from_speech(std::vector<Span> regions, double total_seconds, const Params &p);
double next_cut(const std::vector<Span> &pauses, const Params &p);
int pause_segments(int64_t samples, const Params &p, const BlockScan &scan, std::vector<Segment> &out);

} // namespace longform

longform::Params longform_params(const ParakeetHParams &hp);

// Moves a piece's result onto the recording's time line after what is already joined: times are
// shifted by the piece's start and kept inside the piece, indexes follow the earlier pieces, texts
// are joined with one space, and the timings add up.
void join_piece(transcribe_session::ResultSet &joined, transcribe_session &piece, const longform::Segment &segment,
                int32_t sample_rate);

// Whether a recording of `samples` goes through the long-form path rather than one pass.
bool needs_long_form(const ParakeetModel &m, int64_t samples);

// Transcribes a recording longer than one segment piece by piece; leaves the joined result in the
// session (not ready when no piece held speech).
int run_longform(ParakeetSession &s, const ParakeetModel &m, const float *samples, int n,
                 const transcribe_run_params *params);

} // namespace transcribe::parakeet
