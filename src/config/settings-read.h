// Reading "zelto.yaml" so that a lost WebDAV account costs nothing else.
//
// The WebDAV fields are the only ones enciphered, under the key in ".encryption_key". When that
// key is gone, replaced or cut short, or a stored field is damaged, those fields cannot be
// deciphered; the strict reader then refuses the whole file and every setting would fall back to
// its default. This read leaves such fields absent and keeps every other setting, and says which
// fields it left. (A field the user never set is not in the file: only a lost account is told.)
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/config/encrypt.h"
#include "src/config/zelto.h"

namespace tolvane::config {

struct SettingsRead {
  IZelto settings;
  // The WebDAV fields left absent, in file order: the user has to enter the account again.
  std::vector<encrypt::UndecipheredField> undeciphered;

  // "webdav_url, webdav_password": the keys left absent.
  [[nodiscard]] std::string undeciphered_keys() const;
};

// The errors of `yaml_file::read_yaml` ("file not found", "failed to read YAML file PATH", "failed
// to parse YAML file PATH" with the reader's cause) for everything but the deciphering.
[[nodiscard]] runtime::Task<Result<SettingsRead>> read_settings_file(std::filesystem::path path);

}  // namespace tolvane::config
