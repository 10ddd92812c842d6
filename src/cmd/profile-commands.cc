// The profiles page's commands: switching and re-applying, import, creation and update, listing and
// reading, deletion, reordering and patching.
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "libs/base/clock.h"
#include "libs/json/reader.h"
#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "src/cmd/command-services.h"
#include "src/cmd/handlers.h"
#include "src/cmd/profile-switch.h"
#include "src/config/config.h"
#include "src/config/desktop-utils.h"
#include "src/config/dns-sync.h"
#include "src/config/remote-import.h"
#include "src/config/uid.h"
#include "src/core/manager/core-manager.h"
#include "src/core/manager/core-update.h"
#include "src/core/manager/validation-report.h"
#include "src/notify/handle.h"
#include "src/feat/profile-update.h"
#include "src/utils/dirs.h"
#include "src/utils/url/mask.h"
#include "trace-sink/sink.h"
#include "platform/shell/ordered-answer.h"

namespace tolvane::cmd {
namespace {

namespace fs = std::filesystem;
using config::IProfiles;
using config::PrfItem;
using config::PrfOption;
using core::manager::ConfigUpdateOutcome;
using notify::FrontendEvent;
using notify::Handle;

// Used by local_item when no file data came with the request. The three empty lists make it valid
// YAML with nothing in it to proxy.
inline constexpr std::string_view kLocalTemplate =
    "# Profile Template for Clash Zelto\n\nproxies: []\n\nproxy-groups: []\n\nrules: []\n";

CommandResult outcome_answer(const ConfigUpdateOutcome& outcome) { return platform::shell::text_answer(outcome.to_json()); }

// Pairs a fixed code with the error's own text, so failures of one command share the code and
// differ only in the detail.
CommandResult coded(std::string_view code, std::string detail) {
  CommandError e;
  e.code = std::string(code);
  e.detail = std::move(detail);
  return reject(std::move(e));
}

// Keeps the reader's error and drops the value it read. The check_ functions need only the
// verdict; record_of reads the value again when the command runs.
template <class T>
Status read_only(const Result<T>& read) {
  if (!read) return std::unexpected(read.error());
  return {};
}

// A record argument the dispatcher has already read once: its reader cannot refuse it now.
template <class T>
T record_of(const Args& args, std::string_view key) {
  // The result is dereferenced without a test, so the matching check_ function must have accepted
  // this same value before the command starts.
  return *T::deserialize_json(json::from_nlohmann(args.value(key)));
}
std::optional<PrfOption> option_of(const Args& args, std::string_view key) {
  // A null value stays "no option" instead of becoming an empty PrfOption, so the callee can tell
  // the two apart.
  if (args.value(key).is_null()) return std::nullopt;
  return record_of<PrfOption>(args, key);
}

// What a failed import shows: the first message of the chain that speaks of TLS 1.0/1.1 alone,
// else the whole chain after "导入订阅失败: ".
std::string import_subscription_error(const Error& error) {
  for (const std::string& m : error.chain())
    if (m.find("TLS 1.0/1.1") != std::string::npos) return m;
  return "导入订阅失败: " + error.full();
}

runtime::Task<std::shared_ptr<draft::Draft<IProfiles>>> profiles_layer() { return config::Config::profiles_layer(); }

// ---- creation ----

// A new companion appended to the list; its uid.
runtime::Task<Result<std::string>> append_companion(std::shared_ptr<draft::Draft<IProfiles>> layer, PrfItem item) {
  // Copied out first, because the item is moved into the append on the next line. The item must
  // already carry a uid.
  std::string uid = *item.uid;
  Status appended = co_await config::append_profile_item(std::move(layer), std::move(item));
  if (!appended) co_return std::unexpected(std::move(appended).error());
  co_return uid;
}

// These wrappers have exactly the parameterless shape that Companion::make points to.
PrfItem new_merge() { return config::prf_from_merge(); }
PrfItem new_script() { return config::prf_from_script(); }

// A local item's companions, in the order they are made.
struct Companion {
  // A pointer to the PrfOption field that receives the companion's uid, which lets one loop in
  // local_item serve all the kinds.
  std::optional<std::string> PrfOption::*field;
  PrfItem (*make)();
};
// The row order is the order in which local_item appends. A companion kind without a row here
// would be neither created nor copied from the request.
constexpr Companion kCompanions[] = {
    {&PrfOption::merge, &new_merge},         {&PrfOption::script, &new_script},
    {&PrfOption::rules, &config::prf_from_rules}, {&PrfOption::proxies, &config::prf_from_proxies},
    {&PrfOption::groups, &config::prf_from_groups},
};

// The local item of "create_profile", its missing companions appended first (merge, script, rules,
// proxies, groups). A failed append ends it; the companions appended before it stay.
runtime::Task<Result<PrfItem>> local_item(const PrfItem& given, std::optional<std::string> file_data) {
  auto layer = co_await profiles_layer();
  // Refers into the caller's item, which therefore has to outlive the awaits below; create_profile
  // keeps it in its own frame.
  const std::optional<PrfOption>& asked = given.option;
  PrfOption option;
  // The new option starts empty. Only the update interval and the companion uids are carried over
  // from the request; its other fields, such as allow_auto_update, do not reach the item.
  if (asked) option.update_interval = asked->update_interval;
  for (const Companion& c : kCompanions) {
    // A companion the page named is linked, not made again. If the request sets only merge to
    // "m1", the item keeps "m1" and the loop appends four new companions: script, rules, proxies
    // and groups.
    if (asked && (*asked).*c.field) {
      option.*c.field = (*asked).*c.field;
      continue;
    }
    auto uid = co_await append_companion(layer, c.make());
    if (!uid) co_return std::unexpected(std::move(uid).error());
    option.*c.field = std::move(*uid);
  }
  PrfItem item;
  item.uid = config::new_profile_uid('L');
  item.type = "local";
  item.name = given.name.value_or("Local File");
  item.desc = given.desc.value_or("");
  // Derived from the uid, so the uid has to be set first: uid "L1" gives the file "L1.yaml".
  item.file = *item.uid + ".yaml";
  item.option = std::move(option);
  // The cast drops the fraction: 12.9 seconds since the epoch is stored as 12.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock().system_now().time_since_epoch());
  item.updated = static_cast<std::uint64_t>(now.count());
  // Only absent data is replaced by the template. Text that is present but empty is kept as it is.
  item.file_data = file_data ? std::move(*file_data) : std::string(kLocalTemplate);
  co_return item;
}

// Chooses by type: a remote item comes from its URL, a local one is assembled by local_item, and
// other types are refused. The file data matters only to a local item. The item returned here is
// not yet in the list; create_profile appends it.
runtime::Task<Result<PrfItem>> item_to_create(CommandServices& services, const PrfItem& given,
                                              std::optional<std::string> file_data) {
  // A missing type gets its own message, and the test has to come before the comparisons below,
  // which dereference the optional.
  if (!given.type) co_return fail("type should not be null");
  if (*given.type == "remote") {
    if (!given.url) co_return fail("url should not be null");
    // Built outside the co_await: g++ 12 mishandles temporaries there.
    config::ImportContext context{services.network_environment(), {}};
    auto import = config::prf_from_url(std::move(context), *given.url, given.name, given.desc, given.option);
    co_return co_await std::move(import);
  }
  if (*given.type == "local") co_return co_await local_item(given, std::move(file_data));
  co_return fail(fmt::format("invalid profile item type \"{}\"", *given.type));
}

// ---- listing and reading ----

// An item's file in the home's "profiles" folder, once its name is a plain file name.
Result<fs::path> item_file_path(const std::string& file) {
  auto dir = utils::dirs::app_profiles_dir();
  if (!dir) return std::unexpected(std::move(dir).error());
  return config::profile_file_path(*dir, file);
}

// ---- deletion ----

// What the deletion's edit hands on to the steps after its commit.
struct Deletion {
  // Decides both how the step saves, through a forced core update or a plain file write, and which
  // follow-ups delete_profile runs.
  bool was_current = false;
  // Only collected during the edit; delete_profile removes them once the shorter list is
  // committed.
  std::vector<std::string> files;
  // The current uid after the deletion. It stays empty on a refusal, since the step returns before
  // setting it.
  std::optional<std::string> new_current;
  // The update flag the forced update keeps claimed until the list is committed.
  std::optional<core::manager::FlagClaim> held;
  // The core's refusal: the list was put back as it was.
  std::optional<ConfigUpdateOutcome> refused;
};

// Builds the step that delete_profile passes to edit_committed_async. The first half of the
// returned pair is the list to commit, the second is handed back to the caller. The manager and
// uid live in the closure, not in the coroutine's frame, so the closure has to stay alive until
// the task has finished.
auto delete_step(std::shared_ptr<core::manager::CoreManager> manager, std::string uid) {
  return [manager = std::move(manager), uid = std::move(uid)](IProfiles copy)
             -> runtime::Task<Result<std::pair<IProfiles, Deletion>>> {
    // Taken before delete_item changes the copy. The core update gets it next to the new list, and
    // a refusal hands it back as the list to keep.
    IProfiles previous = copy;
    auto deleted = copy.delete_item(uid);
    if (!deleted) co_return std::unexpected(std::move(deleted).error());
    Deletion d;
    d.was_current = deleted->first;
    d.files = std::move(deleted->second);
    // Deleting the profile in use changes what the core runs, so the core has to accept the
    // shortened list before it is committed. Deleting another profile only needs the list saved.
    if (d.was_current) {
      trace_sink::Span span("update_config_forced_with_profiles",
                            {{"profile", copy.current.value_or("")}, {"outcome", std::nullopt}});
      auto update = co_await core::manager::update_config_forced_with_profiles_held(manager, copy, previous);
      if (!update.outcome) {
        span.record("outcome", std::string("failed"));
        co_return std::unexpected(std::move(update.outcome).error());
      }
      // A refusal is returned as a success that carries the previous list, not as an error. That
      // way delete_profile still receives the core's verdict in d.refused and can show it.
      if (!update.outcome->is_valid()) {
        span.record("outcome", std::string("refused"));
        d.refused = std::move(*update.outcome);
        co_return std::pair{std::move(previous), std::move(d)};
      }
      span.record("outcome", std::string("committed"));
      // Moves the claim out of this step, which is about to end; otherwise the update flag would
      // be free before the list is committed.
      d.held.emplace(std::move(*update.held));
    } else {
      // The save comes before the list is handed back, so a failed write ends the step with an
      // error and no new list.
      Status saved = co_await copy.save_file();
      if (!saved) co_return std::unexpected(std::move(saved).error());
    }
    // Read before the next line moves the copy away.
    d.new_current = copy.current;
    co_return std::pair{std::move(copy), std::move(d)};
  };
}

// ---- reorder and patch ----

auto reorder_step(std::string active, std::string over) {
  return [active = std::move(active), over = std::move(over)](IProfiles copy) -> runtime::Task<Result<IProfiles>> {
    // When reorder reports no change, the copy goes back as it came and nothing is written. The
    // command still answers with success.
    if (!copy.reorder(active, over)) co_return copy;
    Status saved = co_await copy.save_file();
    if (!saved) co_return std::unexpected(std::move(saved).error());
    co_return copy;
  };
}

auto patch_step(std::string uid, PrfItem patch) {
  return [uid = std::move(uid), patch = std::move(patch)](IProfiles copy) -> runtime::Task<Result<IProfiles>> {
    // A patch that fails ends the step before the save, so the file is not rewritten.
    if (Status patched = copy.patch_item(uid, patch); !patched) co_return std::unexpected(std::move(patched).error());
    Status saved = co_await copy.save_file();
    if (!saved) co_return std::unexpected(std::move(saved).error());
    co_return copy;
  };
}

// Whether a patch changes what the auto-update timer schedules for the item.
bool changes_schedule(const IProfiles& list, const std::string& uid, const PrfItem& patch) {
  // Only the option holds the two values compared below; a patch of the name or the selection
  // alone leaves the schedule as it was.
  if (!patch.option) return false;
  auto found = list.get_item(uid);
  if (!found) return false;
  const std::optional<PrfOption>& had = (*found)->option;
  // An item without an option counts as having neither value, so the comparison also works for an
  // item that gets its first option.
  const auto interval = had ? had->update_interval : std::nullopt;
  const auto allowed = had ? had->allow_auto_update : std::nullopt;
  // Compares optionals, so an empty value differs from a set one. With a stored interval of 60, a
  // patch option holding 120 counts as a change, and so does one that leaves the interval out. If
  // both fields match, the answer is no.
  return patch.option->update_interval != interval || patch.option->allow_auto_update != allowed;
}

// Runs detached from patch_profile, so the uid is taken by value, while the services are only
// referenced and have to outlive the task. The event goes out after the refresh, so a page that
// reacts to it does not ask too early.
runtime::Task<void> refresh_timer_after_profile_change(CommandServices& services, std::string uid) {
  LOG_INFO(LogType::Timer, "Timer update settings changed, refreshing timer...");
  co_await services.refresh_timer();
  Handle::send_event(FrontendEvent::timer_updated(uid));
}

}  // namespace

namespace body {

// These checks read the whole record and discard it; they give record_of the guarantee it relies
// on.
Status check_profiles(const json::Value& value) { return read_only(IProfiles::deserialize_json(value)); }
Status check_prf_item(const json::Value& value) { return read_only(PrfItem::deserialize_json(value)); }
Status check_prf_option(const json::Value& value) { return read_only(PrfOption::deserialize_json(value)); }

// ---- switching and re-applying ----

runtime::Task<CommandResult> patch_profiles_config(CommandServices& services, Args args) {
  // Calls the switch in the outer namespace, not this wrapper. A busy or refused switch comes back
  // as an outcome and is answered as a success; only a CommandError is rejected.
  auto switched = co_await cmd::patch_profiles_config(services, record_of<IProfiles>(args, "profiles"));
  if (!switched) co_return reject(std::move(switched.error()));
  co_return outcome_answer(*switched);
}

runtime::Task<CommandResult> enhance_profiles(CommandServices& services, Args) {
  auto reactivate = feat::reactivate_profiles(services.profile_update_deps());
  auto outcome = co_await std::move(reactivate);
  if (!outcome) {
    LOG_ERROR(LogType::Cmd, "enhance profiles failed: {}", outcome.error().full());
    co_return coded(codes::kProfileEnhanceFailed, outcome.error().full());
  }
  // Three ends are possible: an error was rejected above, a valid outcome asks the page to reload
  // the configuration, and an invalid one raises a notice.
  if (outcome->is_valid()) {
    auto store = co_await config::Config::global();
    store->services().request_refresh(notify::RefreshKind::ClashConfig);
  } else {
    LOG_WARN(LogType::Cmd, "Reactivate profiles command failed validation: {}", outcome->to_string());
    core::manager::handle_validation_result(*outcome, core::manager::ValidatedFileKind::Yaml, "运行时配置");
  }
  // An invalid outcome is answered here too, so the page must look at the verdict and not only at
  // whether the call succeeded.
  co_return outcome_answer(*outcome);
}

// ---- import, creation and update ----

runtime::Task<CommandResult> import_profile(CommandServices& services, Args args) {
  const std::string url = args.text("url");
  // The address is masked before it enters the trace, as subscription URLs often carry access
  // tokens. The uid is recorded only after the import has been saved.
  trace_sink::Span span("import_profile", {{"url", utils::help::mask_url(url)}, {"uid", std::nullopt}});
  config::ImportContext context{services.network_environment(), {}};
  auto import = config::prf_from_url(std::move(context), url, std::nullopt, std::nullopt, option_of(args, "option"));
  auto made = co_await std::move(import);
  if (!made) {
    LOG_ERROR(LogType::Cmd, "[导入订阅] 下载失败: {}", made.error().full());
    co_return coded(codes::kProfileImportFailed, import_subscription_error(made.error()));
  }
  // Copied now because the append below moves the item away, and the event at the end still needs
  // it.
  const std::optional<std::string> uid = made->uid;
  auto layer = co_await profiles_layer();
  if (Status appended = co_await config::append_profile_item(layer, std::move(*made)); !appended) {
    LOG_ERROR(LogType::Cmd, "[导入订阅] 保存配置失败: {}", appended.error().full());
    co_return coded(codes::kProfileImportFailed, appended.error().full());
  }
  // The append alone is not enough: the list must also be committed and written. The timer is
  // refreshed after that, so it works from a list that was kept.
  if (Status saved = co_await config::commit_and_save_profiles(layer); !saved) {
    LOG_ERROR(LogType::Cmd, "[导入订阅] 保存配置文件失败: {}", saved.error().full());
    co_return coded(codes::kProfileImportFailed, saved.error().full());
  }
  co_await services.refresh_timer();
  // An item without a uid is still imported; only the trace entry and the event are left out.
  if (uid) {
    span.record("uid", *uid);
    Handle::send_event(FrontendEvent::profile_changed(*uid));
  }
  co_return Json();
}

runtime::Task<CommandResult> create_profile(CommandServices& services, Args args) {
  // Held in this frame because item_to_create and local_item take it by reference and suspend
  // while using it.
  const PrfItem given = record_of<PrfItem>(args, "item");
  auto made = co_await item_to_create(services, given, args.optional_text("fileData"));
  if (!made) co_return coded(codes::kProfileCreateFailed, made.error().full());
  auto layer = co_await profiles_layer();
  if (Status appended = co_await config::append_profile_item(layer, std::move(*made)); !appended)
    co_return coded(codes::kProfileCreateFailed, appended.error().full());
  // A failure here comes after the append, and for a local item after its companions were appended
  // as well; nothing in this command takes them out again.
  if (Status saved = co_await config::commit_and_save_profiles(layer); !saved)
    co_return coded(codes::kProfileCreateFailed, saved.error().full());
  co_await services.refresh_timer();
  // Only a uid the page chose itself is announced; the one made here is not.
  if (given.uid) Handle::send_event(FrontendEvent::profile_changed(*given.uid));
  co_return Json();
}

runtime::Task<CommandResult> update_profile(CommandServices& services, Args args) {
  auto update = feat::update_profile(services.profile_update_deps(), args.text("index"), option_of(args, "option"), true);
  Status updated = co_await std::move(update);
  if (!updated) {
    LOG_ERROR(LogType::Cmd, "update profile failed: {}", updated.error().full());
    co_return coded(codes::kProfileUpdateFailed, updated.error().full());
  }
  co_return Json();
}

// ---- listing and reading ----

runtime::Task<CommandResult> get_profiles(CommandServices&, Args) {
  auto layer = co_await profiles_layer();
  // Answers from the committed list, while the readers below use latest(). During a switch the
  // requested uid is only in the draft, so the page does not see it as current before the core
  // accepts it.
  co_return platform::shell::text_answer(layer->committed()->to_json());
}

runtime::Task<CommandResult> get_next_update_time(CommandServices& services, Args args) {
  auto next = co_await services.next_update_time(args.text("uid"));
  // No scheduled update is answered as null, which keeps it distinct from a time of 0.
  co_return next ? Json(*next) : Json();
}

runtime::Task<CommandResult> read_profile_file(CommandServices&, Args args) {
  auto layer = co_await profiles_layer();
  auto list = layer->latest();
  auto found = list->get_item(args.text("index"));
  if (!found) co_return coded(codes::kProfileReadFailed, found.error().full());
  // A bare item with just the file name, so that read_file works on that alone and the list entry
  // stays untouched.
  PrfItem only_file;
  only_file.file = (*found)->file;
  if (only_file.file) {
    auto path = item_file_path(*only_file.file);
    if (!path) co_return coded(codes::kProfileReadFailed, path.error().full());
    auto there = co_await profile_file_exists(std::move(*path));
    if (!there) co_return coded(codes::kProfileReadFailed, there.error().full());
    // A file that is not there reads as empty text, so the page can open it as a blank one. A
    // check that could not be made is an error instead, answered on the line before.
    if (!*there) co_return Json("");
  }
  auto text = co_await only_file.read_file();
  if (!text) co_return coded(codes::kProfileReadFailed, text.error().full());
  co_return Json(std::move(*text));
}

runtime::Task<CommandResult> view_profile(CommandServices&, Args args) {
  auto layer = co_await profiles_layer();
  auto list = layer->latest();
  auto found = list->get_item(args.text("index"));
  if (!found) co_return coded(codes::kProfileOpenFailed, found.error().full());
  if (!(*found)->file) co_return coded(codes::kProfileOpenFailed, "the file field is null");
  auto path = item_file_path(*(*found)->file);
  if (!path) co_return coded(codes::kProfileOpenFailed, path.error().full());
  std::error_code ec;
  // The error_code form reports a failure instead of throwing. A path that cannot be queried and
  // one that does not exist get the same "file not found" answer.
  const auto entry = fs::status(*path, ec);
  if (ec || !fs::exists(entry)) co_return coded(codes::kProfileOpenFailed, fmt::format("file not found \"{}\"", path->string()));
  if (Status opened = config::help::open_with_shell(*path); !opened)
    co_return coded(codes::kProfileOpenFailed, opened.error().full());
  co_return Json();
}

// ---- deletion, reordering and patching ----

runtime::Task<CommandResult> delete_profile(CommandServices& services, Args args) {
  // Taken before the list is read and kept through the edit and the file removal. It is optional
  // so that it can be released by hand before the slower follow-ups.
  std::optional<config::ConfigLockGuard> lock = co_await config::Config::acquire_profiles_lock();
  auto store = co_await config::Config::global();
  auto layer = store->profiles();
  auto manager = services.core_manager().shared_from_this();
  auto edited = co_await layer->edit_committed_async(delete_step(std::move(manager), args.text("index")));
  if (!edited) co_return coded(codes::kProfileDeleteFailed, edited.error().full());
  Deletion d = std::move(*edited);
  // The list is unchanged in this case, so the command ends before the file removal, the tray
  // updates and the events.
  if (d.refused) {
    core::manager::handle_validation_result(*d.refused, core::manager::ValidatedFileKind::Yaml, "运行时配置");
    lock.reset();
    co_return coded(codes::kProfileDeleteFailed, d.refused->to_string());
  }
  // Only a committed deletion takes files away: a refused one leaves every item its file.
  co_await config::remove_profile_files(std::move(d.files));
  // Started while the update flag and the lock are still held. The flag then goes back before the
  // lock, the same order SwitchHold uses in a profile switch.
  if (d.was_current) services.spawn_selection_activation();
  d.held.reset();
  lock.reset();

  // From here on the deletion is committed, so a failing follow-up is logged and does not turn the
  // answer into an error.
  if (d.was_current) {
    if (Status synced = co_await config::dns::sync_profile_dns_settings(); !synced)
      LOG_ERROR(LogType::Config, "{}", synced.error().message());
  }
  co_await store->services().update_tray_tooltip();
  if (Status tray = co_await store->services().update_tray_menu(); !tray)
    LOG_WARN(LogType::Cmd, "异步更新托盘菜单失败: {}", tray.error().full());
  if (d.was_current) {
    store->services().request_refresh(notify::RefreshKind::ClashConfig);
    // If the deletion leaves no current profile, the page gets the refresh but no profile event.
    if (d.new_current) Handle::send_event(FrontendEvent::profile_changed(*d.new_current));
  }
  // Needed for a profile that was not current as well, since the timer may still have an update
  // planned for it.
  co_await services.refresh_timer();
  co_return Json();
}

runtime::Task<CommandResult> reorder_profile(CommandServices&, Args args) {
  const std::string active = args.text("activeId"), over = args.text("overId");
  auto layer = co_await profiles_layer();
  Status reordered = co_await layer->edit_committed_async(reorder_step(active, over));
  if (!reordered) {
    LOG_ERROR(LogType::Cmd, "重新排序配置文件失败: {} -> {}: {}", active, over, reordered.error().full());
    co_return coded(codes::kProfileReorderFailed, reordered.error().full());
  }
  LOG_INFO(LogType::Cmd, "重新排序配置文件: {} -> {}", active, over);
  co_return Json();
}

runtime::Task<CommandResult> patch_profile(CommandServices& services, Args args) {
  const std::string uid = args.text("index");
  PrfItem patch = record_of<PrfItem>(args, "profile");
  auto layer = co_await profiles_layer();
  // Has to be worked out before the edit: afterwards the list already holds the patched values and
  // the comparison would find no change.
  const bool refresh = changes_schedule(*layer->latest(), uid, patch);
  // Noted here because the next line moves the patch away.
  const bool selected = patch.selected.has_value();
  Status patched = co_await layer->edit_committed_async(patch_step(uid, std::move(patch)));
  if (!patched) co_return coded(codes::kProfileUpdateFailed, patched.error().full());
  // Reached only once the patch is committed, so a failed patch leaves the generation as it was.
  if (selected) services.advance_selection_generation();
  if (refresh) {
    auto task = runtime::spawn(refresh_timer_after_profile_change(services, uid));
    (void)task;  // detached: the answer does not wait for the timer
  }
  co_return Json();
}

}  // namespace body
}  // namespace tolvane::cmd
