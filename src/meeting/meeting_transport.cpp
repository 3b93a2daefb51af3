/*
 * Forwards the steps of a meeting's upload to the free functions of the service client through the
 * one ApiClient it holds, and reduces what comes back. A creation is classified from its answer, a
 * part upload becomes a status or nothing, and the hand-over and transcript posts share one
 * conversion.
 */
#include "meeting/meeting_transport.h"

#include "service/meeting_jam_list_endpoints.h"
#include "service/recording_endpoints.h"

namespace tolva {

namespace {

ServiceAnswer service_answer(PostOutcome outcome) {
    return {outcome.answered, outcome.status, std::move(outcome.code), std::move(outcome.missing)};
}

} // namespace

MeetingCreation ServiceMeetingTransport::create() {
    auto outcome = create_meeting_recording(api_);
    return {classify_create_answer(outcome.answered, outcome.status, outcome.meeting), std::move(outcome.id),
            std::move(outcome.relay_owner), outcome.cap_ms, outcome.status, outcome.meeting};
}

std::optional<std::uint16_t> ServiceMeetingTransport::upload_part(const std::string &id, std::uint32_t n,
                                                                  const std::string &bytes,
                                                                  const std::optional<std::string> &lease) {
    auto sent = upload_segment(api_, id, n, bytes, lease);
    // Success brings no status along here, so it is reported as a fixed 204.
    if (sent) return 204;
    if (sent.error().kind == ApiError::Kind::Status) return sent.error().status;
    // An error of another kind has no status to pass on; the empty result keeps it apart from an
    // answer of the service.
    return std::nullopt;
}

ServiceAnswer ServiceMeetingTransport::post_handover(const std::string &id, const nlohmann::json &body,
                                                     const std::optional<std::string> &lease) {
    return service_answer(post_offline_handover(api_, id, body, lease));
}

ServiceAnswer ServiceMeetingTransport::post_transcript(const std::string &id, std::string body,
                                                       const std::optional<std::string> &lease) {
    return service_answer(post_meeting_transcript(api_, id, std::move(body), lease));
}

// The qualifier is needed: inside the class the bare name finds this method, not the free
// function.
void ServiceMeetingTransport::delete_recording(const std::string &id) { tolva::delete_recording(api_, id); }

} // namespace tolva
