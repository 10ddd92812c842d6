/*
 * Downloads a subscription again, commits the refreshed entry to the profile list and re-applies
 * the configuration in the core where that is called for. update_profile decides whether to
 * download, hands the work to perform_profile_update, and then decides whether the core has to
 * follow. perform_profile_update tries up to three ways and passes the first success to
 * refresh_entry, which runs as the profile layer's edit step and writes the files before the list
 * is committed. Each public coroutine first fills the gaps in its dependencies. Error texts from
 * downloads and from the core pass through URL masking before they are logged, shown or returned.
 */
#include "src/feat/profile-update.h"

#include "libs/base/clock.h"
#include "libs/logging/log.h"
#include "src/config/config.h"
#include "src/config/dns-sync.h"
#include "src/config/remote-import.h"
#include "src/notify/announce.h"
#include "src/notify/handle.h"
#include "src/notify/notification.h"
#include "src/utils/help-atomic.h"
#include "src/utils/dirs.h"
#include "src/config/yaml-file.h"
#include "src/utils/url/mask.h"
#include "trace-sink/sink.h"

namespace tolvane::feat {
namespace {

using config::IProfiles;
using config::PrfItem;
using config::PrfOption;
using core::manager::ConfigUpdateOutcome;
using notify::NoticeStatus;

// The parts handed over, with the store's own profile layer, home paths and DNS sync where the
// caller gave none.
runtime::Task<ProfileUpdateDeps> resolved_deps(ProfileUpdateDeps d) {
  // Only empty members are filled, so resolving twice does no harm: update_profile hands its
  // resolved copy to perform_profile_update, which resolves again and finds only what failed the
  // first time.
  if (!d.layer) d.layer = co_await config::Config::profiles_layer();
  if (d.profiles_dir.empty()) {
    // A folder that cannot be determined leaves the path empty; no error is raised at this point.
    if (auto dir = utils::dirs::app_profiles_dir()) d.profiles_dir = std::move(*dir);
  }
  if (d.profiles_file.empty()) {
    if (auto file = utils::dirs::profiles_path()) d.profiles_file = std::move(*file);
  }
  if (!d.sync_profile_dns_settings) d.sync_profile_dns_settings = [] { return config::dns::sync_profile_dns_settings(); };
  co_return d;
}

void notice(const ProfileUpdateDeps& d, NoticeStatus status, std::string text) {
  if (d.notice) d.notice(status, std::move(text));
  else notify::notice_message(status, std::move(text));
}

enum class Strategy { Configured, Clash, System };

// What each way out records and logs.
struct StrategyInfo {
  const char* value;    // recorded as "strategy"
  const char* elapsed;  // the span field that takes the attempt's duration
  const char* ok;
  const char* failed;  // "{}" takes the masked error
};

StrategyInfo info(Strategy s) {
  switch (s) {
    case Strategy::Configured:
      return {"configured", "configured_elapsed", "[订阅更新] 更新订阅配置成功",
              "[订阅更新] 直接更新失败: {}，尝试使用Clash代理更新"};
    case Strategy::Clash:
      return {"clash", "clash_elapsed", "[订阅更新] 使用 Clash代理 更新订阅配置成功",
              "[订阅更新] Clash代理更新失败: {}，尝试使用系统代理更新"};
    case Strategy::System:
      return {"system", "system_elapsed", "[订阅更新] 使用 系统代理 更新订阅配置成功",
              "[订阅更新] 系统代理更新失败: {}，所有重试均已失败"};
  }
  return {"", "", "", ""};
}

// The two fallbacks set both proxy flags, so exactly one of them is true whatever the merged
// options say. With a merged `with_proxy` of true, the Clash attempt still gets `self_proxy` true
// and `with_proxy` false. The other options, such as the user agent or time-out, carry over.
std::optional<PrfOption> attempt_option(Strategy s, const std::optional<PrfOption>& merged) {
  if (s == Strategy::Configured) return merged;
  PrfOption o = merged.value_or(PrfOption{});
  o.self_proxy = s == Strategy::Clash;
  o.with_proxy = s == Strategy::System;
  return o;
}

// Only the first "{}" is replaced and the inserted text is not searched again, so braces inside an
// error message stay as they are.
std::string replace_placeholder(std::string text, const std::string& with) {
  if (auto p = text.find("{}"); p != std::string::npos) text.replace(p, 2, with);
  return text;
}

std::string profile_name(const ProfileUpdateDeps& d, const std::string& uid) {
  if (!d.layer) return "UnKnown Profile";
  auto latest = d.layer->latest();
  auto item = latest->get_item(uid);
  if (item && (*item)->name) return *(*item)->name;
  return "UnKnown Profile";
}

// The refresh of the stored entry from the downloaded one, on a copy of the committed list.
runtime::Task<Result<IProfiles>> refresh_entry(IProfiles list, PrfItem fresh, std::string uid,
                                               std::filesystem::path profiles_dir, std::filesystem::path profiles_file) {
  // An unknown uid ends the edit here, before the item list is dereferenced below.
  if (auto found = list.find_item(uid); !found) co_return std::unexpected(std::move(found).error());
  for (auto& item : *list.items) {
    if (item.uid != uid) continue;
    // These three are taken over as they come, so a value the download lacks clears the stored
    // one; the options below are merged instead and keep what the download leaves out.
    item.extra = fresh.extra;
    item.updated = fresh.updated;
    item.home = fresh.home;
    item.option = merge_prf_option(item.option, fresh.option);
    if (fresh.file_data) {
      // The entry's existing file name wins, so a refresh keeps writing to the same file. Without
      // one the download's name is used, and failing that the uid: "abc" gives "abc.yaml".
      std::string file = item.file ? *item.file : fresh.file ? *fresh.file : uid + ".yaml";
      item.file = file;
      auto path = config::profile_file_path(profiles_dir, file);
      if (!path) co_return std::unexpected(std::move(path).error());
      // The body goes to disk before the list is saved; a failed write returns here, so the list
      // is not saved with a new update time for content that never arrived.
      auto write = utils::help::write_atomic(*path, *fresh.file_data);
      auto written = co_await std::move(write);
      if (!written)
        co_return std::unexpected(std::move(written).error().context("failed to write to file \"" + file + "\""));
    }
    break;
  }
  // Through the list's own save, which refuses to go over a file that could not be kept aside.
  auto save = list.save_file(profiles_file);
  // The save is part of the edit step: when it fails, the step returns an error instead of a list
  // to commit.
  auto saved = co_await std::move(save);
  if (!saved) co_return std::unexpected(std::move(saved).error());
  co_return list;
}

}  // namespace

// With only one side present, that side is returned whole. With both, base {interval 60, timeout
// 20} and over {timeout 5} give {interval 60, timeout 5}. A new option field needs its own line
// below, or the value in `over` is lost.
std::optional<PrfOption> merge_prf_option(const std::optional<PrfOption>& base, const std::optional<PrfOption>& over) {
  if (!base) return over;
  if (!over) return base;
  PrfOption out = *base;
  auto take = [](auto& field, const auto& from) {
    if (from) field = from;
  };
  take(out.user_agent, over->user_agent);
  take(out.with_proxy, over->with_proxy);
  take(out.self_proxy, over->self_proxy);
  take(out.update_interval, over->update_interval);
  take(out.timeout_seconds, over->timeout_seconds);
  take(out.danger_accept_invalid_certs, over->danger_accept_invalid_certs);
  take(out.allow_auto_update, over->allow_auto_update);
  take(out.merge, over->merge);
  take(out.script, over->script);
  take(out.rules, over->rules);
  take(out.proxies, over->proxies);
  take(out.groups, over->groups);
  return out;
}

runtime::Task<Status> perform_profile_update(ProfileUpdateDeps deps, std::string uid, std::string url,
                                             std::optional<PrfOption> stored,
                                             std::optional<PrfOption> option, bool manual) {
  // Durations are recorded in microseconds; a clock that went back gives zero.
  trace_sink::Span span("perform_profile_update", {{"uid", uid},
                                                   {"strategy", std::nullopt},
                                                   {"configured_elapsed", std::nullopt},
                                                   {"clash_elapsed", std::nullopt},
                                                   {"system_elapsed", std::nullopt}});
  auto resolving = resolved_deps(std::move(deps));
  const ProfileUpdateDeps d = co_await std::move(resolving);
  // The caller's options override the stored ones for this download only; the merged set itself is
  // not written to the entry.
  const auto merged = merge_prf_option(stored, option);
  const std::string name = profile_name(d, uid);

  std::optional<PrfItem> fresh;
  Strategy used = Strategy::Configured;
  std::optional<Error> last_error;
  // The first success ends the loop, so a fallback runs only after the ways before it have failed.
  for (Strategy s : {Strategy::Configured, Strategy::Clash, Strategy::System}) {
    span.record("strategy", std::string(info(s).value));
    const auto started = tolvane::clock().steady_now();
    auto op = config::prf_from_url(d.import, url, std::nullopt, std::nullopt, attempt_option(s, merged));
    auto got = co_await std::move(op);
    const auto ended = tolvane::clock().steady_now();
    // The comparison also keeps a negative difference from turning into a huge unsigned number in
    // the cast below. An attempt of 2.5 ms is recorded as 2500.
    const auto took = ended > started ? std::chrono::duration_cast<std::chrono::microseconds>(ended - started).count() : 0;
    span.record(info(s).elapsed, static_cast<std::uint64_t>(took));
    if (got) {
      LOG_INFO(LogType::Config, "{}", info(s).ok);
      fresh = std::move(*got);
      used = s;
      break;
    }
    // The error has to be read for the log before the next statement moves it out.
    LOG_WARN(LogType::Config, "{}",
             replace_placeholder(info(s).failed, utils::help::mask_urls_in_text(got.error().full())));
    last_error = std::move(got).error();
  }
  // Each round sets either `fresh` or `last_error`, so without a download `last_error` holds a
  // value here.
  if (!fresh) {
    // The third attempt's whole chain: the download's own reason (a status, the size bound, a
    // time-out, a refused certificate) is what the user can act on.
    Error masked = utils::help::mask_urls_in_error(*last_error);
    // An automatic update fails without a notice; its caller still gets the masked error.
    if (manual) notice(d, NoticeStatus::UpdateFailedEvenWithClash, name + " - " + masked.full());
    co_return std::unexpected(std::move(masked));
  }
  if (!d.layer) co_return fail("the profile list is not ready");
  auto edit = d.layer->edit_committed_async(
      [fresh = std::move(*fresh), uid, dir = d.profiles_dir, file = d.profiles_file](IProfiles list) mutable {
        return refresh_entry(std::move(list), std::move(fresh), uid, dir, file);
      });
  auto refreshed = co_await std::move(edit);
  if (!refreshed) co_return std::unexpected(std::move(refreshed).error());
  // Success through either fallback is announced, for automatic updates too; success with the
  // configured options stays quiet.
  if (used != Strategy::Configured) notice(d, NoticeStatus::UpdateWithClashProxy, name);
  co_return Status{};
}

runtime::Task<Status> update_profile(ProfileUpdateDeps deps, std::string uid, std::optional<PrfOption> option,
                                     bool manual) {
  trace_sink::Span span("update_profile", {{"uid", uid}, {"manual", manual}});
  auto resolving = resolved_deps(std::move(deps));
  const ProfileUpdateDeps d = co_await std::move(resolving);
  if (!d.layer) co_return fail("the profile list is not ready");
  bool refreshed = false;
  {
    auto latest = d.layer->latest();
    auto found = latest->get_item(uid);
    if (!found) co_return std::unexpected(std::move(found).error());
    // A copy, so the download below works with the entry as it was read, whatever happens to the
    // list meanwhile.
    const PrfItem item = **found;
    // A profile that is not remote is no error: `refreshed` stays false and the decision about the
    // core below still runs.
    if (item.type != std::optional<std::string>("remote")) {
      LOG_INFO(LogType::Config, "[订阅更新] 不是远程订阅，跳过更新");
    } else if (!item.url) {
      LOG_WARN(LogType::Config, "[订阅更新] 缺少URL，无法更新");
      // Only an explicit false blocks an automatic update; an absent setting allows it, and a
      // manual update ignores it. The stored option decides, not the one passed in.
      co_return fail("failed to get the profile item url");
    } else if (!manual && item.option && item.option->allow_auto_update == std::optional<bool>(false)) {
      LOG_INFO(LogType::Config, "[订阅更新] 禁止自动更新，跳过更新");
    } else {
      LOG_INFO(LogType::Config, "[订阅更新] 远程订阅，URL: {}", utils::help::mask_url(*item.url));
      auto op = perform_profile_update(d, uid, *item.url, item.option, option, manual);
      auto done = co_await std::move(op);
      // A failed download or commit stops here, so the core is not asked to re-apply an unchanged
      // entry.
      if (!done) co_return done;
      refreshed = true;
    }
  }
  // Read again after the download, so a profile switch made in the meantime counts.
  bool current = d.layer->latest()->current == std::optional<std::string>(uid);
  // The core is updated for the profile in use, and also when a manual call refreshed nothing, as
  // for a local profile. A manual refresh of a remote profile that is not in use ends here.
  if (!current && !(manual && !refreshed)) co_return Status{};

  LOG_DEBUG(LogType::Config, "[订阅更新] 更新内核配置");
  if (!d.update_config_with_force) co_return fail("the core manager is not ready");
  auto op = d.update_config_with_force(manual);
  auto outcome = co_await std::move(op);
  std::string text;
  if (outcome && outcome->is_valid()) {
    if (d.sync_profile_dns_settings) {
      auto sync = d.sync_profile_dns_settings();
      auto synced = co_await std::move(sync);
      // The configuration is already applied at this point, so a failed DNS sync is logged and
      // does not turn the update into a failure.
      if (!synced) LOG_ERROR(LogType::Config, "{}", synced.error().message());
    }
    if (d.request_clash_refresh) d.request_clash_refresh();
    else notify::Handle::request_refresh(notify::RefreshKind::ClashConfig);
    co_return Status{};
  }
  // For an automatic update, skipped or busy counts as success; a manual one falls through and
  // reports it as a failure.
  if (outcome && (outcome->is_skipped() || outcome->is_busy()) && !manual) {
    LOG_INFO(LogType::Config, "[订阅更新] 本次配置刷新已跳过: {}", outcome->to_string());
    co_return Status{};
  }
  text = utils::help::mask_urls_in_text(outcome ? outcome->to_string() : outcome.error().full());
  // The prefix tells the user that the download was kept and only its application to the core is
  // unconfirmed.
  if (refreshed) text = "订阅已保存，但未能确认已应用到内核: " + text;
  LOG_ERROR(LogType::Config, "[订阅更新] 更新失败: {}", text);
  notice(d, NoticeStatus::UpdateFailed, text);
  co_return fail(std::move(text));
}

runtime::Task<Result<ConfigUpdateOutcome>> reactivate_profiles(ProfileUpdateDeps deps) {
  auto resolving = resolved_deps(std::move(deps));
  const ProfileUpdateDeps d = co_await std::move(resolving);
  if (!d.update_config_with_force) co_return fail("the core manager is not ready");
  auto op = d.update_config_with_force(true);
  auto outcome = co_await std::move(op);
  // Failures and outcomes that are not valid go back to the caller without a notice; DNS sync runs
  // only after a valid outcome.
  if (!outcome) co_return outcome;
  if (outcome->is_valid() && d.sync_profile_dns_settings) {
    auto sync = d.sync_profile_dns_settings();
    auto synced = co_await std::move(sync);
    if (!synced) LOG_ERROR(LogType::Config, "{}", synced.error().message());
  }
  co_return outcome;
}

}  // namespace tolvane::feat
