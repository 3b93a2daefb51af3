// The model catalogue and the models folder: which model the chosen engine needs, where it lives,
// how an installed model is told from a half-finished one, and the voice-activity model the
// program carries and writes out itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolva {

struct ModelFile {
    std::string name;
    std::string address; // "{hub}/{repository}/resolve/{revision}/{name}"
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::uint64_t size = 0;
};

struct ModelSpec {
    std::string id;
    std::string display_name;
    std::string description;
    std::string folder;
    std::vector<ModelFile> files;
    std::uint64_t size_mb = 0;

    static const ModelSpec &cohere_nano();
    static const ModelSpec &parakeet_v3();
};

inline constexpr std::string_view kCohereAttribution = "Cohere Transcribe 2 Nano by Cohere Labs, Apache-2.0";
inline constexpr std::string_view PARAKEET_ATTRIBUTION = "Parakeet TDT 0.6B v3 by NVIDIA, CC-BY-4.0";
inline constexpr std::uint64_t kParakeetEncoderMinBytes = 52'428'800; // 50 MiB
inline constexpr std::string_view kVadModelName = "silero_vad.gguf";

// Beside a model folder: "{folder}.partial" (a file: the model is incomplete), and the folders
// "{folder}.downloading", "{folder}.extracting" and "{folder}.importing".
std::filesystem::path model_folder(const std::filesystem::path &models_dir, const ModelSpec &model);
std::filesystem::path partial_marker(const std::filesystem::path &models_dir, const ModelSpec &model);
std::filesystem::path downloading_folder(const std::filesystem::path &models_dir, const ModelSpec &model);
std::filesystem::path extracting_folder(const std::filesystem::path &models_dir, const ModelSpec &model);
std::filesystem::path importing_folder(const std::filesystem::path &models_dir, const ModelSpec &model);

// The folder is a directory and no "{folder}.partial" lies beside it; nothing inside is checked.
bool is_model_installed(const std::filesystem::path &models_dir, const ModelSpec &model);

// Removes the download's scratch folders and the ".partial" marker; failures are ignored.
void clean_model_leftovers(const std::filesystem::path &models_dir, const ModelSpec &model);

// A Parakeet folder with its four needed files present, non-empty, the encoder at least 50 MiB,
// and no ".partial" or ".extracting" marker beside it.
bool is_parakeet_model_complete(const std::filesystem::path &folder);

// Removes the model folder (when present) and then the leftovers; the file system's error text
// when the folder cannot be removed (the leftovers then stay).
std::optional<std::string> remove_model(const std::filesystem::path &models_dir, const ModelSpec &model);

// What a person reads in place of a download, which this program does not do: the model's files and
// the folder they go in, for example "Tolva does not download speech models. Put
// cohere-transcribe-2.0-nano-Q8_0.gguf in /home/ada/.local/share/app.tolva.desktop/models/cohere-transcribe-2.0-nano-q8."
std::string model_placement_text(const std::filesystem::path &models_dir, const ModelSpec &model);

// Makes sure the carried voice-activity model sits whole in the models folder: a file of exactly
// the carried size is trusted, anything else is rewritten through "{name}.tmp". With `rewrite`
// the file is written even when its size is right (its content failed to load).
std::expected<std::filesystem::path, std::string> write_vad_model(const std::filesystem::path &models_dir,
                                                                  std::string_view carried, bool rewrite = false);

// A model download in progress: the program itself runs none, but a running one blocks deletion
// and stops when asked.
struct RunningDownload {
    std::atomic<bool> cancel{false};
};

struct DownloadSlot {
    std::mutex lock;
    std::shared_ptr<RunningDownload> running;

    bool busy();
    // Sets the running download's cancel flag; nothing without one.
    void cancel();
};

} // namespace tolva
