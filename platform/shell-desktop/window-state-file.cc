/*
 * Converts the window records to a JSON object keyed by label and back, keeping no state between
 * calls. Reading is lenient, down to the single field, while writing returns an error when the
 * folder cannot be created or the file cannot be replaced. Both functions spell out the same key
 * names: a key renamed in one alone would silently come back as its default.
 */
#include "platform/shell-desktop/window-state-file.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/files/read-file.h"
#include "libs/files/write-file.h"
#include "libs/logging/log.h"

namespace tolvane::platform::shell::desktop {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

}  // namespace

SavedWindows read_window_states(const fs::path& file) {
  SavedWindows out;
  auto text = files::read_whole_file(file, kWindowStateRule);
  if (!text) {
    if (!text.error().is(ErrorKind::NotFound))
      LOG_WARN(LogType::Window, "the window state is not read: {}", text.error().full());
    return out;
  }
  // With exceptions turned off, damaged text gives a discarded value, which is not an object and
  // so ends as an empty result.
  auto doc = Json::parse(*text, nullptr, false);
  if (!doc.is_object()) return out;
  for (const auto& [label, w] : doc.items()) {
    if (!w.is_object()) continue;
    SavedWindow s;
    auto number = [&](const char* key, int& field) {
      // A missing key or another JSON type leaves the default: "width": "800" or 800.5 both keep
      // width 0, and the window's other fields are still read.
      if (auto it = w.find(key); it != w.end() && it->is_number_integer()) field = it->get<int>();
    };
    auto flag = [&](const char* key, bool& field) {
      if (auto it = w.find(key); it != w.end() && it->is_boolean()) field = it->get<bool>();
    };
    number("x", s.x), number("y", s.y), number("width", s.width), number("height", s.height);
    flag("maximized", s.maximized), flag("visible", s.visible), flag("decorated", s.decorated);
    flag("fullscreen", s.fullscreen);
    out.emplace(label, s);
  }
  return out;
}

Status write_window_states(const fs::path& file, const SavedWindows& windows) {
  Json doc = Json::object();
  // Each inner pair begins with a string, so the library builds an object from the list rather
  // than an array.
  for (const auto& [label, s] : windows)
    doc[label] = {{"x", s.x},           {"y", s.y},           {"width", s.width},           {"height", s.height},
                  {"maximized", s.maximized}, {"visible", s.visible}, {"decorated", s.decorated},
                  {"fullscreen", s.fullscreen}};
  const std::string text = doc.dump(2) + "\n";
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", file.parent_path().string(), ec.message()));
  ::chmod(file.parent_path().c_str(), 0700);
  return files::replace_file(file, text, files::WriteOptions{.mode = 0600});
}

}  // namespace tolvane::platform::shell::desktop
