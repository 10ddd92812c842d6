// Reading and saving the YAML files of the application home.
//
// Both run their text-to-record step inside the encryption scope (so the settings file's WebDAV
// fields are deciphered on the way in and enciphered on the way out) and do their file work on the
// blocking pool. A record type T takes part by providing
//   static yaml::ReadResult<T> T::deserialize_yaml(const yaml::Document&, yaml::Budget&, std::optional<std::uint32_t> root)
//   Result<std::string> T::serialize_yaml() const
// Saving goes through `write_atomic`, after the one-line header comment and an empty line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "libs/yaml/yaml.h"
#include "src/config/encrypt.h"
#include "src/utils/help-atomic.h"

namespace tolvane::config::yaml_file {

// The whole file as text: "file not found "PATH"" when it is missing (or its existence can't be
// told), "failed to read YAML file PATH" (cause: the I/O error or invalid UTF-8).
[[nodiscard]] runtime::Task<Result<std::string>> read_yaml_text(std::filesystem::path path);

// Reads one record from YAML text: the first document's root (an empty text or one of only
// comments stands for an empty node) under the nesting (128) and alias budgets; a syntax error
// anywhere or a second document fails too. The error text is the reader's. `extra` goes to the
// record's reader after the root.
template <class T, class... Extra>
[[nodiscard]] Result<T> parse_yaml_record(std::string_view text, Extra&... extra) {
  yaml::Document doc = yaml::Document::parse(text);
  yaml::Budget budget(doc);
  auto record = T::deserialize_yaml(doc, budget, doc.root(), extra...);
  if (!record) return fail(record.error().text());
  if (doc.syntax_error()) return fail(doc.syntax_error()->text);
  if (doc.has_more_documents()) return fail(std::string(yaml::kMoreThanOneDocument));
  return std::move(*record);
}

// "file not found", "failed to read YAML file PATH", "failed to parse YAML file PATH" (cause: the
// reader's or the parser's error).
template <class T>
[[nodiscard]] runtime::Task<Result<T>> read_yaml(std::filesystem::path path) {
  auto text = co_await read_yaml_text(path);
  if (!text) co_return std::unexpected(std::move(text).error());
  auto record = config::encrypt::with_encryption_scope([&] { return parse_yaml_record<T>(*text); });
  if (!record) co_return std::unexpected(std::move(record).error().context(fmt::format("failed to parse YAML file {}", path.string())));
  co_return std::move(*record);
}

// A file as a plain YAML mapping, merge keys resolved: "file not found "PATH"", "failed to read
// the file "PATH"" (cause: the I/O error or invalid UTF-8), or the errors of `parse_yaml_mapping`.
// The parse runs on the blocking pool, outside any encryption scope.
[[nodiscard]] runtime::Task<Result<yaml::Mapping>> read_mapping(std::filesystem::path path);

// Parses text as one mapping. A syntax error is logged ("[Config] YAML syntax error in PATH: …"),
// sent to the front end as the notice `config_validate::yaml_syntax_error` with that text, and
// fails with "YAML syntax error: …"; then "failed to apply merge "PATH"" (cause: the merge error)
// and "failed to transform to yaml mapping "PATH"" for a document that is not a mapping.
[[nodiscard]] Result<yaml::Mapping> parse_yaml_mapping(std::string_view text, const std::filesystem::path& path);

// The file text: header, two line feeds, the YAML text (or the YAML text alone without header).
[[nodiscard]] std::string with_header(std::string_view yaml_text, std::optional<std::string_view> header);

// Converts inside the encryption scope (a conversion error is returned as it is and nothing is
// written), then writes atomically.
template <class T>
[[nodiscard]] runtime::Task<Status> save_yaml(std::filesystem::path path, const T& record,
                                              std::optional<std::string> header) {
  auto text = config::encrypt::with_encryption_scope([&] { return record.serialize_yaml(); });
  if (!text) co_return std::unexpected(std::move(text).error());
  co_return co_await utils::help::write_atomic(std::move(path), with_header(*text, header));
}

// A plain mapping (base configuration, DNS override, runtime configuration), in its own key order.
[[nodiscard]] runtime::Task<Status> save_yaml_value(std::filesystem::path path, const yaml::Value& value,
                                                    std::optional<std::string> header);

}  // namespace tolvane::config::yaml_file
