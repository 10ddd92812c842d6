/*
 * Reads the settings file into a record, parsing inside an encryption scope and collecting the
 * fields that could not be deciphered beside the settings.
 */
#include "src/config/settings-read.h"

#include <fmt/format.h>

#include "libs/runtime/task.h"
#include "src/config/yaml-file.h"

namespace tolvane::config {

// The separator precedes each key but the first; an empty list gives an empty string.
std::string SettingsRead::undeciphered_keys() const {
  std::string out;
  for (const auto& f : undeciphered) out += (out.empty() ? "" : ", ") + f.key;
  return out;
}

runtime::Task<Result<SettingsRead>> read_settings_file(std::filesystem::path path) {
  auto text = co_await yaml_file::read_yaml_text(path);
  if (!text) co_return std::unexpected(std::move(text).error());
  SettingsRead out;
  auto record = encrypt::with_encryption_scope(
      [&] { return yaml_file::parse_yaml_record<IZelto>(*text, out.undeciphered); });
  // An undecipherable field does not lead here.
  if (!record)
    co_return std::unexpected(std::move(record).error().context(fmt::format("failed to parse YAML file {}", path.string())));
  out.settings = std::move(*record);
  co_return out;
}

}  // namespace tolvane::config
