/*
 * Reads the computer's display name from the machine's settings file, and asks the kernel for the
 * host name if that gives nothing.
 */
#include "platform/computer_name.h"

#include <unistd.h>

#include <array>
#include <fstream>

namespace tolva::platform {

std::optional<std::string> computer_name() {
    // systemd keeps the name a person chose in /etc/machine-info.
    std::ifstream info("/etc/machine-info");
    for (std::string line; std::getline(info, line);) {
        if (!line.starts_with("PRETTY_HOSTNAME=")) continue;
        auto value = line.substr(16);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // An empty value does not end the search: later lines and then the host name still get
        // their turn.
        if (!value.empty()) return value;
    }
    std::array<char, 256> name{};
    // The last byte stays zero, so the text is terminated even if the name is cut off.
    if (::gethostname(name.data(), name.size() - 1) != 0) return std::nullopt;
    return std::string(name.data());
}

} // namespace tolva::platform
