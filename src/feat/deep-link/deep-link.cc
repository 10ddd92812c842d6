/*
 * Turns one opened link into a saved remote profile. on_deep_link() starts a task for the first
 * link; resolve_deep_link() unwraps and parses it, collects in a Masker the forms in which its
 * address may be quoted, and hands over to import_link(). That waits for the start-up, then
 * downloads, appends and saves through DeepLinkServices, stopping with a log line and a notice at
 * the first of these that fails. The core is asked to take the configuration only when the list
 * had no current profile and the new one became it.
 */
#include "src/feat/deep-link/deep-link.h"

#include <fmt/format.h>

#include "libs/base/clock.h"
#include "libs/base/utf8.h"
#include "libs/logging/log.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "src/config/config.h"
#include "src/config/remote-import.h"
#include "src/notify/handle.h"
#include "src/notify/notification.h"
#include "src/feat/deep-link/deep-link-param.h"
#include "src/utils/text/percent.h"
#include "src/utils/url/mask.h"

namespace tolvane::feat::deep_link {

using config::IProfiles;
using config::PrfItem;
using core::manager::ConfigUpdateOutcome;
using notify::FrontendEvent;
using notify::Handle;
using notify::NoticeStatus;

runtime::Task<std::shared_ptr<draft::Draft<IProfiles>>> DeepLinkServices::profiles_layer() {
  return config::Config::profiles_layer();
}

runtime::Task<Result<PrfItem>> DeepLinkServices::import_profile(std::string url, std::optional<std::string> name) {
  return config::prf_from_url({network_environment(), {}}, std::move(url), std::move(name), std::nullopt, std::nullopt);
}

runtime::Task<Status> DeepLinkServices::append_profile_item(PrfItem item) {
  auto layer = co_await profiles_layer();
  co_return co_await config::append_profile_item(layer, std::move(item));
}

runtime::Task<Status> DeepLinkServices::commit_and_save_profiles() {
  auto layer = co_await profiles_layer();
  co_return co_await config::commit_and_save_profiles(layer);
}

runtime::Task<void> DeepLinkServices::refresh_timer() { co_return; }

runtime::Task<Result<ConfigUpdateOutcome>> DeepLinkServices::update_config_with_force(bool) {
  co_return ConfigUpdateOutcome::skipped(core::manager::UpdateSkipReason::Exiting);
}

namespace {

// Masks every form of the link and of its address a text may quote (as given, decoded, as the
// parser wrote it), then every web address left in it.
class Masker {
 public:
  // `opaque`: a text that must never show, even where the URL mask finds nothing to hide in it
  // (an address still percent-encoded).
  void add(std::string_view secret, bool opaque = false) {
    if (secret.size() < 4) return;  // too short to be an address, and would mask ordinary words
    std::string masked = utils::help::mask_url(secret);
    // The URL mask may return a still-encoded address unchanged, which would put it back in the
    // text as it was; an opaque one becomes "***" instead.
    if (opaque && masked == secret) masked = "***";
    secrets_.emplace_back(secret, std::move(masked));
  }
  [[nodiscard]] std::string operator()(std::string text) const {
    // Entries apply in the order added, the whole link first, so it is replaced as one before its
    // address is sought alone. Each search resumes after the inserted mask; an entry whose mask
    // equals the secret would otherwise be found again at the same place for ever.
    for (const auto& [secret, masked] : secrets_)
      for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + masked.size()))
        text.replace(at, secret.size(), masked);
    return utils::help::mask_urls_in_text(text);
  }
  [[nodiscard]] std::string error(const Error& e) const {
    std::string out;
    for (const auto& part : e.chain()) {
      if (!out.empty()) out += ": ";
      out += (*this)(part);
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>> secrets_;
};

void notice(NoticeStatus status, std::string text) { notify::notice_message(status, std::move(text)); }

// Step 13: the first profile of a list became current, and the core takes it.
runtime::Task<void> activate(DeepLinkServices& services, const Masker& mask) {
  LOG_INFO(LogType::Config, "Deep link import set current profile; refreshing core config");
  auto op = services.update_config_with_force(true);
  auto outcome = co_await std::move(op);
  // The profile is already saved here, so neither bad ending undoes the import: an update that
  // failed outright gives UpdateFailed, one that returned an outcome other than valid gives
  // ConfigValidateError.
  if (!outcome) {
    LOG_ERROR(LogType::Config, "Apply config error: {}", mask.error(outcome.error()));
    notice(NoticeStatus::UpdateFailed, mask(outcome.error().message()));
  } else if (outcome->is_valid()) {
    Handle::request_refresh(notify::RefreshKind::ClashConfig);
  } else {
    const std::string text = mask(outcome->to_string());
    LOG_WARN(LogType::Config, "Apply config failed: {}", text);
    notice(NoticeStatus::ConfigValidateError, text);
  }
}

constexpr std::chrono::milliseconds kSettlePollPause{50};
constexpr std::chrono::seconds kSettleWaitLimit{60};

// Until the start-up has settled, within a limit: a start-up that never settles leaves the link
// imported all the same.
runtime::Task<void> wait_for_startup(DeepLinkServices& services) {
  // The steady clock does not follow changes to the system time. At 50 ms a pause, the 60 s limit
  // allows at most about 1200 pauses; a start-up already settled returns without one.
  const auto started = clock().steady_now();
  while (!services.startup_settled()) {
    if (clock().steady_now() - started >= kSettleWaitLimit) {
      LOG_WARN(LogType::Config, "the start-up has not settled within {} s; the deep link is imported now", kSettleWaitLimit.count());
      co_return;
    }
    co_await runtime::sleep(kSettlePollPause);
  }
}

// Steps 6 to 13 for one link's parameters.
runtime::Task<void> import_link(std::shared_ptr<DeepLinkServices> services, DeepLinkParams params, Masker mask) {
  co_await wait_for_startup(*services);
  auto layer_op = services->profiles_layer();
  auto layer = co_await std::move(layer_op);
  // Read before the append, which can make the first profile of a list current; asked afterwards,
  // it would be true in the very case that needs activate().
  const bool had_current = layer->latest()->current.has_value();

  auto imported_op = services->import_profile(params.url, params.name);
  auto imported = co_await std::move(imported_op);
  if (!imported) {
    LOG_ERROR(LogType::Config, "failed to parse profile from url: {}", mask.error(imported.error()));
    notice(NoticeStatus::ImportSubUrlError, mask(imported.error().message()));
    co_return;
  }
  const std::string uid = imported->uid.value_or("");

  // The append stages nothing of its own: a draft on the list is another operation's and stays.
  auto appended_op = services->append_profile_item(std::move(*imported));
  if (Status appended = co_await std::move(appended_op); !appended) {
    LOG_ERROR(LogType::Config, "failed to import subscription url: {}", mask.error(appended.error()));
    notice(NoticeStatus::ImportSubUrlError, mask(appended.error().message()));
    co_return;
  }
  auto saved_op = services->commit_and_save_profiles();
  if (Status saved = co_await std::move(saved_op); !saved) {
    LOG_ERROR(LogType::Config, "failed to save imported subscription: {}", mask.error(saved.error()));
    notice(NoticeStatus::ImportSubUrlError, mask(saved.error().message()));
    co_return;
  }
  // Reached only once the list is saved, so a failed import neither touches the timer nor
  // announces a changed profile.
  co_await services->refresh_timer();

  notice(NoticeStatus::ImportSubUrlOk, "");
  Handle::request_refresh(notify::RefreshKind::ZeltoConfig);
  Handle::send_event(FrontendEvent::profile_changed(uid));

  if (uid.empty() || had_current) co_return;
  // Another operation may have chosen a profile while this one was suspended; the core is then not
  // refreshed on behalf of this link.
  if (layer->latest()->current != uid) co_return;
  co_await activate(*services, mask);
}

}  // namespace

runtime::Task<Status> resolve_deep_link(std::shared_ptr<DeepLinkServices> services, std::string link) {
  // A second start hands its link over as a list of one: ["link"].
  if (link.size() >= 5 && link.front() == '[') {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, and a cut before one would split it.
    // In a text starting "[é", byte 2 is 0xA9, and 0xA9 & 0xC0 is 0x80, so the text is refused.
    const auto is_boundary = [&](std::size_t at) { return (static_cast<unsigned char>(link[at]) & 0xC0) != 0x80; };
    if (!is_boundary(2) || !is_boundary(link.size() - 2)) {
      Error e("Invalid string slice boundaries");
      LOG_FAILURE(LogType::Setup, e);
      co_return std::unexpected(std::move(e));
    }
    link = link.substr(2, link.size() - 4);
  }
  Masker mask;
  mask.add(link);
  const std::string masked = utils::help::mask_url(link);
  LOG_DEBUG(LogType::Config, "received deep link: {}", masked);

  auto parsed = config::parse_absolute_url(link);
  if (!parsed) {
    Error e(fmt::format("failed to parse deep link: {}, param: {}", parsed.error().message(), masked));
    LOG_FAILURE(LogType::Setup, e);
    co_return std::unexpected(std::move(e));
  }
  // The parser may rewrite the text, "b c" in a query becoming "b%20c", so its spelling needs an
  // entry of its own.
  mask.add(parsed->serialize());
  auto params = deep_link_url_param(*parsed);
  if (!params) {
    LOG_WARN(LogType::Config, "missing url parameter in deep link: {}", masked);
    co_return Status{};
  }
  mask.add(params->url, true);
  // An address still encoded after two decodings is covered in one further decoded form too, in
  // case an error text quotes it that way.
  mask.add(utf8_lossy(utils::text::percent_decode_bytes(params->url)), true);
  if (auto web = config::parse_web_url(params->url)) mask.add(web->serialize());
  co_await import_link(std::move(services), std::move(*params), std::move(mask));
  co_return Status{};
}

void on_deep_link(std::shared_ptr<DeepLinkServices> services, const std::vector<std::string>& urls) {
  if (urls.empty()) return;
  // The lambda captures nothing: the services and the link are coroutine parameters, kept in the
  // task's frame, while captures would die with the temporary lambda at the end of this statement.
  // The link is copied out of urls, which the caller may drop.
  runtime::spawn(runtime::shared(), [](std::shared_ptr<DeepLinkServices> s, std::string url) -> runtime::Task<void> {
    auto op = resolve_deep_link(std::move(s), std::move(url));
    discard(co_await std::move(op), "the import logs its own failure");
  }(std::move(services), urls.front()));
}

}  // namespace tolvane::feat::deep_link
