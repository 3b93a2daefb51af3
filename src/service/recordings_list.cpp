#include "service/recordings_list.h"

#include "service/meeting_jam_list_endpoints.h"
#include "base/log_targets.h"

namespace tolva {

std::expected<nlohmann::ordered_json, std::string> recordings_list(const ApiClient &api) {
    auto answer = request_recordings_list(api);
    if (!answer) {
        // "server" when the service answered with an error status; "network" for no usable answer.
        auto kind = answer.error().kind == ApiError::Kind::Status ? "server" : "network";
        log_warn(kAppTarget, "[tolva/recordings] list failed: {}", kind);
        return std::unexpected(std::string(kRecordingsListFailed));
    }
    auto rows = nlohmann::ordered_json::array();
    for (const auto &row : answer->recordings) {
        if (rows.size() == kRecordingsListLimit) break;
        rows.push_back(mine_row_json(row));
    }
    return rows;
}

} // namespace tolva
