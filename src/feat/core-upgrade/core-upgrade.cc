/*
 * Carries one core upgrade from lookup to restart under a lock that lets one run in at a time. The
 * installed version is compared with the newest one, and the package is downloaded and handed to
 * the file helpers, which unpack and test it. Then the core is replaced, given to the service in
 * Service mode and restarted. Failures before the replacement return at once; from there on the
 * first failure is kept while the code decides whether the old core must go back. Access to the
 * core manager goes through CoreUpgradeServices.
 */
#include "src/feat/core-upgrade/core-upgrade.h"

#include <fmt/format.h>

#include "libs/base/utf8.h"
#include "libs/logging/log.h"
#include "libs/minisign/minisign.h"
#include "service-client/installer.h"
#include "src/core/manager/core-manager.h"
#include "src/core/manager/core-start.h"
#include "src/core/manager/service-actions.h"
#include "src/notify/handle.h"
#include "src/utils/network/download.h"

namespace tolvane::feat::core_upgrade {

using core::manager::RunningMode;

namespace {

constexpr std::string_view kDefaultCore = "zelto-mihomo";

// Records whether the service was given the new core, which decides the rollback: Rejected calls
// for one, and Accepted means that the service must be handed the old core again afterwards.
// NotDone covers other modes and a replacement that failed earlier.
enum class ServiceStep { NotDone, Accepted, Rejected };

// One https-only download over `route`; a certificate failure is tried once more with the built-in
// roots, which check certificates as well.
runtime::Task<Result<std::vector<std::uint8_t>>> fetch_bytes(utils::network::NetworkEnvironment network,
                                                             std::string url, DownloadProxyMode route,
                                                             std::uint64_t timeout_secs, std::uint64_t limit) {
  auto first_op = utils::network::download_bytes(network, url, route, timeout_secs, limit, false, true);
  auto first = co_await std::move(first_op);
  // Only a TLS failure earns the second attempt; success and other errors return from here. The
  // first call gets a copy of `network` because the second may still need it.
  if (first || !utils::network::is_tls_error(first.error())) co_return first;
  auto second_op = utils::network::download_bytes(std::move(network), url, route, timeout_secs, limit, true, true);
  auto second = co_await std::move(second_op);
  if (second) co_return second;
  co_return fail(std::move(second).error().context("static webpki roots fallback failed after platform TLS verifier failed"));
}

// The package's detached signature checked with the release key: the signature over the bytes, the
// trusted comment's own signature, and its "file:" field naming the package file.
runtime::Task<Status> check_package_signature(utils::network::NetworkEnvironment network, std::string address,
                                              DownloadProxyMode route,
                                              const std::vector<std::uint8_t>& package, std::string public_key) {
  auto fetched_op = fetch_bytes(std::move(network), address + ".minisig", route, kSignatureTimeoutSecs, kSignatureLimit);
  auto fetched = co_await std::move(fetched_op);
  if (!fetched) co_return fail(std::move(fetched).error().context("failed to download " + address + ".minisig"));
  auto key = minisign::decode_public_key(public_key);
  if (!key) co_return fail(std::move(key).error().context("the core-release key is unusable"));
  auto signature = minisign::parse_signature(utf8_lossy(std::string_view(
      reinterpret_cast<const char*>(fetched->data()), fetched->size())));
  if (!signature) co_return std::unexpected(std::move(signature).error());
  // The trusted comment is taken from the result of verify, so its fields are read only after the
  // signature check has passed.
  auto comment = minisign::verify(*key, *signature,
                                  std::string_view(reinterpret_cast<const char*>(package.data()), package.size()));
  if (!comment) co_return std::unexpected(std::move(comment).error());
  // For an address ending in "/a/core.zip" this is "core.zip". Without a slash, npos + 1 wraps to
  // 0 and the whole address is the name.
  const std::string file = address.substr(address.find_last_of('/') + 1);
  std::string_view rest = *comment;
  // The fields are separated by tabs. In "timestamp:1<tab>file:core.zip" the first field is
  // skipped, the prefix up to and including the tab is dropped, and the second is compared. The
  // first "file:" field settles the answer, and a comment without one fails.
  for (;;) {
    const auto tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    if (field.starts_with("file:")) {
      if (field.substr(5) == file) co_return Status{};
      co_return fail(fmt::format("the signature is for {}, not {}", field.substr(5), file));
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  co_return fail("the signature names no package file");
}

}  // namespace

nlohmann::ordered_json CoreUpgradeOutcome::to_json() const {
  nlohmann::ordered_json j;
  j["upgraded"] = upgraded;
  j["from"] = from;
  j["to"] = to;
  return j;
}

void CoreUpgradeServices::request_refresh() { notify::Handle::request_refresh(notify::RefreshKind::ClashConfig); }

std::optional<std::string> ManagerUpgradeServices::clash_core() { return manager_->services().clash_core(); }

Result<std::filesystem::path> ManagerUpgradeServices::executable_dir() { return manager_->services().executable_dir(); }

RunningMode ManagerUpgradeServices::running_mode() { return manager_->run_state().running_mode(); }

runtime::Task<Status> ManagerUpgradeServices::restart_core() { return core::manager::restart_core(manager_); }

runtime::Task<Status> ManagerUpgradeServices::refresh_service_core(std::filesystem::path core_path) {
  const std::string name = core_path.filename().string();
  // A path that ends in a slash has an empty file name, and ".." names a folder, so neither can be
  // registered as a core.
  if (name.empty() || name == "..") co_return fail("core has no filename");
  std::vector<service_client::ApprovedCore> cores{{name, core_path}};
  auto op = core::manager::install_service_with_installer(manager_->services(), std::move(cores), true);
  co_return co_await std::move(op);
}

// The object must be owned by a shared_ptr, otherwise shared_from_this throws.
runtime::Task<Result<CoreUpgradeOutcome>> CoreUpgrade::upgrade_clash_core(bool force) {
  // The run reaches this object at every step; it lives as long as the run.
  auto self = shared_from_this();
  auto op = run(force);
  co_return co_await std::move(op);
}

runtime::Task<Result<CoreUpgradeOutcome>> CoreUpgrade::run(bool force) {
  // This pointer addresses `lock_` but shares ownership of the whole CoreUpgrade, so the gate
  // cannot vanish while a run holds the pointer.
  auto wait = draft::wait_gate(std::shared_ptr<draft::EditGate>(shared_from_this(), &lock_));
  draft::DraftEditGuard held = co_await std::move(wait);
  if (Status ok = check_release_location(settings_); !ok) co_return std::unexpected(std::move(ok).error());

  const std::string name = services_->clash_core().value_or(std::string(kDefaultCore));
  // The suffix of the configured name selects the release channel, both for the lookup and for the
  // package address.
  const bool alpha = name.ends_with("-alpha");
  auto located = managed_core_path(services_->executable_dir(), name);
  if (!located) co_return std::unexpected(std::move(located).error());
  const std::filesystem::path core_path = *located;
  FileOps& files = services_->files();

  // Stays empty when the probe fails. That failure is only logged, so a missing or broken core
  // does not stop the upgrade, but such a core gets no rollback copy below.
  std::string installed;
  auto probe_op = probe_core_version(core_path);
  auto probed = co_await std::move(probe_op);
  if (probed) installed = std::move(*probed);
  else LOG_WARN(LogType::Core, "core upgrade: unreadable installed core: {}", probed.error().full());

  auto lookup_op = resolve_latest_version(alpha, settings_);
  auto latest = co_await std::move(lookup_op);
  if (!latest) co_return std::unexpected(std::move(latest).error());
  LOG_DEBUG(LogType::Core, "core upgrade: latest version resolved via {}", route_name(latest->route));
  // With `force` an equal version is downloaded and installed again. Otherwise the run ends here,
  // before a package is fetched or a file changed.
  if (!force && installed == latest->version) co_return CoreUpgradeOutcome{false, installed, latest->version};

  const std::string address = package_address(settings_, alpha, latest->version);
  LOG_INFO(LogType::Core, "core upgrade: downloading {}", address);
  auto download_op = fetch_bytes(settings_.network, address, latest->route, kPackageTimeoutSecs, kPackageLimit);
  auto package = co_await std::move(download_op);
  if (!package) co_return fail(std::move(package).error().context("failed to download " + address));
  if (!settings_.public_key.empty()) {
    auto check_op = check_package_signature(settings_.network, address, latest->route, *package, settings_.public_key);
    Status checked = co_await std::move(check_op);
    if (!checked) co_return fail(std::move(checked).error().context("core package signature check failed for " + address));
  }

  // Unpacking also starts the new executable for its version check, so it has to come after the
  // signature check.
  auto unpack_op = unpack_core_package(core_path, *package, latest->version, files);
  auto staged = co_await std::move(unpack_op);
  if (!staged) co_return std::unexpected(std::move(staged).error());

  const std::filesystem::path rollback = rollback_path(core_path);
  files.remove(rollback);  // a copy left by a dropped run
  // The hard link is a second name for the old file, so its contents survive when the core path is
  // renamed over. It is made only for a core that answered the probe, and a failed link just means
  // that no rollback is possible.
  const bool has_rollback = !installed.empty() && !files.hard_link(core_path, rollback);
  const RunningMode mode = services_->running_mode();

  // The steps below run in order and each is skipped once `failed` is set, so `pending` holds the
  // first failure, which becomes the answer even if the rollback works.
  Error pending;
  bool failed = false;
  ServiceStep step = ServiceStep::NotDone;
  if (Status published = move_running_core_aside(std::move(*staged), core_path, files); !published) {
    pending = std::move(published).error();
    failed = true;
  }
  // The service gets the new file before the restart. If it refuses, the restart is skipped and
  // the run goes to the rollback decision.
  if (!failed && mode == RunningMode::Service) {
    auto hand_op = services_->refresh_service_core(core_path);
    Status handed = co_await std::move(hand_op);
    if (handed) {
      step = ServiceStep::Accepted;
    } else {
      pending = std::move(handed).error().context("core replaced but not accepted by the service");
      step = ServiceStep::Rejected;
      failed = true;
    }
  }
  if (!failed) {
    auto restart_op = services_->restart_core();
    Status restarted = co_await std::move(restart_op);
    if (!restarted) {
      pending = std::move(restarted).error().context("core replaced but failed to restart");
      failed = true;
    }
  }
  if (!failed) {
    files.remove(rollback);
    files.remove(aside_path(core_path));
    // The lock is released before the page is told, so a waiting run need not wait for the
    // notification.
    held.reset();
    services_->request_refresh();
    co_return CoreUpgradeOutcome{true, installed, latest->version};
  }

  // The old core goes back only when the new one is out of work: nothing runs, the service refused
  // it, or nothing is left at the core path.
  const RunningMode now = services_->running_mode();
  std::error_code gone;
  // The overload taking an error code does not throw. A status that cannot be read counts as
  // missing too, while a symbolic link counts as present even if its target is gone.
  const bool core_missing = !std::filesystem::exists(std::filesystem::symlink_status(core_path, gone));
  // The rename comes last in the condition, so it runs only when a rollback is wanted, and the
  // body only when it succeeded. If the restart failed while a core still runs, the service
  // accepted the file and the path exists, the new core stays.
  if (has_rollback && (now == RunningMode::NotRunning || step == ServiceStep::Rejected || core_missing) &&
      !files.rename(rollback, core_path)) {
    LOG_WARN(LogType::Core, "core upgrade: rolled back to {}", installed);
    // The service accepted the new core earlier, so it is handed the restored file to match; a
    // failure here is only logged.
    if (step == ServiceStep::Accepted) {
      auto back_op = services_->refresh_service_core(core_path);
      Status back = co_await std::move(back_op);
      if (!back) LOG_WARN(LogType::Core, "core upgrade: could not restore the service copy: {}", back.error().full());
    }
    // `now` was read before the rollback. A core that was still running then is not restarted.
    if (now == RunningMode::NotRunning) {
      auto again_op = services_->restart_core();
      Status again = co_await std::move(again_op);
      discard(again, "the first failure is the run's answer");
    }
  }
  // Needed even after a successful rollback: if the old core never left its path, both names are
  // one file, and a POSIX rename between them succeeds without removing either.
  files.remove(rollback);
  // Without a rollback copy, the aside file may be the only old core left, so it is kept.
  if (has_rollback) files.remove(aside_path(core_path));
  co_return std::unexpected(std::move(pending));
}

}  // namespace tolvane::feat::core_upgrade
