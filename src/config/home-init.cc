/*
 * Readies the application home at start as a fixed chain: folders, clean-up after interrupted
 * writes and restores, default files where missing, then the check of the core name in the
 * settings. The clean-up and the resource copies run on the blocking pool as jobs that own their
 * paths, and the coroutines log what those jobs return. Errors from folders, default files and the
 * core name end the start, while a failed clean-up is passed over. The default DNS file and the
 * copying of resources are separate entry points that the chain does not call.
 */
#include "src/config/home-init.h"

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "src/config/clash-temp.h"
#include "src/config/config.h"
#include "src/config/keep-aside.h"
#include "src/config/profiles.h"
#include "src/config/settings-read.h"
#include "src/utils/core-name.h"
#include "src/utils/dirs.h"
#include "src/utils/help-atomic.h"
#include "src/utils/restore-staging.h"
#include "src/config/yaml-file.h"

namespace tolvane::config {

namespace fs = std::filesystem;

namespace {

// Present as a file or a folder (its metadata can be read).
bool present(const fs::path& p) {
  // Links are followed, so a dangling link counts as missing, as does an entry whose metadata
  // cannot be read for another reason.
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec;
}

yaml::Value texts(std::initializer_list<const char*> items) {
  yaml::Value::Sequence seq;
  for (const char* s : items) seq.emplace_back(s);
  return yaml::Value(std::move(seq));
}

enum class DefaultFile { Clash, Zelto, Profiles };
constexpr DefaultFile kDefaultFiles[] = {DefaultFile::Clash, DefaultFile::Zelto, DefaultFile::Profiles};

const char* file_name(DefaultFile which) {
  return which == DefaultFile::Clash ? "config.yaml" : which == DefaultFile::Zelto ? "zelto.yaml" : "profiles.yaml";
}

// The four folders, in order; an existing entry of the name (file or folder) counts as present.
Status ensure_dirs(const fs::path& home, const fs::path& service) {
  const std::pair<const char*, fs::path> dirs[] = {
      {"app_home", home}, {"app_profiles", home / "profiles"}, {"app_logs", home / "logs"}, {"service_logs", service}};
  for (const auto& [kind, dir] : dirs) {
    if (present(dir)) continue;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(fmt::format("Failed to create {} directory {}: {}", kind, dir.string(), ec.message()));
    LOG_INFO(LogType::Setup, "Created {} directory: {}", kind, dir.string());
  }
  return {};
}

// Temporary files of savers that were killed mid-write; the job owns the folder path.
auto sweep_job(fs::path home) {
  return [home = std::move(home)] {
    std::vector<fs::path> removed = utils::help::remove_stale_temporaries(home);
    for (fs::path& p : utils::help::remove_stale_temporaries(home / "profiles")) removed.push_back(std::move(p));
    return removed;
  };
}

// Staging folders of restores cut short, each brought to the home before the restore or after it.
auto recover_job(fs::path home) {
  return [home = std::move(home)] { return utils::staging::recover_staging_folders(home); };
}

void log_recovery(const utils::staging::Recovered& r) {
  using utils::staging::Recovery;
  const std::string folder = r.folder.string();
  switch (r.what) {
    case Recovery::Removed:
      LOG_INFO(LogType::Setup, "Removed the staging folder {} of a restore that had changed nothing", folder);
      break;
    case Recovery::RolledBack:
      LOG_WARN(LogType::Setup, "A restore was cut short during its install: the previous files are back from {}",
               folder);
      break;
    case Recovery::Finished:
      LOG_WARN(LogType::Setup, "A restore was cut short after its install: its files stay, {} is removed", folder);
      break;
    case Recovery::Kept:
      LOG_ERROR(LogType::Setup, "Could not finish the interrupted restore in {}; the folder is kept: {}", folder,
                r.detail);
      break;
  }
}

runtime::Task<Status> save_default(fs::path path, DefaultFile which) {
  const std::string header(kFirstStartHeader);
  switch (which) {
    case DefaultFile::Clash:
      co_return co_await yaml_file::save_yaml_value(std::move(path), yaml::Value(IClashTemp::make_template().mapping()), header);
    case DefaultFile::Zelto:
      co_return co_await yaml_file::save_yaml(std::move(path), IZelto::make_template(), header);
    case DefaultFile::Profiles:
      co_return co_await yaml_file::save_yaml(std::move(path), IProfiles{}, header);
  }
  co_return Status{};
}

// Writes a default file when nothing of that name is there.
runtime::Task<Status> create_if_missing(fs::path path, DefaultFile which) {
  if (present(path)) co_return Status{};
  const char* what = which == DefaultFile::Clash ? "clash" : which == DefaultFile::Zelto ? "zelto" : "profiles";
  Status saved = co_await save_default(path, which);
  if (!saved) co_return fail(fmt::format("Failed to create {} config: {}", what, saved.error().full()));
  LOG_INFO(LogType::Setup, "Created {} config at {}", what, path.string());
  co_return Status{};
}

runtime::Task<Status> check_clash_core(fs::path path) {
  auto read = co_await read_settings_file(path);
  // A failed read is not an error here: the template takes its place, and its core name is checked
  // in the same way. If that name is valid, the task ends below without touching the file.
  IZelto settings = read ? std::move(read->settings) : IZelto::make_template();
  if (!settings.clash_core) {
    LOG_INFO(LogType::Config, "启动时发现未配置clash_core, 将设置为默认值 'zelto-mihomo'");
  } else {
    if (utils::checked_core_name(*settings.clash_core)) {
      LOG_DEBUG(LogType::Config, "clash_core配置验证通过: Some(\"{}\")", *settings.clash_core);
      co_return Status{};
    }
    LOG_WARN(LogType::Config, "启动时发现无效的clash_core配置: '{}', 将自动修正为 'zelto-mihomo'", *settings.clash_core);
  }
  // Missing and invalid names meet here. The other fields keep what was read, or the template's
  // values, so the repair changes one field of the record.
  settings.clash_core = std::string(utils::kDefaultCore);
  // The store reads the file before the repair replaces it: a WebDAV account the repair's record
  // lacks is then noted and the file kept aside, as at any other start.
  auto layer = co_await Config::settings_layer();
  LOG_DEBUG(LogType::Config, "正在保存修正后的配置文件...");
  // Must follow the store's read, which can put a hold on this file. If the copy fails, the repair
  // stops before the file or the store's settings are changed.
  Status kept = co_await keep_aside_before_save(path);
  if (!kept) co_return kept;
  auto save = yaml_file::save_yaml(path, settings, std::string("# Clash Zelto Config"));
  Status saved = co_await std::move(save);
  // The store is edited only after the file is written, so a failed save leaves its draft and
  // committed settings as they were.
  if (!saved) co_return std::unexpected(std::move(saved).error());
  LOG_INFO(LogType::Config, "配置文件修正完成，需要重新加载配置");
  LOG_INFO(LogType::Config, "内存配置已强制更新，新的clash_core: {}", *settings.clash_core);
  // Takes the whole record out of `settings`, so the log line that reads the core name has to come
  // first. The edit alone changes the draft; `apply` commits it.
  layer->edit_draft([&settings](IZelto& z) { z = std::move(settings); });
  layer->apply();
  co_return Status{};
}

}  // namespace

// Housekeeping starts only after the core name check has succeeded; an error that returns earlier
// leaves it unstarted.
runtime::Task<Status> init_config(std::function<void()> start_housekeeping) {
  // 1. Folders, in order; obtaining the service log folder creates it on the way.
  auto home = utils::dirs::app_home_dir();
  if (!home) co_return std::unexpected(std::move(home).error());
  auto service = utils::dirs::service_log_dir();
  if (!service) co_return std::unexpected(std::move(service).error());
  Status made = ensure_dirs(*home, *service);
  if (!made) co_return made;
  auto sweep = runtime::spawn_blocking(sweep_job(*home));
  // An error from the sweep is passed over, so leftovers that could not be removed do not stop the
  // start.
  if (auto removed = co_await std::move(sweep))
    for (const fs::path& p : *removed) LOG_INFO(LogType::Setup, "Removed the stale temporary file {}", p.string());
  // Has to finish before the default files are written: a file that the recovery brings back could
  // otherwise look missing and be given a default first. A failure here does not stop the start
  // either.
  auto recover = runtime::spawn_blocking(recover_job(*home));
  if (auto recovered = co_await std::move(recover))
    for (const auto& r : *recovered) log_recovery(r);

  // 2.-4. The three files, only where missing.
  if (auto h = utils::dirs::app_home_dir()) {
    for (DefaultFile which : kDefaultFiles) {
      // The first failure ends the start, and files created before it stay. The next start finds
      // them present and goes on to those still missing.
      Status created = co_await create_if_missing(*h / file_name(which), which);
      if (!created) co_return created;
    }
  }

  // 5. The core name.
  auto zelto = utils::dirs::zelto_path();
  if (!zelto) co_return fail(fmt::format("Failed to validate zelto config: {}", zelto.error().full()));
  // Comes after the default files, so a first start checks the settings just written to disk.
  Status checked = co_await check_clash_core(std::move(*zelto));
  if (!checked) co_return fail(fmt::format("Failed to validate zelto config: {}", checked.error().full()));

  // 6. Housekeeping runs on in the background.
  if (start_housekeeping) start_housekeeping();
  co_return Status{};
}

yaml::Mapping default_dns_config() {
  yaml::Mapping dns;
  dns.push_back_unique("enable", true);
  dns.push_back_unique("ipv6", true);
  dns.push_back_unique("listen", ":53");
  dns.push_back_unique("enhanced-mode", "fake-ip");
  dns.push_back_unique("fake-ip-range", "198.18.0.1/16");
  dns.push_back_unique("fake-ip-range6", "fdfe:dcba:9876::1/64");
  // As a blacklist, the `fake-ip-filter` patterns below name the hosts that get their real
  // addresses.
  dns.push_back_unique("fake-ip-filter-mode", "blacklist");
  dns.push_back_unique("prefer-h3", false);
  dns.push_back_unique("respect-rules", false);
  dns.push_back_unique("use-hosts", false);
  dns.push_back_unique("use-system-hosts", false);
  dns.push_back_unique("fake-ip-filter",
                       texts({"*.lan", "*.local", "*.arpa", "time.*.com", "ntp.*.com", "time.*.com",
                              "+.market.xiaomi.com", "localhost.ptlogin2.qq.com", "*.msftncsi.com",
                              "www.msftconnecttest.com"}));
  // These servers look up the host names of the DNS servers themselves, such as `doh.pub` under
  // `nameserver`, so they are given as IP addresses or `system`, not as names that would need
  // resolving first.
  dns.push_back_unique("default-nameserver",
                       texts({"system", "223.6.6.6", "8.8.8.8", "2400:3200::1", "2001:4860:4860::8888"}));
  dns.push_back_unique("nameserver",
                       texts({"8.8.8.8", "https://doh.pub/dns-query", "https://dns.alidns.com/dns-query"}));
  // With no fallback server listed, the `fallback-filter` below has no effect until one is added.
  dns.push_back_unique("fallback", yaml::Value::sequence());
  dns.push_back_unique("nameserver-policy", yaml::Value::mapping());
  dns.push_back_unique("proxy-server-nameserver", yaml::Value::sequence());
  dns.push_back_unique("direct-nameserver", yaml::Value::sequence());
  dns.push_back_unique("direct-nameserver-follow-policy", false);
  yaml::Mapping filter;
  filter.push_back_unique("geoip", true);
  filter.push_back_unique("geoip-code", "CN");
  filter.push_back_unique("ipcidr", texts({"240.0.0.0/4", "0.0.0.0/32"}));
  filter.push_back_unique("domain", texts({"+.google.com", "+.facebook.com", "+.youtube.com"}));
  dns.push_back_unique("fallback-filter", yaml::Value(std::move(filter)));

  yaml::Mapping out;
  out.push_back_unique("dns", yaml::Value(std::move(dns)));
  out.push_back_unique("hosts", yaml::Value::mapping());
  return out;
}

runtime::Task<Status> init_dns_config() {
  yaml::Mapping config = default_dns_config();
  auto home = utils::dirs::app_home_dir();
  if (!home) co_return std::unexpected(std::move(home).error());
  fs::path path = *home / "dns_config.yaml";
  if (present(path)) co_return Status{};
  LOG_INFO(LogType::Setup, "Creating default DNS config file");
  co_return co_await yaml_file::save_yaml_value(std::move(path), yaml::Value(std::move(config)),
                                                  std::string(kDnsConfigHeader));
}

namespace {

// The job owns both paths: an awaiter that is aborted frees its frame while the copy still runs.
// Built outside the coroutine (g++ 12 and lambda temporaries in a co_await).
auto copy_job(fs::path source, fs::path dest) {
  // The return type is spelled out because `fail(...)` and `{}` give the compiler no common type
  // to deduce.
  return [source = std::move(source), dest = std::move(dest)]() -> Status {
    // Whole or not at all: a resource cut by a kill or a full disk would stop the core.
    Status copied = utils::help::copy_atomic_sync(source, dest);
    if (!copied) return fail(copied.error().root_cause());
    return {};
  };
}

}  // namespace

// The task returns nothing, so a caller cannot tell a failed copy from a finished one.
runtime::Task<void> copy_resource_file(fs::path source, fs::path dest, std::string file_name) {
  auto copy = runtime::spawn_blocking(copy_job(source, dest));
  auto copied = co_await std::move(copy);
  if (copied) {
    LOG_DEBUG(LogType::Setup, "resources copied '{}'", file_name);
  } else {
    LOG_ERROR(LogType::Setup, "failed to copy resource {} to {}: {}", source.string(), dest.string(),
              copied.error().message());
  }
}

}  // namespace tolvane::config
