/*
 * Keeps the HTTP options in the App's managed state and copies them, with the snapshot's server
 * and the held token, into each new ApiClient.
 */
#include "service/current_api.h"

#include <memory>
#include <string>

namespace tolva {

namespace {

struct InstalledHttp {
    std::shared_ptr<const HttpOptions> http;
};

} // namespace

void install_api_http(App &app, std::shared_ptr<const HttpOptions> http) {
    app.manage(std::make_shared<InstalledHttp>(InstalledHttp{std::move(http)}));
}

ApiClient current_api_client(Controller &ctl) {
    std::string origin = ctl.read([](const Snapshot &s) { return s.server; });
    auto installed = ctl.app().state<InstalledHttp>();
    // Default options apply both when nothing was installed and when the installed pointer is
    // null.
    return new_api_client(origin, ctl.token(), installed && installed->http ? *installed->http : HttpOptions{});
}

} // namespace tolva
