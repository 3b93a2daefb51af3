// Real speech for tests: the 16 kHz mono LibriVox clips Debian's pocketsphinx test data carries.
#pragma once

#include <filesystem>
#include <vector>

namespace tolva::test {

// 16-bit mono PCM from a RIFF file, scaled as the microphone's samples are.
std::vector<float> read_wav(const std::filesystem::path &path);

// The LibriVox clips, in name order.
std::vector<std::filesystem::path> librivox_clips();

} // namespace tolva::test
