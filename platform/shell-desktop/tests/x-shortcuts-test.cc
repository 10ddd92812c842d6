// The global shortcuts' key grabs on a real X server (Xvfb): keys typed with xdotool reach the
// handler whatever the lock keys, a combination another client holds is refused, and a released
// grab is free for others again.
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shell-desktop/desktop-tray.h"
#include "platform/shell-desktop/tests/gtk-test-loop.h"

#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#undef Status

using namespace tolvane::platform::shell;
using namespace tolvane::platform::shell::desktop;
using tolvane::platform::shell::desktop::gtk_test::pump_until;

namespace {

using KeyState = GlobalShortcuts::State;

struct Seen {
  std::vector<std::pair<std::string, KeyState>> events;
  GlobalShortcuts::Handler handler() {
    return [this](const Shortcut& s, KeyState state) { events.emplace_back(s.key, state); };
  }
  int count(KeyState state) const {
    int n = 0;
    for (const auto& e : events) n += e.second == state;
    return n;
  }
};

void type(const std::string& keys) {
  ASSERT_EQ(std::system(("xdotool " + keys).c_str()), 0) << keys;
}

// Another client on the same display, as another program that takes a combination first.
class OtherClient {
 public:
  OtherClient() : display_(XOpenDisplay(nullptr)) {}
  ~OtherClient() {
    if (display_) XCloseDisplay(display_);
  }
  // True when the server let this client grab the combination (no other client held it).
  bool grab(KeySym keysym, unsigned modifiers) {
    XSync(display_, False);
    failed_ = false;
    auto previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
      if (e->error_code == BadAccess) failed_ = true;
      return 0;
    });
    XGrabKey(display_, XKeysymToKeycode(display_, keysym), modifiers, DefaultRootWindow(display_), False,
             GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    XSetErrorHandler(previous);
    return !failed_;
  }
  void ungrab(KeySym keysym, unsigned modifiers) {
    XUngrabKey(display_, XKeysymToKeycode(display_, keysym), modifiers, DefaultRootWindow(display_));
    XSync(display_, False);
  }

 private:
  Display* display_;
  static inline bool failed_ = false;
};

class XShortcuts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
  ~XShortcuts() override { (void)shortcuts.unregister_all(); }
  XGrabShortcuts shortcuts;
};

TEST_F(XShortcuts, ATypedCombinationReachesItsHandlerWhateverTheLockKeys) {
  Seen seen;
  ASSERT_TRUE(shortcuts.register_shortcut("Ctrl+Alt+D", seen.handler()));
  EXPECT_TRUE(shortcuts.is_registered("control + alt + d"));
  type("key ctrl+alt+d");
  ASSERT_TRUE(pump_until([&] { return seen.count(KeyState::Released) == 1; }));
  EXPECT_EQ(seen.count(KeyState::Pressed), 1);
  EXPECT_EQ(seen.events.front().first, "KeyD");

  // With Caps Lock, then Num Lock on as well, the same combination still arrives.
  for (const char* lock : {"Caps_Lock", "Num_Lock"}) {
    type(std::string("key ") + lock);
    const int before = seen.count(KeyState::Released);
    type("key ctrl+alt+d");
    EXPECT_TRUE(pump_until([&] { return seen.count(KeyState::Released) == before + 1; })) << lock;
  }
  type("key Caps_Lock Num_Lock");

  // A second registration replaces the handler.
  Seen second;
  ASSERT_TRUE(shortcuts.register_shortcut("CTRL+ALT+D", second.handler()));
  type("key ctrl+alt+d");
  ASSERT_TRUE(pump_until([&] { return second.count(KeyState::Released) == 1; }));
  EXPECT_EQ(seen.count(KeyState::Pressed), 3);
}

TEST_F(XShortcuts, ACombinationAnotherClientHoldsIsRefusedAndAReleasedOneIsFreeAgain) {
  OtherClient other;
  ASSERT_TRUE(other.grab(XK_k, ControlMask | Mod1Mask));
  Seen seen;
  auto refused = shortcuts.register_shortcut("Ctrl+Alt+K", seen.handler());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("held by another program"), std::string::npos) << refused.error().message();
  EXPECT_FALSE(shortcuts.is_registered("Ctrl+Alt+K"));
  other.ungrab(XK_k, ControlMask | Mod1Mask);
  // The refusal left none of its variants grabbed: once the other client lets go it is ours.
  ASSERT_TRUE(shortcuts.register_shortcut("Ctrl+Alt+K", seen.handler()));
  EXPECT_FALSE(other.grab(XK_k, ControlMask | Mod1Mask | LockMask));
  ASSERT_TRUE(shortcuts.unregister_shortcut("Ctrl+Alt+K"));
  EXPECT_FALSE(shortcuts.is_registered("Ctrl+Alt+K"));
  EXPECT_TRUE(other.grab(XK_k, ControlMask | Mod1Mask | LockMask));
  other.ungrab(XK_k, ControlMask | Mod1Mask | LockMask);

  EXPECT_FALSE(shortcuts.unregister_shortcut("Ctrl+Alt+K"));
  EXPECT_FALSE(shortcuts.register_shortcut("Ctrl+Nonsense", seen.handler()));
  ASSERT_TRUE(shortcuts.register_shortcut("Shift+F5", seen.handler()));
  ASSERT_TRUE(shortcuts.unregister_all());
  EXPECT_FALSE(shortcuts.is_registered("Shift+F5"));
  EXPECT_TRUE(other.grab(XK_F5, ShiftMask));
}

TEST_F(XShortcuts, AHeldKeyRepeatsAsPressesAloneAndEndsWithOneRelease) {
  Seen seen;
  ASSERT_TRUE(shortcuts.register_shortcut("Ctrl+Shift+F8", seen.handler()));
  // The server repeats a held key after 50 ms, 50 times a second.
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XkbSetAutoRepeatRate(display, XkbUseCoreKbd, 50, 20);
  XSync(display, False);
  type("keydown ctrl+shift+F8 sleep 0.4 keyup F8 keyup ctrl+shift");
  ASSERT_TRUE(pump_until([&] { return seen.count(KeyState::Released) >= 1; }));
  EXPECT_EQ(seen.count(KeyState::Released), 1) << "a repeat came as a release";
  EXPECT_GT(seen.count(KeyState::Pressed), 1) << "the key did not repeat";
}

}  // namespace
