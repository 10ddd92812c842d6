#include "src/core/window/window-manager.h"

#include <fmt/format.h>

#include "libs/logging/log.h"
#include "libs/runtime/sleep.h"
#include "src/core/window/main-window.h"
#include "platform/shell/main-thread.h"
#include "src/notify/handle.h"

namespace tolvane::core::window {

namespace {

using platform::shell::App;
using platform::shell::AppHandle;
using ::tolvane::LogType;

constexpr std::string_view kMainLabel = "main";

// A question about the window, answered on the main thread; the caller waits for it at most the
// main thread's limit. A question that cannot be asked or answered in time (the loop has ended, the
// main thread is stuck) is an error like any other and counts as "no".
Result<bool> ask(App& app, std::function<Result<bool>()> question) {
  return platform::shell::run_on_main_blocking<bool>(app, std::move(question));
}

bool yes(App& app, std::function<Result<bool>()> question) {
  auto r = ask(app, std::move(question));
  return r && *r;
}

// A request: carried out at once on the main thread, else posted without waiting; only a failed
// post is seen from elsewhere.
Status request(App& app, std::function<Status()> step) {
  if (app.is_main_thread()) return step();
  return app.run_on_main_thread([step = std::move(step)] { discard(step(), "a posted request is not waited for"); });
}

}  // namespace

std::string_view to_string(MainWindowState state) {
  switch (state) {
    case MainWindowState::VisibleFocused: return "VisibleFocused";
    case MainWindowState::VisibleUnfocused: return "VisibleUnfocused";
    case MainWindowState::Minimized: return "Minimized";
    case MainWindowState::Hidden: return "Hidden";
    case MainWindowState::NotExist: return "NotExist";
  }
  return "NotExist";
}

std::string_view to_string(WindowOperationResult result) {
  switch (result) {
    case WindowOperationResult::Shown: return "Shown";
    case WindowOperationResult::Hidden: return "Hidden";
    case WindowOperationResult::Created: return "Created";
    case WindowOperationResult::Destroyed: return "Destroyed";
    case WindowOperationResult::Failed: return "Failed";
    case WindowOperationResult::NoAction: return "NoAction";
  }
  return "Failed";
}

std::pair<WindowHandle, MainWindowState> WindowManager::main_window_state() {
  AppHandle app = notify::Handle::app_handle();
  // Window lookups belong to the main thread as well.
  auto found = platform::shell::run_on_main_blocking<WindowHandle>(
      *app, [app]() -> Result<WindowHandle> { return app->get_window(kMainLabel); });
  WindowHandle window = found ? *found : nullptr;
  if (!window) return {nullptr, MainWindowState::NotExist};
  // All three questions, always, in this order. Each owns the handle: a question that timed out
  // may still run later.
  bool minimized = yes(*app, [window] { return window->is_minimized(); });
  bool visible = yes(*app, [window] { return window->is_visible(); });
  bool focused = yes(*app, [window] { return window->is_focused(); });
  if (minimized) return {window, MainWindowState::Minimized};
  if (!visible) return {window, MainWindowState::Hidden};
  return {window, focused ? MainWindowState::VisibleFocused : MainWindowState::VisibleUnfocused};
}

std::string WindowManager::describe_main_window() {
  auto [window, state] = main_window_state();
  bool visible = false, focused = false, minimized = false;
  if (window) {
    AppHandle app = notify::Handle::app_handle();
    visible = yes(*app, [window] { return window->is_visible(); });
    focused = yes(*app, [window] { return window->is_focused(); });
    minimized = yes(*app, [window] { return window->is_minimized(); });
  }
  return fmt::format("窗口状态: {} | 可见: {} | 有焦点: {} | 最小化: {}", to_string(state), visible, focused, minimized);
}

WindowOperationResult WindowManager::activate_window(const WindowHandle& window) {
  AppHandle app = notify::Handle::app_handle();
  bool ok = true;
  LOG_DEBUG(LogType::Window, "开始激活窗口");
  if (yes(*app, [window] { return window->is_minimized(); })) {
    LOG_DEBUG(LogType::Window, "窗口已最小化，正在取消最小化");
    if (auto r = request(*app, [window] { return window->unminimize(); }); !r) {
      LOG_WARN(LogType::Window, "取消最小化失败: {}", r.error().message());
      ok = false;
    }
  }
  if (auto r = request(*app, [window] { return window->show(); }); !r) {
    LOG_WARN(LogType::Window, "显示窗口失败: {}", r.error().message());
    ok = false;
  }
  if (auto r = request(*app, [window] { return window->set_focus(); }); !r) {
    LOG_WARN(LogType::Window, "设置窗口焦点失败: {}", r.error().message());
    ok = false;
  }
  // Raising over other windows for a moment brings it to the front; it must not stay on top.
  if (auto r = request(*app, [window] { return window->set_always_on_top(true); }); !r)
    LOG_DEBUG(LogType::Window, "设置置顶失败（非关键错误）: {}", r.error().message());
  if (auto r = request(*app, [window] { return window->set_always_on_top(false); }); !r)
    LOG_DEBUG(LogType::Window, "取消置顶失败（非关键错误）: {}", r.error().message());
  if (ok) {
    LOG_INFO(LogType::Window, "窗口激活成功");
    return WindowOperationResult::Shown;
  }
  LOG_WARN(LogType::Window, "窗口激活部分失败");
  return WindowOperationResult::Failed;
}

WindowOperationResult WindowManager::activate_hidden_window(const WindowHandle& window) {
  LOG_DEBUG(LogType::Window, "窗口存在但被隐藏或最小化，将激活窗口");
  if (!window) {
    LOG_WARN(LogType::Window, "无法获取窗口实例");
    return WindowOperationResult::Failed;
  }
  return activate_window(window);
}

WindowOperationResult WindowManager::hide_main_window(const WindowHandle& window) {
  LOG_DEBUG(LogType::Window, "窗口可见，将隐藏窗口");
  if (!window) {
    LOG_WARN(LogType::Window, "无法获取窗口实例");
    return WindowOperationResult::Failed;
  }
  // The close request, as the close button sends it: the close handling hides the window, or lets
  // it close while the program exits. The shell queues it; nothing waits for it here.
  if (auto r = window->request_close(); !r) {
    LOG_WARN(LogType::Window, "隐藏窗口失败: {}", r.error().message());
    return WindowOperationResult::Failed;
  }
  LOG_INFO(LogType::Window, "窗口已成功隐藏");
  return WindowOperationResult::Hidden;
}

WindowOperationResult WindowManager::destroy_main_window() {
  auto [window, state] = main_window_state();
  if (!window) return WindowOperationResult::Failed;
  AppHandle app = notify::Handle::app_handle();
  // Always queued, also on the main thread, so it takes effect after this returns; its outcome is
  // not looked at.
  discard(app->run_on_main_thread([window] { discard(window->destroy(), "a window already gone needs no destroying"); }),
          "after the loop ended the window goes with it");
  LOG_INFO(LogType::Window, "窗口已摧毁");
  return WindowOperationResult::Destroyed;
}

std::shared_ptr<config::window_manager::WindowOperationLimit> WindowManager::operation_limit() {
  using Limit = config::window_manager::WindowOperationLimit;
  auto app = notify::Handle::try_app_handle();
  if (!app) return std::make_shared<Limit>();
  if (auto limit = app->try_state<Limit>()) return limit;
  (void)app->manage(std::make_shared<Limit>());  // when two ask first at once, one limit is kept
  return app->state<Limit>();
}

runtime::Task<bool> WindowManager::create_window(bool should_create) {
  LOG_DEBUG(LogType::Window, "开始创建主窗口, should_create={}", should_create);
  if (!should_create) co_return false;
  auto built = co_await create_main_window(notify::Handle::app_handle());
  if (!built) {
    LOG_ERROR(LogType::Window, "新窗口创建失败: {}", built.error().message());
    co_return false;
  }
  LOG_INFO(LogType::Window, "新窗口创建成功，等待前端渲染后显示");
  co_return true;
}

runtime::Task<WindowOperationResult> WindowManager::show_main_window() {
  if (!operation_limit()->allow()) co_return WindowOperationResult::NoAction;
  LOG_DEBUG(LogType::Window, "开始智能显示主窗口");
  if (logging::enabled(logging::Level::Debug, "app")) LOG_DEBUG(LogType::Window, "{}", describe_main_window());
  auto [window, state] = main_window_state();
  switch (state) {
    case MainWindowState::VisibleFocused:
      LOG_DEBUG(LogType::Window, "窗口已经可见且有焦点，无需操作");
      co_return WindowOperationResult::NoAction;
    case MainWindowState::VisibleUnfocused:
    case MainWindowState::Minimized:
    case MainWindowState::Hidden: {
      auto [again, now] = main_window_state();
      if (now == MainWindowState::VisibleFocused) {
        LOG_DEBUG(LogType::Window, "窗口在检查期间已变为可见和有焦点状态");
        co_return WindowOperationResult::NoAction;
      }
      if (!again) co_return WindowOperationResult::Failed;
      co_return activate_window(again);
    }
    case MainWindowState::NotExist: break;
  }
  LOG_DEBUG(LogType::Window, "窗口不存在，创建新窗口");
  const bool created = co_await create_window(true);
  if (!created) {
    LOG_WARN(LogType::Window, "窗口创建失败");
    co_return WindowOperationResult::Failed;
  }
  LOG_DEBUG(LogType::Window, "窗口创建成功");
  co_await runtime::sleep(std::chrono::milliseconds(50));
  co_return WindowOperationResult::Created;
}

}  // namespace tolvane::core::window
