// The notices text of the settings page's credits: the outside code and models that dictation uses,
// with their licences, as one Markdown document.
#pragma once

#include <string_view>

namespace tolva {

std::string_view notices_text();

} // namespace tolva
