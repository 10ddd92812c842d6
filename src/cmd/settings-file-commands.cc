// The committed settings and the DNS override file for the settings page.
#include <filesystem>
#include <system_error>

#include "libs/runtime/task.h"
#include "src/cmd/command-services.h"
#include "src/cmd/handlers.h"
#include "src/config/config.h"
#include "src/core/manager/outcome.h"
#include "src/core/manager/profile-validation.h"
#include "src/utils/dirs.h"
#include "platform/shell/ordered-answer.h"

namespace tolvane::cmd {
namespace {

namespace fs = std::filesystem;
// Joined to the app's home directory by both the check and the read below, so they concern the
// same file.
constexpr const char* kDnsFileName = "dns_config.yaml";

// A record's own JSON writer gives the answer's text, in its members' order.
CommandResult from_text(const Result<std::string>& text) {
  // Only a failure to write the JSON is rejected; an outcome that says "invalid" still passes as
  // an ordinary answer.
  if (!text) return reject(CommandError::from_error(text.error()));
  return platform::shell::text_answer(*text);
}

}  // namespace

namespace body {

runtime::Task<CommandResult> get_zelto_config(CommandServices&, Args) {
  auto layer = co_await config::Config::settings_layer();
  // The committed value, not the draft, so a change still pending is not shown to the page.
  const auto committed = layer->committed();
  co_return from_text(committed->serialize_json());
}

// A missing file or a failed check of its content is an answer the page can show; a rejection
// means the check itself could not be carried out.
runtime::Task<CommandResult> validate_dns_config(CommandServices& services, Args) {
  auto home = utils::dirs::app_home_dir();
  if (!home) co_return reject(CommandError::from_error(home.error()));
  const fs::path path = *home / kDnsFileName;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // The `error_code` overload does not throw, and a status that cannot be read gets the same
  // answer as an absent file.
  if (ec || !fs::exists(st)) co_return from_text(core::manager::ConfigUpdateOutcome::invalid("DNS config file not found").to_json());
  // The last argument is the merge flag, as in the profile save; this file is checked as a
  // non-merge one.
  auto check = core::manager::validate_profile_file(services.core_test_setup(), path.string(), false);
  auto outcome = co_await std::move(check);
  if (!outcome) co_return reject(CommandError::from_error(outcome.error()));
  co_return from_text(outcome->to_json());
}

runtime::Task<CommandResult> get_dns_config_content(CommandServices&, Args) {
  auto home = utils::dirs::app_home_dir();
  if (!home) co_return reject(CommandError::from_error(home.error()));
  // The closure owns its copy of the path, since it runs on the blocking pool, apart from this
  // coroutine.
  auto read = runtime::spawn_blocking(
      [path = (*home / kDnsFileName).string()] { return core::manager::read_utf8_file(path); });
  auto text = co_await std::move(read);
  if (!text) {
    // An absent file answers null, which keeps it apart from a file that exists but cannot be
    // read; that one is rejected.
    if (text.error().is(ErrorKind::NotFound)) co_return Json();
    co_return reject(CommandError::from_error(text.error()));
  }
  co_return Json(std::move(*text));
}

}  // namespace body
}  // namespace tolvane::cmd
