/*
 * Reads an icon's name and versions from JSON and puts a picture into the icons folder under them.
 * `read_icon_info` takes the strings as they stand; trimming and checking wait until
 * `copy_icon_file`, which builds the file names from the cleaned results. The order there matters:
 * names, folder, target path, source, old versions, copy, so that a refusal comes before anything
 * is deleted. Making the folder and copying run as blocking jobs that the coroutine awaits.
 */
#include "src/feat/icon/copy-icon-file.h"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "libs/base/utf8.h"
#include "libs/json/decode.h"
#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "src/feat/icon/icon-name.h"
#include "src/utils/dirs.h"
#include "src/utils/help-atomic.h"
#include "libs/base/space.h"

namespace tolvane::feat::icon {

namespace fs = std::filesystem;

Result<IconInfo> read_icon_info(const json::Value& value) {
  IconInfo info;
  if (value.is_array()) {
    const auto& items = value.items();
    std::string* fields[] = {&info.name, &info.previous_t, &info.current_t};
    for (std::size_t i = 0; i < 3; ++i) {
      // The length is tested as each place is reached, so an earlier element of the wrong type is
      // reported first: `[5]` fails on the 5, not on its length of 1.
      if (i >= items.size()) return fail(json::invalid_length(value, items.size(), "struct IconInfo with 3 elements"));
      auto text = json::read_string(items[i]);
      if (!text) return std::unexpected(std::move(text).error());
      *fields[i] = std::move(*text);
    }
    if (items.size() > 3) return fail(json::invalid_length(value, items.size(), "fewer elements in array"));
    return info;
  }
  if (!value.is_object()) return fail(json::invalid_type(value, "struct IconInfo"));
  bool seen[3] = {false, false, false};
  static constexpr std::string_view kKeys[] = {"name", "previous_t", "current_t"};
  std::string* fields[] = {&info.name, &info.previous_t, &info.current_t};
  // Should a key come twice, the later value wins, but both have to be strings.
  for (const auto& member : value.members()) {
    for (std::size_t k = 0; k < 3; ++k) {
      if (member.key != kKeys[k]) continue;
      auto text = json::read_string(member.value);
      if (!text) return std::unexpected(std::move(text).error());
      *fields[k] = std::move(*text);
      seen[k] = true;
    }
  }
  // The first gap in `kKeys` order is named: `{"previous_t":""}` lacks two fields and reports
  // `name`.
  for (std::size_t k = 0; k < 3; ++k)
    if (!seen[k]) return fail(json::missing_field(value, kKeys[k]));
  return info;
}

namespace {

std::string os_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// Built outside the coroutine that awaits it (see the g++ 12 note in docs/development.md).
runtime::Task<Status> create_folder(fs::path dir) {
  return runtime::spawn_blocking([dir = std::move(dir)]() -> Status {
    std::error_code ec;
    // A folder that exists by now is no error here, so one made since the caller's check does no
    // harm; missing parents are made too.
    fs::create_directories(dir, ec);
    if (ec) return fail(os_text(ec));
    return {};
  });
}

runtime::Task<Status> copy_over(fs::path from, fs::path to) {
  return runtime::spawn_blocking([from = std::move(from), to = std::move(to)]() -> Status {
    // Whole or not at all: the cache never holds a cut icon.
    Status copied = utils::help::copy_atomic_sync(from, to);
    if (!copied) {
      // An error without a system number has code 0, which as an `error_code` would read as
      // success; EIO takes its place.
      const int err = copied.error().code() != 0 ? copied.error().code() : EIO;
      return fail(os_text(std::error_code(err, std::generic_category())));
    }
    return {};
  });
}

// Follows links and accepts an entry of any kind, folders included. A missing entry, a dangling
// link and a status that cannot be read all give false.
bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  auto status = fs::status(p, ec);
  return !ec && fs::exists(status);
}

}  // namespace

runtime::Task<Result<std::string>> copy_icon_file(std::string path, IconInfo info) {
  auto name = validate_icon_cache_name(info.name);
  if (!name) co_return std::unexpected(std::move(name).error());
  auto current = validate_icon_cache_name(info.current_t);
  if (!current) co_return std::unexpected(std::move(current).error());
  std::optional<std::string> previous;
  // Blank is tested first because the validator refuses an empty name, while here it means there
  // is nothing to replace.
  if (!trim_unicode_space(info.previous_t).empty()) {
    auto p = validate_icon_cache_name(info.previous_t);
    if (!p) co_return std::unexpected(std::move(p).error());
    previous = std::move(*p);
  }

  auto home = utils::dirs::app_home_dir();
  if (!home) co_return std::unexpected(std::move(home).error());
  fs::path dir = *home / "icons";
  if (!metadata_readable(dir)) {
    auto made = create_folder(dir);
    if (auto created = co_await std::move(made); !created) co_return std::unexpected(std::move(created).error());
  }

  fs::path source(path);
  const std::string leaf = source.filename().string();
  auto ext = utils::dirs::file_extension(leaf);
  // The case is kept, so `Logo.PNG` gives `PNG`; `noext` and `.hidden` have no extension and
  // become `ico`.
  std::string extension = ext ? utf8_lossy(*ext) : std::string("ico");
  auto target = icon_cache_path(dir, fmt::format("{}-{}.{}", *name, *current, extension));
  if (!target) co_return std::unexpected(std::move(target).error());

  // Tested before the removal below, so a missing source leaves the previous version in place,
  // though the folder may already have been made.
  if (!metadata_readable(source)) co_return fail("file not found");

  if (previous) {
    for (std::string_view suffix : {".png", ".ico"}) {
      auto old = icon_cache_path(dir, fmt::format("{}-{}{}", *name, *previous, suffix));
      if (!old) continue;
      discard(co_await utils::dirs::remove_file_if_exists(*old),
              "a previous version that cannot be deleted stays; the new copy is still made");
    }
  }

  LOG_DEBUG(LogType::Cmd, "copying icon file: {} -> {}", path, target->string());
  auto copy = copy_over(source, *target);
  auto copied = co_await std::move(copy);
  if (!copied) {
    // A JoinError is about the background job and not the copy, so a fixed text replaces it; the
    // copy's own error keeps its system message.
    if (copied.error().is(ErrorKind::JoinError)) co_return fail("background task failed");
    co_return std::unexpected(std::move(copied).error());
  }
  co_return utf8_lossy(target->string());
}

}  // namespace tolvane::feat::icon
