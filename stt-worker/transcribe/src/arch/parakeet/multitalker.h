// Speaker-attributed decoding with the diarizer a model embeds: the diarizer runs once over the
// recording on the speech encoder's chunk grid, every speaker it finds gets a decoding of its own
// (a cache-aware stream fed that speaker's activity, or one offline pass), and the speakers' results
// are merged into one transcript ordered by start time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/parakeet/model.h"
#include "transcribe.h"

namespace transcribe::parakeet {

// A probability counts as speech only strictly above this.
inline constexpr float kSpeakerActive = 0.5f;
// The log-mel value of silence: a rounded ln(2^-24), deliberately not the exact one.
inline constexpr float kSilenceLogMel = -16.6355f;

// One speaker's offline pass.
struct MultitalkerPass {
    bool diarize_mode = true; // false: the speaker's inactive features are blanked instead
    float threshold = kSpeakerActive;
    float log_floor = kSilenceLogMel;
    std::vector<float> spk_activity; // per encoder frame
    std::vector<float> bg_activity;  // per encoder frame: another active speaker talks
    std::vector<int32_t> keep_frames; // diarize mode: the encoder frames the pass decodes
};

// One speaker's decoded result; `speaker` is the diarizer column.
struct SpeakerDecode {
    int32_t speaker = 0;
    std::vector<transcribe_session::TokenEntry> tokens;
    std::vector<transcribe_session::WordEntry> words;
    std::vector<transcribe_session::SegmentEntry> segments;
    std::string text;
    std::string raw_text;
};

// The frame-major diarizer output: `frames` rows of `speakers` probabilities.
struct DiarOutput {
    const float *probs = nullptr;
    int frames = 0;
    int speakers = 0;

    float at(int64_t frame, int speaker) const;
    // The largest value of a column over frames [from, to); 0 for an empty range.
    float peak(int speaker, int64_t from, int64_t to) const;
    std::vector<float> column(int speaker) const;
};

// The columns above the threshold somewhere, ascending.
std::vector<int> active_speakers(const DiarOutput &d);
// 1.0 where another of the active speakers is above the threshold.
std::vector<float> background_activity(const DiarOutput &d, const std::vector<int> &active, int target);
// The background of one chunk as an older reference computed it: frames N … N + P − 1 where a column
// below `m` other than the target is above the threshold.
std::vector<float> compat_background(const DiarOutput &d, int64_t N, int P, int m, int target);
// The frames an offline diarize-mode pass keeps: the chunks of `chunk` frames in which the speaker
// talks, or talked in the chunk before; the last chunk carries one frame more.
std::vector<int32_t> offline_keep_list(const std::vector<float> &activity, int chunk);
// Maps a compressed-axis result (decoded from the kept frames only) back onto the recording's axis,
// `frame_ms` milliseconds per frame.
void remap_compressed_times(SpeakerDecode &d, int64_t frame_ms, const std::vector<int32_t> &keep);
// Blanks a speaker's silence in mel-major features: exact zeros become the log floor, every other
// value of a frame for which `active` answers false becomes 0.
template <class Active>
void mask_speaker_features(float *mel, int n_mels, int64_t frames, float log_floor, Active &&active) {
    std::vector<char> on(static_cast<size_t>(frames));
    for (int64_t t = 0; t < frames; ++t) on[static_cast<size_t>(t)] = active(t) ? 1 : 0;
    for (int b = 0; b < n_mels; ++b) {
        float *row = mel + static_cast<int64_t>(b) * frames;
        for (int64_t t = 0; t < frames; ++t) {
            if (row[t] == 0.0f) {
                row[t] = log_floor;
            } else if (on[static_cast<size_t>(t)] == 0) {
                row[t] = 0.0f;
            }
        }
    }
}

// The session's result from the speakers' results: segments by start (stable), speakers from 1,
// token, word and segment indexes re-based, texts joined with one space; then the speaker segments
// of the diarizer output and the run's timestamp kind. The decodes are consumed.
void merge_speaker_decodes(transcribe_session &s, std::vector<SpeakerDecode> &decodes, const DiarOutput &d,
                           double frame_ms, int32_t timestamps);

// The environment's choices, read at every run.
bool multitalker_masked_mode();
bool multitalker_offline();

// The diarizer over the whole recording, in streaming mode on the speech model's chunk grid; the
// output (`frame_ms` milliseconds per frame) stays in the session's diarizer scratch. Adds its time to
// `diar_us`.
int diarize_recording(ParakeetSession &s, const ParakeetModel &m, const float *pcm, int n, DiarOutput &out,
                      double &frame_ms, int64_t &diar_us);

int run_multitalker(ParakeetSession &s, const ParakeetModel &m, const float *pcm, int n,
                    const transcribe_run_params *params);

// Decodes each active speaker as a cache-aware stream fed its activity; adds to the three timings (µs).
int run_streaming_passes(ParakeetSession &s, const ParakeetModel &m, const float *pcm, int n,
                         const transcribe_run_params *params, const DiarOutput &d, const std::vector<int> &active,
                         bool diarize_mode, std::vector<SpeakerDecode> &out, int64_t &mel_us, int64_t &encode_us,
                         int64_t &decode_us);

} // namespace transcribe::parakeet
