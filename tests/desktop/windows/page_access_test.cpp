// Which page may call which of the shell's own operations, and that program commands are open to
// every page of the program's own origin and to no other.
#include <gtest/gtest.h>

#include "platform/page_access.h"

namespace tolva {
namespace {

// Each operation is tried from every window label twice. From the program's own origin the answer
// must match the table; from another origin it must be no, even where the table says yes.
TEST(PageAccess, ShellOperationsFollowTheGrantTable) {
    // The loop uses one index for this list and for the columns of each row, so a new label needs
    // a new column, in the same position, in every row.
    const std::vector<std::string> labels = {"island", "popover", "onboarding", "settings"};
    struct Row {
        std::string_view op;
        std::vector<bool> allowed; // island, popover, onboarding, settings
    };
    for (const auto &row : std::initializer_list<Row>{
             {kOpAppVersion, {false, true, false, false}},
             {kOpEventListen, {true, true, true, true}},
             {kOpEventUnlisten, {true, true, true, true}},
             {kOpMenuNew, {false, true, false, false}},
             {kOpMenuPopup, {false, true, false, false}},
             {kOpMenuClose, {false, true, false, false}},
             {kOpWindowSetFocus, {false, false, false, true}},
             {kOpWindowShow, {false, false, false, true}},
             {kOpWindowStartDragging, {true, true, true, true}},
             // Everything else the shell could do is closed to every page.
             {"window_hide", {false, false, false, false}},
             {"window_close", {false, false, false, false}},
             {"window_set_always_on_top", {false, false, false, false}},
             {"event_emit", {false, false, false, false}},
             {"opener_open_url", {false, false, false, false}},
             {"clipboard_write_text", {false, false, false, false}},
             {"tray_set_icon", {false, false, false, false}},
             {"updater_check", {false, false, false, false}},
         }) {
        for (std::size_t i = 0; i < labels.size(); ++i) {
            EXPECT_EQ(page_call_allowed(page_access(), CallTarget::ShellOperation, row.op, labels[i], true), row.allowed[i])
                << row.op << " from " << labels[i];
            EXPECT_FALSE(page_call_allowed(page_access(), CallTarget::ShellOperation, row.op, labels[i], false))
                << row.op << " from another origin";
        }
    }
    // The first nine rows above are the ones with a grant. The count catches a grant added to the
    // program without a row here, which the loop could not notice.
    EXPECT_EQ(page_access().grants.size(), 9u);
}

TEST(PageAccess, EveryOwnPageMayInvokeEveryCommandAndNoOtherOriginAny) {
    // The last label belongs to no page and the last command does not exist, yet both pass from
    // the own origin. For commands this check looks at the origin alone; an unknown name is not
    // refused here.
    for (auto label : {"island", "popover", "onboarding", "settings", "a-window-of-no-page"}) {
        for (auto command : {"open_settings", "get_snapshot", "no_such_command"}) {
            EXPECT_TRUE(page_call_allowed(page_access(), CallTarget::Command, command, label, true));
            EXPECT_FALSE(page_call_allowed(page_access(), CallTarget::Command, command, label, false));
        }
    }
    // Labels match exactly: no prefix or case games.
    EXPECT_FALSE(page_call_allowed(page_access(), CallTarget::ShellOperation, kOpAppVersion, "Popover", true));
    EXPECT_FALSE(page_call_allowed(page_access(), CallTarget::ShellOperation, kOpAppVersion, "popover2", true));
}

TEST(PageAccess, RefusalTextNamesTheOperation) {
    // Compared as a whole, so a change of wording shows up as well as a missing name.
    EXPECT_EQ(refusal_text("app_version"), "Command app_version not allowed by ACL");
}

} // namespace
} // namespace tolva
