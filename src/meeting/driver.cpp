/*
 * Brings a stopped meeting from the local store to the service: it creates the recording there,
 * uploads the parts in batches and hands them over, or posts a local transcript instead.
 * drive_meeting loops, and in each pass choose_step picks the next step from the journal, the
 * store and the time alone, so a later run can go on from the saved journal. Only a journal in
 * state Stopped is driven. An Ended outcome means the journal was moved to a terminal state and
 * saved; a Failed one leaves it Stopped, so the meeting can be driven again.
 */
#include "meeting/driver.h"

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "outbox/outbox.h"

namespace tolva {

namespace {

using Create = CreateAnswer::Kind;
using Handover = HandoverAnswer::Kind;

constexpr std::string_view kDriverTarget = "tolva_meeting::driver";
// 24 hours.
constexpr std::uint64_t kMaxBodyDurationMs = 86'400'000;
constexpr std::uint64_t kMarkSlackMs = 2'000;
constexpr std::size_t kMaxBodyMarks = 200;
constexpr std::size_t kMaxBodyLost = 10'000;
// A backstop for the loop in drive_meeting, which otherwise ends only through an outcome.
constexpr std::uint32_t kStepBudget = 100'000;
// Three answers with missing parts are followed by new uploads; the fourth fails the run.
constexpr std::uint32_t kReopenLimit = 3;

UploadOutcome upload_ended(MeetingState state) { return {UploadOutcome::Kind::Ended, state, {}}; }
UploadOutcome upload_failed(std::string text) { return {UploadOutcome::Kind::Failed, MeetingState::Stopped, std::move(text)}; }
DriveOutcome drive_ended(MeetingState state) { return {DriveOutcome::Kind::Ended, state, {}}; }
DriveOutcome drive_failed(std::string text) { return {DriveOutcome::Kind::Failed, MeetingState::Stopped, std::move(text)}; }

// Moves the journal to a terminal state and saves it.
void end_journal(Journal &journal, MeetingState state, std::uint64_t now, MeetingStore &store) {
    journal.state = state;
    // An end time already in the journal is kept.
    if (!journal.ended_at) journal.ended_at = now;
    store.save_journal(journal);
}

// Service calls block, so each part of the batch waits on a thread of its own; all are joined before
// any answer is applied.
std::vector<std::optional<std::uint16_t>> upload_together(MeetingTransport &transport, const Journal &journal,
                                                          const std::vector<std::pair<std::uint32_t, std::string>> &parts) {
    // Sized before the threads start, so each one writes its own element without a lock. It has to
    // outlive the inner block, at whose end the jthreads join.
    std::vector<std::optional<std::uint16_t>> answers(parts.size());
    {
        std::vector<std::jthread> uploads;
        uploads.reserve(parts.size());
        for (std::size_t i = 0; i < parts.size(); ++i)
            uploads.emplace_back([&, i] {
                // The index is captured by value because the loop goes on changing it. The journal
                // must have an id and must not be changed while the uploads run.
                answers[i] = transport.upload_part(*journal.id, parts[i].first, parts[i].second, journal.lease);
            });
    }
    return answers;
}

std::string answer_status_text(const ServiceAnswer &answer) {
    return answer.answered ? std::to_string(answer.status) : std::string("no answer");
}

// `parts` is filled only for Upload and `transcript` only for PostTranscript.
struct DriveStep {
    enum class Kind { Idle, Create, Upload, Handover, PostTranscript, Abandon } kind;
    std::vector<std::uint32_t> parts;
    MeetingTranscript transcript;
};

DriveStep choose_step(MeetingStore &store, const Journal &journal, std::uint64_t now) {
    if (journal.state != MeetingState::Stopped) return {DriveStep::Kind::Idle, {}, {}};
    // A clock behind the creation time gives age 0 instead of wrapping to a huge age that would
    // abandon the meeting.
    const std::uint64_t age = now > journal.created_at ? now - journal.created_at : 0;
    const bool too_old = age > kMeetingGiveUpAgeMs;
    // A transcript goes ahead of the audio, even with parts still to upload. It needs an id, so
    // without one the pass falls through to Create and the transcript is picked up in the next
    // pass.
    if (!too_old && journal.id) {
        auto transcript = store.read_transcript(journal.local);
        if (transcript && transcript_is_non_empty(*transcript))
            return {DriveStep::Kind::PostTranscript, {}, std::move(*transcript)};
    }
    // Age beats everything else, a ready transcript included; a meeting exactly at the limit still
    // goes on.
    if (too_old) return {DriveStep::Kind::Abandon, {}, {}};
    if (!journal.id) return {DriveStep::Kind::Create, {}, {}};
    // With no unsettled part left the meeting is ready for handover. Otherwise one batch is taken,
    // and the next pass asks again.
    auto parts = unsettled_parts(journal.ledger, journal.ledger.below, journal.total, kPartsPerBatch);
    if (parts.empty()) return {DriveStep::Kind::Handover, {}, {}};
    return {DriveStep::Kind::Upload, std::move(parts), {}};
}

// None: go on with the next step.
std::optional<DriveOutcome> create_pending_recording(MeetingTransport &transport, MeetingStore &store,
                                             CapabilityRecorder &recorder, Journal &journal, std::uint64_t now) {
    auto creation = transport.create();
    const auto kind = creation.answer.kind;
    // Only these two answers tell whether the service records meetings; a refusal or an outage
    // leaves the recorded capability alone.
    if (kind == Create::Created || kind == Create::NoMeetings) recorder.record(kind == Create::Created);
    // An id goes into request paths: one that is not a recording id is no id at all.
    auto id = creation.id ? parse_recording_id(*creation.id) : std::nullopt;
    switch (kind) {
    case Create::Created:
        // The journal stays Stopped and without an id, so the next run creates again.
        if (!id) return drive_failed("the server created a meeting with no id");
        // The id and the lease are saved before the first upload, so that a later run continues
        // this recording instead of creating a second one.
        journal.id = std::move(id);
        journal.lease = creation.relay_owner;
        if (creation.cap_ms) journal.cap_ms = *creation.cap_ms;
        store.save_journal(journal);
        return std::nullopt;
    case Create::NoMeetings:
        // The service accepted the request but did not make a meeting of it. That recording will
        // get no parts from here, so its deletion is requested before the journal ends.
        if (id) transport.delete_recording(*id);
        end_journal(journal, MeetingState::Unsupported, now, store);
        return drive_ended(MeetingState::Unsupported);
    case Create::SignIn: return drive_failed("sign in");
    // Both are final, unlike SignIn, Later and Offline, which leave the journal Stopped for
    // another run.
    case Create::Refused:
    case Create::Failed:
        end_journal(journal, MeetingState::Refused, now, store);
        return drive_ended(MeetingState::Refused);
    // The wait is only reported in the text; nothing here sleeps or schedules the next run.
    case Create::Later: return drive_failed("create: try again in " + std::to_string(creation.answer.later_seconds) + " s");
    case Create::Offline: return drive_failed("create: no answer");
    }
    return drive_failed("create: no answer");
}

// Ends the run on a closing answer that is not Missing; none for Missing, handled by the caller.
std::optional<DriveOutcome> close_on(const HandoverAnswer &answer, const ServiceAnswer &raw, std::string_view call,
                                     MeetingStore &store, Journal &journal, std::uint64_t now) {
    switch (answer.kind) {
    case Handover::Ok:
        // Set before end_journal, whose save then includes it.
        journal.handed_over_at = now;
        end_journal(journal, MeetingState::HandedOver, now, store);
        return drive_ended(MeetingState::HandedOver);
    case Handover::Gone:
        end_journal(journal, MeetingState::Gone, now, store);
        return drive_ended(MeetingState::Gone);
    case Handover::Refused:
    case Handover::BadRequest:
        end_journal(journal, MeetingState::Refused, now, store);
        return drive_ended(MeetingState::Refused);
    // The journal is neither changed nor saved, so the same call is made again by the next run.
    case Handover::Retry: return drive_failed(std::string(call) + ": " + answer_status_text(raw));
    case Handover::Missing: return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

std::string_view create_answer_name(CreateAnswer::Kind kind) {
    switch (kind) {
    case Create::Created: return "Created";
    case Create::NoMeetings: return "NoMeetings";
    case Create::SignIn: return "SignIn";
    case Create::Refused: return "Refused";
    case Create::Later: return "Later";
    case Create::Failed: return "Failed";
    case Create::Offline: return "Offline";
    }
    return "Offline";
}

CreateAnswer classify_create_answer(bool answered, std::uint16_t status, bool meeting) {
    if (!answered) return {Create::Offline};
    // Success alone is not enough: without the meeting flag the answer is NoMeetings.
    if (status >= 200 && status <= 299) return {meeting ? Create::Created : Create::NoMeetings};
    switch (status) {
    case 401: return {Create::SignIn};
    case 403: return {Create::Refused};
    case 429: return {Create::Later, 600};
    case 503: return {Create::Later, 60};
    case 507: return {Create::Later, 300};
    default: break;
    }
    // What is left below 500 is final, redirects included: 302 and 404 give Failed, while 500
    // gives Later with 60 s.
    if (status < 500) return {Create::Failed};
    return {Create::Later, 60};
}

std::string_view handover_answer_name(HandoverAnswer::Kind kind) {
    switch (kind) {
    case Handover::Ok: return "Ok";
    case Handover::Missing: return "Missing";
    case Handover::Gone: return "Gone";
    case Handover::Refused: return "Refused";
    case Handover::Retry: return "Retry";
    case Handover::BadRequest: return "BadRequest";
    }
    return "Retry";
}

// Missing needs all three: the code "parts_missing", status 409 and a list that is not empty. At
// other statuses that code gives the same class as no code at all, so 401 or 500 is Retry either
// way.
HandoverAnswer classify_handover_answer(bool answered, std::uint16_t status, std::string_view code,
                                        const std::vector<std::uint32_t> &missing) {
    if (!answered) return {Handover::Retry};
    if (status >= 200 && status <= 299) return {Handover::Ok};
    // A 409 with this code is final; a 409 without a known code falls through to Retry.
    if (code == "not_held" && status == 409) return {Handover::Refused};
    if (code == "parts_missing") {
        if (status == 400) return {Handover::BadRequest};
        if (status == 404) return {Handover::Gone};
        if (status <= 408) return {Handover::Retry};
        // With an empty list there is nothing to upload again, so that answer becomes Retry.
        if (status == 409 && !missing.empty()) return {Handover::Missing, missing};
        if (status == 410) return {Handover::Refused};
        return {Handover::Retry};
    }
    if (status == 410) return {Handover::Refused};
    if (status == 400) return {Handover::BadRequest};
    if (status == 404) return {Handover::Gone};
    return {Handover::Retry};
}

// Sends one batch and enters the answers in the ledger. Without an id or parts it returns at once
// and saves nothing.
UploadOutcome run_meeting_driver(const std::vector<std::uint32_t> &parts, MeetingTransport &transport,
                                 MeetingStore &store, Journal &journal, std::uint64_t now) {
    if (!journal.id || parts.empty()) return {};
    std::vector<std::pair<std::uint32_t, std::string>> readable;
    // A part that cannot be read is marked lost and not sent, so one bad part does not hold up the
    // rest.
    for (auto n : parts) {
        auto bytes = store.read_part(journal.local, n);
        if (bytes)
            readable.emplace_back(n, std::move(*bytes));
        else
            mark_lost(journal.ledger, n);
    }
    // The answers are in the order of `readable`. The ledger is touched again only after the
    // threads have ended.
    const auto answers = upload_together(transport, journal, readable);

    // A failure does not stop the loop, so parts that did arrive are still settled. With several
    // failures the last one is reported.
    std::optional<std::string> failure;
    for (std::size_t i = 0; i < readable.size(); ++i) {
        const std::uint32_t n = readable[i].first;
        const auto &status = answers[i];
        if (!status) {
            failure = "part " + std::to_string(n) + ": no answer";
        } else if (*status >= 200 && *status <= 299) {
            settle_part(journal.ledger, n);
        } else if (*status == 400 || *status == 413 || *status == 507) {
            // For a part 507 is final, whereas for creation it means try again later.
            log_target(kDriverTarget)
                ->warn("[tolva/meeting] part {} refused for good ({}); it will be declared lost", n, *status);
            mark_lost(journal.ledger, n);
        } else if (*status == 404 || *status == 410) {
            // These concern the whole recording, so the remaining answers are not looked at.
            // end_journal also saves what was settled before this one.
            const auto state = *status == 404 ? MeetingState::Gone : MeetingState::Refused;
            end_journal(journal, state, now, store);
            return upload_ended(state);
        } else {
            // The part is neither settled nor lost, so a later run sends it again.
            failure = "part " + std::to_string(n) + ": " + std::to_string(*status);
        }
    }
    // Saved before the failure is returned; otherwise the next run would upload the settled parts
    // again.
    store.save_journal(journal);
    if (failure) return upload_failed(std::move(*failure));
    return {};
}

nlohmann::json handover_body(const Journal &journal) {
    const std::uint64_t duration = std::clamp<std::uint64_t>(journal.duration_ms, 1, kMaxBodyDurationMs);
    nlohmann::json body;
    if (journal.aac_dropped != 0) body["aacDropped"] = journal.aac_dropped;
    // A meeting without parts still declares one, just as the duration is never sent as 0.
    body["declared"] = journal.total == 0 ? 1 : journal.total;
    body["durationMs"] = duration;
    std::vector<std::uint32_t> lost;
    for (auto n : journal.ledger.lost) {
        // Stopping at the first number past the total relies on the lost parts being in ascending
        // order.
        if (n >= journal.total || lost.size() == kMaxBodyLost) break;
        lost.push_back(n);
    }
    if (!lost.empty()) body["lost"] = lost;
    body["lostAtMs"] = 0;
    std::vector<std::uint64_t> marks;
    for (auto m : journal.marks) {
        if (marks.size() == kMaxBodyMarks) break;
        // Late marks are dropped, not moved: with a duration of 60,000 a mark at 62,000 stays and
        // one at 62,001 goes. Only marks that stay count towards the limit of 200.
        if (m <= duration + kMarkSlackMs) marks.push_back(m);
    }
    if (!marks.empty()) body["marks"] = marks;
    body["reason"] = std::string(journal.reason ? canonical_stop_reason(*journal.reason) : "track_ended");
    return body;
}

DriveOutcome drive_meeting(MeetingTransport &transport, MeetingStore &store, CapabilityRecorder &recorder,
                           Journal &journal, std::uint64_t now) {
    std::uint32_t reopens = 0;
    for (std::uint32_t steps = 0;; ++steps) {
        if (steps == kStepBudget) return drive_failed("too many steps");
        auto step = choose_step(store, journal, now);
        switch (step.kind) {
        case DriveStep::Kind::Idle: return {};
        case DriveStep::Kind::Abandon:
            end_journal(journal, MeetingState::Abandoned, now, store);
            return drive_ended(MeetingState::Abandoned);
        case DriveStep::Kind::Create:
            // No outcome means the id is now in the journal, and the next pass chooses between
            // transcript, upload and handover.
            if (auto end = create_pending_recording(transport, store, recorder, journal, now)) return *end;
            break;
        case DriveStep::Kind::Upload: {
            auto outcome = run_meeting_driver(step.parts, transport, store, journal, now);
            if (outcome.kind == UploadOutcome::Kind::Ended) return drive_ended(outcome.state);
            if (outcome.kind == UploadOutcome::Kind::Failed) return drive_failed(std::move(outcome.text));
            break;
        }
        case DriveStep::Kind::PostTranscript: {
            std::string error;
            auto body = transcript_to_json(step.transcript, &error);
            // The journal stays Stopped here, and the audio is not tried instead.
            if (!body) return drive_failed("transcript encode: " + error);
            // Only the text goes on: a large transcript is not held twice while it is sent.
            step.transcript = {};
            auto raw = transport.post_transcript(*journal.id, std::move(*body), journal.lease);
            auto answer = classify_handover_answer(raw.answered, raw.status, raw.code, raw.missing);
            // The transcript call names no missing parts, so a Missing class cannot close it.
            if (answer.kind == Handover::Missing) answer.kind = Handover::Retry;
            // close_on returns none only for Missing, which has just been turned into Retry, so
            // there is always a value to dereference.
            return *close_on(answer, raw, "meeting-transcript", store, journal, now);
        }
        case DriveStep::Kind::Handover: {
            auto raw = transport.post_handover(*journal.id, handover_body(journal), journal.lease);
            auto answer = classify_handover_answer(raw.answered, raw.status, raw.code, raw.missing);
            if (auto end = close_on(answer, raw, "handover", store, journal, now)) return *end;
            if (++reopens > kReopenLimit) return drive_failed("the server keeps reporting missing parts");
            // Reopened parts are unsettled again, so the next pass uploads them and a new handover
            // follows. The save keeps this for a later run if the present one stops.
            for (auto n : answer.missing) reopen_part(journal.ledger, n);
            store.save_journal(journal);
            break;
        }
        }
    }
}

} // namespace tolva
