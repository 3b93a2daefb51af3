// Log lines by target, and the targets that several parts of the program write to.
#pragma once

#include <spdlog/spdlog.h>

#include "base/log.h"

#include <string>
#include <string_view>

namespace tolva {

// Looks up the logger of a target by name on each call and writes one formatted record to it at
// info, warning or error level.
inline constexpr std::string_view kAppTarget = "tolva_app_lib";
// This and the two below sit under kAppTarget, so a filter directive for tolva_app_lib covers them
// too until a longer one names them: "tolva_app_lib=warn,tolva_app_lib::auth=debug" leaves auth at
// debug and outbox at warn.
inline constexpr std::string_view kAuthTarget = "tolva_app_lib::auth";
inline constexpr std::string_view kOutboxTarget = "tolva_app_lib::outbox";
inline constexpr std::string_view kMeetingTarget = "tolva_app_lib::meeting";

template <class... Args>
void log_info(std::string_view target, spdlog::format_string_t<Args...> format, Args &&...args) {
    log_target(target)->info(format, std::forward<Args>(args)...);
}
template <class... Args>
void log_warn(std::string_view target, spdlog::format_string_t<Args...> format, Args &&...args) {
    log_target(target)->warn(format, std::forward<Args>(args)...);
}
template <class... Args>
void log_error(std::string_view target, spdlog::format_string_t<Args...> format, Args &&...args) {
    log_target(target)->error(format, std::forward<Args>(args)...);
}

} // namespace tolva
