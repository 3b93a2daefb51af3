// Reference-pick files as a developer's folder could hold them: the first byte is the count the
// compression expects, the rest the file. A file is read whole or refused, never read past or
// allocated for from its own header.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "arch/nemotron3_diar/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int64_t expected = data[0];
    std::istringstream in(std::string(reinterpret_cast<const char *>(data) + 1, size - 1));
    std::vector<int64_t> out;
    if (transcribe::nemotron3_diar::read_npy_1d(in, expected, out) && static_cast<int64_t>(out.size()) != expected) {
        __builtin_trap();
    }
    return 0;
}
