// The standard output of a shell command, whole; empty when it cannot be started.
#pragma once

#include <array>
#include <cstdio>
#include <string>

namespace tolva::test {

inline std::string command_output(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
    return out;
}

} // namespace tolva::test
