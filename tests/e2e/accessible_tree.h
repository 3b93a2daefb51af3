// The running program's windows as the AT-SPI registry on the test's session bus shows them: what
// a screen reader would find and press. Pages in the web views appear there too.
#pragma once

#include <string>

namespace tolva::test {

// Presses the first element of the application named `application` whose accessible name is
// `name` (its first action: "press" or "click"). False when there is no such element yet.
bool press_accessible(const std::string &application, const std::string &name);

// Whether some element of `application` holds exactly `text` as its text.
bool shows_accessible_text(const std::string &application, const std::string &text);

} // namespace tolva::test
