// The hand-over pass: one walk over the meetings folder inside each outbox drain cycle. It closes
// journals that a crash left recording, takes every stopped meeting of the current service as far as
// it goes, removes local copies the service safely holds, and publishes how many meetings are owed.
#pragma once

#include <cstdint>
#include <optional>

#include "service/api_client.h"
#include "state/controller.h"

namespace tolva {

inline constexpr std::uint64_t kDayMs = 86'400'000;
inline constexpr std::uint32_t kMaxKeepDays = 30;

// True while at least one meeting is owed to the service. `http` lets tests shorten deadlines.
bool handover_meetings(Controller &ctl, const HttpOptions &http = {});

// The `meetings_keep_days` setting for the pass: none when never set, else at most 30 days. Unset never
// removes a handed-over meeting; an explicit 0 removes one at once, once its transcript is proven.
std::optional<std::uint32_t> keep_days_setting(const App &app);

} // namespace tolva
