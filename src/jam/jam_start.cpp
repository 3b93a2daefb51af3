#include "jam/jam_start.h"

#include "app/app.h"
#include "jam/jam_picker.h"
#include "state/controller.h"
#include "state/publication.h"
#include "state/settings.h"

namespace tolva {
namespace {

// Every hint takes the next value; its timer clears it only while it is still the newest.
struct JamHints {
    std::atomic<std::uint64_t> generation{0};
};

std::shared_ptr<JamHints> jam_hints(App &app) {
    if (auto hints = app.state<JamHints>()) return hints;
    app.manage(std::make_shared<JamHints>());
    return app.state<JamHints>();
}

} // namespace

void jam_unsupported(const std::shared_ptr<Controller> &ctl) {
    App &app = ctl->app();
    const std::string server = ctl->read([](const Snapshot &s) { return s.server; });
    const std::uint64_t now = now_unix_ms(app);
    update_settings(app, [&](Settings &s) { s.jam_capability = MeetingsCapability{server, false, now}; });
    ctl->publish([](Snapshot &s) { s.jam.supported = false; });
    // The attached files belong to the Jam that did not start.
    ctl->publish([](Snapshot &s) { s.jam.attachments = Attachments{}; });
    ctl->publish([](Snapshot &s) {
        s.phase = Phase::Idle;
        reset_jam_view(s.jam);
        s.jam.status = std::string(kNoJamSentence);
    });
    ctl->release_microphone();
    show_notice(*ctl, std::string(kNoJamSentence), kNoJamNotice);
}

void show_jam_hint(const std::shared_ptr<Controller> &ctl, std::string text) {
    auto hints = jam_hints(ctl->app());
    const std::uint64_t generation = ++hints->generation;
    ctl->publish([&](Snapshot &s) { s.jam.chip = text; });
    ctl->app().tasks().spawn([ctl, hints, generation, text = std::move(text)] {
        ctl->app().clock().sleep_for(kJamHintShown);
        if (hints->generation.load() != generation) return;
        ctl->publish([&](Snapshot &s) {
            if (s.jam.chip == text) s.jam.chip.reset();
        });
    });
}

} // namespace tolva
