// An API handle pointed at a fresh stand-in service, with every request's nominal deadline recorded,
// and what the tests of the service's calls share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/api_client.h"
#include "user_info_equality.h"
#include "stand_in_service.h"

namespace tolva::test {

struct Deadlines {
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> seen;
    std::chrono::milliseconds last() {
        std::lock_guard lock(mutex);
        return seen.empty() ? std::chrono::milliseconds(-1) : seen.back();
    }
};

class ServiceTest : public ::testing::Test {
protected:
    // Deadlines are cut to one second so that a stand-in delay of a few seconds proves a time-out quickly,
    // while an ordinary answer on a busy machine still arrives in time.
    ApiClient client(std::optional<std::string> token = "tva_secret", std::string origin = "") {
        auto deadlines = deadlines_;
        HttpOptions options;
        options.deadline_limit = std::chrono::milliseconds(1000);
        options.observe = [deadlines](const HttpRequest &request) {
            std::lock_guard lock(deadlines->mutex);
            deadlines->seen.push_back(request.deadline);
        };
        return new_api_client(origin.empty() ? service.origin() : origin, std::move(token), std::move(options));
    }
    std::chrono::milliseconds last_deadline() { return deadlines_->last(); }

    StandInService service;
    std::shared_ptr<Deadlines> deadlines_ = std::make_shared<Deadlines>();
};

// A reply that outlasts the shortened deadline.
inline ServiceReply slow_reply(std::string body = "{}") {
    return ServiceReply{.body = std::move(body), .delay = std::chrono::milliseconds(4000)};
}

// An origin on which nothing listens.
std::string refused_origin();

// A recording id as the service hands them out, and the path of that recording's calls.
inline const std::string kRecordingId = "Ab3-_xYz0123";
inline const std::string kRecordingPath = "/api/recordings/" + kRecordingId;

// The value of `name` in a URL's query, empty when the query has none.
inline std::string query_value(const std::string &url, const std::string &name) {
    auto at = url.find(name + "=");
    if (at == std::string::npos) return "";
    auto end = url.find('&', at);
    return url.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
}

} // namespace tolva::test
