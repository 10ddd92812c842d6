/*
 * Binds global keys to application functions and runs the function when its key is pressed. The
 * configured list of "function,key" texts is registered by init, and update later applies only the
 * difference from the list kept in current_, undoing its steps if a registration fails. A press
 * travels from on_pressed through gate_task, which checks the enable setting, to dispatch_function
 * and action_task; quit on the Q key skips the gate and asks for a focused main window instead.
 * Calls into the shortcut service that change registrations run on the main thread, and the
 * effects go through services_.
 */
#include "src/core/hotkey/hotkey.h"

#include <array>
#include <set>

#include <fmt/format.h>

#include "libs/base/space.h"
#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "platform/shell/main-thread.h"
#include "src/config/config.h"
#include "src/notify/desktop.h"
#include "src/notify/handle.h"
#include "src/notify/notification.h"

namespace tolvane::core::hotkey {
namespace {

using platform::shell::GlobalShortcuts;
using window::MainWindowState;
using window::WindowManager;
using window::WindowOperationResult;
using notify::DesktopNotification;

// The order must match the numeric values of HotkeyFunction, because function_name and
// parse_function cast between index and enumerator. An entry added or moved on one side alone
// would bind names to the wrong function.
constexpr std::array<std::string_view, 9> kNames = {
    "open_or_close_dashboard", "clash_mode_rule", "clash_mode_global", "clash_mode_direct", "toggle_system_proxy",
    "toggle_tun_mode",         "entry_lightweight_mode", "reactivate_profiles", "quit"};

// "function,key[,…]": the function before the first comma, the key up to the next one.
std::optional<std::pair<std::string, std::string>> split_entry(const std::string& entry) {
  // For "quit,Ctrl+Q,x" the commas are at 4 and 11, giving "quit" and the 11 - 4 - 1 = 6
  // characters "Ctrl+Q". Spaces are kept, and text without a comma yields none.
  const auto comma = entry.find(',');
  if (comma == std::string::npos) return std::nullopt;
  const auto next = entry.find(',', comma + 1);
  return std::pair{entry.substr(0, comma),
                   entry.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1)};
}

// A step of the shortcut service, on the main thread.
Status on_main(std::function<Status()> step) {
  // Blocks the caller until the step has run and passes on its status. Without an app handle the
  // step is not run at all.
  auto app = notify::Handle::try_app_handle();
  if (!app) return fail("App handle not initialized");
  return platform::shell::run_on_main_blocking<void>(**app, std::move(step));
}

// Spawned and not awaited, so an action does not wait for its notification or learn whether it was
// shown.
void notify_user(DesktopNotification n) { runtime::spawn(notify::send_desktop_notification(n)); }

}  // namespace

std::string_view function_name(HotkeyFunction f) { return kNames[static_cast<std::size_t>(f)]; }

// Matches the trimmed text exactly, case included: " quit " is found at index 8, "Quit" is
// refused. The error quotes the text untrimmed.
Result<HotkeyFunction> parse_function(std::string_view text) {
  const std::string_view t = trim_ascii_space(text);
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (t == kNames[i]) return static_cast<HotkeyFunction>(i);
  return fail(fmt::format("invalid hotkey function: {}", text));
}

// Keyed by the key text, so when two entries name the same key the later one wins. Entries without
// a comma are left out.
HotkeyMap hotkey_map_from_list(const std::vector<std::string>& list) {
  HotkeyMap out;
  for (const auto& entry : list)
    if (auto parts = split_entry(entry)) out.insert_or_assign(std::string(trim_ascii_space(parts->second)), std::string(trim_ascii_space(parts->first)));
  return out;
}

// A key whose function changed lands in both lists. From A=quit, B=clash_mode_rule to
// A=toggle_tun_mode, C=quit, A and B are unregistered, then A is registered with its new function
// and C with quit. Unchanged keys appear in neither list and keep their registration.
HotkeyDiff diff_hotkey_maps(const HotkeyMap& old_map, const HotkeyMap& new_map) {
  HotkeyDiff d;
  for (const auto& [key, function] : old_map) {
    auto it = new_map.find(key);
    if (it == new_map.end()) {
      d.to_unregister.push_back(key);
    } else if (it->second != function) {
      d.to_unregister.push_back(key);
      d.to_register.emplace_back(key, it->second);
    }
  }
  for (const auto& [key, function] : new_map)
    if (!old_map.contains(key)) d.to_register.emplace_back(key, function);
  return d;
}

// Gives null when there is no app handle; the callers in Hotkey turn a null service into an error
// status.
std::shared_ptr<GlobalShortcuts> HotkeyServices::shortcuts() {
  auto app = notify::Handle::try_app_handle();
  return app ? app->try_state<GlobalShortcuts>() : nullptr;
}

runtime::Task<Result<core::manager::ConfigUpdateOutcome>> HotkeyServices::reactivate_profiles() {
  co_return core::manager::ConfigUpdateOutcome::valid();
}

// Returns a copy, so the caller can go on using the list after the lock is released.
std::vector<std::string> Hotkey::current() const {
  std::lock_guard lock(mu_);
  return *current_;
}

void Hotkey::store_current(std::vector<std::string> list) {
  // Built before the lock is taken, which keeps the allocation outside the critical section.
  auto next = std::make_shared<const std::vector<std::string>>(std::move(list));
  std::lock_guard lock(mu_);
  current_ = std::move(next);
}

// Skipping, or having no hotkeys configured, returns before store_current and leaves the kept list
// as it was.
runtime::Task<void> Hotkey::init(bool skip) {
  if (skip) {
    LOG_DEBUG(LogType::Hotkey, "skip register all hotkeys");
    co_return;
  }
  auto settings = (co_await config::Config::global())->settings()->latest();
  // The enable flag is only logged here. Keys are registered even when it is off, since gate_task
  // decides at press time.
  LOG_DEBUG(LogType::Hotkey, "Initializing global hotkeys: {}", settings->enable_global_hotkey.value_or(true));
  if (!settings->hotkeys) {
    LOG_DEBUG(LogType::Hotkey, "No hotkeys configured");
    co_return;
  }
  std::vector<std::string> list = *settings->hotkeys;
  LOG_DEBUG(LogType::Hotkey, "Has {} hotkeys need to register", list.size());
  for (const auto& entry : list) {
    auto parts = split_entry(entry);
    if (!parts) {
      // One malformed entry does not stop the rest; a failed registration below is likewise logged
      // and passed over.
      LOG_ERROR(LogType::Hotkey, "Invalid hotkey configuration: `{}`:`{}`", "None", entry);
      continue;
    }
    const auto& [function, key] = *parts;
    LOG_DEBUG(LogType::Hotkey, "Registering hotkey: {} -> {}", key, function);
    if (Status r = register_hotkey(key, function); !r)
      LOG_ERROR(LogType::Hotkey, "Failed to register hotkey {} -> {}: {}", key, function, r.error().message());
    else
      LOG_DEBUG(LogType::Hotkey, "Successfully registered hotkey {} -> {}", key, function);
  }
  // Keeps the configured list whole, including entries that were malformed or failed to register.
  // It is the baseline for the next update.
  store_current(std::move(list));
}

Status Hotkey::register_hotkey(const std::string& key, const std::string& function_text) {
  // Parsed before the service is touched, so an unknown function name leaves an existing
  // registration of the key in place.
  auto function = parse_function(function_text);
  if (!function) return std::unexpected(std::move(function).error());
  LOG_DEBUG(LogType::Hotkey, "Attempting to register hotkey: {} for function: {}", key, function_name(*function));
  auto service = services_->shortcuts();
  if (!service) return fail("the shell has no global-shortcut service");
  // A key carries one handler, so registering it again replaces the earlier binding.
  if (service->is_registered(key)) {
    LOG_DEBUG(LogType::Hotkey, "Hotkey {} was already registered, unregistering first", key);
    TVN_TRY(on_main([service, key] { return service->unregister_shortcut(key); }));
  }
  // Created per registration and shared with the callback, so the held flag of one key does not
  // affect another.
  auto handler = std::make_shared<HotkeyHandler>();
  handler->is_quit = *function == HotkeyFunction::quit;
  handler->function = *function;
  // The weak pointer keeps the service's callback from extending the life of this object; a press
  // after its destruction does nothing. It requires the Hotkey to be owned by a shared_ptr,
  // otherwise lock gives null and presses are ignored.
  auto on_event = [weak = weak_from_this(), handler](const platform::shell::Shortcut& s, GlobalShortcuts::State state) {
    if (auto self = weak.lock()) self->on_pressed(handler, s, state);
  };
  TVN_TRY(on_main([service, key, on_event] { return service->register_shortcut(key, on_event); }));
  LOG_DEBUG(LogType::Hotkey, "Successfully registered hotkey {} for {}", key, function_name(*function));
  return {};
}

Status Hotkey::unregister(const std::string& key) {
  auto service = services_->shortcuts();
  if (!service) return fail("the shell has no global-shortcut service");
  TVN_TRY(on_main([service, key] { return service->unregister_shortcut(key); }));
  LOG_DEBUG(LogType::Hotkey, "Unregister hotkey {}", key);
  return {};
}

// Clears the service's registrations only; the list in current_ stays.
Status Hotkey::unregister_all() {
  auto service = services_->shortcuts();
  if (!service) return fail("the shell has no global-shortcut service");
  return on_main([service] { return service->unregister_all(); });
}

// All or nothing as far as the undo succeeds: the new list becomes current only after the last
// registration, and a failure returns the error that stopped it.
runtime::Task<Status> Hotkey::update(std::vector<std::string> list) {
  const std::vector<std::string> old_list = current();
  const HotkeyMap old_map = hotkey_map_from_list(old_list);
  const HotkeyDiff diff = diff_hotkey_maps(old_map, hotkey_map_from_list(list));
  // Old bindings go first, so a key that changes function is free before it is registered again.
  for (const auto& key : diff.to_unregister) discard(unregister(key), "a key that is gone needs no unregistering");
  std::vector<std::string> registered;
  for (const auto& [key, function] : diff.to_register) {
    if (Status r = register_hotkey(key, function); !r) {
      // Put back what this update changed, so the registrations match the list kept as current.
      for (const auto& done : registered) discard(unregister(done), "an undo that fails leaves the key as it is");
      // Keys whose old binding could not be put back. They must leave the kept list, or a later
      // update would take them for registered and skip them.
      std::set<std::string> lost;
      for (const auto& key_removed : diff.to_unregister) {
        if (Status back = register_hotkey(key_removed, old_map.at(key_removed)); !back) {
          LOG_ERROR(LogType::Hotkey, "Failed to restore hotkey {} -> {}: {}", key_removed, old_map.at(key_removed),
                    back.error().message());
          lost.insert(key_removed);
        }
      }
      // If everything was restored, the kept list is still right, since it is not replaced before
      // the end of a successful update.
      if (!lost.empty()) {
        std::vector<std::string> kept;
        for (const auto& entry : old_list) {
          auto parts = split_entry(entry);
          // With "quit,A" and "toggle_tun_mode,B" kept and A lost, only the entry for B remains.
          // Malformed entries stay because they never had a registration to lose.
          if (!parts || !lost.contains(std::string(trim_ascii_space(parts->second)))) kept.push_back(entry);
        }
        store_current(std::move(kept));
      }
      // The registration error is returned even when the undo succeeded, so the caller knows the
      // new list was not adopted.
      co_return r;
    }
    registered.push_back(key);
  }
  store_current(std::move(list));
  co_return Status{};
}

void Hotkey::on_pressed(const std::shared_ptr<HotkeyHandler>& handler, const platform::shell::Shortcut& shortcut,
                        GlobalShortcuts::State state) {
  // Release re-arms the key; without it the held flag would block the next press.
  if (state == GlobalShortcuts::State::Released) {
    handler->held.store(false);
    return;
  }
  // exchange sets the flag and tells whether it was already set, so press, repeat, repeat, release
  // runs the function once.
  if (handler->held.exchange(true)) {
    LOG_DEBUG(LogType::Hotkey, "Ignoring repeated hotkey press: {}", shortcut.debug_text());
    return;
  }
  LOG_DEBUG(LogType::Hotkey, "Hotkey pressed: {}", shortcut.debug_text());
  // Takes this path whatever the enable setting says, because it does not go through gate_task.
  // Quit on another key follows the ordinary path below.
  if (handler->is_quit && shortcut.key == "KeyQ") {
    // A quit on Q acts only as a shortcut of the focused main window.
    auto app = notify::Handle::try_app_handle();
    if (!app) return;
    // Window lookup and the focus query both go to the main thread, and this callback waits for
    // each answer.
    auto window = platform::shell::run_on_main_blocking<std::shared_ptr<platform::shell::Window>>(
        **app, [app = *app]() -> Result<std::shared_ptr<platform::shell::Window>> { return app->get_window("main"); });
    if (!window || !*window) return;
    auto focused = platform::shell::run_on_main_blocking<bool>(**app, [w = *window] { return w->is_focused(); });
    // Both the call and its answer must be positive; a failed query counts as not focused, and the
    // press is dropped.
    if (focused && *focused) {
      LOG_DEBUG(LogType::Hotkey, "Executing quit function");
      dispatch_function(handler->function);
    }
    return;
  }
  // Reading the configuration is asynchronous, so the gate runs as its own task and the callback
  // returns without waiting.
  runtime::spawn(runtime::shared(), gate_task(handler->function));
}

runtime::Task<void> Hotkey::gate_task(HotkeyFunction function) {
  LOG_DEBUG(LogType::Hotkey, "Executing function directly");
  auto settings = (co_await config::Config::global())->settings()->committed();
  // Read at each gated press, so switching the setting needs no new registration. An absent value
  // counts as on.
  if (settings->enable_global_hotkey.value_or(true)) {
    dispatch_function(function);
    co_return;
  }
  // With global hotkeys off, a key still works while the main window is visible and focused;
  // otherwise the press has no effect.
  auto [window, state] = WindowManager::main_window_state();
  if (window && state == MainWindowState::VisibleFocused) dispatch_function(function);
}

void Hotkey::dispatch_function(HotkeyFunction function) {
  // The action runs as a separate task, so neither the key callback nor the gate waits for it to
  // finish.
  runtime::spawn(runtime::shared(), action_task(function));
}

runtime::Task<WindowOperationResult> Hotkey::toggle_dashboard_window() {
  // A refusal by the limit ends the toggle before the window state is read, and NoAction reports
  // that nothing was changed.
  if (!WindowManager::operation_limit()->allow()) co_return WindowOperationResult::NoAction;
  auto [window, state] = WindowManager::main_window_state();
  LOG_DEBUG(LogType::Window, "当前状态: {}", window::to_string(state));
  switch (state) {
    case MainWindowState::VisibleFocused:
    // A visible window is hidden even when it lacks focus, so the first press on a window behind
    // others hides it rather than raising it.
    case MainWindowState::VisibleUnfocused: co_return WindowManager::hide_main_window(window);
    case MainWindowState::Minimized:
    case MainWindowState::Hidden: co_return WindowManager::activate_hidden_window(window);
    // Leaves the switch for the creation below, the only path that has to await.
    case MainWindowState::NotExist: break;
  }
  LOG_DEBUG(LogType::Window, "窗口不存在，将创建新窗口");
  const bool created = co_await WindowManager::create_window(true);
  if (created) co_return WindowOperationResult::Created;
  co_return WindowOperationResult::Failed;
}

runtime::Task<void> Hotkey::action_task(HotkeyFunction function) {
  auto& s = *services_;
  switch (function) {
    case HotkeyFunction::open_or_close_dashboard:
      if (s.lightweight_active()) {
        co_await s.exit_lightweight_mode();  // leaving brings the window back
      } else {
        const WindowOperationResult r = co_await toggle_dashboard_window();
        LOG_INFO(LogType::Window, "Window toggle result: {}", window::to_string(r));
      }
      // Sent after either branch, even if the toggle gave NoAction or Failed.
      notify_user(DesktopNotification::dashboardToggled());
      co_return;
    case HotkeyFunction::clash_mode_rule:
    case HotkeyFunction::clash_mode_global:
    case HotkeyFunction::clash_mode_direct: {
      const bool rule = function == HotkeyFunction::clash_mode_rule;
      const bool global = function == HotkeyFunction::clash_mode_global;
      // The service receives the lowercase mode and the notification the capitalised one:
      // clash_mode_global gives "global" here and "Global" below. Direct is what remains when
      // neither flag is set.
      co_await s.change_clash_mode(rule ? "rule" : (global ? "global" : "direct"));
      notify_user(DesktopNotification::clashModeChanged(rule ? "Rule" : (global ? "Global" : "Direct")));
      co_return;
    }
    case HotkeyFunction::toggle_system_proxy:
      // An empty result means there is no new state to report, so nothing is shown. The test is on
      // presence, not value: a result holding false still notifies that the proxy is off.
      if (auto on = co_await s.toggle_system_proxy()) notify_user(DesktopNotification::systemProxyToggled(*on));
      co_return;
    case HotkeyFunction::toggle_tun_mode: {
      const bool on = co_await s.toggle_tun_mode();
      notify_user(DesktopNotification::tunModeToggled(on));
      co_return;
    }
    case HotkeyFunction::entry_lightweight_mode:
      co_await s.enter_lightweight_mode();  // the notification is sent either way
      notify_user(DesktopNotification::lightweightModeEntered());
      co_return;
    case HotkeyFunction::reactivate_profiles: {
      // Three endings: a failed call and an outcome that is not valid both raise the same error
      // notice with their own text, and only a valid outcome refreshes the configuration view and
      // notifies the desktop.
      auto outcome = co_await s.reactivate_profiles();
      if (!outcome) {
        LOG_ERROR(LogType::Hotkey, "Failed to reactivate subscriptions via hotkey: {}", outcome.error().message());
        notify::notice_message(notify::NoticeStatus::ReactivateProfilesError, outcome.error().message());
      } else if (!outcome->is_valid()) {
        const std::string text = outcome->to_string();
        LOG_WARN(LogType::Hotkey, "Hotkey profile reactivation failed validation: {}", text);
        notify::notice_message(notify::NoticeStatus::ReactivateProfilesError, text);
      } else {
        notify::Handle::request_refresh(notify::RefreshKind::ClashConfig);
        notify_user(DesktopNotification::profilesReactivated());
      }
      co_return;
    }
    case HotkeyFunction::quit:
      // Handed off before the quit is awaited, because code placed after it may not get to run.
      notify_user(DesktopNotification::appQuit());
      co_await s.quit();
      co_return;
  }
}

}  // namespace tolvane::core::hotkey
