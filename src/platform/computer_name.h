// The computer's name, as the service's device list shows it after a sign-in.
#pragma once

#include <optional>
#include <string>

namespace tolva::platform {

// The pretty host name when one is set, else the host name; none when neither can be read.
std::optional<std::string> computer_name();

} // namespace tolva::platform
