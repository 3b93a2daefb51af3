// The log target of dictation's start-up, model handling and Takt import.
#pragma once

#include <string_view>

namespace tolva {
inline constexpr std::string_view kDictateTarget = "tolva_app_lib::dictate";
} // namespace tolva
