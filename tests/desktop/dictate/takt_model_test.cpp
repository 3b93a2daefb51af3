// Taking over Takt's downloaded Parakeet model: the copy through the ".importing" folder, what keeps
// a copy from starting, and what a failed copy leaves behind.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <vector>

#include "base/task_runtime.h"
#include "platform/fakes/fake_clock.h"
#include "platform/fakes/fake_shell.h"
#include "state/controller.h"
#include "temp_dir.h"
#include "dictation/takt.h"
#include "dictation/dictator.h"
#include "speech/models.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;

// Holds spawned tasks until the test runs them, so a copy that started and one that did not are
// both visible without waiting.
class HeldTasks final : public TaskRuntime {
public:
    void spawn(std::function<void()> task) override {
        std::lock_guard lock(mutex);
        held.push_back(std::move(task));
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return held.size();
    }
    // Runs the tasks held from index `first` on (the earlier ones are the key task, which blocks).
    void run_from(std::size_t first) {
        std::vector<std::function<void()>> run;
        {
            std::lock_guard lock(mutex);
            run.assign(held.begin() + static_cast<std::ptrdiff_t>(first), held.end());
        }
        for (auto &task : run) task();
    }
    void drop() {
        std::lock_guard lock(mutex);
        held.clear();
    }

private:
    std::mutex mutex;
    std::vector<std::function<void()>> held;
};

std::string read(const fs::path &p, std::size_t limit = 64) {
    std::ifstream in(p, std::ios::binary);
    std::string bytes(limit, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(limit));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// A Parakeet folder as Takt leaves it; the encoder is sparse, so 50 MiB cost no disk.
void write_parakeet(const fs::path &folder, std::uintmax_t encoder_bytes = kParakeetEncoderMinBytes) {
    fs::create_directories(folder);
    for (const char *name : {"config.json", "vocab.txt", "nemo128.onnx", "decoder_joint-model.int8.onnx"})
        std::ofstream(folder / name) << name;
    std::ofstream(folder / "encoder-model.int8.onnx") << "encoder";
    fs::resize_file(folder / "encoder-model.int8.onnx", encoder_bytes);
}

// One program start: a data folder with Takt's folder beside it, the Dictator prepared on held tasks.
struct Scene {
    test::TempDir dir;
    platform::FakeShell shell;
    platform::FakeClock clock;
    HeldTasks tasks;
    std::unique_ptr<App> app;
    std::shared_ptr<Controller> ctl;
    std::shared_ptr<Dictator> dictator;
    std::size_t key_tasks = 0;
    fs::path source;
    fs::path models;
    fs::path installed;

    Scene() {
        AppPaths paths;
        paths.data_dir = dir.path() / "data";
        fs::create_directories(*paths.data_dir);
        app = std::make_unique<App>(shell, clock, tasks, paths);
        ctl = Controller::create(*app);
        app->manage(ctl);
        source = *takt_dir_beside(paths.data_dir) / "models" / ModelSpec::parakeet_v3().folder;
        models = *paths.data_dir / "models";
        installed = model_folder(models, ModelSpec::parakeet_v3());
    }
    ~Scene() {
        tasks.drop();
        dictator.reset();
        app.reset();
    }
    // `with_worker` puts a speech worker beside the program, which makes the Cohere engine the choice.
    void start(bool with_worker = false) {
        std::optional<fs::path> program;
        if (with_worker) {
            fs::create_directories(dir.path() / "bin");
            std::ofstream(dir.path() / "bin" / "tolva-stt-worker") << "worker";
            program = dir.path() / "bin" / "tolva_app";
        }
        dictator = prepare_dictation(*app, ctl, program);
        key_tasks = tasks.count();
    }
    std::size_t copies_started() { return tasks.count() - key_tasks; }
    void run_copies() { tasks.run_from(key_tasks); }
    std::optional<std::string> status() {
        std::lock_guard lock(dictator->model_status_lock);
        return dictator->model_status;
    }
};

TEST(TaktModel, ACompleteFolderIsCopiedAndInstalledOnce) {
    Scene scene;
    write_parakeet(scene.source);
    fs::create_directories(scene.source / "extra");
    std::ofstream(scene.source / "extra" / "notes.txt") << "notes";
    fs::create_symlink(scene.source / "vocab.txt", scene.source / "vocab-link.txt");
    scene.start();
    const auto &model = ModelSpec::parakeet_v3();
    // Leftovers of an earlier download, and an ".importing" folder of a copy that was cut off.
    fs::create_directories(downloading_folder(scene.models, model));
    fs::create_directories(importing_folder(scene.models, model) / "stale");

    scene.dictator->use_takt_model();
    EXPECT_EQ(scene.copies_started(), 1u);
    EXPECT_EQ(scene.status(), "copying");
    EXPECT_EQ(scene.ctl->current_snapshot().dictation.takt_model, "copying");
    // A rebuild of the view while copying keeps showing the copy.
    scene.dictator->refresh_dictation_view();
    EXPECT_EQ(scene.ctl->current_snapshot().dictation.takt_model, "copying");
    // A second request while the first copy runs starts nothing.
    scene.dictator->use_takt_model();
    EXPECT_EQ(scene.copies_started(), 1u);

    scene.run_copies();
    EXPECT_TRUE(is_model_installed(scene.models, model));
    EXPECT_TRUE(is_parakeet_model_complete(scene.installed));
    EXPECT_EQ(fs::file_size(scene.installed / "encoder-model.int8.onnx"), kParakeetEncoderMinBytes);
    EXPECT_EQ(read(scene.installed / "encoder-model.int8.onnx", 7), "encoder");
    EXPECT_EQ(read(scene.installed / "extra" / "notes.txt"), "notes");
    EXPECT_FALSE(fs::exists(fs::symlink_status(scene.installed / "vocab-link.txt")));
    EXPECT_FALSE(fs::exists(scene.installed / "stale"));
    EXPECT_FALSE(fs::exists(importing_folder(scene.models, model)));
    EXPECT_FALSE(fs::exists(downloading_folder(scene.models, model)));
    EXPECT_TRUE(is_parakeet_model_complete(scene.source)); // Takt's folder is left as it was
    EXPECT_EQ(scene.status(), std::nullopt);
    auto s = scene.ctl->current_snapshot();
    EXPECT_EQ(s.dictation.model, ModelState::ready());
    EXPECT_EQ(s.dictation.takt_model, "none");

    // Installed now: a further request starts nothing.
    scene.dictator->use_takt_model();
    EXPECT_EQ(scene.copies_started(), 1u);
}

TEST(TaktModel, NothingStartsWhenTheCopyCannotOrNeedNotRun) {
    struct Case {
        const char *name;
        std::function<void(Scene &)> before_start;
        bool with_worker = false;
        std::function<void(Scene &)> after_start = [](Scene &) {};
    };
    const auto complete = [](Scene &s) { write_parakeet(s.source); };
    const std::vector<Case> cases{
        {"no Takt folder", [](Scene &) {}},
        {"encoder one byte short", [](Scene &s) { write_parakeet(s.source, kParakeetEncoderMinBytes - 1); }},
        {"Takt's copy marked partial",
         [](Scene &s) {
             write_parakeet(s.source);
             std::ofstream(s.source.parent_path() / (s.source.filename().string() + ".partial"));
         }},
        {"vocabulary missing",
         [](Scene &s) {
             write_parakeet(s.source);
             fs::remove(s.source / "vocab.txt");
         }},
        {"the Cohere engine chosen", complete, true},
        {"model already installed",
         [](Scene &s) {
             write_parakeet(s.source);
             fs::create_directories(s.installed);
         }},
        {"a download running", complete, false,
         [](Scene &s) { s.dictator->download.running = std::make_shared<RunningDownload>(); }},
    };
    for (const auto &c : cases) {
        Scene scene;
        c.before_start(scene);
        scene.start(c.with_worker);
        c.after_start(scene);
        scene.dictator->use_takt_model();
        EXPECT_EQ(scene.copies_started(), 0u) << c.name;
        EXPECT_EQ(scene.status(), std::nullopt) << c.name;
        EXPECT_EQ(scene.ctl->current_snapshot().dictation.takt_model, "none") << c.name;
    }
}

// Takt's encoder is a link: Takt's folder counts as complete (links are followed there), but the
// copy skips links and comes out incomplete. An earlier half-finished model must survive that.
TEST(TaktModel, AFailedCopyLeavesNoImportingFolderAndTheOldModelUntouched) {
    Scene scene;
    write_parakeet(scene.source);
    write_parakeet(scene.dir.path() / "elsewhere");
    fs::remove(scene.source / "encoder-model.int8.onnx");
    fs::create_symlink(scene.dir.path() / "elsewhere" / "encoder-model.int8.onnx",
                       scene.source / "encoder-model.int8.onnx");
    ASSERT_TRUE(is_parakeet_model_complete(scene.source));
    const auto &model = ModelSpec::parakeet_v3();
    fs::create_directories(scene.installed);
    std::ofstream(scene.installed / "old.bin") << "old model";
    std::ofstream(partial_marker(scene.models, model)) << "";
    scene.start();

    scene.dictator->use_takt_model();
    ASSERT_EQ(scene.copies_started(), 1u);
    scene.run_copies();
    EXPECT_FALSE(fs::exists(importing_folder(scene.models, model)));
    EXPECT_EQ(read(scene.installed / "old.bin"), "old model");
    EXPECT_FALSE(fs::exists(scene.installed / "vocab.txt"));
    EXPECT_TRUE(fs::exists(partial_marker(scene.models, model)));
    EXPECT_EQ(scene.status(), "failed");
    auto s = scene.ctl->current_snapshot();
    EXPECT_NE(s.dictation.model, ModelState::ready());
    // The pages keep showing that the copy failed, also after later rebuilds.
    EXPECT_EQ(s.dictation.takt_model, "failed");
    scene.dictator->refresh_dictation_view();
    EXPECT_EQ(scene.ctl->current_snapshot().dictation.takt_model, "failed");
}

TEST(TaktModel, CopyErrorsNameThePlace) {
    test::TempDir dir;
    write_parakeet(dir.path() / "source");
    std::ofstream(dir.path() / "file") << "not a folder";
    auto failed = copy_model_folder(dir.path() / "source", dir.path() / "file" / "target");
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->find((dir.path() / "file" / "target").string()), std::string::npos) << *failed;
    // A source that went away is an error too, not an empty copy.
    auto gone = copy_model_folder(dir.path() / "missing", dir.path() / "target");
    ASSERT_TRUE(gone);
    EXPECT_NE(gone->find((dir.path() / "missing").string()), std::string::npos) << *gone;
}

} // namespace
} // namespace tolva
