// Test control: a small HTTP server on 127.0.0.1 through which an automated test runner drives the
// running program (read the state, start and stop a recording, a meeting or a Jam). It exists only
// when TOLVA_TEST_CONTROL names a control file and the service origin is a plain http origin on the
// loopback host; the runner learns the port, a fresh token and the process id from that file.
//
// Every request is one POST carrying "Authorization: Bearer <token>"; the command word is the path
// without its leading "/". A connection serves one request and is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/app.h"

namespace tolva {

class Controller;

inline constexpr const char *kTestControlVariable = "TOLVA_TEST_CONTROL";
inline constexpr std::string_view kTestControlTarget = "tolva_app_lib::testctl";
inline constexpr std::size_t kTestControlTokenBytes = 24;


// A plain http origin whose host is exactly "localhost" or "127.0.0.1", with an optional numeric port.
bool is_loopback_origin(std::string_view origin);
// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::span<const unsigned char> bytes);

// Permission facts as the "snapshot" command reports them.
struct ReportedPermissions {
    bool accessibility = false;
    bool input_monitoring = false;
    std::string mic = "Undetermined"; // "Granted", "Denied" or "Undetermined"
    bool screen = false;
};

// What the commands run. Operations marked "spawned" run detached on the task runtime and the
// answer does not wait for them; their outcome shows only in the state. A command whose operation
// is empty answers 400 "<word> is not available" (the feature is not part of this program).
struct TestControlOps {
    // spawned: "record.start", "record.stop", "record.discard", "record.pause", "record.resume"
    std::function<void(const std::shared_ptr<Controller> &)> record_start;
    std::function<void(const std::shared_ptr<Controller> &)> record_stop;
    std::function<void(const std::shared_ptr<Controller> &)> record_discard;
    std::function<void(const std::shared_ptr<Controller> &)> record_pause;
    std::function<void(const std::shared_ptr<Controller> &)> record_resume;
    // spawned: "jam.open", "jam.stop", "jam.start" (with the window number)
    std::function<void(const std::shared_ptr<Controller> &)> jam_open;
    std::function<void(const std::shared_ptr<Controller> &)> jam_stop;
    std::function<void(const std::shared_ptr<Controller> &, std::uint32_t window)> jam_start;
    // spawned: "meeting.start", "meeting.stop"
    std::function<void(const std::shared_ptr<Controller> &)> meeting_start;
    std::function<void(const std::shared_ptr<Controller> &)> meeting_stop;
    // on the connection's thread: whether a moment mark was added
    std::function<bool(Controller &)> meeting_mark;

    // State readers for "snapshot". Empty: no Jam runs, and the permissions come from the Snapshot.
    std::function<nlohmann::json(Controller &)> jam_run; // null or {"echoCancelled","engine","window"}
    std::function<ReportedPermissions(Controller &)> permissions;
};

// The operations of this program's own flows (the recording's, the meeting's and the Jam's).
TestControlOps program_test_control_ops();

struct TestControlLimits {
    // The whole request (head and body) must arrive within this time; a head still unfinished then is
    // taken as it stands (and served when it announces no body).
    std::chrono::milliseconds read_timeout{5000};
    // Request line plus header lines.
    std::size_t max_head_bytes = 8192;
    // A longer announced body is cut to this many bytes.
    std::size_t max_body_bytes = 65536;
    // Connections served at once, far above what a test runner opens; a further one waits in the
    // listener's queue until one of them ends. It keeps a flood of idle connections from using up
    // the program's file descriptors.
    std::size_t max_connections = 256;
};

// The body length a "content-length" value announces: an unsigned decimal number with an optional
// leading "+" and white space around it, at most `max_body_bytes`; anything else, or a number too
// large for 64 bits, announces no body.
std::size_t announced_body_length(std::string_view value, std::size_t max_body_bytes);

// The server: a listener on 127.0.0.1 and one thread ("tolva-testctl") that accepts and serves.
class TestControlServer {
public:
    // Binds `address` (127.0.0.1 in the program) at a port the system picks.
    static std::expected<std::unique_ptr<TestControlServer>, std::string>
    listen(App &app, std::string token, TestControlOps ops, TestControlLimits limits = {},
           const std::string &address = "127.0.0.1");
    ~TestControlServer();
    TestControlServer(const TestControlServer &) = delete;
    TestControlServer &operator=(const TestControlServer &) = delete;

    // The bound port, 0 when it cannot be read back.
    std::uint16_t port() const;
    // Starts the server thread; connections are accepted only after `open`.
    std::expected<void, std::string> start();
    void open();
    // Closes the listener and every connection and joins the thread (also done on destruction).
    void stop();

    struct Impl;

private:
    explicit TestControlServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// How the program starts test control; tests replace the parts they need.
struct TestControlStart {
    // Reads TOLVA_TEST_CONTROL; an empty value counts as set.
    std::function<std::optional<std::string>(const char *name)> env;
    TestControlOps ops = program_test_control_ops();
    TestControlLimits limits;
    std::string listen_address = "127.0.0.1";
};

// One step of the setup sequence: when TOLVA_TEST_CONTROL is set and the service origin is on the
// loopback host, opens the listener, writes the control file (a stale one removed first; mode 0600;
// never through a symbolic link), raises the app's `test_control_on` and serves until the program ends. Every
// failure is logged and leaves test control off with no control file. Never fails start-up.
void start_test_control(App &app, const std::shared_ptr<Controller> &ctl, TestControlStart how = {});

// Writes the control file text to `path`: a temporary "<path>.tmp" made fresh with mode 0600 (a
// stale one removed first, never followed through a link), then moved over `path`.
std::expected<void, std::string> write_control_file(const std::string &path, const std::string &text);

// {"pid":..,"port":..,"token":..}
std::string control_file_text(std::uint64_t pid, std::uint16_t port, const std::string &token);

} // namespace tolva
