/*
 * Describes the downloadable models and keeps track of their places on disk. Each model has one
 * folder under the models directory, and unfinished work on it shows as sibling entries with the
 * same name plus a suffix, so a model's state is read from which entries exist. The installed
 * test, the clean-up and the removal share the path helpers and so agree on those names. It also
 * writes a model whose bytes the caller supplies, and reads or cancels the running download under
 * a lock.
 */
#include "speech/models.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "model_catalogue_config.h"
#include "base/utf8.h"

namespace tolva {

namespace fs = std::filesystem;

namespace {

// The parts are joined without escaping, so they must already be fit for a URL path.
std::string address(std::string_view repository, std::string_view revision, std::string_view name) {
    return std::string(kModelHubOrigin) + "/" + std::string(repository) + "/resolve/" + std::string(revision) + "/" +
           std::string(name);
}

// Gives a sibling of the model folder, not something inside it: folder "m" with ".partial" gives
// "m.partial". Deleting the folder therefore leaves these entries behind.
fs::path beside(const fs::path &models_dir, const ModelSpec &model, std::string_view suffix) {
    return models_dir / (model.folder + std::string(suffix));
}

// An error while examining the file counts as no. The default minimum of 1 turns away empty files.
bool is_nonempty_file(const fs::path &path, std::uint64_t at_least = 1) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    auto size = fs::file_size(path, ec);
    return !ec && size >= at_least;
}

// Does not follow links, so a link whose target is missing still counts as an entry. An entry that
// cannot be examined counts as absent.
bool entry_exists(const fs::path &path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// A failure can leave a file cut short under this name, so write_vad_model uses it on a temporary
// name.
std::expected<void, std::string> write_whole(const fs::path &path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(std::system_category().message(errno));
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may change errno.
            int error = errno;
            ::close(fd);
            return std::unexpected(std::system_category().message(error));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Some file systems report a failed write only at close, so its result decides too.
    if (::close(fd) != 0) return std::unexpected(std::system_category().message(errno));
    return {};
}

} // namespace

const ModelSpec &ModelSpec::cohere_nano() {
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // stays valid.
    static const ModelSpec model{
        "cohere-transcribe-2.0-nano-q8",
        "Cohere Transcribe 2 Nano",
        "Fast Metal GPU dictation with built-in clean mode. Supports 14 languages.",
        "cohere-transcribe-2.0-nano-q8",
        {{"cohere-transcribe-2.0-nano-Q8_0.gguf",
          address(kCohereRepository, kCohereRevision, "cohere-transcribe-2.0-nano-Q8_0.gguf"),
          std::string(kCohereModelSha256),
          527'797'280}},
        503};
    return model;
}

const ModelSpec &ModelSpec::parakeet_v3() {
    static const ModelSpec model = [] {
        struct File {
            std::string_view name, sha256;
            std::uint64_t size;
        };
        const File files[] = {{"config.json", kParakeetConfigSha256, 97},
                              {"vocab.txt", kParakeetVocabSha256, 93'939},
                              {"nemo128.onnx", kParakeetPreprocessorSha256, 139'764},
                              {"decoder_joint-model.int8.onnx", kParakeetDecoderSha256, 18'202'004},
                              {"encoder-model.int8.onnx", kParakeetEncoderSha256, 652'183'999}};
        ModelSpec parakeet{"parakeet-tdt-0.6b-v3",
                           "Parakeet V3",
                           "Fast and accurate. Supports 25 European languages.",
                           "parakeet-tdt-0.6b-v3-int8",
                           {},
                           640};
        // Each address is built from the file's own name, so the two cannot drift apart.
        for (const auto &file : files)
            parakeet.files.push_back({std::string(file.name), address(kParakeetRepository, kParakeetRevision, file.name),
                                      std::string(file.sha256), file.size});
        return parakeet;
    }();
    return model;
}

fs::path model_folder(const fs::path &models_dir, const ModelSpec &model) { return models_dir / model.folder; }
fs::path partial_marker(const fs::path &models_dir, const ModelSpec &model) {
    return beside(models_dir, model, ".partial");
}
fs::path downloading_folder(const fs::path &models_dir, const ModelSpec &model) {
    return beside(models_dir, model, ".downloading");
}
fs::path extracting_folder(const fs::path &models_dir, const ModelSpec &model) {
    return beside(models_dir, model, ".extracting");
}
fs::path importing_folder(const fs::path &models_dir, const ModelSpec &model) {
    return beside(models_dir, model, ".importing");
}

// Looks at the folder and the marker, not at the files inside.
bool is_model_installed(const fs::path &models_dir, const ModelSpec &model) {
    std::error_code ec;
    return fs::is_directory(model_folder(models_dir, model), ec) && !entry_exists(partial_marker(models_dir, model));
}

// Failures are ignored, and each step is tried whatever happened to the one before. Removing the
// marker changes what is_model_installed says: a model folder that still exists then counts as
// installed.
void clean_model_leftovers(const fs::path &models_dir, const ModelSpec &model) {
    std::error_code ec;
    fs::remove_all(downloading_folder(models_dir, model), ec);
    fs::remove(partial_marker(models_dir, model), ec);
    fs::remove_all(extracting_folder(models_dir, model), ec);
}

bool is_parakeet_model_complete(const fs::path &folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return false;
    auto parent = folder.parent_path();
    auto name = folder.filename().string();
    // The markers are looked up from the folder's own name. Without a parent or a usable name, for
    // example after a trailing slash, that test is skipped and the files alone decide.
    if (!parent.empty() && !name.empty() && valid_utf8(name)) {
        auto marker = [&](std::string_view suffix) { return entry_exists(parent / (name + std::string(suffix))); };
        if (marker(".partial") || marker(".extracting")) return false;
    }
    for (const char *needed : {"decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"})
        if (!is_nonempty_file(folder / needed)) return false;
    // The encoder has a larger minimum size, so one cut short below it is not taken as complete.
    return is_nonempty_file(folder / "encoder-model.int8.onnx", kParakeetEncoderMinBytes);
}

std::optional<std::string> remove_model(const fs::path &models_dir, const ModelSpec &model) {
    auto folder = model_folder(models_dir, model);
    if (entry_exists(folder)) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        // Returning before the clean-up keeps a partial marker in place, so a half-deleted folder
        // that had one does not start to count as installed.
        if (ec) return ec.message();
    }
    clean_model_leftovers(models_dir, model);
    return std::nullopt;
}

std::string model_placement_text(const fs::path &models_dir, const ModelSpec &model) {
    std::string files;
    for (std::size_t i = 0; i < model.files.size(); ++i) {
        // Three files read "a, b and c": the second gets a comma before it, the last gets "and".
        if (i > 0) files += i + 1 == model.files.size() ? " and " : ", ";
        files += model.files[i].name;
    }
    return "Tolva does not download speech models. Put " + files + " in " + model_folder(models_dir, model).string() + ".";
}

std::expected<fs::path, std::string> write_vad_model(const fs::path &models_dir, std::string_view carried,
                                                     bool rewrite) {
    auto path = models_dir / kVadModelName;
    std::error_code ec;
    // Compares the size, not the content; rewrite forces a new copy even when the size matches.
    if (!rewrite && fs::is_regular_file(path, ec) && fs::file_size(path, ec) == carried.size() && !ec) return path;
    // The folder is made as any folder the user would make (0777 less the umask).
    fs::create_directories(models_dir, ec);
    if (ec) return std::unexpected(ec.message());
    // Written beside the target and then renamed over it, so a reader finds the old file or the
    // complete new one, and a failed write leaves the old one alone.
    auto temporary = models_dir / (std::string(kVadModelName) + ".tmp");
    if (auto written = write_whole(temporary, carried); !written) return std::unexpected(written.error());
    fs::rename(temporary, path, ec);
    if (ec) return std::unexpected(ec.message());
    return path;
}

bool DownloadSlot::busy() {
    std::lock_guard guard(lock);
    return running != nullptr;
}

// Sets a flag for the download to notice and does not wait. running stays set, so busy() still
// says true right after this call.
void DownloadSlot::cancel() {
    std::lock_guard guard(lock);
    if (running) running->cancel.store(true);
}

} // namespace tolva
