/*
 * Runs speech recognition in a child process and talks to it over two pipes. A JSON request line
 * goes to its standard input, followed by the raw samples for a transcription, and one JSON line
 * comes back on its standard output. A reader thread passes lines through a channel to
 * request_worker, which waits for one against a deadline. The engine keeps the loaded model in one
 * slot under model_lock; a transcription takes it out, runs it without the lock and puts it back
 * while it is still usable. An idle thread empties the slot after disuse, and the saved load
 * parameters let a later transcription fill it again.
 */
#include "speech/engine.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/utf8.h"
#include "speech/speech_log.h"

extern char **environ;

namespace tolva {

namespace {

// Carries its own line feed because the destructor passes it straight to write_all; write_request
// adds one to other requests.
constexpr std::string_view kQuitLine = "{\"cmd\":\"quit\"}\n";

std::string system_error_text(int error) { return std::system_category().message(error); }

// A worker that dies while being written to must give EPIPE, not end the program.
void ignore_broken_pipes() {
    // The disposition belongs to the whole process, so setting it once covers later workers too.
    // The child gets the default back through the spawn attributes in start.
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Leaves -1 behind, so a second call does nothing and cannot close a number the system has since
// given to another file.
void close_fd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// One write may take just part of the bytes: if 4 of 10 are taken, the loop goes on with the other
// 6. After an error, part of the data may already be in the pipe, which is why request_worker
// gives up on the worker then.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Reads the worker's standard output line by line and hands each line on; ends at end of file, at
// the first read failure or line that is not UTF-8 (after saying so), or when nobody listens.
void read_worker_output(int fd, Sender<WorkerOutput> sender) {
    // Holds the bytes after the last line feed until the rest of that line arrives. UTF-8 is
    // checked on whole lines, so a character split between two reads is complete when it is
    // tested.
    std::string pending;
    char buffer[kWorkerReadBuffer];
    // Returns whether reading should go on: false after a line that is not UTF-8, and false when
    // the channel did not take the line.
    auto hand_on = [&](std::string line) {
        if (!valid_utf8(line)) {
            sender.try_send({"stream did not contain valid UTF-8", true});
            return false;
        }
        return sender.try_send({std::move(line), false}) == SendResult::Sent;
    };
    bool going = true;
    while (going) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            sender.try_send({system_error_text(errno), true});
            break;
        }
        if (n == 0) {
            // A last line without a line feed is still handed on. The result does not matter, as
            // reading ends here either way.
            if (!pending.empty()) hand_on(std::move(pending));
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        // One read can bring several lines or a piece of one. With {"ok":true}, a line feed and
        // {"o pending, end is 11, the 12 bytes up to and including the line feed go out, start
        // becomes 12, and the erase leaves {"o for the next read.
        std::size_t start = 0;
        for (std::size_t end; going && (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
            going = hand_on(pending.substr(start, end + 1 - start));
        pending.erase(0, start);
    }
    ::close(fd);
}

// The count is in samples, not bytes. For 16000 samples the line is
// {"cmd":"transcribe","samples":16000}, and 64000 bytes of floats follow it.
std::string transcribe_request(std::size_t count) {
    return nlohmann::json{{"cmd", "transcribe"}, {"samples", count}}.dump();
}

std::string load_request(const std::filesystem::path &file) {
    // Keys in byte order, compact; a path that is not UTF-8 is sent with U+FFFD in place of the fault.
    nlohmann::json request{{"cmd", "load"}, {"language", "auto"}, {"mode", "clean"}, {"model", file.string()}};
    // Indent -1 keeps the object on one line, which a line-based exchange needs. The default error
    // handler would throw on a bad byte instead of replacing it.
    return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

// Only the parse sits inside the try, so each field's type is tested before get, which would throw
// on a mismatch. Other keys are ignored.
std::expected<WorkerReply, std::string> parse_worker_reply(std::string_view line) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception &e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!value.is_object()) return std::unexpected(std::string("expected a JSON object"));
    auto ok = value.find("ok");
    if (ok == value.end()) return std::unexpected(std::string("missing field `ok`"));
    if (!ok->is_boolean()) return std::unexpected(std::string("field `ok` is not a boolean"));
    WorkerReply reply;
    reply.ok = ok->get<bool>();
    // A null counts as absent here and for the error below: the text then stays empty and the
    // error stays unset.
    if (auto text = value.find("text"); text != value.end() && !text->is_null()) {
        if (!text->is_string()) return std::unexpected(std::string("field `text` is not a string"));
        reply.text = text->get<std::string>();
    }
    if (auto error = value.find("error"); error != value.end() && !error->is_null()) {
        if (!error->is_string()) return std::unexpected(std::string("field `error` is not a string"));
        reply.error = error->get<std::string>();
    }
    return reply;
}

// Takes over both descriptors. The reader thread starts last, when the channel and its callback
// are in place, so that even the first line can wake a waiter.
WorkerModel::WorkerModel(pid_t pid, int stdin_fd, int stdout_fd, platform::Clock &clock,
                         std::chrono::milliseconds deadline)
    : stdin_fd_(stdin_fd), pid_(pid), reply_deadline_(deadline), clock_(clock) {
    auto [sender, receiver] = make_channel<WorkerOutput>();
    replies_ = std::move(receiver);
    // The exchange waits on the injected clock, so a new line has to wake that wait.
    replies_.set_on_change([this] {
        // wait_reply waits with this same mutex. Taking it before notifying keeps the wake-up from
        // falling between the waiter's test and the start of its sleep, where it would be lost.
        std::lock_guard lock(reply_mutex_);
        reply_ready_.notify_all();
    });
    // The reader owns stdout_fd and closes it when it ends, so the model keeps no copy.
    reader_ = std::thread(read_worker_output, stdout_fd, std::move(sender));
}

// A returned worker has merely been spawned. It has no model until load_worker_engine sends it a
// load request.
std::expected<std::unique_ptr<WorkerModel>, std::string>
WorkerModel::start(const std::filesystem::path &worker, platform::Clock &clock, std::chrono::milliseconds deadline) {
    ignore_broken_pipes();
    int in[2], out[2];
    // Close-on-exec matters when several workers are started: a child that inherited another
    // worker's pipe ends would hold them open, and end of file would not arrive when their owner
    // closed them.
    if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected("stt worker stdin unavailable");
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return std::unexpected("stt worker stdout unavailable");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 onto 0 and 1 clears close-on-exec there; every other descriptor of ours stays closed.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // An ignored signal stays ignored across exec, so without this the worker would inherit our
    // SIGPIPE setting.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::string program = worker.string();
    char *argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, so it is kept for the message
    // below.
    int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    // Success and failure both pass here. The parent also drops its copies of the child's pipe
    // ends: an open copy of out[1] would keep the reader from ever seeing end of file.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    if (error != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return std::unexpected("Failed to spawn stt worker " + program + ": " + system_error_text(error));
    }
    // From here the model owns in[1] and out[0]. The constructor is private, so std::make_unique
    // could not call it.
    return std::unique_ptr<WorkerModel>(new WorkerModel(pid, in[1], out[0], clock, deadline));
}

// The order matters: ask the worker to quit, close its input, make sure it has ended and reap it,
// then join the reader. A failed write of the quit line is ignored, since the worker may already
// be gone and the later steps deal with either case.
WorkerModel::~WorkerModel() {
    if (stdin_fd_ >= 0) {
        (void)write_all(stdin_fd_, kQuitLine);
        close_fd(stdin_fd_);
    }
    kill_unless_exited();
    // Skipped when kill_unless_exited has already reaped the child, as a process can be waited for
    // just once. Otherwise this blocks until it ends, starting again if a signal interrupts the
    // wait.
    if (!exit_status_) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        exit_status_ = status;
    }
    // With the child gone its end of the pipe is closed, so the reader sees end of file.
    if (reader_.joinable()) reader_.join();
    replies_.close();
}

// Once the child is reaped, its pid may be given to another process, so a recorded exit status
// rules out the signal. WNOHANG makes waitpid return at once, with the pid if the child has ended.
// After SIGKILL the child still has to be reaped, which the destructor does.
void WorkerModel::kill_unless_exited() {
    if (exit_status_) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = status;
        return;
    }
    ::kill(pid_, SIGKILL);
}

// Joins line, line feed and samples in one buffer. A 36-byte line with 16000 samples makes 36 + 1
// + 64000 = 64037 bytes.
std::expected<void, std::string> WorkerModel::write_request(std::string_view line,
                                                            std::optional<std::span<const float>> samples) {
    // The floats are copied out of memory as they lie, so the byte order of the machine is the
    // byte order the worker gets.
    static_assert(std::endian::native == std::endian::little, "samples go to the worker as little-endian floats");
    std::string bytes;
    bytes.reserve(line.size() + 1 + (samples ? samples->size_bytes() : 0));
    bytes.append(line);
    bytes.push_back('\n');
    if (samples) bytes.append(reinterpret_cast<const char *>(samples->data()), samples->size_bytes());
    return write_all(stdin_fd_, bytes);
}

// The deadline is a point on the clock, not a length of time. Nothing in the result means that no
// line came. The channel is tried even when the time has run out, so a line that arrived at the
// last moment is still used.
std::optional<WorkerOutput> WorkerModel::wait_reply(std::uint64_t deadline_ms) {
    std::unique_lock lock(reply_mutex_);
    clock_.wait_until(lock, reply_ready_, deadline_ms, [this] { return replies_.ready(); });
    WorkerOutput output;
    switch (replies_.try_recv(output)) {
    case Receiver<WorkerOutput>::Status::Item:
        return output;
    case Receiver<WorkerOutput>::Status::Closed:
        // An empty text with the failed mark stands for a channel that ended without a message;
        // request_worker reports it as an exited worker and not as a read error.
        return WorkerOutput{"", true};
    case Receiver<WorkerOutput>::Status::Empty:
        break;
    }
    return std::nullopt;
}

std::expected<WorkerReply, std::string> request_worker(WorkerModel &worker, std::string_view line,
                                                       std::optional<std::span<const float>> samples,
                                                       std::chrono::milliseconds deadline) {
    if (worker.stdin_fd_ < 0) return std::unexpected(std::string("Cohere worker stdin closed"));
    // Every failure below leaves the worker out of step with its requests; it is marked lost so
    // that nobody sends it another request whose answer could be this one's.
    if (auto written = worker.write_request(line, samples); !written) {
        worker.lost_ = true;
        return std::unexpected(written.error());
    }
    // The time limit starts after the request has been written, so a slow write does not use it
    // up.
    auto output = worker.wait_reply(worker.clock_.deadline_in(deadline));
    if (!output) {
        // A worker that is merely slow could still answer later, so it is stopped now and reaped
        // when the model is destroyed.
        worker.kill_unless_exited();
        worker.lost_ = true;
        // The cast drops the fraction: 120000 ms reads as 120s, 1500 ms as 1s.
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
        return std::unexpected("Cohere worker timed out after " + std::to_string(seconds) + "s");
    }
    if (output->failed) {
        worker.lost_ = true;
        if (output->text.empty()) return std::unexpected(std::string("Cohere worker exited unexpectedly"));
        return std::unexpected("Cohere worker stdout read error: " + output->text);
    }
    auto reply = parse_worker_reply(output->text);
    if (!reply) {
        worker.lost_ = true;
        return std::unexpected("Invalid JSON from Cohere worker: " + reply.error());
    }
    // A reply with ok false is returned as a value too. The worker answered in step and stays
    // usable; the callers turn such a reply into an error.
    return reply;
}

std::expected<std::string, std::string> WorkerModel::transcribe(std::span<const float> samples) {
    // No samples means no text, and the worker is not contacted.
    if (samples.empty()) return std::string();
    auto reply = request_worker(*this, transcribe_request(samples.size()), samples, reply_deadline_);
    if (!reply) return std::unexpected(reply.error());
    if (!reply->ok) return std::unexpected("Cohere transcription failed: " + reply->error.value_or("unknown error"));
    return std::move(reply->text);
}

// The watcher starts in the body, after the members it uses have been constructed.
SpeechEngine::SpeechEngine(platform::Clock &clock, EngineOptions options)
    : clock(clock), options(options), created_ms(clock.monotonic_ms()) {
    watcher_ = std::thread([this] { run_idle_watcher(); });
}

// The flag is set under the lock the watcher waits with, so the watcher either sees it in its test
// or is already asleep when the notification comes. The join must come before the members are
// destroyed, because the thread uses the model slot and the clock.
SpeechEngine::~SpeechEngine() {
    {
        std::lock_guard lock(watcher_lock_);
        shutdown_ = true;
    }
    watcher_wake_.notify_all();
    watcher_.join();
}

std::uint64_t SpeechEngine::now_ms() {
    auto now = clock.monotonic_ms();
    // The subtraction is unsigned, so a clock reading below created_ms would wrap to a huge
    // number; it gives 0 instead.
    return now > created_ms ? now - created_ms : 0;
}

// Tells whether the slot is filled. It is also empty while a transcription has the model out.
bool SpeechEngine::loaded() {
    std::lock_guard lock(model_lock);
    return model != nullptr;
}

// Wakes once per check period, or at once on shutdown, and holds watcher_lock_ except while
// waiting. The limit is read again each round, so a change to it takes effect at the next check.
void SpeechEngine::run_idle_watcher() {
    auto log = log_target(kEngineTarget);
    log->debug("Idle watcher thread started");
    std::unique_lock lock(watcher_lock_);
    while (true) {
        clock.wait_until(lock, watcher_wake_, clock.deadline_in(options.check_period), [this] { return shutdown_; });
        if (shutdown_ || clock.waits_ended()) break;
        std::uint64_t limit = idle_limit_seconds.load();
        if (limit == 0) continue;
        std::uint64_t now = now_ms(), last = last_used_ms.load();
        // Another thread may call touch between the two reads, making last later than now. That
        // counts as no idle time.
        std::uint64_t idle = now > last ? now - last : 0;
        // The limit itself is still allowed: with 600 s, 600000 ms idle keeps the model and 600001
        // ms unloads it. Since the test runs once per period, unloading can come up to about a
        // period late.
        if (idle <= limit * 1000) continue;
        std::unique_ptr<SpeechModel> idle_model;
        {
            std::lock_guard model_guard(model_lock);
            // The slot may be empty because a transcription has the model out, so a long run is
            // not cut short here.
            if (!model) continue;
            log->info("Model idle for {}s (limit: {}s), unloading", idle / 1000, limit);
            idle_model = std::move(model);
            // Destroyed while model_lock is held, so that no new model can enter the slot until
            // the old worker has been stopped.
            idle_model.reset();
        }
    }
    log->debug("Idle watcher thread shutting down gracefully");
}

// A path that cannot be listed gives the same message as a folder without a model file. The
// listing has no fixed order, so with several matching files the one chosen may differ between
// machines.
std::expected<std::filesystem::path, std::string> resolve_model_file(const std::filesystem::path &model_path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::is_regular_file(model_path, ec)) return model_path;
    auto named = model_path / kCohereModelFile;
    if (fs::is_regular_file(named, ec)) return named;
    auto none = "No GGUF model file found in " + model_path.string();
    fs::directory_iterator entries(model_path, ec);
    if (ec) return std::unexpected(none);
    for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // A separate error code, so that an entry that cannot be examined is passed over without
        // ending the walk.
        std::error_code entry_ec;
        if (it->path().extension() == ".gguf" && it->is_regular_file(entry_ec)) return it->path();
    }
    return std::unexpected(none);
}

// load_lock is held throughout, so loads on one engine run one after another. The slot and the
// saved parameters change only after the new worker has confirmed its load: a failed load leaves
// the present model in place, and returning early destroys the new worker.
std::expected<void, std::string> load_worker_engine(SpeechEngine &engine, bool cohere,
                                                    const std::filesystem::path &model_path,
                                                    const std::optional<std::filesystem::path> &worker_path) {
    std::lock_guard load_guard(engine.load_lock);
    auto started = engine.clock.monotonic_ms();
    if (!cohere) return std::unexpected(std::string(kNotOnThisMachine));
    if (!worker_path) return std::unexpected(std::string("CohereNano requires a tolva-stt-worker binary path"));
    auto file = resolve_model_file(model_path);
    if (!file) return std::unexpected(file.error());
    auto worker = WorkerModel::start(*worker_path, engine.clock, engine.options.reply_deadline);
    if (!worker) return std::unexpected(worker.error());
    auto reply = request_worker(**worker, load_request(*file), std::nullopt, engine.options.reply_deadline);
    if (!reply) return std::unexpected(reply.error());
    if (!reply->ok) return std::unexpected("Cohere worker load failed: " + reply->error.value_or("unknown error"));

    std::unique_ptr<SpeechModel> replaced;
    {
        std::lock_guard model_guard(engine.model_lock);
        replaced = std::move(engine.model);
        engine.model = std::move(*worker);
        // The old worker is stopped before model_lock is released, so nobody can take the new
        // model until the old one is gone.
        replaced.reset();
    }
    {
        std::lock_guard params_guard(engine.params_lock);
        // Keeps the path as given instead of the file found, so a later reload searches the folder
        // again.
        engine.params = LoadParams{model_path, worker_path, true};
    }
    // A new model counts as just used; otherwise the idle watcher could unload it at its next
    // check.
    engine.touch();
    log_target(kEngineTarget)->info("Model ({}) loaded in {}ms", "cohere_nano", engine.clock.monotonic_ms() - started);
    return {};
}

// Reaches just the slot. A model that a transcription has taken out is not stopped and may be put
// back afterwards.
void unload_model(SpeechEngine &engine) {
    std::lock_guard model_guard(engine.model_lock);
    engine.model.reset();
}

namespace {

// Leaves the slot empty and makes the caller the sole owner, so neither the idle watcher nor
// unload_model can destroy the model during a run, and model_lock is free meanwhile.
std::unique_ptr<SpeechModel> take_model(SpeechEngine &engine) {
    std::lock_guard model_guard(engine.model_lock);
    return std::move(engine.model);
}

// Runs the model, turning an exception escaping it into its message.
std::expected<std::string, std::string> run_model(SpeechModel &model, std::span<const float> samples,
                                                  std::optional<std::string> &panic) {
    try {
        return model.transcribe(samples);
    } catch (const std::exception &e) {
        panic = *e.what() ? std::string(e.what()) : std::string("unknown panic");
    } catch (...) {
        panic = "unknown panic";
    }
    // The empty error is a filler: the caller looks at panic first and does not use this value.
    return std::unexpected(std::string());
}

} // namespace

std::expected<std::string, std::string> transcribe_with_engine(SpeechEngine &engine, std::span<const float> samples) {
    auto log = log_target(kEngineTarget);
    engine.touch();
    if (samples.empty()) {
        log->debug("Empty audio vector");
        return std::string();
    }
    auto started = engine.clock.monotonic_ms();
    auto model = take_model(engine);
    if (!model) {
        // The parameters are copied and the lock released first, because load_worker_engine takes
        // params_lock itself and overwrites engine.params while using the paths passed to it.
        std::optional<LoadParams> params;
        {
            std::lock_guard params_guard(engine.params_lock);
            params = engine.params;
        }
        if (!params) return std::unexpected(std::string("Model is not loaded for transcription."));
        if (auto reloaded = load_worker_engine(engine, params->cohere, params->model_path, params->worker_path);
            !reloaded)
            return std::unexpected(reloaded.error());
        // The load puts the model in the slot and lets go of the lock, so another thread may take
        // it first. Hence the second null test.
        model = take_model(engine);
        if (!model) return std::unexpected(std::string("Model failed to load after auto-load attempt."));
    }

    std::optional<std::string> panic;
    auto text = run_model(*model, samples, panic);
    if (panic) {
        // After an exception the model is dropped whatever usable() says.
        model.reset();
        log->error("Transcription engine panicked: {}. Model has been unloaded.", *panic);
        return std::unexpected("Transcription engine panicked: " + *panic +
                               ". The model has been unloaded and will reload on next attempt.");
    }
    // A worker that died or fell out of step is stopped here instead of going back; the next call
    // starts a new one from the load parameters.
    if (model->usable()) {
        std::lock_guard model_guard(engine.model_lock);
        // Another load may have filled the slot during the run. The newer model stays, and this
        // one is destroyed below, after model_lock has been released.
        if (!engine.model) engine.model = std::move(model);
    }
    model.reset();
    engine.touch();
    // An error reported by a worker that is still usable ends up here, with the model already back
    // in the slot.
    if (!text) return text;
    // Counts characters, not bytes, by leaving out UTF-8 continuation bytes (10xxxxxx): "é" is C3
    // A9 and counts as 1.
    log->info("Transcription completed duration_ms={} char_count={}", engine.clock.monotonic_ms() - started,
              std::count_if(text->begin(), text->end(), [](char c) { return (c & 0xC0) != 0x80; }));
    return text;
}

// Works on the text alone, without asking the file system. For
// "/Applications/X.app/Contents/MacOS/x" the folder is "/Applications/X.app/Contents/MacOS";
// cutting the fixed ending leaves "/Applications/X.app", whose last part ends in ".app".
std::optional<std::string> app_bundle_path(std::string_view executable) {
    auto slash = executable.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view folder = executable.substr(0, slash);
    constexpr std::string_view kMacOS = "/Contents/MacOS";
    if (!folder.ends_with(kMacOS)) return std::nullopt;
    std::string_view bundle = folder.substr(0, folder.size() - kMacOS.size());
    auto last_slash = bundle.rfind('/');
    std::string_view last = last_slash == std::string_view::npos ? bundle : bundle.substr(last_slash + 1);
    // ".app" alone has 4 characters, so asking for 5 demands a name before the extension.
    if (last.size() < 5 || !last.ends_with(".app")) return std::nullopt;
    return std::string(bundle);
}

} // namespace tolva

namespace tolva {

DictatorEngine::DictatorEngine(std::filesystem::path models_dir, std::optional<std::filesystem::path> worker_path,
                               std::function<bool()> parakeet_chosen, platform::Clock &clock, EngineOptions options)
    : models_dir(std::move(models_dir)), worker_path(std::move(worker_path)),
      parakeet_chosen(std::move(parakeet_chosen)), clock_(clock), options_(options) {}

SpeechEngine &DictatorEngine::engine() {
    // Threads that arrive together on the first call get the same engine. The idle watcher thread
    // does not exist until then.
    std::call_once(once_, [this] { engine_ = std::make_unique<SpeechEngine>(clock_, options_); });
    return *engine_;
}

// A missing parakeet_chosen callback counts as not chosen.
bool uses_cohere_engine(DictatorEngine &dictator) {
    return dictator.worker_path.has_value() && !(dictator.parakeet_chosen && dictator.parakeet_chosen());
}

const ModelSpec &selected_model_spec(DictatorEngine &dictator) {
    return uses_cohere_engine(dictator) ? ModelSpec::cohere_nano() : ModelSpec::parakeet_v3();
}

// load_mutex makes a second caller wait for a load in progress and then find the model loaded,
// instead of loading it again. It is taken before the engine's own locks; keep that order to avoid
// a deadlock.
std::expected<void, std::string> ensure_model_loaded(DictatorEngine &dictator) {
    std::lock_guard load_guard(dictator.load_mutex);
    auto &engine = dictator.engine();
    if (engine.loaded()) {
        engine.touch();
        return {};
    }
    auto started = engine.clock.monotonic_ms();
    bool cohere = uses_cohere_engine(dictator);
    const auto &model = selected_model_spec(dictator);
    if (!is_model_installed(dictator.models_dir, model)) return std::unexpected("Model not downloaded: " + model.id);
    if (auto loaded = load_worker_engine(engine, cohere, model_folder(dictator.models_dir, model), dictator.worker_path);
        !loaded)
        return loaded;
    log_target("tolva_app_lib::dictate")
        ->info("[tolva/dictate] speech model ({}) loaded in {} ms", cohere ? "cohere_nano" : "parakeet_v3",
               engine.clock.monotonic_ms() - started);
    return {};
}

// The idle watcher may unload the model between the two calls; transcribe_with_engine then loads
// it again from the saved parameters.
std::expected<std::string, std::string> transcribe_samples(DictatorEngine &dictator, std::span<const float> samples) {
    if (auto loaded = ensure_model_loaded(dictator); !loaded) return std::unexpected(loaded.error());
    return transcribe_with_engine(dictator.engine(), samples);
}

} // namespace tolva
