/*
 * Keeps the task list in one JSON file and loads the whole of it for each call, so a TaskStore
 * holds nothing but the path and sees changes made by other processes. Both put and remove make
 * the folder, take the lock, read, edit the list in memory and write it back; list and find stop
 * after the read. A missing or empty file is an empty store, while a damaged one is an error that
 * ends an edit before it can overwrite the file.
 */
#include "platform/task-scheduler/task-store.h"

#include <cstdlib>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "libs/base/ascii.h"
#include "libs/files/file-lock.h"
#include "libs/files/read-file.h"
#include "libs/files/user-folders.h"
#include "libs/files/write-file.h"

namespace tolvane::platform::task_scheduler {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

Error sys_error(std::string what, int err) { return Error(std::strerror(err)).context(std::move(what)); }


// Definitions are stored as hex because they are raw bytes, often UTF-16, and the JSON library's
// dump throws on strings that are not valid UTF-8.
std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a byte of 0x80 or above held in a signed char would shift to a
  // negative index. 0xFE gives digits 15 and 14, "fe".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Accepts just what to_hex writes: an even number of lowercase digits. "fe" becomes 15 * 16 + 14 =
// 254, while "FE" or "f" gives nullopt, which read_tasks reports as damage.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

Result<std::vector<StoredTask>> read_tasks(const fs::path& path) {
  std::vector<StoredTask> tasks;
  auto text = files::read_whole_file(path, files::ReadRule{kTaskStoreMaxBytes});
  if (!text) {
    if (text.error().is(ErrorKind::NotFound)) return tasks;
    return fail(std::move(text).error().context("failed to read the task store " + path.string()));
  }
  if (text->empty()) return tasks;
  // With exceptions turned off, a syntax error comes back as a discarded value instead of a throw.
  Json j = Json::parse(*text, nullptr, false);
  auto broken = [&] { return fail("the task store " + path.string() + " is damaged"); };
  if (j.is_discarded() || !j.is_object() || !j.contains("tasks") || !j["tasks"].is_array()) return broken();
  for (const auto& t : j["tasks"]) {
    // value() throws on anything but an object, so is_object has to come first. A missing key
    // yields null, which fails is_string like a wrong type does. One bad record refuses the whole
    // file, since skipping it would drop it at the next write.
    if (!t.is_object() || !t.value("name", Json()).is_string() || !t.value("run_level", Json()).is_string() ||
        !t.value("definition", Json()).is_string())
      return broken();
    auto bytes = from_hex(t["definition"].get<std::string>());
    if (!bytes) return broken();
    tasks.push_back({t["name"].get<std::string>(), t["run_level"].get<std::string>(), std::move(*bytes)});
  }
  return tasks;
}

Status write_tasks(const fs::path& path, const std::vector<StoredTask>& tasks) {
  Json list = Json::array();
  for (const auto& t : tasks) list.push_back({{"name", t.name}, {"run_level", t.run_level}, {"definition", to_hex(t.definition)}});
  return with_context(files::replace_file(path, Json{{"tasks", list}}.dump(2) + "\n", files::WriteOptions{.mode = 0600}),
                      "failed to write the task store " + path.string());
}

// create_directories returns false for a folder that is already there, so the error code decides,
// not the return value.
Status ensure_folder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(sys_error("failed to create " + path.parent_path().string(), ec.value()));
  return {};
}

}  // namespace

Result<fs::path> default_store_path() {
  if (const char* p = std::getenv("TOLVANE_SCHTASKS_STORE"); p && *p) return fs::path(p);
  auto base = TVN_TRY(files::user_folder(files::UserFolder::Config));
  return base / "tolvane-registry" / "TaskScheduler.json";
}

Result<std::vector<StoredTask>> TaskStore::list() const {
  // No folder yet holds no tasks, which the read finds out.
  auto lock = files::FileLock::take(path_);
  // Just a NotFound from the lock is let through; any other failure stops here, because the read
  // would then run beside a writer.
  if (!lock && !lock.error().is(ErrorKind::NotFound))
    return fail(std::move(lock).error().context("failed to lock the task store"));
  return read_tasks(path_);
}

// An error means the store could not be read; an empty optional means it was read and has no such
// task. The lock ends with list(), so the result is a snapshot.
Result<std::optional<StoredTask>> TaskStore::find(std::string_view name) const {
  auto tasks = list();
  if (!tasks) return std::unexpected(std::move(tasks).error());
  for (auto& t : *tasks)
    if (ascii_iequals(t.name, name)) return std::optional<StoredTask>(std::move(t));
  return std::optional<StoredTask>();
}

// The lock is held from before the read until the write is done; otherwise two runs could read the
// same list and the later write would lose the earlier task.
Status TaskStore::put(StoredTask task) const {
  TVN_TRY(ensure_folder(path_));
  auto lock = files::FileLock::take(path_);
  if (!lock) return fail(std::move(lock).error().context("failed to lock the task store"));
  auto tasks = read_tasks(path_);
  if (!tasks) return std::unexpected(std::move(tasks).error());
  bool replaced = false;
  for (auto& t : *tasks)
    if (ascii_iequals(t.name, task.name)) {
      // Copied rather than moved, because the loop goes on and a second match would need the value
      // too. The name is replaced as well, so the newest spelling is kept.
      t = task;
      replaced = true;
    }
  if (!replaced) tasks->push_back(std::move(task));
  return write_tasks(path_, *tasks);
}

Result<bool> TaskStore::remove(std::string_view name) const {
  // Needed even for a removal: on a fresh store the lock can then be taken, and the answer is
  // false instead of a lock error.
  TVN_TRY(ensure_folder(path_));
  auto lock = files::FileLock::take(path_);
  if (!lock) return fail(std::move(lock).error().context("failed to lock the task store"));
  auto tasks = read_tasks(path_);
  if (!tasks) return std::unexpected(std::move(tasks).error());
  auto before = tasks->size();
  std::erase_if(*tasks, [&](const StoredTask& t) { return ascii_iequals(t.name, name); });
  // With nothing removed the file is left as it is.
  if (tasks->size() == before) return false;
  TVN_TRY(write_tasks(path_, *tasks));
  return true;
}

}  // namespace tolvane::platform::task_scheduler
