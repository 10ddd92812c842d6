/*
 * Puts an icon in the desktop's tray, reports pointer events and menu choices to one callback, and
 * lets the program change the icon, its menu and single menu items by id. create() makes the
 * GtkStatusIcon and connects its signals; set_menu() turns the item list into GTK widgets and
 * fills the id map that the per-item calls look up. The signal handlers and the methods share one
 * State, which the signals receive as a raw pointer. remove() takes icon and menu down, after
 * which create() works again. The functions at the end translate icon pixels, key names and
 * modifier bits into GDK's forms.
 */
#include "platform/shell-desktop/desktop-tray.h"

#include <cstring>

#include <fmt/format.h>
#include <gtk/gtk.h>

namespace tolvane::platform::shell::desktop {

// GtkStatusIcon is the one tray icon GTK 3 offers on X11; its deprecation is GTK 4's.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

struct GtkTray::State {
  // Null before create() and after remove(); the methods test it to tell whether the tray exists.
  GtkStatusIcon* icon = nullptr;
  GtkWidget* menu = nullptr;
  // The widgets belong to the menu, so the map has to be emptied whenever the menu is destroyed.
  std::unordered_map<std::string, GtkWidget*> items;  // first item of each id, in menu order
  std::function<void(const TrayEvent&)> on_event;
  bool menu_on_left_click = false;
  // Set while the program changes a check mark, so the change does not fire the item.
  bool quiet = false;
};

namespace {

using State = GtkTray::State;

void fire(State* s, const TrayEvent& e) {
  // Calling an empty std::function would throw, here from inside a GTK signal handler.
  if (s->on_event) s->on_event(e);
}

void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* s = static_cast<State*>(data);
  // Setting a check mark from code emits "activate" just as a click does; set_item_checked()
  // raises the flag around that.
  if (s->quiet) return;
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tolvane-id"));
  if (id) fire(s, TrayEvent::menu(id));
}

void popup(State* s) {
  if (!s->menu) return;
  // GTK widgets start hidden, and build() shows none of them.
  gtk_widget_show_all(s->menu);
  gtk_menu_popup_at_pointer(GTK_MENU(s->menu), gtk_get_current_event());
}

TrayEvent::Button button_of(guint b) {
  // Buttons other than 2 and 3 count as Left, so a side button 8 is reported as a left press,
  // though on_press opens no menu for it.
  return b == 3 ? TrayEvent::Button::Right : (b == 2 ? TrayEvent::Button::Middle : TrayEvent::Button::Left);
}

gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* s = static_cast<State*>(data);
  // GDK sends the two single presses as well, so a double click reaches the callback after two
  // press events.
  if (event->type == GDK_2BUTTON_PRESS) {
    fire(s, TrayEvent{TrayEvent::Kind::DoubleClick, button_of(event->button), true, {}});
    return TRUE;
  }
  // A triple click arrives as a type of its own after its single presses and is swallowed here.
  if (event->type != GDK_BUTTON_PRESS) return TRUE;
  fire(s, TrayEvent::press(button_of(event->button)));
  if (event->button == 3 || (event->button == 1 && s->menu_on_left_click)) popup(s);
  return TRUE;
}

gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  fire(static_cast<State*>(data), TrayEvent::release(button_of(event->button)));
  return TRUE;
}

// The icon asks for its tooltip when the pointer rests on it: the one sign of the pointer entering.
gboolean on_query_tooltip(GtkStatusIcon*, gint, gint, gboolean, GtkTooltip*, gpointer data) {
  fire(static_cast<State*>(data), TrayEvent::of(TrayEvent::Kind::Enter));
  // FALSE leaves the tooltip to GTK's default handler, which shows the text set on the icon.
  return FALSE;
}

GdkModifierType gdk_modifiers(std::uint8_t m) {
  // The masks must stand in the order Alt, Control, Shift, Super, which modifier_mask() pairs with
  // its bits by position.
  return static_cast<GdkModifierType>(modifier_mask(m, {GDK_MOD1_MASK, GDK_CONTROL_MASK, GDK_SHIFT_MASK, GDK_SUPER_MASK}));
}

// Builds one menu level and calls itself for each submenu, adding the items of all levels to the
// same id map. The caller clears that map first.
GtkWidget* build(State* s, const std::vector<MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* w = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::Separator: w = gtk_separator_menu_item_new(); break;
      case MenuItem::Kind::Check:
        w = gtk_check_menu_item_new_with_label(item.text.c_str());
        // Set before "activate" is connected below, so the initial mark is not reported as a
        // click.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
        break;
      case MenuItem::Kind::Normal: w = gtk_menu_item_new_with_label(item.text.c_str()); break;
      case MenuItem::Kind::Submenu:
        w = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build(s, item.children));
        break;
    }
    // Separators get no id and no handler, so the per-item calls cannot reach them.
    if (item.kind != MenuItem::Kind::Separator) {
      gtk_widget_set_sensitive(w, item.enabled);
      g_object_set_data_full(G_OBJECT(w), "tolvane-id", g_strdup(item.id.c_str()), g_free);
      // emplace keeps an existing entry, so a repeated id still finds the item registered first. A
      // submenu's children are registered before the submenu itself.
      s->items.emplace(item.id, w);
      // This only draws the shortcut beside the label and binds no key; a key name that yields 0
      // is not drawn.
      if (item.accelerator)
        if (unsigned key = key_value_of(item.accelerator->key))
          gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(w))), key,
                                    gdk_modifiers(item.accelerator->modifiers));
      // An entry that opens a submenu reports nothing; its children do.
      if (item.kind != MenuItem::Kind::Submenu) g_signal_connect(w, "activate", G_CALLBACK(on_item_activate), s);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  return menu;
}

// The returned widget is borrowed and valid only until the next set_menu() or remove().
Result<GtkWidget*> find(const State& s, const std::string& id) {
  auto it = s.items.find(id);
  if (it == s.items.end()) return fail(fmt::format("no menu item with the id {}", id));
  return it->second;
}

}  // namespace

GdkPixbuf* pixbuf_of(const Icon& icon) {
  // RGBA takes four bytes a pixel: a 22 x 22 icon must have exactly 1936. The product is formed in
  // size_t so large dimensions do not wrap at 32 bits.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) return nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width), static_cast<int>(icon.height));
  // A pixbuf row may be longer than width * 4, so rows are copied one at a time.
  const int stride = gdk_pixbuf_get_rowstride(pb);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  for (std::uint32_t y = 0; y < icon.height; ++y) std::memcpy(px + y * stride, icon.rgba.data() + y * icon.width * 4, icon.width * 4);
  return pb;
}

GtkTray::GtkTray() : state_(std::make_shared<State>()) {}

// The icon and its menu stay until the process ends: the shell may drop its state off the main thread.
GtkTray::~GtkTray() = default;

Status GtkTray::create(const Options& options, std::function<void(const TrayEvent&)> on_event) {
  if (state_->icon) return fail("the tray icon exists already");
  // Checked before the icon is made, so a bad image leaves the tray uncreated and create() can be
  // tried again.
  GdkPixbuf* pb = pixbuf_of(options.icon);
  if (!pb) return fail("the tray icon's image is empty or malformed");
  state_->icon = gtk_status_icon_new_from_pixbuf(pb);
  // The status icon holds its own reference to the picture.
  g_object_unref(pb);
  // The id is the icon's title only. Its name would be the icon window's WM_CLASS, which GTK can set
  // only by unrealizing the window a tray has already docked: the tray drops and docks it again, and
  // GDK thaws updates of the new window it never froze (a Gdk-CRITICAL at every start in a tray).
  // The icon keeps the program's own class.
  gtk_status_icon_set_title(state_->icon, options.id.c_str());
  if (!options.tooltip.empty()) gtk_status_icon_set_tooltip_text(state_->icon, options.tooltip.c_str());
  // Needed even without a tooltip text, because "query-tooltip" is what reports the pointer
  // entering.
  gtk_status_icon_set_has_tooltip(state_->icon, TRUE);
  state_->on_event = std::move(on_event);
  state_->menu_on_left_click = options.menu_on_left_click;
  g_signal_connect(state_->icon, "button-press-event", G_CALLBACK(on_press), state_.get());
  g_signal_connect(state_->icon, "button-release-event", G_CALLBACK(on_release), state_.get());
  g_signal_connect(state_->icon, "query-tooltip", G_CALLBACK(on_query_tooltip), state_.get());
  gtk_status_icon_set_visible(state_->icon, TRUE);
  return {};
}

Status GtkTray::set_icon(const Icon& icon) {
  if (!state_->icon) return fail("tray not created");
  GdkPixbuf* pb = pixbuf_of(icon);
  if (!pb) return fail("the tray icon's image is empty or malformed");
  gtk_status_icon_set_from_pixbuf(state_->icon, pb);
  g_object_unref(pb);
  return {};
}

Status GtkTray::set_tooltip(const std::string& tooltip) {
  if (!state_->icon) return fail("tray not created");
  gtk_status_icon_set_tooltip_text(state_->icon, tooltip.c_str());
  return {};
}

// Needs no icon, so the menu can be set before create(). It replaces the whole menu, and changes
// made to single items are lost.
Status GtkTray::set_menu(const std::vector<MenuItem>& menu) {
  if (state_->menu) gtk_widget_destroy(state_->menu);
  state_->items.clear();
  state_->menu = build(state_.get(), menu);
  g_object_ref_sink(state_->menu);
  return {};
}

Status GtkTray::set_menu_on_left_click(bool on) {
  if (!state_->icon) return fail("tray not created");
  // Takes effect at the next press. create() sets the flag from its options, hence the check for
  // an icon.
  state_->menu_on_left_click = on;
  return {};
}

Status GtkTray::set_item_text(const std::string& id, const std::string& text) {
  auto w = find(*state_, id);
  if (!w) return std::unexpected(std::move(w).error());
  gtk_menu_item_set_label(GTK_MENU_ITEM(*w), text.c_str());
  return {};
}

Status GtkTray::set_item_enabled(const std::string& id, bool enabled) {
  auto w = find(*state_, id);
  if (!w) return std::unexpected(std::move(w).error());
  gtk_widget_set_sensitive(*w, enabled);
  return {};
}

// The widget holds the only copy of the mark, so the user's clicks are included. An unknown id and
// an item of another kind both fail.
Result<bool> GtkTray::item_checked(const std::string& id) const {
  auto w = find(*state_, id);
  if (!w) return std::unexpected(std::move(w).error());
  if (!GTK_IS_CHECK_MENU_ITEM(*w)) return fail(fmt::format("the menu item {} has no check mark", id));
  return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(*w)) != FALSE;
}

Status GtkTray::set_item_checked(const std::string& id, bool checked) {
  auto w = find(*state_, id);
  if (!w) return std::unexpected(std::move(w).error());
  if (!GTK_IS_CHECK_MENU_ITEM(*w)) return fail(fmt::format("the menu item {} has no check mark", id));
  // GTK emits "activate" within the call, so the flag need only stay up around it.
  state_->quiet = true;
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(*w), checked);
  state_->quiet = false;
  return {};
}

// Succeeds with nothing to remove, so it may be called repeatedly.
Status GtkTray::remove() {
  if (state_->menu) {
    // Destroying takes the menu apart, while the reference from set_menu() keeps the pointer valid
    // for the unref.
    gtk_widget_destroy(state_->menu);
    g_object_unref(state_->menu);
    state_->menu = nullptr;
  }
  state_->items.clear();
  if (state_->icon) {
    // Matches the data pointer given in create(), which removes all three handlers at once.
    g_signal_handlers_disconnect_by_data(state_->icon, state_.get());
    g_object_unref(state_->icon);
    state_->icon = nullptr;
  }
  return {};
}

G_GNUC_END_IGNORE_DEPRECATIONS

unsigned modifier_mask(std::uint8_t modifiers, const std::array<unsigned, 4>& alt_control_shift_super) {
  unsigned out = 0;
  // Same order as the mask array: kControl | kShift picks entries 1 and 2.
  const std::uint8_t bits[] = {kAlt, kControl, kShift, kSuper};
  for (std::size_t i = 0; i < 4; ++i)
    if (modifiers & bits[i]) out |= alt_control_shift_super[i];
  return out;
}

unsigned key_value_of(const std::string& key) {
  // Letters map to lower-case keysyms: "KeyQ" gives 'Q' - 'A' = 16, and GDK_KEY_a + 16 is
  // GDK_KEY_q.
  if (key.size() == 4 && key.starts_with("Key")) return GDK_KEY_a + (key[3] - 'A');
  if (key.size() == 6 && key.starts_with("Digit")) return GDK_KEY_0 + (key[5] - '0');
  // The length test leaves longer names such as "NumpadAdd" to the table.
  if (key.size() == 7 && key.starts_with("Numpad")) return GDK_KEY_KP_0 + (key[6] - '0');
  // "F12" gives GDK_KEY_F1 + 11; the function keysyms are consecutive.
  if (key.size() >= 2 && key[0] == 'F' && key[1] >= '1' && key[1] <= '9') return GDK_KEY_F1 + (std::stoi(key.substr(1)) - 1);
  static const std::map<std::string, unsigned> named = {
      {"Backquote", GDK_KEY_grave}, {"Backslash", GDK_KEY_backslash}, {"BracketLeft", GDK_KEY_bracketleft},
      {"BracketRight", GDK_KEY_bracketright}, {"Comma", GDK_KEY_comma}, {"Equal", GDK_KEY_equal},
      {"Minus", GDK_KEY_minus}, {"Period", GDK_KEY_period}, {"Quote", GDK_KEY_apostrophe},
      {"Semicolon", GDK_KEY_semicolon}, {"Slash", GDK_KEY_slash}, {"Backspace", GDK_KEY_BackSpace},
      {"CapsLock", GDK_KEY_Caps_Lock}, {"Enter", GDK_KEY_Return}, {"Space", GDK_KEY_space}, {"Tab", GDK_KEY_Tab},
      {"Delete", GDK_KEY_Delete}, {"End", GDK_KEY_End}, {"Home", GDK_KEY_Home}, {"Insert", GDK_KEY_Insert},
      {"PageDown", GDK_KEY_Page_Down}, {"PageUp", GDK_KEY_Page_Up}, {"PrintScreen", GDK_KEY_Print},
      {"ScrollLock", GDK_KEY_Scroll_Lock}, {"NumLock", GDK_KEY_Num_Lock}, {"Pause", GDK_KEY_Pause},
      {"Escape", GDK_KEY_Escape}, {"ArrowDown", GDK_KEY_Down}, {"ArrowLeft", GDK_KEY_Left},
      {"ArrowRight", GDK_KEY_Right}, {"ArrowUp", GDK_KEY_Up}, {"AudioVolumeDown", GDK_KEY_AudioLowerVolume},
      {"AudioVolumeUp", GDK_KEY_AudioRaiseVolume}, {"AudioVolumeMute", GDK_KEY_AudioMute},
      {"Plus", GDK_KEY_plus}, {"ContextMenu", GDK_KEY_Menu}, {"Help", GDK_KEY_Help},
      {"NumpadAdd", GDK_KEY_KP_Add}, {"NumpadSubtract", GDK_KEY_KP_Subtract},
      {"NumpadMultiply", GDK_KEY_KP_Multiply}, {"NumpadDivide", GDK_KEY_KP_Divide},
      {"NumpadDecimal", GDK_KEY_KP_Decimal}, {"NumpadEnter", GDK_KEY_KP_Enter}, {"NumpadEqual", GDK_KEY_KP_Equal},
      {"NumpadComma", GDK_KEY_KP_Separator}, {"MediaPlayPause", GDK_KEY_AudioPlay}, {"MediaStop", GDK_KEY_AudioStop},
      {"MediaTrackNext", GDK_KEY_AudioNext}, {"MediaTrackPrevious", GDK_KEY_AudioPrev},
  };
  auto it = named.find(key);
  return it == named.end() ? 0 : it->second;
}

}  // namespace tolvane::platform::shell::desktop
