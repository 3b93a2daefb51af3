// The logger of one module, named by its log target (for example "tolva_app_lib::relay").
// It writes to the sinks of the default logger unless a logger of that name was registered
// before (tests register one that keeps the lines).
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace tolva {

std::shared_ptr<spdlog::logger> module_logger(const std::string &target);

} // namespace tolva
