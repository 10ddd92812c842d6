/*
 * Offers an already downloaded update at start-up and installs it if the user agrees. The cached
 * version is compared with the running one first, then the user is asked, and only after a yes is
 * the update source queried and the package loaded. The cache is cleared when it is of no more use
 * and kept when a later start may try again. The result is true only when the installation
 * reported success.
 */
#include "src/main/startup/pending-update.h"

#include <boost/asio/use_awaitable.hpp>

#include "libs/base/package-version.h"
#include "libs/i18n/translate.h"
#include "libs/logging/log.h"
#include "libs/runtime/oneshot.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "platform/shell/services.h"
#include "src/config/config.h"
#include "src/core/manager/version-compare.h"
#include "src/notify/handle.h"

namespace tolvane::main::startup {

using notify::Handle;

namespace {

// The user's answer, handed over once: install, or later when the dialog ends without an answer
// (its callback dropped, the post refused).
class Answer {
 public:
  explicit Answer(std::shared_ptr<runtime::OneShot<bool>> shot) : shot_(std::move(shot)) {}
  // Also runs after `give`, so it relies on the shot keeping the first value it was set to.
  ~Answer() { shot_->set(false); }
  // A copy's destructor would answer "later" while the dialog is still open.
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  void give(bool install) { shot_->set(install); }

 private:
  std::shared_ptr<runtime::OneShot<bool>> shot_;
};

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement containing `from` is not
  // expanded again: "v{version}" with "2.1.0" matches at 1 and goes on from 6. `from` must not be
  // empty, or the loop would match without end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Asks on the main thread and waits for the answer; true only for the install button.
runtime::Task<bool> ask_to_install(std::string version) {
  auto app = Handle::try_app_handle();
  auto dialogs = app ? app->try_state<platform::shell::Dialogs>() : nullptr;
  // With no application handle or dialog service nobody can be asked, which counts as "later".
  if (!dialogs) co_return false;
  auto shot = std::make_shared<runtime::OneShot<bool>>();
  {
    // The block ends this coroutine's own hold on the answer before the wait. Otherwise a dropped
    // callback would never destroy it, and the wait below would not end.
    auto answer = std::make_shared<Answer>(shot);
    std::string title = i18n::translate("notifications.updateReady.title");
    std::string body = replace_all(i18n::translate("notifications.updateReady.body"), "{version}", version);
    std::string install = i18n::translate("notifications.updateReady.installNow");
    std::string later = i18n::translate("notifications.updateReady.later");
    discard((*app)->run_on_main_thread([dialogs, answer, title, body, install, later] {
      dialogs->ask(title, body, install, later, [answer](bool yes) { answer->give(yes); });
    }), "a refused post drops the answer, which counts as later");
  }
  co_await shot->wait();
  co_return shot->take().value_or(false);
}

// The installation's own outcome, kept apart from the limit's.
runtime::Task<std::optional<Error>> install_outcome(std::shared_ptr<PendingUpdateServices> updates, OfferedUpdate update,
                                                    std::string package) {
  // An empty optional means success, so the caller can tell an installation error from an expired
  // limit.
  Status installed = co_await updates->install_update_blocking(std::move(update), std::move(package));
  if (installed) co_return std::nullopt;
  co_return std::move(installed).error();
}

}  // namespace

bool cached_version_offered(std::string_view current, std::string_view cached) {
  // With 2.4.0 running, a cached 2.5.0 is offered because it is not at most the current version;
  // 2.4.0 or 2.3.0 would need to count as a build variant.
  return core::manager::is_build_variant_of(current, cached) || !core::manager::version_at_most(cached, current);
}

runtime::Task<bool> check_pending_update_at_startup(std::shared_ptr<PendingUpdateServices> updates) {
  auto settings = (co_await config::Config::global())->settings()->latest();
  // Only an explicit false turns the check off; an unset value lets it go on.
  if (settings->auto_check_update == std::optional<bool>(false)) {
    updates->clean_update_cache();
    co_return false;
  }
  auto meta = updates->read_update_cache_meta();
  if (!meta) co_return false;
  const std::string_view current = kPackageVersion;
  if (!cached_version_offered(current, meta->version)) {
    LOG_INFO(LogType::System, "Update cache version ({}) <= current ({}), cleaning up", meta->version, current);
    updates->clean_update_cache();
    co_return false;
  }
  LOG_INFO(LogType::System, "Update cache version ({}) > current ({}), asking user to install", meta->version, current);
  const bool chosen = co_await ask_to_install(meta->version);
  // The cache stays, so the question returns at the next start.
  if (!chosen) {
    LOG_INFO(LogType::System, "User skipped update install, starting normally");
    co_return false;
  }

  auto offered = co_await updates->check_for_update();
  // A failed query says nothing about the cache, so it is kept; a successful one without an offer,
  // below, clears it.
  if (!offered) {
    LOG_WARN(LogType::System, "Failed to check for update at startup: {}, will retry next launch", offered.error().full());
    co_return false;
  }
  if (!*offered) {
    LOG_INFO(LogType::System, "No update available from server, cache may be stale, cleaning up");
    updates->clean_update_cache();
    co_return false;
  }
  OfferedUpdate update = std::move(**offered);
  // The package is looked up for the update just offered, not for the version in the cache's
  // metadata.
  auto package = co_await updates->load_cached_update(update);
  if (!package) co_return false;

  LOG_INFO(LogType::System, "Installing cached update v{} at startup...", update.version);
  updates->show_update_splash(update.version);
  // Copied before `update` is moved into the installation, as the success line still needs it.
  const std::string version = update.version;
  auto install = runtime::timeout(kStartupInstallLimit, install_outcome(updates, std::move(update), std::move(*package)));
  auto ended = co_await std::move(install);
  // The outer result fails when the limit runs out; the inner optional carries the installation's
  // own error.
  std::optional<Error> failure = ended ? std::move(*ended) : Error("install timed out (30s)");
  if (!failure) {
    LOG_INFO(LogType::System, "Update v{} install triggered at startup", version);
    updates->clean_update_cache();
    co_return true;
  }
  LOG_WARN(LogType::System, "Startup install failed: {}, will retry next launch", failure->full());
  // The splash is closed on this path alone, since the start now goes on; the cache stays for the
  // next try.
  updates->close_update_splash();
  co_return false;
}

}  // namespace tolvane::main::startup
