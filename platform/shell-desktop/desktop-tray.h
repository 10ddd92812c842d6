// The desktop's tray icon on GtkStatusIcon (an XEmbed tray such as trayer or a panel's notification
// area shows it) and its global shortcuts on XGrabKey. Both belong to the main thread; the program
// reaches them through `run_on_main`.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/shell/services.h"

namespace tolvane::platform::shell::desktop {

// The X keysym (also GDK's key value) of a key's code name ("KeyQ", "F1", "Numpad0", "Comma");
// 0 for a name the desktop has no key for.
[[nodiscard]] unsigned key_value_of(const std::string& key);
// A shortcut's `Modifier` bits as a mask of the given bits for Alt, Control, Shift and Super (GDK's
// or the X server's).
[[nodiscard]] unsigned modifier_mask(std::uint8_t modifiers, const std::array<unsigned, 4>& alt_control_shift_super);

// A new picture of the icon's pixels (the caller owns its one reference); none for an empty or
// malformed icon.
[[nodiscard]] GdkPixbuf* pixbuf_of(const Icon& icon);

class GtkTray final : public Tray {
 public:
  GtkTray();
  ~GtkTray() override;
  Status create(const Options& options, std::function<void(const TrayEvent&)> on_event) override;
  Status set_icon(const Icon& icon) override;
  Status set_tooltip(const std::string& tooltip) override;
  Status set_menu(const std::vector<MenuItem>& menu) override;
  Status set_menu_on_left_click(bool on) override;
  Status set_item_text(const std::string& id, const std::string& text) override;
  Status set_item_enabled(const std::string& id, bool enabled) override;
  Result<bool> item_checked(const std::string& id) const override;
  Status set_item_checked(const std::string& id, bool checked) override;
  Status remove() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Global shortcuts as key grabs on the root window, with the NumLock and CapsLock variants; a grab
// another client holds (BadAccess) is a refusal. Auto-repeat is made detectable, so a held key gives
// one press and, on its end, one release.
class XGrabShortcuts final : public GlobalShortcuts {
 public:
  XGrabShortcuts();
  ~XGrabShortcuts() override;
  Status register_shortcut(const std::string& accelerator, Handler handler) override;
  Status unregister_shortcut(const std::string& accelerator) override;
  Status unregister_all() override;
  bool is_registered(const std::string& accelerator) const override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvane::platform::shell::desktop
