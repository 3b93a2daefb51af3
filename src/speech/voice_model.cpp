/*
 * Gates a stream's audio by voice activity: a frame comes back from `process` when it counts as
 * speech, and nothing comes back when it does not. `load_voice_model` puts the carried bytes on
 * disk and loads them, `create` opens an engine session on that model, and the detector then
 * queues samples until a model frame is full. Detectors may share one `VoiceModel` and take its
 * `scoring_` lock to score; the queue and the last probability belong to the detector.
 */
#include "speech/voice_model.h"

#include <chrono>
#include <mutex>

#include "base/log.h"
#include "speech/speech_log.h"
#include "speech/models.h"
#include "transcribe_vad.hpp"

namespace tolva {

namespace {

constexpr float kSpeechProbability = 0.5f;

std::string engine_error(std::string_view what, int status) {
    return std::string(what) + " (" + std::to_string(status) + ": " + transcribe_status_string(status) + ")";
}

// The text is passed as an argument to "{}", so braces inside an engine message are not read as
// format fields.
void log_engine_message(int level, const char *text, void *) {
    auto log = log_target(kEngineTarget);
    switch (level) {
    case TRANSCRIBE_LOG_WARN: log->warn("{}", text); break;
    case TRANSCRIBE_LOG_ERROR: log->error("{}", text); break;
    case TRANSCRIBE_LOG_DEBUG:
    case TRANSCRIBE_LOG_CONT: log->debug("{}", text); break;
    default: log->info("{}", text);
    }
}

// The engine runs in this process too, for the voice model: its messages go to the program's log,
// the CPU module it loaded among them (the speech worker, which stays silent, loads the same one).
void log_the_engine() {
    static std::once_flag once;
    std::call_once(once, [] { transcribe_log_set(&log_engine_message, nullptr); });
}

} // namespace

std::expected<std::shared_ptr<VoiceModel>, std::string> VoiceModel::load(const std::filesystem::path &file) {
    log_the_engine();
    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    transcribe_model *model = nullptr;
    if (int status = transcribe::vad::load_model(file.c_str(), &params, &model); status != 0)
        return std::unexpected(engine_error("the voice-activity model did not load", status));
    // The constructor is private, so `make_shared` cannot reach it. From here the shared pointer
    // owns `model`.
    return std::shared_ptr<VoiceModel>(new VoiceModel(model));
}

VoiceModel::~VoiceModel() { transcribe_model_free(model_); }

std::expected<std::shared_ptr<VoiceModel>, std::string> load_voice_model(const std::filesystem::path &models_dir,
                                                                         std::string_view carried) {
    auto started = std::chrono::steady_clock::now();
    auto file = write_vad_model(models_dir, carried);
    if (!file) return std::unexpected(file.error());
    auto model = VoiceModel::load(*file);
    if (!model) {
        // `true` forces the rewrite. The first load's error is dropped; if the second load fails
        // too, the caller gets that one.
        file = write_vad_model(models_dir, carried, true);
        if (!file) return std::unexpected(file.error());
        model = VoiceModel::load(*file);
        if (!model) return model;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log_target(kDictateTarget)->info("[tolva/dictate] Silero VAD loaded in {} ms", ms.count());
    return model;
}

std::expected<std::unique_ptr<ModelVoiceDetector>, std::string> ModelVoiceDetector::create(
    std::shared_ptr<VoiceModel> model) {
    transcribe_vad_session *session = nullptr;
    // One thread: a frame's graph is small, and the recording's other work needs the cores.
    if (int status = transcribe::vad::session_new(model->model_, 1, &session); status != 0)
        return std::unexpected(engine_error("the voice-activity session could not start", status));
    auto frame = static_cast<std::size_t>(transcribe::vad::frame_samples(model->model_));
    return std::unique_ptr<ModelVoiceDetector>(new ModelVoiceDetector(std::move(model), session, frame));
}

// The body runs before the members are destroyed, so the session is freed while `model_` still
// holds the model.
ModelVoiceDetector::~ModelVoiceDetector() { transcribe::vad::session_free(session_); }

std::expected<std::optional<std::vector<float>>, std::string> ModelVoiceDetector::process(
    std::span<const float> frame) {
    if (frame.size() != kFrameSamples)
        return std::unexpected("expected " + std::to_string(kFrameSamples) + " samples, got " + std::to_string(frame.size()));
    // With 480 samples in and 512 per score, call 1 scores nothing, call 2 reaches 960, scores and
    // leaves 448. The remainder shrinks by 32 a call until call 16 leaves 0, and call 17 scores
    // nothing again.
    queue_.insert(queue_.end(), frame.begin(), frame.end());
    // A stream frame is shorter than the model's, so at most one model frame is ready per call.
    if (queue_.size() >= model_frame_) {
        float probability = 0.0f;
        int status = 0;
        {
            std::lock_guard guard(model_->scoring_);
            status = transcribe::vad::score(session_, queue_.data(), 1, &probability);
        }
        // Dropped before the status check, so a frame that failed to score is not scored again on
        // the next call.
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(model_frame_));
        if (status != 0) return std::unexpected(engine_error("voice-activity scoring failed", status));
        last_probability_ = probability;
        ++scored_;
    }
    // A call that scored nothing reuses the previous verdict, so the answer may rest on slightly
    // older audio.
    if (!last_probability_ || *last_probability_ < kSpeechProbability) return std::nullopt;
    return std::vector<float>(frame.begin(), frame.end());
}

void ModelVoiceDetector::reset() {
    queue_.clear();
    last_probability_.reset();
    scored_ = 0;
    transcribe::vad::reset(session_);
}

// Nothing is held back: `process` answers for its frame at once, and `queue_` keeps mere copies
// for scoring.
std::optional<std::vector<float>> ModelVoiceDetector::flush() { return std::nullopt; }

} // namespace tolva
