#include "speech_clips.h"

#include <algorithm>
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
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        std::uint32_t size = u32(at + 4);
        if (bytes.compare(at, 4, "data") == 0) {
            for (std::size_t i = at + 8; i + 2 <= at + 8 + size && i + 2 <= bytes.size(); i += 2) {
                std::int16_t s;
                std::memcpy(&s, bytes.data() + i, 2);
                out.push_back(static_cast<float>(s) * (1.0f / 32768.0f));
            }
            break;
        }
        at += 8 + size + (size & 1);
    }
    return out;
}

std::vector<std::filesystem::path> librivox_clips() {
    std::vector<std::filesystem::path> clips;
    for (const auto &entry : std::filesystem::directory_iterator("/usr/share/pocketsphinx/test/data/librivox"))
        if (entry.path().extension() == ".wav") clips.push_back(entry.path());
    std::sort(clips.begin(), clips.end());
    return clips;
}

} // namespace tolva::test
