// The voice-activity model the program carries: written whole into the models folder, loaded once,
// and a detector per stream that scores the model's 512-sample frames as the stream's 480-sample
// frames arrive.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "speech/stream.h"

struct transcribe_model;
struct transcribe_vad_session;

namespace tolva {

// The bytes of the voice-activity model compiled into the program.
std::string_view carried_vad_model();

// A loaded voice-activity model, shared by the detectors of every stream.
class VoiceModel {
public:
    // The engine's status and message when the file does not load or serves no voice-activity role.
    static std::expected<std::shared_ptr<VoiceModel>, std::string> load(const std::filesystem::path &file);
    ~VoiceModel();
    VoiceModel(const VoiceModel &) = delete;
    VoiceModel &operator=(const VoiceModel &) = delete;

private:
    explicit VoiceModel(transcribe_model *model) : model_(model) {}
    friend class ModelVoiceDetector;
    transcribe_model *model_;
    // The engine lets sessions of one model score only one at a time.
    std::mutex scoring_;
};

// Writes the carried model into the models folder and loads it. A file of the right size is taken
// as it is; when it then fails to load, it is written again from the carried bytes and loaded once
// more, so a damaged copy cannot keep dictation from starting for ever.
std::expected<std::shared_ptr<VoiceModel>, std::string> load_voice_model(const std::filesystem::path &models_dir,
                                                                         std::string_view carried);

// Speech when the last scored probability is at least one half; nothing scored yet is not speech.
class ModelVoiceDetector final : public VoiceDetector {
public:
    static std::expected<std::unique_ptr<ModelVoiceDetector>, std::string> create(std::shared_ptr<VoiceModel> model);
    ~ModelVoiceDetector() override;

    std::expected<std::optional<std::vector<float>>, std::string> process(std::span<const float> frame) override;
    void reset() override;
    std::optional<std::vector<float>> flush() override;

    // Model frames scored since the last reset.
    std::size_t scored() const { return scored_; }

private:
    ModelVoiceDetector(std::shared_ptr<VoiceModel> model, transcribe_vad_session *session, std::size_t frame_samples)
        : model_(std::move(model)), session_(session), model_frame_(frame_samples) {}

    std::shared_ptr<VoiceModel> model_;
    transcribe_vad_session *session_;
    std::size_t model_frame_;
    std::vector<float> queue_;
    std::optional<float> last_probability_;
    std::size_t scored_ = 0;
};

} // namespace tolva
