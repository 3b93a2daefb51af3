// What happens around a Jam's start: the memory of a service without Jam, and the short hint line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tolva {

class Controller;

inline constexpr std::chrono::milliseconds kJamHintShown{3000};
inline constexpr std::chrono::milliseconds kNoJamNotice{6000};

// The service refused a Jam: remembered for this origin (for a day), the start undone, and said.
void jam_unsupported(const std::shared_ptr<Controller> &ctl);
// Shows `text` in the Jam's hint line for 3 s unless a newer hint replaced it.
void show_jam_hint(const std::shared_ptr<Controller> &ctl, std::string text);

} // namespace tolva
