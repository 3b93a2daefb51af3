// Errors on connections that are not the program's own keep the handler they had: whatever was
// installed before (GDK's in the app), and through it Xlib's default of ending the process.
// A binary of its own: the handler is process-wide and installed once, so each test installs it in a
// child process of its own, with whatever came before it there.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/linux/x11_errors.h"
#include "virtual_display.h"

namespace {

using namespace tolva::platform;

constexpr Window kNoSuchWindow = 0x7FFFFF;

Display *foreign_display = nullptr;

// Ends the process with a code that tells whose connection raised the error.
int exit_naming_the_display(Display *display, XErrorEvent *event) {
    _exit(display == foreign_display && event->error_code == BadWindow ? 10 : 11);
}

TEST(X11OwnDisplayChain, OtherConnectionsReachTheHandlerBeforeOurs) {
    tolva::test::VirtualDisplay server(64, 64);
    if (!server.ok()) GTEST_SKIP() << "Xvfb could not start here";
    // The child ends through a handler; the server is stopped by this process.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        XSetErrorHandler(exit_naming_the_display);
        Display *own = open_own_display(server.display().c_str());
        foreign_display = XOpenDisplay(server.display().c_str());
        if (!own || !foreign_display) _exit(1);
        XWindowAttributes attributes;
        if (XGetWindowAttributes(own, kNoSuchWindow, &attributes)) _exit(2);
        XGetWindowAttributes(foreign_display, kNoSuchWindow, &attributes);
        _exit(3); // the handler before ours was not called
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 10);
}

// GTK set up first, as in the app: an error GDK did not trap on its own connection still meets GDK's
// handler, which reports it and ends the program, while one on our connection passes.
TEST(X11OwnDisplayChain, GdkKeepsItsHandlerForItsOwnConnection) {
    tolva::test::VirtualDisplay server(64, 64);
    if (!server.ok()) GTEST_SKIP() << "Xvfb could not start here";
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(output[1], STDERR_FILENO);
        close(output[0]);
        if (!gtk_init_check(nullptr, nullptr)) _exit(1);
        Display *own = open_own_display(server.display().c_str());
        if (!own) _exit(1);
        XWindowAttributes attributes;
        if (XGetWindowAttributes(own, kNoSuchWindow, &attributes)) _exit(2);
        XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), kNoSuchWindow, &attributes);
        _exit(3); // nobody reported GDK's error
    }
    close(output[1]);
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = read(output[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
    close(output[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << said;
    EXPECT_NE(said.find("received an X Window System error"), std::string::npos) << said;
}

} // namespace
