// The labels of windows that modules below the windows look for: the call watcher stays quiet while
// the onboarding window is open.
#pragma once

#include <string_view>

namespace tolva {

inline constexpr std::string_view kOnboardingWindow = "onboarding";

} // namespace tolva
