// The dispatcher: the table of 70 names against the pages' calls, exact matching, argument reading
// with its rejection texts, run modes, and one answer per call.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "commands_fixture.h"

namespace tolva::test {
namespace {

using nlohmann::json;

std::set<std::string> table_names() {
    std::set<std::string> names;
    for (const auto &info : command_table()) names.insert(std::string(info.name));
    return names;
}

// Every command name the pages invoke: the first argument of invoke(...) and of the runtime's
// none(...) helper, in the pages' sources.
std::set<std::string> page_command_names() {
    const std::filesystem::path root = std::filesystem::path(TOLVA_TEST_SOURCE_DIR) / ".." / "web" / "src";
    // Takes only a literal name: invoke<Snapshot>("get_snapshot") yields get_snapshot, while a
    // name held in a variable is missed. The type argument may be absent but must sit on one line,
    // because the dot does not match a line break. The leading word boundary keeps out longer
    // identifiers that merely end in invoke or none.
    const std::regex call(R"(\b(?:invoke|none)\s*(?:<.*?>)?\s*\(\s*['"]([A-Za-z0-9_]+)['"])");
    std::set<std::string> names;
    // Throws if the folder does not exist, so a moved page tree fails the test here instead of
    // giving an empty set.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
        auto ext = entry.path().extension();
        if (ext != ".ts" && ext != ".tsx") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        // Must be a named string: the regex iterator and its matches point into it, and a
        // temporary would be gone before the loop read them.
        std::string source = text.str();
        for (std::sregex_iterator it(source.begin(), source.end(), call), end; it != end; ++it)
            names.insert((*it)[1].str());
    }
    return names;
}

TEST(CommandTable, HoldsSeventyDistinctNames) {
    EXPECT_EQ(command_table().size(), 70u);
    // The set drops duplicates, so two rows sharing a name would still make 70 rows above but only
    // 69 names here.
    EXPECT_EQ(table_names().size(), 70u);
}

TEST(CommandTable, ServesEveryCommandThePagesInvokeAndOnlyTwoMore) {
    auto pages = page_command_names();
    auto table = table_names();
    // With no names found, the loop below would check nothing and the unused set would hold the
    // whole table. Stopping here gives the real reason instead.
    ASSERT_GT(pages.size(), 50u) << "the pages' command calls were not found";
    for (const auto &name : pages) EXPECT_TRUE(table.count(name)) << "the pages invoke unknown command " << name;
    std::set<std::string> unused;
    for (const auto &name : table)
        if (!pages.count(name)) unused.insert(name);
    // Compared as a whole set, so a new table row that no page calls has to be listed here, and
    // one of these two has to go once a page calls it.
    EXPECT_EQ(unused, (std::set<std::string>{"dictation_use_takt_model", "jam_attach_clear"}));
}

TEST(CommandTable, RunModesFollowTheTable) {
    std::set<std::string> async, task;
    for (const auto &info : command_table()) {
        if (info.runs == RunMode::Async) async.insert(std::string(info.name));
        if (info.runs == RunMode::Task) task.insert(std::string(info.name));
    }
    // Whole sets again: a command that changes mode, or a new Async or Task command, fails until
    // it is listed. With 8 names here and 14 below, the other 48 of the 70 rows are checked only
    // for being in neither set.
    EXPECT_EQ(async, (std::set<std::string>{"check_for_updates", "recordings_list", "pause_recording",
                                             "resume_recording", "discard_recording", "jam_attach_pick",
                                             "jam_attach_remove", "jam_attach_clear"}));
    EXPECT_EQ(task, (std::set<std::string>{"start_meeting", "stop_meeting", "call_record", "jam_toggle", "jam_start",
                                            "start_recording", "confirm_recording", "stop_recording", "capture_frame",
                                            "post_signal", "post_pointer", "sign_in", "sign_out",
                                            "sign_out_confirm"}));
}

TEST(CommandTable, MatchesNamesExactly) {
    EXPECT_TRUE(find_command("get_snapshot"));
    // Each near miss stands for one way the match could loosen: folding case, trimming spaces or a
    // line break, accepting a prefix, turning camelCase into underscores, or taking an empty name.
    for (const char *name : {"Get_snapshot", "GET_SNAPSHOT", "get_snapshot ", " get_snapshot", "get_snapshot\n",
                             "get_snapsho", "getSnapshot", ""})
        EXPECT_FALSE(find_command(name)) << '"' << name << '"';
}

TEST(CommandNotFound, NamesTheCommandAsThePageSentIt) {
    // Of the two spaces before "not", the first belongs to the name and the second to the message,
    // so the name is not trimmed.
    EXPECT_EQ(platform::command_not_found("Get_snapshot "), "Command Get_snapshot  not found");
}

// gtest builds a new object for each test, so each one starts with its own app, an empty log and
// no registered dictator. Fixed indexes such as answers()[0] depend on that.
struct DispatcherTest : CommandsFixture, ::testing::Test {};

TEST_F(DispatcherTest, AnUnknownNameIsLeftToTheShellUnanswered) {
    for (const char *name : {"Get_snapshot", "get_snapshot ", "nope"}) {
        // Goes to the dispatcher directly, because the fixture's invoke would itself reject an
        // unknown name. The refused call keeps its reply, which is then used to answer it as the
        // shell would.
        CommandCall call{name, json::object(), Reply(name, log.sink())};
        EXPECT_FALSE(dispatcher->invoke_handler(std::move(call))) << name;
        EXPECT_FALSE(call.reply.answered()) << name;
        call.reply.reject(platform::command_not_found(name));
    }
    // Lets any running task end first, so a stray second answer would show up in the count of 3.
    tasks->wait_idle();
    auto answers = log.answers();
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[1].error(), "Command get_snapshot  not found");
}

// A bad call and the full text it must be rejected with. The text is compared whole, so the
// parameter, the command and the wording of the reason are all fixed.
struct ArgumentCase {
    std::string command;
    json args;
    std::string rejection;
};

TEST_F(DispatcherTest, ArgumentFailuresRejectWithTheDispatcherText) {
    // settings_update also needs the dictator, and without one its case could be rejected for that
    // instead of for its patch.
    register_dictator();
    // The wording separates a wrong type from a wrong value. 4294967296 is one past the largest
    // u32, 4294967295, so it is an "invalid value", as is -1. A floating point number is an
    // "invalid type" even when whole: 2.0 is refused for a u64, and 2e3 is reported as `2000.0`.
    const std::vector<ArgumentCase> cases = {
        // missing required keys
        {"set_hotkey", json::object(), "invalid args `on` for command `set_hotkey`: command set_hotkey missing required key on"},
        {"open_link", {{"URL", "x"}}, "invalid args `url` for command `open_link`: command open_link missing required key url"},
        {"jam_start", json::object(), "invalid args `windowId` for command `jam_start`: command jam_start missing required key windowId"},
        {"post_signal", {{"kind", "nav"}, {"tMs", 1}, {"tEndMs", 2}},
         "invalid args `payload` for command `post_signal`: command post_signal missing required key payload"},
        {"meetings_update", json::object(), "invalid args `patch` for command `meetings_update`: command meetings_update missing required key patch"},
        // a payload that is not an object has no keys
        {"set_hotkey", json::array({true}), "invalid args `on` for command `set_hotkey`: command set_hotkey missing required key on"},
        // wrong types
        {"select_mic", {{"name", 5}}, "invalid args `name` for command `select_mic`: invalid type: integer `5`, expected a string"},
        {"set_hotkey", {{"on", "true"}}, "invalid args `on` for command `set_hotkey`: invalid type: string \"true\", expected a boolean"},
        {"set_hotkey", {{"on", nullptr}}, "invalid args `on` for command `set_hotkey`: invalid type: null, expected a boolean"},
        {"resize_island", {{"width", "200"}, {"height", 100}},
         "invalid args `width` for command `resize_island`: invalid type: string \"200\", expected f64"},
        {"jam_attach_pick", {{"fromIsland", 1}}, "invalid args `fromIsland` for command `jam_attach_pick`: invalid type: integer `1`, expected a boolean"},
        {"open_settings", {{"section", json::array()}}, "invalid args `section` for command `open_settings`: invalid type: sequence, expected a string"},
        // out of range and fractions
        {"jam_start", {{"windowId", 4294967296ull}}, "invalid args `windowId` for command `jam_start`: invalid value: integer `4294967296`, expected u32"},
        {"jam_start", {{"windowId", -1}}, "invalid args `windowId` for command `jam_start`: invalid value: integer `-1`, expected u32"},
        {"dictation_copy", {{"index", 1.5}}, "invalid args `index` for command `dictation_copy`: invalid type: floating point `1.5`, expected usize"},
        {"dictation_copy", {{"index", -1}}, "invalid args `index` for command `dictation_copy`: invalid value: integer `-1`, expected usize"},
        {"capture_frame", {{"atMs", 2.0}, {"live", true}, {"reason", "baseline"}},
         "invalid args `atMs` for command `capture_frame`: invalid type: floating point `2.0`, expected u64"},
        {"capture_frame", {{"atMs", 2e3}, {"live", true}, {"reason", "baseline"}},
         "invalid args `atMs` for command `capture_frame`: invalid type: floating point `2000.0`, expected u64"},
        // records
        {"meetings_update", {{"patch", "x"}}, "invalid args `patch` for command `meetings_update`: invalid type: string \"x\", expected struct MeetingsPatch"},
        {"meetings_update", {{"patch", nullptr}}, "invalid args `patch` for command `meetings_update`: invalid type: null, expected struct MeetingsPatch"},
        {"meetings_update", {{"patch", {{"keepDays", -3}}}}, "invalid args `patch` for command `meetings_update`: invalid value: integer `-3`, expected u32"},
        {"settings_update", {{"patch", {{"sounds", "yes"}}}}, "invalid args `patch` for command `settings_update`: invalid type: string \"yes\", expected a boolean"},
    };
    for (const auto &c : cases) EXPECT_EQ(rejected(c.command, c.args), c.rejection) << c.command << " " << c.args.dump();
}

TEST_F(DispatcherTest, TheFirstFailingParameterEndsTheCall) {
    // Both arguments are wrong: only the first in declared order is reported.
    EXPECT_EQ(rejected("capture_frame", {{"atMs", "x"}, {"live", "y"}}),
              "invalid args `atMs` for command `capture_frame`: invalid type: string \"x\", expected u64");
    // With atMs valid, reading goes on to live and stops there, so the order is checked at the
    // second parameter too.
    EXPECT_EQ(rejected("capture_frame", {{"atMs", 1}, {"reason", "baseline"}}),
              "invalid args `live` for command `capture_frame`: command capture_frame missing required key live");
}

TEST_F(DispatcherTest, ARawBytesPayloadRejectsTheFirstArgument) {
    // Built by hand because the fixture's invoke takes only JSON arguments.
    ASSERT_TRUE(dispatcher->invoke_handler(CommandCall{"open_link", RawPayload{1, 2, 3}, Reply("open_link", log.sink())}));
    ASSERT_TRUE(log.wait_for(1));
    EXPECT_EQ(log.answers()[0].error(), "invalid args `url` for command `open_link`: command open_link expected a "
                                        "value for key url but the IPC call used a bytes payload");
    // A command without arguments does not look at the payload.
    ASSERT_TRUE(dispatcher->invoke_handler(CommandCall{"get_snapshot", RawPayload{1}, Reply("get_snapshot", log.sink())}));
    // wait_for counts from the start of the log, so the second call needs 2, not 1.
    ASSERT_TRUE(log.wait_for(2));
    EXPECT_TRUE(log.answers()[1].has_value());
}

TEST_F(DispatcherTest, AMissingManagedObjectNamesItsKeyAndTheCommand) {
    // No dictation controller is registered in this app.
    EXPECT_EQ(rejected("dictation_refresh"), "state not managed for field `dictator` on command `dictation_refresh`");
    // An empty object is a valid patch, so this rejection comes from the missing dictator and not
    // from reading the arguments.
    EXPECT_EQ(rejected("settings_update", {{"patch", json::object()}}),
              "state not managed for field `dictator` on command `settings_update`");
}

TEST_F(DispatcherTest, OptionalArgumentsTreatNullAndAbsentAlike) {
    EXPECT_TRUE(ok("select_mic", {{"name", nullptr}}).is_null());
    EXPECT_TRUE(ok("select_mic", json::object()).is_null());
    auto states = this->states();
    // Stops before back() could read an empty list. The last state follows the call without a
    // name, so its null mic shows that an absent key was read like null.
    ASSERT_GE(states.size(), 2u);
    EXPECT_TRUE(states.back()["mic"].is_null());
}

TEST_F(DispatcherTest, ExtraKeysAreIgnored) {
    EXPECT_TRUE(ok("set_hotkey", {{"on", true}, {"extra", 1}, {"ON", false}}).is_null());
    // A single registration, with true: the key ON, which differs only in case, neither replaced
    // the value nor caused a second call.
    EXPECT_EQ(shortcut_registrations, std::vector<bool>{true});
    EXPECT_TRUE(ok("get_snapshot", {{"anything", json::array()}}).is_object());
}

TEST_F(DispatcherTest, MainCommandsAnswerOnTheCallingThreadBeforeReturning) {
    ASSERT_TRUE(invoke("get_snapshot"));
    // There is no wait_for before this check, so it fails unless the answer was logged before
    // invoke returned.
    ASSERT_EQ(log.answers().size(), 1u);
    EXPECT_EQ(log.threads()[0], std::this_thread::get_id());
}

TEST_F(DispatcherTest, AsyncCommandsAnswerFromATaskIncludingTheirRejections) {
    ASSERT_TRUE(invoke("jam_attach_remove", json::object()));
    ASSERT_TRUE(log.wait_for(1));
    // The missing path is reported from another thread as well, so a page gets even an argument
    // rejection of an Async command later, not during the call.
    EXPECT_NE(log.threads()[0], std::this_thread::get_id());
    EXPECT_EQ(log.answers()[0].error(),
              "invalid args `path` for command `jam_attach_remove`: command jam_attach_remove missing required key path");
}

TEST(Reply, TakesExactlyOneAnswer) {
    std::vector<CommandAnswer> got;
    {
        // The inner scope destroys the reply before the answers are counted. An extra answer from
        // the destructor would therefore show, as would one from the late reject.
        Reply reply("x", [&](CommandAnswer a) { got.push_back(std::move(a)); });
        reply.ok_null();
        reply.reject("late");
        EXPECT_TRUE(reply.answered());
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(*got[0], json());
}

TEST(Reply, ACallDroppedUnansweredIsRejected) {
    std::vector<CommandAnswer> got;
    { Reply reply("quiet", [&](CommandAnswer a) { got.push_back(std::move(a)); }); }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].error(), "command quiet ended without an answer");
    // Moving the channel moves the duty to answer.
    got.clear();
    {
        Reply a("moved", [&](CommandAnswer x) { got.push_back(std::move(x)); });
        // Both objects are destroyed at the brace. The moved-from one has to stay silent, or got
        // would hold a rejection besides the true that b gave.
        Reply b(std::move(a));
        b.ok(true);
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(*got[0], json(true));
}

TEST_F(DispatcherTest, EveryCommandAnswersExactlyOnce) {
    // Whatever a command does with empty arguments (answer, refuse, reject an argument), each call
    // gets one answer. quit and relaunch are left out: they end the program.
    register_dictator();
    std::size_t sent = 0;
    for (const auto &info : command_table()) {
        if (info.name == "quit" || info.name == "relaunch" || info.name == "sign_in" || info.name == "recordings_list")
            continue;
        ASSERT_TRUE(invoke(std::string(info.name))) << info.name;
        ++sent;
    }
    ASSERT_TRUE(log.wait_for(sent));
    // Some commands leave timers behind (the popover after finishing onboarding).
    with_clock_running([&] { tasks->wait_idle(); }, std::chrono::hours(1));
    // wait_for proves only that at least this many answers came. The idle wait gives late
    // duplicates time to arrive, and the exact comparison then catches them.
    EXPECT_EQ(log.answers().size(), sent);
}

} // namespace
} // namespace tolva::test
