// "save_profile_file": the profile editor's save. The new text is written, checked, and applied when
// the item takes part in the running configuration; every refusal puts the file back exactly as it
// was (or removes a file the save created). Saves of one file run one at a time.
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "src/cmd/command-services.h"
#include "src/cmd/handlers.h"
#include "src/cmd/profile-switch.h"
#include "src/config/config.h"
#include "src/config/dns-sync.h"
#include "src/config/profile-services.h"
#include "src/core/manager/core-manager.h"
#include "src/core/manager/core-update.h"
#include "src/core/manager/profile-validation.h"
#include "src/core/manager/validation-report.h"
#include "src/feat/backup/auto-backup.h"
#include "src/utils/dirs.h"
#include "platform/shell/ordered-answer.h"

namespace tolvane::cmd {
namespace {

namespace fs = std::filesystem;
using core::manager::ConfigUpdateOutcome;
using core::manager::ValidatedFileKind;

struct FileKind {
  ValidatedFileKind kind;
  std::string_view label;
};

constexpr FileKind kRuntimeKind{ValidatedFileKind::Yaml, "运行时配置"};

FileKind file_kind(bool is_script, bool is_merge) {
  if (is_script) return {ValidatedFileKind::Script, "脚本文件"};
  if (is_merge) return {ValidatedFileKind::Merge, "合并配置文件"};
  return {ValidatedFileKind::Yaml, "YAML配置文件"};
}

CommandResult detail(std::string text) { return reject(CommandError::from_text(std::move(text))); }

// The key saves of one file share: the path with its folders' links resolved.
std::string save_key(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  return (ec ? path : resolved).string();
}

// The file as it was before the save: its text when it existed, else its absence.
struct Previous {
  fs::path path;
  std::string text;
  bool existed = false;
};

// Puts the file back; the answer is `refusal`, or the put-back's own failure when that fails.
runtime::Task<CommandResult> put_back(const Previous& previous, CommandResult refusal) {
  auto restored = co_await write_profile_file(previous.path, previous.text, previous.existed);
  if (!restored) co_return reject(std::move(restored.error()));
  co_return refusal;
}

// What a failed check or core update logs: the error line, the refusal line.
struct FailureLines {
  std::string_view error;
  std::string_view refused;
};
constexpr FailureLines kCheckLines{"[cmd配置save] 验证过程发生错误: ", "[cmd配置save] 文件验证失败: "};
constexpr FailureLines kApplyLines{"[cmd配置save] 运行时配置应用错误: ", "[cmd配置save] 运行时配置应用失败: "};

// None for Valid. Otherwise logged, the file put back and the answer: the error's message, or the
// outcome after its notice (no notice when the put-back failed and answers instead).
runtime::Task<std::optional<CommandResult>> unless_valid(const Previous& previous,
                                                          const Result<ConfigUpdateOutcome>& result, FailureLines lines,
                                                          FileKind kind) {
  if (!result) {
    LOG_ERROR(LogType::Config, "{}{}", lines.error, result.error().full());
    co_return co_await put_back(previous, detail(result.error().full()));
  }
  if (result->is_valid()) co_return std::nullopt;
  LOG_WARN(LogType::Config, "{}{}", lines.refused, result->to_string());
  auto answer = co_await put_back(previous, platform::shell::text_answer(result->to_json()));
  if (answer) core::manager::handle_validation_result(*result, kind.kind, kind.label);
  co_return answer;
}

}  // namespace

namespace body {

runtime::Task<CommandResult> save_profile_file(CommandServices& services, Args args) {
  const std::optional<std::string> file_data = args.optional_text("fileData");
  if (!file_data) co_return platform::shell::text_answer(ConfigUpdateOutcome::valid().to_json());
  const std::string index = args.text("index");
  const auto trigger = feat::backup::trigger_for_item(index);

  std::string file;
  bool is_merge = false, is_script = false, related = false;
  {
    auto layer = co_await config::Config::profiles_layer();
    auto list = layer->latest();
    auto found = list->get_item(index);
    if (!found) co_return detail(found.error().full());
    const config::PrfItem& item = **found;
    if (!item.file) co_return detail("file field is null");
    file = *item.file;
    is_merge = item.type == std::optional<std::string>("merge");
    is_script = item.type == std::optional<std::string>("script") || file.ends_with(".js");
    related = config::is_current_related(*list, index);
  }

  auto dir = utils::dirs::app_profiles_dir();
  if (!dir) co_return detail(dir.error().full());
  auto path = config::profile_file_path(*dir, file);
  if (!path) co_return detail(path.error().full());
  auto turn = co_await services.profile_state().saves.lock(save_key(*path));

  Previous previous{*path, {}, false};
  auto there = co_await profile_file_exists(*path);
  if (!there) co_return detail(there.error().full());
  previous.existed = *there;
  if (previous.existed) {
    config::PrfItem only_file;
    only_file.file = file;
    auto text = co_await only_file.read_file();
    if (!text) co_return detail(text.error().full());
    previous.text = std::move(*text);
  }

  auto written = co_await write_profile_file(*path, *file_data, true);
  if (!written) co_return reject(std::move(written.error()));

  auto checked = co_await core::manager::validate_profile_file(services.core_test_setup(), path->string(), is_merge);
  auto check_refused = co_await unless_valid(previous, checked, kCheckLines, file_kind(is_script, is_merge));
  if (check_refused) co_return std::move(*check_refused);

  if (related) {
    LOG_INFO(LogType::Config, "[cmd配置save] 保存项影响当前运行时配置，开始统一应用");
    auto manager = services.core_manager().shared_from_this();
    auto update = co_await core::manager::update_config_with_force(manager, true);
    auto apply_refused = co_await unless_valid(previous, update, kApplyLines, kRuntimeKind);
    if (apply_refused) co_return std::move(*apply_refused);
    if (Status synced = co_await config::dns::sync_profile_dns_settings(); !synced)
      LOG_ERROR(LogType::Config, "{}", synced.error().message());
    auto store = co_await config::Config::global();
    store->services().request_refresh(notify::RefreshKind::ClashConfig);
  }
  if (trigger) services.trigger_backup(*trigger);
  co_return platform::shell::text_answer(ConfigUpdateOutcome::valid().to_json());
}

}  // namespace body
}  // namespace tolvane::cmd
