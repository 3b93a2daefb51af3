// Record links: "tolva://record?request=<id>" from a web page or another app asks for a screen
// recording for a request the service holds. A valid link is checked with the service and puts up
// the record prompt; nothing is recorded or sent until the user presses Record.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "recording/record_link_text.h"

namespace tolva {

// The log target of record links.
inline constexpr std::string_view kLinkTarget = "tolva_app_lib::link";

class App;
class Controller;

// The request id of a record link; the text is taken exactly as it came (no trimming, no decoding).
std::expected<std::string, LinkRejection> parse_record_link(std::string_view link);

// One batch of URL texts (one delivery): at most the first valid link is acted on, on a task.
void handle_deep_links(App &app, const std::vector<std::string> &urls);

// Debounce, refusals, sign-in, the request check with the service and the prompt.
void record_link_flow(const std::shared_ptr<Controller> &ctl, const std::string &request_id);

// Idle or Failed becomes Asking with the request; false (nothing changed) in any other phase.
bool raise_link_prompt(Controller &ctl, const std::string &request_id, const std::string &brief);

// The service does not know this device's token: forget the sign-in and show the popover.
void sign_out_unrecognised_token(Controller &ctl);

// Installs handle_deep_links as the app's entry for link deliveries.
void install_record_links(App &app);

} // namespace tolva
