/*
 * Reads speech from WAV files and finds where a clip occurs in longer audio. find_clip slides the
 * clip over the audio with correlation_at, first on averaged samples and then on exact ones near
 * the best hit, and find_clip_pieces repeats that search for each piece. Scores are normalised, so
 * a louder or quieter playback matches equally well.
 */
#include "speech_clips.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "temp_dir.h"

namespace tolva::test {

std::vector<float> read_wav(const std::filesystem::path &path) {
    std::string bytes = read_file(path);
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    std::vector<float> out;
    // Chunks start after the 12-byte RIFF header, each with a 4-byte id and a 4-byte size.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        std::uint32_t size = u32(at + 4);
        if (bytes.compare(at, 4, "data") == 0) {
            // Stops at the chunk's end or the file's end, whichever comes first, so a cut-off file
            // yields the samples it has.
            for (std::size_t i = at + 8; i + 2 <= at + 8 + size && i + 2 <= bytes.size(); i += 2) {
                std::int16_t s;
                std::memcpy(&s, bytes.data() + i, 2);
                out.push_back(static_cast<float>(s) * (1.0f / 32768.0f));
            }
            break;
        }
        // Chunks are padded to even length: a size of 5 advances by 8 + 5 + 1 = 14 bytes.
        at += 8 + size + (size & 1);
    }
    return out;
}

std::vector<std::filesystem::path> librivox_clips() {
    std::vector<std::filesystem::path> clips;
    for (const auto &entry : std::filesystem::directory_iterator("/usr/share/pocketsphinx/test/data/librivox"))
        if (entry.path().extension() == ".wav") clips.push_back(entry.path());
    // Directory iteration has no defined order.
    std::sort(clips.begin(), clips.end());
    return clips;
}

double correlation_at(const std::vector<float> &audio, const std::vector<float> &clip, std::size_t lag) {
    double dot = 0, audio_power = 0, clip_power = 0;
    for (std::size_t i = 0; i < clip.size() && lag + i < audio.size(); ++i) {
        dot += static_cast<double>(audio[lag + i]) * clip[i];
        audio_power += static_cast<double>(audio[lag + i]) * audio[lag + i];
        clip_power += static_cast<double>(clip[i]) * clip[i];
    }
    // Both powers cover only the overlap; silence on either side gives 0 instead of a division by
    // zero.
    return audio_power > 0 && clip_power > 0 ? dot / std::sqrt(audio_power * clip_power) : 0;
}

ClipMatch find_clip(const std::vector<float> &audio, const std::vector<float> &clip) {
    constexpr std::size_t kStep = 8;
    auto averaged = [](const std::vector<float> &in) {
        // An incomplete last group is dropped: 20 samples give 2 averages.
        std::vector<float> out(in.size() / kStep);
        for (std::size_t i = 0; i < out.size(); ++i)
            for (std::size_t k = 0; k < kStep; ++k) out[i] += in[i * kStep + k] / kStep;
        return out;
    };
    const auto coarse_audio = averaged(audio), coarse_clip = averaged(clip);
    ClipMatch best;
    for (std::size_t lag = 0; lag + coarse_clip.size() <= coarse_audio.size(); ++lag) {
        const double c = correlation_at(coarse_audio, coarse_clip, lag);
        if (c > best.correlation) best = {c, lag * kStep};
    }
    // Searches two steps either side of the coarse hit: a hit at 80 tries lags 64 to 96.
    const std::size_t from = best.at > 2 * kStep ? best.at - 2 * kStep : 0;
    // Coarse scores come from averaged samples and could beat every exact one, so the comparison
    // starts afresh.
    best.correlation = 0;
    for (std::size_t lag = from; lag <= from + 4 * kStep && lag + clip.size() <= audio.size(); ++lag) {
        const double c = correlation_at(audio, clip, lag);
        if (c > best.correlation) best = {c, lag};
    }
    return best;
}

std::vector<ClipMatch> find_clip_pieces(const std::vector<float> &audio, const std::vector<float> &clip,
                                        std::size_t piece) {
    std::vector<ClipMatch> found;
    if (piece == 0) return found;
    // A remainder shorter than a piece is not searched: 2,500 samples in pieces of 1,000 give two
    // results.
    for (std::size_t from = 0; from + piece <= clip.size(); from += piece)
        found.push_back(find_clip(audio, std::vector<float>(clip.begin() + from, clip.begin() + from + piece)));
    return found;
}

} // namespace tolva::test
