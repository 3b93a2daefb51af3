// The log targets of the speech engine and of dictation (start-up, models, Takt import, typing).
#pragma once

#include <string_view>

namespace tolva {
inline constexpr std::string_view kDictateTarget = "tolva_app_lib::dictate";
// The worker client's lines, and what the engine in this process says.
inline constexpr std::string_view kEngineTarget = "tolva_dictate::engine";
} // namespace tolva

namespace tolva {
// The segment worker's lines.
inline constexpr std::string_view kStreamTarget = "tolva_dictate::stream";
// The clipboard's own lines.
inline constexpr std::string_view kPasteTarget = "tolva_app_lib::linux::paste";
} // namespace tolva
