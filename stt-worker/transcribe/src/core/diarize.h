// Turning per-frame speaker probabilities into speaker segments.
#pragma once

#include <vector>

#include "core/session.h"

namespace transcribe {

// A fresh builder, one push, close, snapshot: the segments of one whole recording.
void probs_to_segments(const float *probs, int n_frames, int n_speakers, double frame_ms,
                       std::vector<SpeakerSegmentEntry> &out);

} // namespace transcribe
