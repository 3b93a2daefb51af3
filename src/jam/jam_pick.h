// The window picker's view of the screen: the listing of windows that can be picked and the
// front-to-back bounds that clicks and the pointer are tested against. Blocking: worker threads only.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/screen_source.h"
#include "jam/picker.h"

namespace tolva {

// The shareable windows with their on-screen order, layer and owner; the screen's error sentence
// when it cannot be read (at most 10 s).
std::expected<std::vector<jam::ListedWindow>, std::string> list_shareable_windows(platform::ScreenSource &screen);
// Every window on screen, front to back; empty when the list cannot be read.
std::vector<jam::WindowBounds> window_bounds_list(platform::ScreenSource &screen);

} // namespace tolva
