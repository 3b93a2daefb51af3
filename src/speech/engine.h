// The speech worker client: the engine that owns at most one loaded model, the worker-backed model
// that wraps one `tolva-stt-worker` child process, its line exchange, and the idle watcher that
// unloads a model nobody has used for a while. The desktop never runs a speech model in-process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/channel.h"
#include "speech/models.h"
#include "platform/clock.h"

namespace tolva {

inline constexpr std::chrono::milliseconds kReplyDeadline{120'000};
inline constexpr std::chrono::milliseconds kIdleCheckPeriod{10'000};
inline constexpr std::uint64_t kDefaultIdleLimitSeconds = 600;
inline constexpr std::size_t kWorkerReadBuffer = 8192;
inline constexpr std::string_view kCohereModelFile = "cohere-transcribe-2.0-nano-Q8_0.gguf";
inline constexpr std::string_view kNotOnThisMachine = "Dictation is not available on Intel Macs";

// A loaded speech model: 16 kHz mono float samples in, text out.
class SpeechModel {
public:
    virtual ~SpeechModel() = default;
    virtual std::expected<std::string, std::string> transcribe(std::span<const float> samples) = 0;
    // False once the model can no longer be trusted to answer its next request in step (its
    // process died, was killed, or said something out of turn); such a model is never reused.
    virtual bool usable() const { return true; }
};

struct WorkerReply {
    bool ok = false;
    std::string text;
    std::optional<std::string> error;
};

// One reply line: a JSON object with a boolean "ok", optional "text" and "error" strings, white
// space around it allowed; the error is the parser's description of the fault.
std::expected<WorkerReply, std::string> parse_worker_reply(std::string_view line);

// What the reader thread hands on: a line with its line end, or the text of a read failure.
struct WorkerOutput {
    std::string text;
    bool failed = false;
};

// One running worker process.
class WorkerModel final : public SpeechModel {
public:
    // Starts the worker with pipes on its standard input and output (standard error discarded)
    // and its reader thread.
    static std::expected<std::unique_ptr<WorkerModel>, std::string>
    start(const std::filesystem::path &worker, platform::Clock &clock, std::chrono::milliseconds reply_deadline);
    // Stops the worker: the quit line, SIGKILL unless it has exited, then it is reaped.
    ~WorkerModel() override;
    WorkerModel(const WorkerModel &) = delete;
    WorkerModel &operator=(const WorkerModel &) = delete;

    std::expected<std::string, std::string> transcribe(std::span<const float> samples) override;
    bool usable() const override { return !lost_; }

    friend std::expected<WorkerReply, std::string> request_worker(WorkerModel &worker, std::string_view line,
                                                                  std::optional<std::span<const float>> samples,
                                                                  std::chrono::milliseconds deadline);

private:
    WorkerModel(pid_t pid, int stdin_fd, int stdout_fd, platform::Clock &clock, std::chrono::milliseconds deadline);
    std::expected<void, std::string> write_request(std::string_view line, std::optional<std::span<const float>> samples);
    std::optional<WorkerOutput> wait_reply(std::uint64_t deadline_ms);
    void kill_unless_exited();

    Receiver<WorkerOutput> replies_;
    int stdin_fd_ = -1;
    pid_t pid_ = -1;
    std::optional<int> exit_status_;
    std::chrono::milliseconds reply_deadline_;
    platform::Clock &clock_;
    std::mutex reply_mutex_;
    std::condition_variable reply_ready_;
    std::thread reader_;
    bool lost_ = false;
};

// One exchange: the request line, a line feed, the samples as little-endian floats, one flush;
// then the next reply line within `deadline` on the monotonic clock.
std::expected<WorkerReply, std::string> request_worker(WorkerModel &worker, std::string_view line,
                                                       std::optional<std::span<const float>> samples,
                                                       std::chrono::milliseconds deadline);

// What a load remembers so that the engine can load again by itself.
struct LoadParams {
    std::filesystem::path model_path; // as the caller gave it: file or folder
    std::optional<std::filesystem::path> worker_path;
    bool cohere = true;
};

struct EngineOptions {
    std::chrono::milliseconds reply_deadline = kReplyDeadline;
    std::chrono::milliseconds check_period = kIdleCheckPeriod;
};

class SpeechEngine {
public:
    explicit SpeechEngine(platform::Clock &clock, EngineOptions options = {});
    // Stops and joins the idle watcher; a loaded model is destroyed with the engine.
    ~SpeechEngine();
    SpeechEngine(const SpeechEngine &) = delete;
    SpeechEngine &operator=(const SpeechEngine &) = delete;

    // Milliseconds since the engine was created, on the monotonic clock.
    std::uint64_t now_ms();
    void touch() { last_used_ms.store(now_ms()); }
    bool loaded();

    platform::Clock &clock;
    const EngineOptions options;
    std::mutex model_lock;
    std::unique_ptr<SpeechModel> model;
    std::mutex load_lock;
    std::mutex params_lock;
    std::optional<LoadParams> params;
    std::atomic<std::uint64_t> last_used_ms{0};
    std::atomic<std::uint64_t> idle_limit_seconds{kDefaultIdleLimitSeconds}; // 0: never unload
    const std::uint64_t created_ms;

private:
    void run_idle_watcher();
    std::mutex watcher_lock_;
    std::condition_variable watcher_wake_;
    bool shutdown_ = false;
    std::thread watcher_;
};

// The model file inside a model path: the path itself when it is a file, else the Cohere file in
// the folder, else the first regular "*.gguf" file the listing yields.
std::expected<std::filesystem::path, std::string> resolve_model_file(const std::filesystem::path &model_path);

// Starts a worker, loads the model and puts it in the engine's slot in place of any other.
std::expected<void, std::string> load_worker_engine(SpeechEngine &engine, bool cohere,
                                                    const std::filesystem::path &model_path,
                                                    const std::optional<std::filesystem::path> &worker_path);

// Destroys the loaded model, if any (its worker is stopped); the load parameters stay.
void unload_model(SpeechEngine &engine);

// Takes the model out of the slot (reloading from the remembered parameters when the slot is
// empty), runs it, and puts it back unless it failed unexpectedly or can no longer be trusted.
std::expected<std::string, std::string> transcribe_with_engine(SpeechEngine &engine, std::span<const float> samples);

// What the Dictator holds to load and run the selected speech model: the models folder, the worker
// beside the program, the chosen engine (read fresh from the settings on each call), a load mutex
// and the engine, made on first use and kept for the life of the program.
class DictatorEngine {
public:
    DictatorEngine(std::filesystem::path models_dir, std::optional<std::filesystem::path> worker_path,
                   std::function<bool()> parakeet_chosen, platform::Clock &clock, EngineOptions options = {});

    SpeechEngine &engine();

    const std::filesystem::path models_dir;
    const std::optional<std::filesystem::path> worker_path;
    const std::function<bool()> parakeet_chosen;
    std::mutex load_mutex;

private:
    platform::Clock &clock_;
    const EngineOptions options_;
    std::once_flag once_;
    std::unique_ptr<SpeechEngine> engine_;
};

// The worker is known and the settings do not ask for Parakeet.
bool uses_cohere_engine(DictatorEngine &dictator);
// The Cohere model when the worker engine is in use, else Parakeet V3.
const ModelSpec &selected_model_spec(DictatorEngine &dictator);
// Loads the selected model unless one is loaded.
std::expected<void, std::string> ensure_model_loaded(DictatorEngine &dictator);
// Loads on demand and transcribes 16 kHz mono samples; never on the main thread.
std::expected<std::string, std::string> transcribe_samples(DictatorEngine &dictator, std::span<const float> samples);

// The application bundle around an executable ("…/X.app/Contents/MacOS/x" gives "…/X.app").
std::optional<std::string> app_bundle_path(std::string_view executable);

} // namespace tolva
