// The profile list's operations: lookup, switching, appending with the item's file, deleting with
// companions, the start-up clean-up, and the item files in the "profiles" folder.
#include <system_error>

#include <fmt/format.h>

#include "libs/base/utf8.h"
#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "src/config/profiles.h"
#include "src/config/uid.h"
#include "src/utils/dirs.h"
#include "libs/files/read-file.h"
#include "libs/files/write-file.h"

namespace tolvane::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotSingleFilename = "profile file must be a single filename";

// An absent type equals neither text, so an item without one is never picked as current by
// append_item or delete_item.
bool is_current_kind(const PrfItem& item) { return item.type == "remote" || item.type == "local"; }

Error item_not_found(std::string_view uid) {
  return Error(fmt::format("failed to get the profile item \"uid:{}\"", uid));
}

Error system_cause(const std::error_code& ec) { return Error(ec.message()); }

// Bytes that are not valid UTF-8 fail the whole read; nothing is replaced or cut. Both failures
// carry the path as context.
Result<std::string> read_item_file(const fs::path& path) {
  const std::string what = fmt::format("failed to read the file \"{}\"", path.string());
  auto text = files::read_whole_file(path, files::kConfigFileRule);
  if (!text) return std::unexpected(std::move(text).error().context(what));
  if (!valid_utf8(*text)) return std::unexpected(Error("stream did not contain valid UTF-8").context(what));
  return text;
}

}  // namespace

// Through the one writer, so a kill or a full disk midway leaves the old file (or none) and never a
// cut one that the list names. The answer keeps the system's reason alone under the file's name.
Status write_profile_item_file(const fs::path& path, std::string_view file, std::string_view text,
                               const ItemWriteHook& hook) {
  // The text goes out in two halves so that the hook can run between them: 5 bytes are written as
  // 2 and then 3. A failed first write returns before the hook runs. The split may fall inside a
  // character, which does no harm because the bytes join up again.
  auto content = [&](files::FileOutput& out) -> Status {
    TVN_TRY(out.write(text.substr(0, text.size() / 2)));
    if (hook) hook();
    return out.write(text.substr(text.size() / 2));
  };
  // A new file gets what a plain create gives it, an existing one keeps its bits.
  Status written = files::replace_file_streamed(path, content, {.mode = 0666, .keep_target_mode = true});
  if (written) return {};
  const Error& cause = written.error();
  return std::unexpected(Error(ErrorKind::WriteFailed, cause.root_cause(), cause.code())
                             .context(fmt::format("failed to write to file \"{}\"", file)));
}

namespace {

// Blocking jobs are built outside the coroutines: g++ 12 mishandles lambdas with init-captures
// written inside a coroutine body (their captures are destroyed twice).
auto write_job(fs::path path, std::string file, std::string text) {
  // The job owns its path, name and text, so it depends on nothing in the caller while it runs. It
  // passes no hook.
  return [path = std::move(path), file = std::move(file), text = std::move(text)]() {
    return write_profile_item_file(path, file, text);
  };
}
auto read_job(fs::path path) {
  return [path = std::move(path)]() { return read_item_file(path); };
}
auto remove_job(fs::path path) {
  return [path = std::move(path)]() -> Status {
    std::error_code ec;
    // A path whose information cannot be read (a missing file) is passed over.
    (void)fs::symlink_status(path, ec);
    if (ec) return {};
    // remove answers false without an error when the file vanished after the check above; that
    // counts as success.
    if (!fs::remove(path, ec) && ec) return std::unexpected(system_cause(ec));
    LOG_DEBUG(LogType::File, "Removed file: {}", path.string());
    return {};
  };
}

}  // namespace

Status validate_profile_file_name(std::string_view file) {
  if (file.empty()) return fail(std::string(kNotSingleFilename));
  // Both separators are refused whatever the platform, so a list means the same names everywhere.
  if (file.find('/') != std::string_view::npos || file.find('\\') != std::string_view::npos)
    return fail(std::string(kNotSingleFilename));
  if (file == "." || file == "..") return fail(std::string(kNotSingleFilename));
  // A drive prefix ("C:" alone or before a name) would make the name relative to another drive.
  const auto c = static_cast<unsigned char>(file[0]);
  // "C:" and "c:x.yaml" are refused, while "ab:c" and "1:a" pass, because only a single ASCII
  // letter before the colon makes a drive. Reading file[0] above relies on the empty name having
  // been refused already.
  if (file.size() >= 2 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && file[1] == ':')
    return fail(std::string(kNotSingleFilename));
  return {};
}

// The check must come before the join, since joining with an absolute path would drop
// `profiles_dir` altogether. After it, the result lies directly in that folder.
Result<fs::path> profile_file_path(const fs::path& profiles_dir, std::string_view file) {
  TVN_TRY(validate_profile_file_name(file));
  return profiles_dir / fs::path(std::string(file));
}

// The pointer leads into `items`, so it must not be used after an operation that adds, removes or
// moves items.
Result<const PrfItem*> IProfiles::get_item(std::string_view uid) const {
  if (items) {
    for (const PrfItem& item : *items)
      if (item.uid && *item.uid == uid) return &item;
  }
  return std::unexpected(item_not_found(uid));
}

void IProfiles::switch_current(const IProfiles& patch) {
  if (!items) items.emplace();
  if (!patch.current) return;
  // The type is not looked at: an item of any kind can be made current this way, unlike the
  // automatic choice in append_item and delete_item.
  for (const PrfItem& item : *items) {
    if (item.uid && *item.uid == *patch.current) {
      current = *item.uid;
      return;
    }
  }
}

// The checks and the file write come before the first change to the list, so any failure leaves
// `current` and `items` as they were.
runtime::Task<Status> IProfiles::append_item(PrfItem item, fs::path profiles_dir) {
  if (!item.uid) co_return fail("the uid should not be null");
  // The text is taken out of the item, so the entry stored in the list never carries the file's
  // content.
  std::optional<std::string> data = std::exchange(item.file_data, std::nullopt);
  // Every entry point checks the name, so no item can carry a path out of the folder.
  if (item.file) TVN_CO_TRY(validate_profile_file_name(*item.file));
  if (data) {
    if (!item.file) co_return fail("the file should not be null");
    fs::path path = TVN_CO_TRY(profile_file_path(profiles_dir, *item.file));
    Status written = co_await runtime::spawn_blocking(write_job(std::move(path), *item.file, std::move(*data)));
    if (!written) co_return written;
  }
  // This must happen before the item is moved into the list below, after which its uid can no
  // longer be read here.
  if (!current && is_current_kind(item)) current = item.uid;
  if (!items) items.emplace();
  items->push_back(std::move(item));
  co_return Status{};
}

std::optional<std::string> remove_item_by_uid(std::vector<PrfItem>& items, std::string_view uid) {
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (it->uid && *it->uid == uid) {
      // The file name is moved out before the erase destroys the item, and the loop ends at once
      // because the erase invalidates the iterator.
      std::optional<std::string> file = std::move(it->file);
      items.erase(it);
      return file;
    }
  }
  return std::nullopt;
}

Result<std::pair<bool, std::vector<std::string>>> IProfiles::delete_item(std::string_view uid) {
  // A list without a current profile takes the same road: the deletion picks one.
  const bool was_current = !current || *current == uid;
  // An unknown uid fails here, before anything has been moved out of the list.
  const PrfItem* found = TVN_TRY(find_item(uid));
  // The companion uids are copied because `found` points into the vector that the removals below
  // shrink. Only companions the item's option names are collected, so the global ones such as
  // "Merge" are not deleted with it.
  std::vector<std::string> companions;
  if (found->option) {
    for (const auto* c : {&found->option->merge, &found->option->script, &found->option->rules,
                          &found->option->proxies, &found->option->groups})
      if (*c) companions.push_back(**c);
  }
  std::vector<PrfItem> list = items ? std::move(*items) : std::vector<PrfItem>{};
  std::vector<std::string> files;
  // A companion uid that is listed twice or names no item adds nothing the second time, and
  // neither does a removed item without a file, so there can be fewer names than removed items.
  if (auto f = remove_item_by_uid(list, uid)) files.push_back(std::move(*f));
  for (const auto& c : companions)
    if (auto f = remove_item_by_uid(list, c)) files.push_back(std::move(*f));
  // The successor is picked after the companions are gone. With A (remote, current, merge "m"), m
  // and B (local), deleting A leaves B, returns the files of A and m, and makes B current. If no
  // remote or local item is left, `current` stays absent.
  if (was_current) {
    current.reset();
    for (const PrfItem& item : list) {
      if (is_current_kind(item)) {
        current = item.uid;
        break;
      }
    }
  }
  items = std::move(list);
  return std::pair{was_current, std::move(files)};
}

bool IProfiles::reorder(std::string_view active_uid, std::string_view over_uid) {
  if (!items || items->empty()) return false;
  auto position = [&](std::string_view uid) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < items->size(); ++i)
      if ((*items)[i].uid && *(*items)[i].uid == uid) return i;
    return std::nullopt;
  };
  // Both positions are found before anything moves, so an unknown uid leaves the order untouched.
  const auto from = position(active_uid);
  const auto to = position(over_uid);
  if (!from || !to) return false;
  // Taken out, then put in at the other's index of the shortened list: after it when moving down,
  // before it when moving up.
  PrfItem moved = std::move((*items)[*from]);
  items->erase(items->begin() + static_cast<std::ptrdiff_t>(*from));
  // In A B C D, moving A over C has indexes 0 and 2: the shortened list is B C D and the result B
  // C A D. Moving D over B has 3 and 1 and gives A D B C. The target index is at most the
  // shortened list's size, so the insert position is valid. Equal uids put the item back where it
  // was.
  items->insert(items->begin() + static_cast<std::ptrdiff_t>(*to), std::move(moved));
  return true;
}

Status IProfiles::patch_item(std::string_view uid, const PrfItem& patch) {
  // A bad name is refused before any field is written, so a patch never applies in part.
  if (patch.file) TVN_TRY(validate_profile_file_name(*patch.file));
  PrfItem* found = nullptr;
  if (items) {
    for (PrfItem& item : *items) {
      if (item.uid && *item.uid == uid) {
        found = &item;
        break;
      }
    }
  }
  if (!found) return fail(fmt::format("failed to find the profile item \"uid:{}\"", uid));
  // An absent field in the patch means "keep", so a patch cannot clear a field.
  auto take = [](auto& field, const auto& value) {
    if (value) field = value;
  };
  take(found->type, patch.type);
  take(found->name, patch.name);
  take(found->desc, patch.desc);
  take(found->file, patch.file);
  take(found->url, patch.url);
  take(found->selected, patch.selected);
  take(found->latency_test_urls, patch.latency_test_urls);
  take(found->extra, patch.extra);
  take(found->updated, patch.updated);
  // The option is replaced, not merged: a patch whose option names only merge drops the script,
  // rules and other settings the item had.
  take(found->option, patch.option);
  return {};
}

bool IProfiles::clean_loaded() {
  if (!items) items.emplace();
  bool changed = false;
  for (PrfItem& item : *items) {
    // A new uid does not set `changed`, and neither does the auto-update default below; only a
    // dropped web page does.
    if (!item.uid) item.uid = new_profile_uid('d');
    if (item.type == "remote") {
      if (!item.option) item.option.emplace();
      // This asks whether a value is there, not what it is, so an explicit false stays false.
      if (!item.option->allow_auto_update) item.option->allow_auto_update = true;
    }
    if (item.home && !http_url_or_none(*item.home)) {
      item.home.reset();
      changed = true;
    }
  }
  return changed;
}

// The path is built first and moved into the job, so the blocking read does not touch the item.
runtime::Task<Result<std::string>> PrfItem::read_file(fs::path profiles_dir) const {
  if (!file) co_return fail("could not find the file");
  fs::path path = TVN_CO_TRY(profile_file_path(profiles_dir, *file));
  co_return co_await runtime::spawn_blocking(read_job(std::move(path)));
}

// The names and the folder are taken by value because they must last across every await in the
// loop.
runtime::Task<void> remove_profile_files(std::vector<std::string> names, fs::path profiles_dir) {
  for (const std::string& name : names) {
    auto path = profile_file_path(profiles_dir, name);
    if (!path) {
      LOG_WARN(LogType::Config, "Failed to remove deleted profile file {}: {}", name, path.error().full());
      continue;
    }
    // The job gets a copy of the path, since the warning below still needs it.
    auto removed = co_await runtime::spawn_blocking(remove_job(*path));
    if (!removed)
      LOG_WARN(LogType::Config, "Failed to remove deleted profile file {}: {}", path->string(), removed.error().full());
  }
}

namespace {
// The optimistic step of append_profile_item, built outside the coroutine (see write_job).
auto append_step(PrfItem item, fs::path dir) {
  return [item = std::move(item), dir = std::move(dir)](IProfiles copy) mutable -> runtime::Task<Result<IProfiles>> {
    Status appended = co_await copy.append_item(std::move(item), dir);
    if (!appended) co_return std::unexpected(std::move(appended).error());
    co_return copy;
  };
}
}  // namespace

runtime::Task<Status> append_profile_item(std::shared_ptr<draft::Draft<IProfiles>> layer, PrfItem item,
                                          fs::path profiles_dir) {
  co_return co_await layer->edit_committed_async(append_step(std::move(item), std::move(profiles_dir)));
}

runtime::Task<Status> IProfiles::append_item(PrfItem item) {
  // Without `file_data` the other overload never uses its folder, so an empty path will do and no
  // home is needed.
  if (!item.file_data) co_return co_await append_item(std::move(item), fs::path());
  auto dir = utils::dirs::app_profiles_dir();
  if (!dir) co_return std::unexpected(std::move(dir).error());
  co_return co_await append_item(std::move(item), std::move(*dir));
}

runtime::Task<Result<std::string>> PrfItem::read_file() const {
  // Tested before the folder lookup, so an item without a file gets this message even when there
  // is no home.
  if (!file) co_return fail("could not find the file");
  auto dir = utils::dirs::app_profiles_dir();
  if (!dir) co_return std::unexpected(std::move(dir).error());
  co_return co_await read_file(std::move(*dir));
}

runtime::Task<void> remove_profile_files(std::vector<std::string> names) {
  auto dir = utils::dirs::app_profiles_dir();
  if (!dir) co_return;
  co_await remove_profile_files(std::move(names), std::move(*dir));
}

// Chooses the folder as the member append_item does, then hands over to the overload that runs the
// edit.
runtime::Task<Status> append_profile_item(std::shared_ptr<draft::Draft<IProfiles>> layer, PrfItem item) {
  if (!item.file_data) co_return co_await append_profile_item(std::move(layer), std::move(item), fs::path());
  auto dir = utils::dirs::app_profiles_dir();
  if (!dir) co_return std::unexpected(std::move(dir).error());
  co_return co_await append_profile_item(std::move(layer), std::move(item), std::move(*dir));
}

}  // namespace tolvane::config
