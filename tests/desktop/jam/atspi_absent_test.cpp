// Without an accessibility bus: no text and no preparation. A program of its own, because it points
// the whole process at a session bus that does not exist.
#include <gtest/gtest.h>

#include <cstdlib>

#include "captured_log.h"
#include "jam/context_readers.h"

namespace tolva {
namespace {

using test::CapturedLog;

TEST(AtspiWithoutBus, NotTrustedAndAbsent) {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tolva-no-bus", 1);
    unsetenv("DISPLAY");
    unsetenv("AT_SPI_BUS_ADDRESS");
    auto accessibility = platform::make_atspi_accessibility_context(kAxCallTimeout);
    EXPECT_FALSE(accessibility->available()) << "trusted without an accessibility bus";
    EXPECT_EQ(read_window_ax_text(*accessibility, platform::system_clock(), getpid(), "Doc", {0, 0, 10, 10}),
              std::nullopt);
    CapturedLog log({std::string(kContextReadersTarget)});
    ContextReaders readers(accessibility.get(), nullptr, std::nullopt, platform::system_clock());
    readers.enable_chrome_accessibility(getpid(), "Slack");
    EXPECT_EQ(readers.read_app_context({"Slack", "Doc", nullptr, {0, 0, 10, 10}, 1, getpid()}), std::nullopt);
    EXPECT_TRUE(log.lines().empty()) << "asked without trust";
}

} // namespace
} // namespace tolva
