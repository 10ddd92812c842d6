// The DNS override file: saved from the settings page's editor, and applied to (or withdrawn from)
// the running core by a forced configuration update.
//
// The file is replaced atomically, so a failed write keeps the previous one. The apply checks that
// the file reads as a mapping before it asks the core manager for anything, so a broken file never
// reaches the core.
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "libs/yaml/yaml.h"
#include "src/cmd/command-services.h"
#include "src/cmd/handlers.h"
#include "src/config/config.h"
#include "src/config/dns-sync.h"
#include "src/config/fake-ip-quote.h"
#include "src/core/manager/profile-validation.h"
#include "src/utils/dirs.h"
#include "src/utils/help-atomic.h"

namespace tolvane::cmd {
namespace {

namespace fs = std::filesystem;
constexpr const char* kDnsConfigFile = "dns_config.yaml";

Result<fs::path> dns_config_path() {
  auto home = utils::dirs::app_home_dir();
  if (!home) return std::unexpected(std::move(home).error());
  return *home / kDnsConfigFile;
}

// The file read and parsed as a mapping; each failure is logged with the path.
runtime::Task<Status> check_dns_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) {
    LOG_WARN(LogType::Config, "DNS config file not found: {}", path.string());
    co_return fail("DNS config file not found");
  }
  auto read = runtime::spawn_blocking([p = path.string()] { return core::manager::read_utf8_file(p); });
  auto text = co_await std::move(read);
  if (!text) {
    LOG_ERROR(LogType::Config, "Failed to read DNS config {}: {}", path.string(), text.error().message());
    co_return std::unexpected(std::move(text).error());
  }
  auto value = yaml::parse(*text);
  std::string detail;
  if (!value) detail = value.error().text();
  else if (!value->untagged().is_mapping())
    detail = fmt::format("invalid type: {}, expected a YAML mapping", yaml::describe(value->untagged()));
  if (!detail.empty()) {
    LOG_ERROR(LogType::Config, "Failed to parse DNS config {}: {}", path.string(), detail);
    co_return fail(std::move(detail));
  }
  co_return Status{};
}

}  // namespace

namespace body {

runtime::Task<CommandResult> save_dns_config(CommandServices&, Args args) {
  auto path = dns_config_path();
  if (!path) co_return reject(CommandError::from_error(path.error()));
  auto value = json_to_yaml(args.value("dnsConfig"));
  if (!value) co_return reject(CommandError::from_error(value.error()));
  std::string text = config::yaml_emitter::quote_fake_ip_filters(yaml::to_string(*value));
  // Replaced whole and atomically: a failed write leaves the previous file.
  auto write = utils::help::write_atomic(*path, std::move(text));
  if (Status written = co_await std::move(write); !written) co_return reject(CommandError::from_error(written.error()));
  LOG_INFO(LogType::Config, "DNS config saved to {}", path->string());
  co_return Json();
}

runtime::Task<CommandResult> apply_dns_config(CommandServices& services, Args args) {
  const bool apply = args.flag("apply");
  if (apply) {
    auto path = dns_config_path();
    if (!path) co_return reject(CommandError::from_error(path.error()));
    auto check = check_dns_file(*path);
    if (Status readable = co_await std::move(check); !readable) co_return reject(CommandError::from_error(readable.error()));
  } else {
    LOG_INFO(LogType::Config, "DNS settings disabled, regenerating config");
  }
  auto update = services.update_config();
  if (Status updated = co_await std::move(update); !updated) {
    LOG_ERROR(LogType::Config, "{}{}", apply ? "failed to apply the config with DNS: " : "failed to apply the regenerated config: ",
              updated.error().full());
    co_return reject(sysproxy_code_or_none(updated.error()));
  }
  LOG_INFO(LogType::Config, "{}", apply ? "DNS config successfully applied" : "Config regenerated successfully");
  if (Status synced = co_await config::dns::sync_profile_dns_settings(); !synced)
    LOG_ERROR(LogType::Config, "{}", synced.error().message());
  auto store = co_await config::Config::global();
  store->services().request_refresh(notify::RefreshKind::ClashConfig);
  co_return Json();
}

}  // namespace body
}  // namespace tolvane::cmd
