// Real speech for tests: the 16 kHz mono LibriVox clips Debian's pocketsphinx test data carries.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

namespace tolva::test {

// 16-bit mono PCM from a RIFF file, scaled as the microphone's samples are.
std::vector<float> read_wav(const std::filesystem::path &path);

// The LibriVox clips, in name order.
std::vector<std::filesystem::path> librivox_clips();

struct ClipMatch {
    double correlation = 0;
    std::size_t at = 0; // sample index in the searched audio
};

// Normalised correlation of `clip` with `audio` at `lag`.
double correlation_at(const std::vector<float> &audio, const std::vector<float> &clip, std::size_t lag);

// Where `clip` best matches `audio` (both at one rate): a search over every lag on 8-sample averages
// (speech lives below their 1 kHz at 16 kHz), then the exact samples around the coarse answer.
ClipMatch find_clip(const std::vector<float> &audio, const std::vector<float> &clip);

// `clip` cut into whole pieces of `piece` samples, each found in `audio` on its own. Playback on a
// busy machine can drop or stretch a moment, which shifts everything after it: a whole-clip
// correlation then measures the machine's load rather than whether the clip was played.
std::vector<ClipMatch> find_clip_pieces(const std::vector<float> &audio, const std::vector<float> &clip,
                                        std::size_t piece);

} // namespace tolva::test
