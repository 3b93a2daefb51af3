// Files attached as context for a Jam: the app-wide store that outlives a Jam, its part of the UI
// state, the three attach commands, and the sending of the store to a live Jam (at its start and
// after every change).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_picker.h"
#include "state/snapshot.h"
#include "jam/attachments.h"

namespace tolva {

class App;
class Controller;
struct ActiveRecording;
struct ApiClient;
struct OwnerTokenSlot;
namespace jam {
struct JamState;
}

inline constexpr std::uint64_t kStoreMaxChars = 1'500'000;
inline constexpr std::size_t kStoreMaxFiles = 60;
inline constexpr std::uint64_t kInitialContextDeadlineMs = 3000;
inline constexpr std::string_view kContextTimedOutHint = "Context upload timed out";
inline constexpr std::string_view kContextFailedHint = "Could not attach context";

struct AttachmentStore {
    std::mutex lock;
    std::vector<jam::AttachmentRecord> records; // in order of attachment
    std::optional<std::string> summary;         // the last pick's summary
    std::uint64_t revision = 0;                 // never goes back, so the service can order uploads
    std::uint64_t skipped_count = 0;            // files the last pick left out
};

// The store, made on first use.
std::shared_ptr<AttachmentStore> attachment_store(App &app);
// The UI state's attachment part of a store whose lock the caller holds; not uploading.
Attachments attachments_view(const AttachmentStore &store);

struct JamAttachEnvironment {
    std::shared_ptr<platform::FilePicker> picker; // none: a pick finds nothing
    jam::PdfTextReader pdf_text;                  // none: PDFs give no text
};
void install_jam_attachments(App &app, JamAttachEnvironment env);

// The running session and its Jam, while a Jam is live.
std::optional<std::pair<std::shared_ptr<ActiveRecording>, std::shared_ptr<jam::JamState>>>
live_jam_handle(Controller &ctl);

// Runs the chooser, reads what was chosen into the store and sends it to a live Jam. An error text
// only when the reading task itself failed.
std::expected<void, std::string> jam_attach_pick(const std::shared_ptr<Controller> &ctl, bool from_island);
// Removes the records of one file (by its display path) or of one picked folder (by its name).
void jam_attach_remove(const std::shared_ptr<Controller> &ctl, const std::string &path);
void jam_attach_clear(const std::shared_ptr<Controller> &ctl);

// Empties the store (its revision stays) and the UI state's attachment part, and publishes.
void clear_jam_attachments(Controller &ctl);
// A Jam's recording that ends or fails takes the Jam's attachments with it: the recording's flows
// know no Jam, so they call this hook.
void install_jam_attachment_clearing(App &app);

// The store sent as a starting Jam's context, limited to 3 s; the hint to show once the Jam runs
// when it did not arrive. Nothing is sent when the store is empty.
std::optional<std::string> send_initial_context(Controller &ctl, const ApiClient &api, const std::string &id,
                                                const std::shared_ptr<OwnerTokenSlot> &owner);

} // namespace tolva
