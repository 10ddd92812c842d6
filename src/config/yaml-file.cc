/*
 * Reads and parses run as jobs on the blocking pool, which the coroutines here start and await;
 * only the check that the file exists runs in the coroutine itself. Loading a mapping chains two
 * jobs, bytes and then parse, and ends at the first failure, while loading plain text stops after
 * the bytes. Both loads share one reader and differ in their error texts. Saving turns the value
 * into text, puts the header before it and hands the result to the atomic writer.
 */
#include "src/config/yaml-file.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "libs/base/utf8.h"
#include "libs/logging/log.h"
#include "src/notify/notification.h"
#include "libs/files/read-file.h"

namespace tolvane::config::yaml_file {

namespace fs = std::filesystem;

namespace {

// The whole file as UTF-8 text; `what` is the context of every failure.
Result<std::string> read_text(const fs::path& path, const std::string& what, std::string_view not_utf8) {
  auto bytes = files::read_whole_file(path, files::kConfigFileRule);
  if (!bytes) return fail(std::move(bytes).error().context(what));
  // The whole content is checked before it is handed on, so the parse step gets valid UTF-8.
  if (!valid_utf8(*bytes)) return fail(Error(std::string(not_utf8)).context(what));
  return bytes;
}

Result<std::string> read_all(const fs::path& path) {
  return read_text(path, fmt::format("failed to read YAML file {}", path.string()), "stream did not contain valid UTF-8");
}

Result<std::string> read_bytes(const fs::path& path) {
  return read_text(path, fmt::format("failed to read the file \"{}\"", path.string()), "invalid utf-8 sequence");
}

}  // namespace

Result<yaml::Mapping> parse_yaml_mapping(std::string_view text, const fs::path& path) {
  auto value = yaml::parse(text);
  if (!value) {
    // The parser's message goes out twice: with the path to the log and the notice, without it in
    // the returned error.
    std::string err = value.error().text();
    std::string shown = fmt::format("YAML syntax error in {}: {}", path.string(), err);
    LOG_ERROR(LogType::Config, "{}", shown);
    notify::notice_message(notify::NoticeStatus::ConfigValidateYamlSyntaxError, shown);
    return fail(fmt::format("YAML syntax error: {}", err));
  }
  // Merging changes the value in place, so it must come before the mapping is taken out below.
  if (auto merged = yaml::apply_merge(*value); !merged)
    return fail(std::move(merged).error().context(fmt::format("failed to apply merge \"{}\"", path.string())));
  yaml::Mapping* mapping = value->as_mapping();
  if (mapping == nullptr) return fail(fmt::format("failed to transform to yaml mapping \"{}\"", path.string()));
  return std::move(*mapping);
}

namespace {

// The pool's jobs own their inputs: an awaiter that is aborted or times out frees its frame while
// the job still runs. Built outside the coroutines (g++ 12 and lambda temporaries in a co_await).
auto read_bytes_job(fs::path path) {
  return [path = std::move(path)] { return read_bytes(path); };
}
auto parse_mapping_job(std::string text, fs::path path) {
  // The parser gets a view of the text and a reference to the path; both point into the closure,
  // so they stay valid while the job runs.
  return [text = std::move(text), path = std::move(path)] { return parse_yaml_mapping(text, path); };
}
auto read_all_job(fs::path path) {
  return [path = std::move(path)] { return read_all(path); };
}

}  // namespace

runtime::Task<Result<yaml::Mapping>> read_mapping(fs::path path) {
  std::error_code ec;
  // The error code overload doesn't throw. A file that vanishes after this check fails in the read
  // job instead, with that job's message.
  if (!fs::exists(path, ec) || ec) co_return fail(fmt::format("file not found \"{}\"", path.string()));
  // The path is copied here because the parse job needs it again.
  auto read = runtime::spawn_blocking(read_bytes_job(path));
  auto text = co_await std::move(read);
  if (!text) co_return std::unexpected(std::move(text).error());
  auto parse = runtime::spawn_blocking(parse_mapping_job(std::move(*text), path));
  co_return co_await std::move(parse);
}

runtime::Task<Result<std::string>> read_yaml_text(fs::path path) {
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) co_return fail(fmt::format("file not found \"{}\"", path.string()));
  auto read = runtime::spawn_blocking(read_all_job(std::move(path)));
  co_return co_await std::move(read);
}

// A header that is present but empty still yields the two line feeds. The 2 in the reserve counts
// them: a 3-byte header and 5 bytes of YAML make 10.
std::string with_header(std::string_view yaml_text, std::optional<std::string_view> header) {
  if (!header) return std::string(yaml_text);
  std::string out;
  out.reserve(header->size() + 2 + yaml_text.size());
  out += *header;
  out += "\n\n";
  out += yaml_text;
  return out;
}

// `value` is held by reference, so the caller must keep it alive until the task has turned it into
// text; the write then uses only strings.
runtime::Task<Status> save_yaml_value(fs::path path, const yaml::Value& value, std::optional<std::string> header) {
  std::string text = yaml::to_string(value);
  co_return co_await utils::help::write_atomic(std::move(path), with_header(text, header));
}

}  // namespace tolvane::config::yaml_file
