// Whether the desktop session is locked: while it is, nobody is looking at the screen, so what the
// windows show is not sent anywhere.
#pragma once

#include <memory>
#include <optional>

namespace tolva::platform {

class SessionLock {
public:
    virtual ~SessionLock() = default;
    // True while the session is locked or its screen saver is on; none when nothing could tell.
    // Blocking (it asks the system), for a few seconds at most however the buses behave: call it
    // off the async workers.
    virtual std::optional<bool> locked() = 0;
};

// logind's LockedHint of this session on the system bus, then the screen saver of the session bus.
std::unique_ptr<SessionLock> make_session_lock();

} // namespace tolva::platform
