// The log target of the meeting subsystem.
#pragma once

#include <string_view>

#include "service/service_log.h"

namespace tolva {
inline constexpr std::string_view kMeetingTarget = "tolva_app_lib::meeting";
} // namespace tolva
