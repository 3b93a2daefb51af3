// The program's speech set-up as a meeting's live text uses it: the models folder, the engine, and
// the voice-activity detectors shared with dictation. Dictation owns the set-up and registers it as
// app-wide state.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "speech/engine.h"
#include "speech/stream.h"

namespace tolva {

// The loaded voice-activity model, kept for the app's life: a detector for each speech stream.
class VoiceDetectorSource {
public:
    virtual ~VoiceDetectorSource() = default;
    virtual std::expected<std::unique_ptr<VoiceDetector>, std::string> new_detector() = 0;
};

class SpeechProvider {
public:
    virtual ~SpeechProvider() = default;
    virtual const std::filesystem::path &speech_models_dir() const = 0;
    virtual DictatorEngine &speech_engine() = 0;
    // Loaded on first use and kept: dictation and a meeting's live text make their detectors from it.
    virtual std::expected<std::shared_ptr<VoiceDetectorSource>, std::string> shared_voice_detectors() = 0;
};

} // namespace tolva
