// Builds legacy whisper.cpp ".bin" files byte by byte for the loader tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tolva::test {

class LegacyBin {
public:
    LegacyBin &u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return *this;
    }
    LegacyBin &i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    LegacyBin &f32(float v) {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        return u32(u);
    }
    LegacyBin &raw(const std::string &s) {
        bytes += s;
        return *this;
    }

    // Magic, a tiny-but-valid Whisper geometry, a 80 x 201 filter bank and a 3-token vocabulary.
    static LegacyBin header(int32_t n_vocab = 51865, int32_t n_fft = 201) {
        LegacyBin b;
        b.u32(0x67676D6Cu);
        const int32_t hp[11] = {n_vocab, 1500, 64, 2, 2, 448, 64, 2, 2, 80, 1};
        for (int32_t v : hp) b.i32(v);
        b.i32(80).i32(n_fft);
        for (int i = 0; i < 80 * 201; ++i) b.f32(static_cast<float>(i % 7) * 0.125f);
        b.i32(3);
        for (const char *t : {"!", "hello", ""}) b.u32(static_cast<uint32_t>(std::strlen(t))).raw(t);
        return b;
    }

    // A tensor record with F32 data i * 0.5 (type 0) or F16 zeros (type 1).
    LegacyBin &tensor(const std::string &name, std::vector<int32_t> ne, int32_t type = 0) {
        i32(static_cast<int32_t>(ne.size())).i32(static_cast<int32_t>(name.size())).i32(type);
        size_t n = 1;
        for (int32_t e : ne) {
            i32(e);
            n *= static_cast<size_t>(e);
        }
        raw(name);
        for (size_t i = 0; i < n; ++i) {
            if (type == 0) {
                f32(static_cast<float>(i) * 0.5f);
            } else {
                bytes.append(2, '\0');
            }
        }
        return *this;
    }

    std::string bytes;
};

} // namespace tolva::test
