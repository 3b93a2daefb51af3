// What the program answers where a feature is not part of this version yet: its commands refuse
// with these sentences and its shortcuts show them.
#pragma once

#include <string_view>

namespace tolva {

inline constexpr std::string_view kJamNotBuilt = "Jam isn't available in this version yet.";

} // namespace tolva
