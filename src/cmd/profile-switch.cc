#include "src/cmd/profile-switch.h"

#include <unistd.h>

#include <atomic>
#include <functional>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "platform/shell/main-thread.h"
#include "src/cmd/command-services.h"
#include "src/config/config.h"
#include "src/config/dns-sync.h"
#include "src/core/manager/core-manager.h"
#include "src/core/manager/core-update.h"
#include "src/core/manager/validation-report.h"
#include "src/notify/handle.h"
#include "src/notify/notification.h"
#include "src/utils/help-atomic.h"
#include "trace-sink/sink.h"

namespace tolvane::cmd {
namespace {

namespace fs = std::filesystem;
using config::IProfiles;
using core::manager::ConfigUpdateOutcome;
using notify::Handle;

// The switch's hold on its flag and on the profile-list lock: the flag goes back first, then the
// lock, whichever way the switch ends.
class SwitchHold {
 public:
  explicit SwitchHold(std::atomic<bool>& flag) : flag_(flag) {}
  SwitchHold(const SwitchHold&) = delete;
  SwitchHold& operator=(const SwitchHold&) = delete;
  ~SwitchHold() {
    flag_.store(false);
    lock.reset();
  }
  std::optional<config::ConfigLockGuard> lock;

 private:
  std::atomic<bool>& flag_;
};

// The commit of the requested uid on a copy of the committed list, published only when no other
// commit came in meanwhile. Built outside the coroutine (the g++ 12 capture trap).
auto commit_current_step(std::string uid) {
  return [uid = std::move(uid)](IProfiles copy) -> runtime::Task<Result<IProfiles>> {
    IProfiles patch;
    patch.current = uid;
    copy.switch_current(patch);
    co_return copy;
  };
}

// Whether the main window exists. Windows belong to the shell's main thread, and a command runs on
// a thread of its own (the desktop shell's command thread, the runtime's workers): the question is
// asked there. Built outside the coroutine (the g++ 12 capture trap).
runtime::Task<Result<bool>> ask_main_window_open(platform::shell::AppHandle app) {
  std::function<Result<bool>()> ask = [app]() -> Result<bool> { return app->get_window("main") != nullptr; };
  return platform::shell::run_on_main<bool>(*app, std::move(ask));
}

runtime::Task<bool> main_window_open() {
  auto app = Handle::try_app_handle();
  if (!app || !*app) co_return false;
  auto asked = ask_main_window_open(*app);
  const Result<bool> open = co_await std::move(asked);
  co_return open && *open;
}

std::string target_text(const IProfiles& profiles) {
  return profiles.current ? "Some(\"" + *profiles.current + "\")" : std::string("None");
}

// The removal as a blocking job; built outside the coroutine (the g++ 12 capture trap).
auto remove_job(fs::path path) {
  return [path = std::move(path)]() -> Status {
    if (::unlink(path.c_str()) == 0) return {};
    return fail(std::error_code(errno, std::system_category()).message());
  };
}

auto exists_job(fs::path path) {
  return [path = std::move(path)]() -> Result<bool> {
    std::error_code ec;
    const bool there = fs::exists(path, ec);
    if (ec) return fail(fmt::format("failed to check profile file \"{}\": {}", path.string(), ec.message()));
    return there;
  };
}

}  // namespace

runtime::Task<Result<bool>> profile_file_exists(fs::path path) {
  co_return co_await runtime::spawn_blocking(exists_job(std::move(path)));
}

runtime::Task<SwitchResult> patch_profiles_config(CommandServices& services, IProfiles profiles) {
  trace_sink::Span span("patch_profiles_config", {{"target", target_text(profiles)}});
  co_return co_await apply_profile_switch(services, std::move(profiles));
}

runtime::Task<SwitchResult> apply_profile_switch(CommandServices& services, IProfiles profiles) {
  std::atomic<bool>& flag = services.profile_state().switch_in_progress;
  bool idle = false;
  if (!flag.compare_exchange_strong(idle, true)) {
    LOG_INFO(LogType::Cmd, "当前正在切换配置，放弃请求");
    co_return ConfigUpdateOutcome::busy();
  }
  SwitchHold hold(flag);
  hold.lock.emplace(co_await config::Config::acquire_profiles_lock());

  auto store = co_await config::Config::global();
  auto layer = store->profiles();
  const std::optional<std::string> previous = layer->committed()->current;
  const std::optional<std::string> requested = profiles.current;
  layer->edit_draft([&](IProfiles& draft) { draft.switch_current(profiles); });

  auto manager = services.core_manager().shared_from_this();
  auto update = co_await core::manager::update_config_with_force(manager, true);
  if (!update) {
    if (update.error().is(ErrorKind::WriteFailed)) {
      // A file that could not be written (a full disk) is no verdict on the configuration: it is
      // answered as what it is, with the system's words.
      LOG_WARN(LogType::Cmd, "更新过程发生错误: {}", update.error().full());
      co_await restore_previous_profiles(previous);
      co_return std::unexpected(CommandError::with_code(codes::kProfileSwitchFailed, update.error()));
    }
    const std::string text = update.error().message();
    LOG_WARN(LogType::Cmd, "更新过程发生错误: {}", text);
    co_await restore_previous_profiles(previous);
    notify::notice_message(notify::NoticeStatus::ConfigValidateBootError, std::string_view(text));
    co_return ConfigUpdateOutcome::invalid(core::manager::classify_error_text(text), text);
  }
  if (!update->is_valid()) {
    LOG_WARN(LogType::Cmd, "配置验证失败: {}", update->to_string());
    co_await restore_previous_profiles(previous);
    core::manager::handle_validation_result(*update, core::manager::ValidatedFileKind::Yaml, "运行时配置");
    co_return std::move(*update);
  }

  layer->discard();
  if (requested) {
    Status committed = co_await layer->edit_committed_async(commit_current_step(*requested));
    if (!committed) co_return std::unexpected(CommandError::with_code(codes::kProfileSwitchFailed, committed.error()));
  }
  services.spawn_selection_activation();
  if (Status saved = co_await config::commit_and_save_profiles(layer); !saved)
    LOG_WARN(LogType::Cmd, "异步保存配置文件失败: {}", saved.error().full());
  if (requested) {
    auto asked = main_window_open();
    const bool open = co_await std::move(asked);
    if (open) Handle::send_event(notify::FrontendEvent::profile_changed(*requested));
  }
  if (Status synced = co_await config::dns::sync_profile_dns_settings(); !synced)
    LOG_ERROR(LogType::Config, "{}", synced.error().message());
  co_return ConfigUpdateOutcome::valid();
}

runtime::Task<void> restore_previous_profiles(std::optional<std::string> previous) {
  auto store = co_await config::Config::global();
  auto layer = store->profiles();
  layer->discard();
  if (!previous) co_return;
  LOG_INFO(LogType::Cmd, "尝试恢复到之前的配置: {}", *previous);
  IProfiles patch;
  patch.current = *previous;
  layer->edit_draft([&](IProfiles& draft) { draft.switch_current(patch); });
  layer->apply();
  // Not awaited: the switch that rolls back holds the profile-list lock, which the save waits for.
  auto save = runtime::spawn(save_profiles_in_background());
  (void)save;
}

runtime::Task<void> save_profiles_in_background() {
  config::ConfigLockGuard lock = co_await config::Config::acquire_profiles_lock();
  auto layer = co_await config::Config::profiles_layer();
  if (Status saved = co_await config::commit_and_save_profiles(std::move(layer)); !saved)
    LOG_WARN(LogType::Cmd, "异步保存恢复配置文件失败: {}", saved.error().full());
}

runtime::Task<std::expected<void, CommandError>> write_profile_file(fs::path path, std::string text, bool write) {
  Status done;
  if (write) {
    done = co_await utils::help::write_atomic(std::move(path), std::move(text));
  } else {
    auto job = runtime::spawn_blocking(remove_job(std::move(path)));
    done = co_await std::move(job);
  }
  if (!done) co_return std::unexpected(CommandError::from_text(done.error().full()));
  co_return std::expected<void, CommandError>{};
}

}  // namespace tolvane::cmd
