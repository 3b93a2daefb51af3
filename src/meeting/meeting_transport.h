// The meeting driver's way to the service: the create, part, transcript, hand-over and delete calls
// of the API client, their answers reduced to what the driver acts on.
#pragma once

#include "service/api_client.h"
#include "meeting/driver.h"

namespace tolva {

class ServiceMeetingTransport final : public MeetingTransport {
public:
    explicit ServiceMeetingTransport(ApiClient api) : api_(std::move(api)) {}

    MeetingCreation create() override;
    std::optional<std::uint16_t> upload_part(const std::string &id, std::uint32_t n, const std::string &bytes,
                                             const std::optional<std::string> &lease) override;
    ServiceAnswer post_handover(const std::string &id, const nlohmann::json &body,
                                const std::optional<std::string> &lease) override;
    ServiceAnswer post_transcript(const std::string &id, std::string body,
                                  const std::optional<std::string> &lease) override;
    void delete_recording(const std::string &id) override;

private:
    ApiClient api_;
};

} // namespace tolva
