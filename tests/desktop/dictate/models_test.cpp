// Model folders: installed or not by their markers, leftovers, Parakeet completeness, removal,
// the catalogue's addresses and the carried voice-activity model's size rule.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "speech/models.h"
#include "temp_dir.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders as well, so writing one file inside a model folder also brings that
// folder into being.
void write(const fs::path &path, const std::string &bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file of `size` bytes without writing them: the file system keeps it sparse.
void sparse(const fs::path &path, std::uint64_t size) {
    // The file must exist before `truncate` can set its length. A failed `ASSERT_EQ` here returns
    // from this helper alone: the test is marked as failed, but its caller carries on.
    write(path, "");
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

TEST(ModelFolders, InstalledByMarkers) {
    const auto &model = ModelSpec::cohere_nano();
    struct Case {
        const char *name;
        // Receives the models folder, not the model's own folder, so that a case can place markers
        // beside it.
        std::function<void(const fs::path &)> make;
        bool installed;
    };
    // The check looks at the folder and its markers, not at the contents: an empty folder counts
    // as installed, and a complete one does not while a .partial marker lies next to it.
    const Case cases[] = {
        {"nothing", [](const fs::path &) {}, false},
        {"an empty folder", [&](const fs::path &m) { fs::create_directories(m / model.folder); }, true},
        {"a file named like the folder", [&](const fs::path &m) { write(m / model.folder, "x"); }, false},
        {"a partial marker beside a complete folder",
         [&](const fs::path &m) {
             write(m / model.folder / "cohere-transcribe-2.0-nano-Q8_0.gguf", "x");
             write(m / (model.folder + ".partial"), "");
         },
         false},
        {"download scratch folders do not count",
         [&](const fs::path &m) {
             fs::create_directories(m / model.folder);
             fs::create_directories(m / (model.folder + ".downloading"));
             fs::create_directories(m / (model.folder + ".extracting"));
         },
         true},
    };
    for (const auto &c : cases) {
        test::TempDir dir;
        c.make(dir.path());
        EXPECT_EQ(is_model_installed(dir.path(), model), c.installed) << c.name;
    }
}

TEST(ModelFolders, LeftoversAndRemoval) {
    const auto &model = ModelSpec::parakeet_v3();
    // Removal has to work both for an installed model and for one that left nothing but scratch
    // folders, so a missing model folder is no error.
    for (bool with_folder : {false, true}) {
        SCOPED_TRACE(with_folder ? "model folder present" : "no model folder");
        test::TempDir dir;
        const auto &m = dir.path();
        if (with_folder) write(m / model.folder / "vocab.txt", "v");
        write(m / (model.folder + ".partial"), "");
        write(m / (model.folder + ".downloading") / "part", "x");
        write(m / (model.folder + ".extracting") / "deep" / "part", "x");
        // The one sibling that must survive: it may be an import still being copied.
        write(m / (model.folder + ".importing") / "part", "x");
        write(m / "other-model" / "file", "x");
        EXPECT_EQ(remove_model(m, model), std::nullopt);
        // The empty suffix stands for the model folder itself.
        for (const char *gone : {"", ".partial", ".downloading", ".extracting"})
            EXPECT_FALSE(fs::exists(m / (model.folder + gone))) << gone;
        EXPECT_TRUE(fs::exists(importing_folder(m, model))) << "a copy in progress is not a leftover";
        EXPECT_TRUE(fs::exists(m / "other-model" / "file"));
    }
    test::TempDir dir;
    clean_model_leftovers(dir.path() / "absent", model); // nothing there: nothing fails
    EXPECT_EQ(importing_folder(dir.path(), model), dir.path() / "parakeet-tdt-0.6b-v3-int8.importing");
}

TEST(ModelFolders, ParakeetCompleteness) {
    struct Case {
        const char *name;
        // Size in bytes; the limit of 50 MiB is 50 × 1024 × 1024 = 52'428'800.
        std::uint64_t encoder;
        // Runs after the complete set of files is in place, so each row shows the effect of a
        // single change.
        std::function<void(const fs::path &folder)> spoil;
        bool complete;
    };
    const auto none = [](const fs::path &) {};
    // This check is stricter than the one for installed models. The encoder has a least size, and
    // the decoder, preprocessor and vocabulary must be there as files, an empty preprocessor not
    // being enough. An .extracting folder beside the model means that it is unfinished, whereas a
    // .downloading folder does not matter.
    const Case cases[] = {
        {"encoder one byte short of 50 MiB", 52'428'799, none, false},
        {"encoder of exactly 50 MiB", 52'428'800, none, true},
        {"config.json is not needed", 52'428'800, [](const fs::path &f) { fs::remove(f / "config.json"); }, true},
        {"vocabulary missing", 52'428'800, [](const fs::path &f) { fs::remove(f / "vocab.txt"); }, false},
        {"empty preprocessor", 52'428'800, [](const fs::path &f) { sparse(f / "nemo128.onnx", 0); }, false},
        {"decoder is a folder", 52'428'800,
         [](const fs::path &f) {
             // The file has to go first, because a folder cannot be created where a regular file
             // has the same name.
             fs::remove(f / "decoder_joint-model.int8.onnx");
             fs::create_directories(f / "decoder_joint-model.int8.onnx");
         },
         false},
        {"decoder through a link", 52'428'800,
         [](const fs::path &f) {
             // The real file moves out of the model folder and the link points at its new place,
             // so the check has to follow the link to find it.
             fs::rename(f / "decoder_joint-model.int8.onnx", f.parent_path() / "decoder");
             fs::create_symlink(f.parent_path() / "decoder", f / "decoder_joint-model.int8.onnx");
         },
         true},
        {"partial marker beside", 52'428'800, [](const fs::path &f) { write(f.string() + ".partial", ""); }, false},
        {"extracting folder beside", 52'428'800,
         [](const fs::path &f) { fs::create_directories(f.string() + ".extracting"); }, false},
        {"downloading folder beside does not count", 52'428'800,
         [](const fs::path &f) { fs::create_directories(f.string() + ".downloading"); }, true},
    };
    for (const auto &c : cases) {
        test::TempDir dir;
        auto folder = dir.path() / "parakeet";
        // Sparse, so that the 50 MiB needed for each case take up almost no disk space.
        sparse(folder / "encoder-model.int8.onnx", c.encoder);
        write(folder / "decoder_joint-model.int8.onnx", "d");
        write(folder / "nemo128.onnx", "n");
        write(folder / "vocab.txt", "v");
        write(folder / "config.json", "{}");
        c.spoil(folder);
        EXPECT_EQ(is_parakeet_model_complete(folder), c.complete) << c.name;
    }
    test::TempDir dir;
    EXPECT_FALSE(is_parakeet_model_complete(dir.path() / "absent"));
}

TEST(ModelCatalogue, AddressesAndSizes) {
    // The address must hold a segment of exactly 40 lower-case hex digits after "resolve". What
    // follows it is captured and compared with the file's name below, so an entry with the address
    // of another file is caught.
    const std::regex address(R"(.+/.+/resolve/[0-9a-f]{40}/(.+))");
    const std::regex digest("[0-9a-f]{64}");
    for (const auto *model : {&ModelSpec::cohere_nano(), &ModelSpec::parakeet_v3()}) {
        for (const auto &file : model->files) {
            std::smatch match;
            // Has to stop the test on a mismatch, as the captured group read next would be empty.
            ASSERT_TRUE(std::regex_match(file.address, match, address)) << file.address;
            EXPECT_EQ(match[1], file.name);
            EXPECT_TRUE(std::regex_match(file.sha256, digest)) << file.name;
        }
    }
    const auto &parakeet = ModelSpec::parakeet_v3();
    // The sum guards the separate sizes: a wrong digit in one of them changes the total.
    std::uint64_t total = 0;
    for (const auto &file : parakeet.files) total += file.size;
    EXPECT_EQ(total, 670'619'803u);
    // The name is spelled out because installed models are looked up by it; a changed name would
    // make models already on disk seem absent.
    EXPECT_EQ(parakeet.folder, "parakeet-tdt-0.6b-v3-int8");
    EXPECT_EQ(ModelSpec::cohere_nano().files.at(0).size, 527'797'280u);
}

// What answers a download: each of the model's files by name, and the folder they go in.
TEST(ModelCatalogue, PlacementNamesEveryFileAndTheModelsFolder) {
    // Nothing needs to exist at this path, since the text is put together from names alone. One
    // file stands by itself, and several are joined by commas with "and" before the last, in
    // catalogue order.
    const fs::path models = "/home/ada/.local/share/app.tolva.desktop/models";
    EXPECT_EQ(model_placement_text(models, ModelSpec::cohere_nano()),
              "Tolva does not download speech models. Put cohere-transcribe-2.0-nano-Q8_0.gguf in "
              "/home/ada/.local/share/app.tolva.desktop/models/cohere-transcribe-2.0-nano-q8.");
    EXPECT_EQ(model_placement_text(models, ModelSpec::parakeet_v3()),
              "Tolva does not download speech models. Put config.json, vocab.txt, nemo128.onnx, "
              "decoder_joint-model.int8.onnx and encoder-model.int8.onnx in "
              "/home/ada/.local/share/app.tolva.desktop/models/parakeet-tdt-0.6b-v3-int8.");
}

TEST(VoiceModelFile, WrittenWholeByItsSize) {
    const std::string carried = "carried model bytes";
    struct Case {
        const char *name;
        std::optional<std::string> present; // the file before
        // Asks for a fresh write even when the size already fits.
        bool rewrite;
        std::string after;
    };
    // Size is the sole test for keeping a file: 18 or 20 bytes in place of 19 are replaced, while
    // 19 wrong bytes stay unless a rewrite is asked for.
    const Case cases[] = {
        {"absent", std::nullopt, false, carried},
        {"one byte short", carried.substr(1), false, carried},
        {"one byte long", carried + "!", false, carried},
        {"right size, other content, kept", std::string(carried.size(), '?'), false, std::string(carried.size(), '?')},
        {"right size, other content, asked to rewrite", std::string(carried.size(), '?'), true, carried},
    };
    for (const auto &c : cases) {
        test::TempDir dir;
        auto models = dir.path() / "data" / "models";
        if (c.present) write(models / kVadModelName, *c.present);
        // A temporary file left from an interrupted run is there in each case and must not block
        // the write.
        write(models / (std::string(kVadModelName) + ".tmp"), "left by a crash");
        auto path = write_vad_model(models, carried, c.rewrite);
        ASSERT_TRUE(path.has_value()) << c.name << ": " << path.error();
        EXPECT_EQ(*path, models / kVadModelName);
        EXPECT_EQ(test::read_file(*path), c.after) << c.name;
    }
}

TEST(VoiceModelFile, MakesTheFolderAndReportsFailures) {
    test::TempDir dir;
    // The umask is fixed so that the permissions below do not depend on who runs the test: 0777
    // without 022 gives 0755. It belongs to the whole process, so it is put back straight after
    // the call, before an assertion could leave the test early.
    auto previous = ::umask(022);
    auto path = write_vad_model(dir.path() / "a" / "models", "bytes");
    ::umask(previous);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(fs::status(dir.path() / "a").permissions(), fs::perms(0755));
    // The temporary name is gone after a successful write, leaving just the finished file.
    EXPECT_FALSE(fs::exists(dir.path() / "a" / "models" / (std::string(kVadModelName) + ".tmp")));

    // A regular file stands where a parent folder is needed, so the folder cannot be made. The
    // error that comes back is the system's plain text, without the path.
    write(dir.path() / "file", "x");
    auto failed = write_vad_model(dir.path() / "file" / "models", "bytes");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Not a directory");
}

} // namespace
} // namespace tolva
