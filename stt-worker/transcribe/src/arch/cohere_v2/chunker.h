// Cutting long audio into pieces no longer than the encoder's training clip, each cut placed at the
// quietest window shortly before the clip boundary.
#pragma once

#include <cstdint>
#include <vector>

namespace transcribe::cohere_v2 {

struct ChunkerParams {
    int32_t sample_rate = 0;
    float max_audio_clip_s = 0.0f;
    float overlap_s = 0.0f;
    int32_t energy_window_samples = 0;
};

struct ChunkSpan {
    uint64_t start = 0;
    uint64_t end = 0; // exclusive
};

bool fits_single_pass(uint64_t n, const ChunkerParams &p);
// Consecutive pieces covering [0, n) without gaps or overlaps.
std::vector<ChunkSpan> split_audio_chunks_energy(const float *samples, uint64_t n, const ChunkerParams &p);

} // namespace transcribe::cohere_v2
