// `cmake --install` as a new user meets it, each run in a scratch home with the XDG folders left to
// their defaults: the two programs in bin/, ggml's libraries and CPU modules off PATH in lib/tolva/,
// and a warning, with the commands that mend it, for a "tolva:" link handler that will not work.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "child_process.h"
#include "known_text.h"
#include "temp_dir.h"
#include "updates/update_install.h"

namespace tolva::test {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

// A person's session: a home of its own, the XDG variables unset (empty counts as unset), no desktop
// named, so xdg-utils takes its generic road.
class ScratchUser {
public:
    ScratchUser() { fs::create_directories(home()); }
    fs::path home() const { return dir_.path() / "home"; }
    fs::path elsewhere(const std::string &name) const { return dir_.path() / name; }
    Env env() const {
        return {{"HOME", home().string()}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""},
                {"XDG_DATA_DIRS", ""}, {"XDG_CURRENT_DESKTOP", ""}};
    }

    ProcessResult install(const fs::path &prefix) const {
        return run_process(TOLVA_CMAKE_COMMAND, {"--install", TOLVA_BUILD_DIR, "--prefix", prefix.string()}, "", env(), 300);
    }
    ProcessResult shell(const std::string &command) const { return run_process("/bin/sh", {"-c", command}, "", env(), 60); }
    std::string handler() const {
        return run_process("/usr/bin/xdg-mime", {"query", "default", "x-scheme-handler/tolva"}, "", env(), 30).out;
    }

private:
    TempDir dir_;
};

// Counts `part` in `text`, every run of white space read as one space: CMake wraps a warning's lines
// where it likes.
std::size_t count_of(const std::string &text, const std::string &part) {
    std::string flat;
    for (char c : text) {
        if (c != ' ' && c != '\n') flat += c;
        else if (flat.empty() || flat.back() != ' ') flat += ' ';
    }
    std::size_t n = 0;
    for (auto at = flat.find(part); at != std::string::npos; at = flat.find(part, at + part.size())) ++n;
    return n;
}

// The commands a warning gives, one a line, as the person would paste them: CMake indents them
// under the warning's text.
std::vector<std::string> commands_in(const std::string &output) {
    std::vector<std::string> commands;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("    ", 0) == 0) commands.push_back(line.substr(4));
    return commands;
}

std::set<std::string> names_in(const fs::path &folder) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

TEST(InstallE2E, ProgramsGoToBinAndTheEngineFindsItsModulesOffPath) {
    ScratchUser user;
    const fs::path prefix = user.home() / ".local";
    auto installed = user.install(prefix);
    ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;
    EXPECT_EQ(count_of(installed.out + installed.err, "Warning"), 0u) << installed.out << installed.err;
    EXPECT_EQ(user.handler(), "tolva.desktop\n");

    EXPECT_EQ(names_in(prefix / "bin"), (std::set<std::string>{"tolva-stt-worker", "tolva_app"}));
    const fs::path ggml = prefix / "lib" / "tolva";
    const auto libraries = names_in(ggml);
    for (const char *name : {"libggml.so.0", "libggml-base.so.0"}) EXPECT_TRUE(libraries.contains(name)) << name;
    // Every CPU module the build made, which sits beside the program in the build tree.
    auto cpu_modules = [](const std::set<std::string> &names) {
        std::set<std::string> modules;
        for (const auto &name : names)
            if (name.starts_with("libggml-cpu-")) modules.insert(name);
        return modules;
    };
    const auto built = cpu_modules(names_in(fs::path(TOLVA_APP_PATH).parent_path()));
    EXPECT_FALSE(built.empty());
    EXPECT_EQ(cpu_modules(libraries), built);
    // The update replaces the two programs where they are.
    EXPECT_EQ(installed_app_dir(prefix / "bin" / "tolva_app"), prefix / "bin");

    // The installed worker runs on a CPU module from lib/tolva/, not the build tree's.
    TempDir models;
    const std::string model = models.file("m.gguf");
    const std::string word = cohere_v2::write_known_text_model(model);
    ASSERT_FALSE(word.empty());
    LineProcess worker((prefix / "bin" / "tolva-stt-worker").string(), {{"OMP_THREAD_LIMIT", "1"}});
    ASSERT_TRUE(worker.write("{\"cmd\":\"load\",\"model\":\"" + model + "\"}\n"));
    ASSERT_EQ(worker.read_line(), "{\"ok\":true}");
    const auto modules = mapped_files(worker.pid(), "libggml-cpu");
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(fs::path(*modules.begin()).parent_path(), fs::canonical(ggml));
    ASSERT_TRUE(worker.write("{\"cmd\":\"transcribe\",\"samples\":8000}\n" + std::string(8000 * 4, '\0')));
    EXPECT_EQ(worker.read_line(), "{\"ok\":true,\"text\":\"" + word + "\"}");
    ASSERT_TRUE(worker.write("{\"cmd\":\"quit\"}\n"));
    EXPECT_EQ(worker.read_line(), "{\"ok\":true}");
    EXPECT_EQ(worker.finish(), 0);
}

// Each install still stands; its one warning gives the reason and commands that, run as given, make
// "tolva:" links reach this install, so that the next install warns no more.
TEST(InstallE2E, AHandlerThatWillNotWorkIsReportedWithTheCommandsThatMendIt) {
    enum class Before { nothing, config_is_a_file, installed_into_local };
    struct Case {
        const char *what;
        Before before;
        bool into_local; // --prefix ~/.local, else a folder outside the XDG data folders
        std::string warning;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"~/.config is a file", Before::config_is_a_file, true, "tolva: links are not registered",
         "is a file, not a folder"},
        {"a prefix outside the XDG data folders", Before::nothing, false, "xdg-open will not find",
         "is not among the XDG data folders"},
        {"an earlier entry comes first", Before::installed_into_local, false, "xdg-open will open",
         "comes first among the XDG data folders"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchUser user;
        if (c.before == Before::config_is_a_file)
            std::ofstream(user.home() / ".config") << "a file where the folder should be\n";
        if (c.before == Before::installed_into_local) {
            ASSERT_EQ(user.install(user.home() / ".local").exit_status, 0);
        }
        const fs::path prefix = c.into_local ? user.home() / ".local" : user.elsewhere("opt");

        auto installed = user.install(prefix);
        const std::string output = installed.out + installed.err;
        EXPECT_EQ(installed.exit_status, 0) << output;
        EXPECT_TRUE(fs::exists(prefix / "bin" / "tolva_app")) << "the install did not stand";
        EXPECT_EQ(count_of(output, "CMake Warning"), 1u) << output;
        EXPECT_EQ(count_of(output, c.warning), 1u) << output;
        EXPECT_EQ(count_of(output, c.reason), 1u) << output;

        const auto commands = commands_in(output);
        ASSERT_FALSE(commands.empty()) << output;
        for (const auto &command : commands) {
            auto mended = user.shell(command);
            EXPECT_EQ(mended.exit_status, 0) << command << "\n" << mended.err;
        }
        EXPECT_EQ(user.handler(), "tolva.desktop\n");
        auto again = user.install(prefix);
        EXPECT_EQ(again.exit_status, 0);
        EXPECT_EQ(count_of(again.out + again.err, "Warning"), 0u) << again.out << again.err;
    }
}

} // namespace
} // namespace tolva::test
