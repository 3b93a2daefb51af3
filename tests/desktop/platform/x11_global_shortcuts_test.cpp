// The X11 global shortcuts and key watcher against a real X server (Xvfb started by the test), keys
// pressed through XTest.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <bit>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/global_shortcuts.h"
#include "platform/key_watcher.h"
#include "virtual_display.h"

namespace {

using namespace tolva::platform;
using namespace std::chrono_literals;

// What the handlers heard, in order, as "Alt+Shift+R pressed".
class Heard {
public:
    // The returned handler copies the name but holds only a pointer to this object, so it must not
    // be called once this object is gone. It takes the lock because deliveries may come from a
    // thread other than the one that waits.
    ShortcutHandler handler_for(const std::string &name) {
        return [this, name](ShortcutState state) {
            std::lock_guard lock(mutex_);
            events_.push_back(name + (state == ShortcutState::pressed ? " pressed" : " released"));
            changed_.notify_all();
        };
    }
    // Waits (generously) until `count` events came, then gives them all.
    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The condition is tested before sleeping, so events that arrived earlier count too. If
        // time runs out, the shorter list is returned and the caller's comparison fails with what
        // was heard.
        changed_.wait_for(lock, 20s, [&] { return events_.size() >= count; });
        return events_;
    }
    // Call this only after waiting for the events of the round before, or a late one would land in
    // the next round's list.
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

// Another X client: it types through XTest and grabs keys as another app would.
class OtherClient {
public:
    // The connection is null when the display cannot be opened. The other methods hand it to Xlib
    // as it is, so ok() has to be checked first.
    explicit OtherClient(const std::string &display) : display_(XOpenDisplay(display.c_str())) {}
    ~OtherClient() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }

    void key(const char *keysym, bool down) {
        const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(keysym));
        XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
        // The sync returns once the server has processed the key, which keeps successive keys in
        // order. The handlers hear of it over another connection, so tests still have to wait for
        // them.
        XSync(display_, False);
    }
    void tap(const char *keysym) {
        key(keysym, true);
        key(keysym, false);
    }
    void chord_down() {
        // The modifiers go down before the letter, since a key grab is matched against the
        // modifiers held at the moment its key is pressed.
        key("Alt_L", true);
        key("Shift_L", true);
        key("r", true);
    }
    void chord_up() {
        key("r", false);
        key("Shift_L", false);
        key("Alt_L", false);
    }
    // The locked modifier bits now in force.
    unsigned locked_modifiers() {
        XkbStateRec state{};
        XkbGetState(display_, XkbUseCoreKbd, &state);
        return state.locked_mods;
    }
    // Repeats start after 20 ms and come every 10 ms, so a key held for 400 ms repeats about 38
    // times. Nothing is flushed here; the sync in the next key() call sends the request ahead of
    // the key.
    void fast_auto_repeat() { XkbSetAutoRepeatRate(display_, XkbUseCoreKbd, 20, 10); }

    // Gives `keycode` the single keysym `name`, or none at all for NoSymbol.
    void map_key(KeyCode keycode, KeySym keysym) {
        XChangeKeyboardMapping(display_, keycode, 1, &keysym, 1);
        XSync(display_, False);
    }
    // Every keycode that sends `keysym`, taken off the keyboard map.
    void unmap_keysym(KeySym keysym) {
        // Several keycodes may carry one keysym and the lookup gives one at a time, so it is
        // repeated after each removal until it answers 0.
        for (KeyCode code = XKeysymToKeycode(display_, keysym); code != 0; code = XKeysymToKeycode(display_, keysym))
            map_key(code, NoSymbol);
    }
    // Takes the keycode directly, for a key that a test has placed at a code of its choice.
    void key_code(KeyCode code, bool down) {
        XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
        XSync(display_, False);
    }

    // Grabs Alt+Shift+R on the root window; false when the server refused (another client holds it).
    bool grab_alt_shift_r() {
        // The flag is static because an Xlib error handler is a plain function and cannot capture
        // this object. It is reset so that an earlier refusal does not count again.
        refused_ = false;
        XErrorHandler previous = XSetErrorHandler([](Display *, XErrorEvent *event) {
            if (event->error_code == BadAccess) refused_ = true;
            return 0;
        });
        XGrabKey(display_, XKeysymToKeycode(display_, XStringToKeysym("r")), Mod1Mask | ShiftMask,
                 DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
        // XGrabKey gets no reply, so a BadAccess arrives only with this round trip. Putting the
        // previous handler back before it would send the error there and the grab would look
        // successful.
        XSync(display_, False);
        XSetErrorHandler(previous);
        return !refused_;
    }
    void ungrab_alt_shift_r() {
        XUngrabKey(display_, XKeysymToKeycode(display_, XStringToKeysym("r")), Mod1Mask | ShiftMask,
                   DefaultRootWindow(display_));
        // Without this round trip the grab could still be in force on the server when another
        // connection asks for the same keys.
        XSync(display_, False);
    }

private:
    Display *display_;
    static inline bool refused_ = false;
};

class X11GlobalShortcutsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server_.ok()) GTEST_SKIP() << "Xvfb could not start here";
        // Work is run on the spot by whoever hands it over, so the tests need no main loop.
        auto opened = open_x11_global_shortcuts([](std::function<void()> work) { work(); });
        ASSERT_TRUE(opened) << opened.error();
        shortcuts_ = std::move(*opened);
        client_.emplace(server_.display());
        ASSERT_TRUE(client_->ok());
    }

    // Declared first, so the server is up before the other members are built and goes away after
    // both connections to it.
    tolva::test::VirtualDisplay server_{640, 480};
    std::unique_ptr<GlobalShortcuts> shortcuts_;
    std::optional<OtherClient> client_;
    Heard heard_;
};

TEST_F(X11GlobalShortcutsTest, AChordGivesOnePressAndOneReleaseWhateverTheLockKeys) {
    ASSERT_TRUE(shortcuts_->register_shortcut("Alt+Shift+R", heard_.handler_for("R")));
    EXPECT_TRUE(shortcuts_->is_registered("Alt+Shift+R"));
    // Lock keys are part of the modifier state that a grab must match: Alt+Shift is 0x9, and with
    // Caps Lock on it is 0xB. A grab for 0x9 alone would miss the chord in the later rounds.
    const std::vector<std::vector<const char *>> lock_keys{{}, {"Caps_Lock"}, {"Num_Lock"}, {"Caps_Lock", "Num_Lock"}};
    for (const auto &locks : lock_keys) {
        SCOPED_TRACE(::testing::PrintToString(locks.size()) + " lock keys on");
        for (const char *lock : locks) client_->tap(lock);
        // Proves that the taps really switched the locks on; otherwise a round could pass without
        // testing its case.
        ASSERT_EQ(std::popcount(client_->locked_modifiers()), static_cast<int>(locks.size()));
        client_->chord_down();
        client_->chord_up();
        EXPECT_EQ(heard_.wait_for(2), (std::vector<std::string>{"R pressed", "R released"}));
        // A second tap switches each lock off again, so every round starts with none on.
        for (const char *lock : locks) client_->tap(lock);
        heard_.clear();
    }
}

TEST_F(X11GlobalShortcutsTest, AHeldChordStillGivesOnePressAndOneRelease) {
    client_->fast_auto_repeat();
    ASSERT_TRUE(shortcuts_->register_shortcut("Alt+Shift+R", heard_.handler_for("R")));
    client_->chord_down();
    // Held for many times the repeat delay set above, so the server sends repeated presses.
    std::this_thread::sleep_for(400ms);
    client_->chord_up();
    // Repeats would arrive before the release, so one passed on as a press would stand second in
    // the list and fail the comparison.
    EXPECT_EQ(heard_.wait_for(2), (std::vector<std::string>{"R pressed", "R released"}));
}

TEST_F(X11GlobalShortcutsTest, OtherKeysAndOtherModifiersAreNotHeard) {
    ASSERT_TRUE(shortcuts_->register_shortcut("Alt+Shift+R", heard_.handler_for("R")));
    ASSERT_TRUE(shortcuts_->register_shortcut("Escape", heard_.handler_for("Esc")));
    // Alt+R lacks the Shift of the registered chord, and M is not registered at all.
    client_->key("Alt_L", true);
    client_->tap("r");
    client_->key("Alt_L", false);
    client_->tap("m");
    client_->tap("Escape");
    // Escape came after the others, so anything they had set off would be heard before it.
    EXPECT_EQ(heard_.wait_for(2), (std::vector<std::string>{"Esc pressed", "Esc released"}));
}

TEST_F(X11GlobalShortcutsTest, AKeyAnotherClientHoldsCannotBeRegisteredAndAReleasedOneIsFree) {
    ASSERT_TRUE(client_->grab_alt_shift_r());
    const auto refused = shortcuts_->register_shortcut("Alt+Shift+R", heard_.handler_for("R"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "another program holds Alt+Shift+R");
    EXPECT_FALSE(shortcuts_->is_registered("Alt+Shift+R"));
    client_->ungrab_alt_shift_r();

    ASSERT_TRUE(shortcuts_->register_shortcut("Alt+Shift+R", heard_.handler_for("R")));
    // The refusal shows that the registration holds a real grab on the server, not just an entry
    // in a list of its own.
    EXPECT_FALSE(client_->grab_alt_shift_r());
    ASSERT_TRUE(shortcuts_->release("Alt+Shift+R"));
    EXPECT_FALSE(shortcuts_->is_registered("Alt+Shift+R"));
    // This works straight after the release, so release() must not return before the server has
    // dropped the grab.
    EXPECT_TRUE(client_->grab_alt_shift_r());
    EXPECT_FALSE(shortcuts_->release("Alt+Shift+R"));
}

TEST_F(X11GlobalShortcutsTest, AHandlerMayRegisterAnotherShortcut) {
    const ShortcutHandler heard_r = heard_.handler_for("R");
    ASSERT_TRUE(shortcuts_->register_shortcut("Alt+Shift+R", [&](ShortcutState state) {
        // Registers from inside a handler that is still running. If delivery held a lock that
        // registering needs, this would never return and the waits below would run out.
        if (state == ShortcutState::pressed) (void)shortcuts_->register_shortcut("Escape", heard_.handler_for("Esc"));
        heard_r(state);
    }));
    client_->chord_down();
    client_->chord_up();
    // The handler registers Escape before it records the press, so once both events are heard
    // Escape is ready to be tapped.
    ASSERT_EQ(heard_.wait_for(2).size(), 2u);
    client_->tap("Escape");
    EXPECT_EQ(heard_.wait_for(4),
              (std::vector<std::string>{"R pressed", "R released", "Esc pressed", "Esc released"}));
}

class X11KeyWatcherTest : public X11GlobalShortcutsTest {
protected:
    // Built with the fixture, after the base class has started the server but before SetUp runs,
    // so it is made even when the test is then skipped.
    std::unique_ptr<KeyWatcher> watcher_ = make_x11_key_watcher([](std::function<void()> work) { work(); });
};

TEST_F(X11KeyWatcherTest, RightAltGivesPressAndReleaseInOrderEvenWhenHeld) {
    auto watch = watcher_->watch(WatchedKey::right_alt, heard_.handler_for("Right Alt"));
    ASSERT_TRUE(watch) << watch.error().detail;
    client_->fast_auto_repeat();
    client_->tap("Alt_L"); // the other Alt is not the key
    // The first round is a short tap and the second a long hold with many repeats; both must give
    // the same pair.
    for (int round = 0; round < 2; ++round) {
        client_->key("Alt_R", true);
        if (round == 1) std::this_thread::sleep_for(400ms); // many repeat delays
        client_->key("Alt_R", false);
    }
    EXPECT_EQ(heard_.wait_for(4), (std::vector<std::string>{"Right Alt pressed", "Right Alt released",
                                                             "Right Alt pressed", "Right Alt released"}));

    // Once the watch is gone its handler hears nothing; a new watch hears the next tap alone.
    watch->reset();
    // Emptied after the old watch is dropped, so a handler that was still attached would show up
    // as an extra "Right Alt" entry below.
    heard_.clear();
    auto again = watcher_->watch(WatchedKey::right_alt, heard_.handler_for("again"));
    ASSERT_TRUE(again);
    client_->tap("Alt_R");
    EXPECT_EQ(heard_.wait_for(2), (std::vector<std::string>{"again pressed", "again released"}));
}

TEST_F(X11KeyWatcherTest, FnIsWatchedOnlyWhereTheKeyboardMapHasIt) {
    // Removes the key whatever the server's default map holds, so the first watch is sure to find
    // none.
    client_->unmap_keysym(XStringToKeysym("XF86Fn"));
    auto missing = watcher_->watch(WatchedKey::fn, heard_.handler_for("Fn"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().reason, KeyWatchError::Reason::no_keycode);

    // A keyboard that sends Fn: a spare keycode given the Fn keysym.
    const KeyCode spare = 250;
    // The map changes after the watcher was made and after a failed watch, so watch() has to look
    // the keysym up afresh on each call.
    client_->map_key(spare, XStringToKeysym("XF86Fn"));
    auto watch = watcher_->watch(WatchedKey::fn, heard_.handler_for("Fn"));
    ASSERT_TRUE(watch) << watch.error().detail;
    client_->key_code(spare, true);
    client_->key_code(spare, false);
    EXPECT_EQ(heard_.wait_for(2), (std::vector<std::string>{"Fn pressed", "Fn released"}));
}

} // namespace
