// The global hotkeys: the `hotkeys` settings list ("function,key" entries) registered with the
// shell's global-shortcut service and kept in step with the settings, the press handler with its
// repeat suppression and focus gate, and the nine actions with their notifications.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "platform/shell/services.h"
#include "src/core/manager/outcome.h"
#include "src/core/window/window-manager.h"

namespace tolvane::core::hotkey {

enum class HotkeyFunction : std::uint8_t {
  open_or_close_dashboard,
  clash_mode_rule,
  clash_mode_global,
  clash_mode_direct,
  toggle_system_proxy,
  toggle_tun_mode,
  entry_lightweight_mode,
  reactivate_profiles,
  quit,
};

[[nodiscard]] std::string_view function_name(HotkeyFunction f);
// Trimmed, then one of the nine names exactly; else "invalid hotkey function: " and the text as given.
[[nodiscard]] Result<HotkeyFunction> parse_function(std::string_view text);

// Key text to function text, both trimmed; entries without a comma left out, the later entry of a
// key wins.
using HotkeyMap = std::map<std::string, std::string>;
[[nodiscard]] HotkeyMap hotkey_map_from_list(const std::vector<std::string>& list);
struct HotkeyDiff {
  std::vector<std::string> to_unregister;
  std::vector<std::pair<std::string, std::string>> to_register;  // changed keys first, then added
};
[[nodiscard]] HotkeyDiff diff_hotkey_maps(const HotkeyMap& old_map, const HotkeyMap& new_map);

// What the actions and the gate reach outside the registry.
class HotkeyServices {
 public:
  virtual ~HotkeyServices() = default;
  // The shell's global-shortcut service; none without one.
  [[nodiscard]] virtual std::shared_ptr<platform::shell::GlobalShortcuts> shortcuts();
  [[nodiscard]] virtual runtime::Task<void> change_clash_mode(std::string /*mode*/) { co_return; }
  [[nodiscard]] virtual runtime::Task<std::optional<bool>> toggle_system_proxy() { co_return std::nullopt; }
  [[nodiscard]] virtual runtime::Task<bool> toggle_tun_mode() { co_return false; }
  [[nodiscard]] virtual bool lightweight_active() { return false; }
  [[nodiscard]] virtual runtime::Task<bool> enter_lightweight_mode() { co_return false; }
  [[nodiscard]] virtual runtime::Task<bool> exit_lightweight_mode() { co_return false; }
  [[nodiscard]] virtual runtime::Task<Result<core::manager::ConfigUpdateOutcome>> reactivate_profiles();
  [[nodiscard]] virtual runtime::Task<void> quit() { co_return; }
};

// The state of one registered shortcut's handler.
struct HotkeyHandler {
  bool is_quit = false;
  HotkeyFunction function = HotkeyFunction::open_or_close_dashboard;
  std::atomic<bool> held{false};
};

class Hotkey : public std::enable_shared_from_this<Hotkey> {
 public:
  explicit Hotkey(std::shared_ptr<HotkeyServices> services = std::make_shared<HotkeyServices>())
      : services_(std::move(services)) {}

  // Every entry of the latest settings registered (each failure logged), the list kept as
  // `current`; with `skip` nothing.
  [[nodiscard]] runtime::Task<void> init(bool skip);
  [[nodiscard]] Status register_hotkey(const std::string& key, const std::string& function);
  [[nodiscard]] Status unregister(const std::string& key);
  [[nodiscard]] Status unregister_all();
  // Applies a changed list. A failure undoes the update's own steps (its new keys unregistered, the
  // keys it removed registered again with their old functions) and answers the first error;
  // `current` keeps the old list, less any key that could not be put back.
  [[nodiscard]] runtime::Task<Status> update(std::vector<std::string> list);
  [[nodiscard]] std::vector<std::string> current() const;

  // The handler of every registered shortcut: repeats of a held key dropped, a quit on Q only in
  // the focused main window, every other press through the gate.
  void on_pressed(const std::shared_ptr<HotkeyHandler>& handler, const platform::shell::Shortcut& shortcut,
                  platform::shell::GlobalShortcuts::State state);
  // Starts the function's action task.
  void dispatch_function(HotkeyFunction function);
  // The window toggle of "open_or_close_dashboard" outside lightweight mode.
  [[nodiscard]] static runtime::Task<window::WindowOperationResult> toggle_dashboard_window();

 private:
  [[nodiscard]] runtime::Task<void> gate_task(HotkeyFunction function);
  [[nodiscard]] runtime::Task<void> action_task(HotkeyFunction function);
  void store_current(std::vector<std::string> list);

  std::shared_ptr<HotkeyServices> services_;
  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<std::string>> current_ = std::make_shared<const std::vector<std::string>>();
};

}  // namespace tolvane::core::hotkey
