// Global shortcuts as passive key grabs on the root window of GDK's X11 display.
//
// A grab names one key code with one exact modifier set, so each shortcut is grabbed four times:
// bare, with Num Lock, with Caps Lock and with both, and a press is matched with those two masked
// off. Another client's grab of any variant answers BadAccess: the registration is then undone and
// refused. The X server normally repeats a held key as release-press pairs; detectable auto-repeat
// turns that into presses alone, so a held key gives its presses and one release.
#include "platform/shell-desktop/desktop-tray.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
// Xlib's macro would rename this program's own `Status`.
#undef Status

namespace tolvane::platform::shell::desktop {

struct XGrabShortcuts::State {
  // The table is read from any thread (`is_registered`); grabs and events belong to the main thread.
  mutable std::mutex mu;
  struct Grab {
    Shortcut shortcut;
    int keycode = 0;
    unsigned modifiers = 0;  // X modifier mask
    Handler handler;
  };
  std::map<std::uint32_t, Grab> grabs;  // by shortcut id
  // Key code to the shortcut its press matched: the release belongs to it whatever modifiers were
  // let go first.
  std::map<int, std::uint32_t> down;
  Display* display = nullptr;
  ::Window root = 0;
  GdkWindow* root_window = nullptr;
  unsigned num_lock = 0;  // the modifier bit Num Lock is mapped to
};

namespace {

using State = XGrabShortcuts::State;

unsigned x_modifiers(std::uint8_t m) { return modifier_mask(m, {Mod1Mask, ControlMask, ShiftMask, Mod4Mask}); }

// The modifier bit the server maps Num Lock to (Mod2 on most keyboards); 0 without one.
unsigned num_lock_mask(Display* display) {
  const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(display);
  unsigned mask = 0;
  if (map && num_lock != 0) {
    for (int m = 0; m < 8 && mask == 0; ++m)
      for (int k = 0; k < map->max_keypermod; ++k)
        if (map->modifiermap[m * map->max_keypermod + k] == num_lock) {
          mask = 1u << m;
          break;
        }
  }
  if (map) XFreeModifiermap(map);
  return mask;
}

std::vector<unsigned> lock_variants(const State& s) {
  std::vector<unsigned> out{0, LockMask};
  if (s.num_lock != 0) out.insert(out.end(), {s.num_lock, s.num_lock | LockMask});
  return out;
}

void ungrab(const State& s, const State::Grab& g) {
  for (unsigned lock : lock_variants(s)) XUngrabKey(s.display, g.keycode, g.modifiers | lock, s.root);
}

GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer data) {
  State* s = static_cast<std::shared_ptr<State>*>(data)->get();
  auto* event = static_cast<XEvent*>(native);
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  const int keycode = static_cast<int>(event->xkey.keycode);
  const bool pressed = event->type == KeyPress;
  Shortcut shortcut;
  GlobalShortcuts::Handler handler;
  {
    std::lock_guard lock(s->mu);
    std::optional<std::uint32_t> id;
    if (pressed) {
      const unsigned mods = event->xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
      for (const auto& [gid, g] : s->grabs)
        if (g.keycode == keycode && g.modifiers == mods) id = gid;
      if (id) s->down[keycode] = *id;
    } else if (auto it = s->down.find(keycode); it != s->down.end()) {
      id = it->second;
      s->down.erase(it);
    }
    auto g = id ? s->grabs.find(*id) : s->grabs.end();
    if (g == s->grabs.end()) return GDK_FILTER_CONTINUE;
    shortcut = g->second.shortcut;
    handler = g->second.handler;
  }
  // Outside the lock: the handler may register or unregister shortcuts itself.
  handler(shortcut, pressed ? GlobalShortcuts::State::Pressed : GlobalShortcuts::State::Released);
  return GDK_FILTER_REMOVE;
}

// The X display behind GDK's default display, once; an error where there is none (Wayland). The
// event filter holds the state for the rest of the process, as the display does.
::tolvane::Status attach(const std::shared_ptr<State>& state) {
  State& s = *state;
  if (s.display) return {};
  GdkDisplay* gdk = gdk_display_get_default();
  if (!gdk || !GDK_IS_X11_DISPLAY(gdk)) return ::tolvane::fail("global shortcuts need an X11 display");
  s.display = GDK_DISPLAY_XDISPLAY(gdk);
  s.root_window = gdk_get_default_root_window();
  s.root = GDK_WINDOW_XID(s.root_window);
  s.num_lock = num_lock_mask(s.display);
  Bool supported = False;
  XkbSetDetectableAutoRepeat(s.display, True, &supported);
  gdk_window_add_filter(s.root_window, on_x_event, new std::shared_ptr<State>(state));
  return {};
}

}  // namespace

XGrabShortcuts::XGrabShortcuts() : state_(std::make_shared<State>()) {}

// The grabs and the event filter stay until the process ends: the shell may drop its services off
// the main thread, where no X call may be made.
XGrabShortcuts::~XGrabShortcuts() = default;

::tolvane::Status XGrabShortcuts::register_shortcut(const std::string& accelerator, Handler handler) {
  auto shortcut = parse_shortcut(accelerator);
  if (!shortcut) return std::unexpected(std::move(shortcut).error());
  const unsigned keysym = key_value_of(shortcut->key);
  if (keysym == 0) return ::tolvane::fail(fmt::format("the key {} has no X key", shortcut->key));
  TVN_TRY(attach(state_));
  State& s = *state_;
  const std::uint32_t id = shortcut->id();
  {
    std::lock_guard lock(s.mu);
    if (auto it = s.grabs.find(id); it != s.grabs.end()) {
      it->second.handler = std::move(handler);
      return {};
    }
  }
  const KeyCode keycode = XKeysymToKeycode(s.display, keysym);
  if (keycode == 0) return ::tolvane::fail(fmt::format("the keyboard has no key for {}", shortcut->key));
  State::Grab grab{*shortcut, keycode, x_modifiers(shortcut->modifiers), std::move(handler)};
  GdkDisplay* gdk = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk);
  for (unsigned lock : lock_variants(s)) XGrabKey(s.display, keycode, grab.modifiers | lock, s.root, False, GrabModeAsync, GrabModeAsync);
  XSync(s.display, False);
  if (const int error = gdk_x11_display_error_trap_pop(gdk); error != 0) {
    // Undo the variants that did take, so the refusal leaves nothing grabbed.
    gdk_x11_display_error_trap_push(gdk);
    ungrab(s, grab);
    XSync(s.display, False);
    gdk_x11_display_error_trap_pop_ignored(gdk);
    if (error == BadAccess) return ::tolvane::fail(fmt::format("the combination {} is held by another program", accelerator));
    return ::tolvane::fail(fmt::format("the X server refused the grab of {} (error {})", accelerator, error));
  }
  std::lock_guard lock(s.mu);
  s.grabs.insert_or_assign(id, std::move(grab));
  return {};
}

::tolvane::Status XGrabShortcuts::unregister_shortcut(const std::string& accelerator) {
  auto shortcut = parse_shortcut(accelerator);
  if (!shortcut) return std::unexpected(std::move(shortcut).error());
  State& s = *state_;
  State::Grab grab;
  {
    std::lock_guard lock(s.mu);
    auto it = s.grabs.find(shortcut->id());
    if (it == s.grabs.end()) return ::tolvane::fail(fmt::format("the shortcut {} is not registered", accelerator));
    grab = std::move(it->second);
    s.grabs.erase(it);
  }
  GdkDisplay* gdk = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk);
  ungrab(s, grab);
  XSync(s.display, False);
  gdk_x11_display_error_trap_pop_ignored(gdk);
  return {};
}

::tolvane::Status XGrabShortcuts::unregister_all() {
  State& s = *state_;
  std::map<std::uint32_t, State::Grab> all;
  {
    std::lock_guard lock(s.mu);
    all.swap(s.grabs);
  }
  if (all.empty() || !s.display) return {};
  GdkDisplay* gdk = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk);
  for (const auto& [id, g] : all) ungrab(s, g);
  XSync(s.display, False);
  gdk_x11_display_error_trap_pop_ignored(gdk);
  return {};
}

bool XGrabShortcuts::is_registered(const std::string& accelerator) const {
  auto shortcut = parse_shortcut(accelerator);
  if (!shortcut) return false;
  std::lock_guard lock(state_->mu);
  return state_->grabs.contains(shortcut->id());
}

}  // namespace tolvane::platform::shell::desktop
