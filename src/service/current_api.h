// The API handle for the origin in force and the held token, with the HTTP options the program
// installed at start-up (tests shorten deadlines through them).
#pragma once

#include <memory>

#include "base/app.h"
#include "service/api_client.h"
#include "state/controller.h"

namespace tolva {

// Every handle made from now on reads `http` when it is made, so a change shows at once; a second
// install keeps the first.
void install_api_http(App &app, std::shared_ptr<const HttpOptions> http);

// A fresh API handle for the origin in force and the held token; nothing is cached.
ApiClient current_api_client(Controller &ctl);

} // namespace tolva
