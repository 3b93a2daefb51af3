/*
 * Finds a logger by name in spdlog's registry or builds one from the default logger's sinks and
 * level and registers it, so that later calls share it.
 */
#include "module_logger.h"

namespace tolva {

std::shared_ptr<spdlog::logger> module_logger(const std::string &target) {
    if (auto found = spdlog::get(target)) return found;
    auto fallback = spdlog::default_logger();
    auto made = std::make_shared<spdlog::logger>(target, fallback->sinks().begin(), fallback->sinks().end());
    // Copied once, at creation.
    made->set_level(fallback->level());
    try {
        spdlog::register_logger(made);
    } catch (const spdlog::spdlog_ex &) {
        // Another thread registered it first.
        if (auto found = spdlog::get(target)) return found;
    }
    return made;
}

} // namespace tolva
