/*
 * Edits desktop entries and association files as text: each editor reads the old content, builds
 * the whole new content in memory and hands both to update_users_file, which compares them and
 * does the writing. The two association editors split the text with lines_of and the id lists with
 * ids_of, and treat a missing file as empty. Nothing is held between calls. Entry values pass
 * through two separate layers, exec_argument for quoting and escaped_value for the file's escapes,
 * and read_entry_value undoes only the second.
 */
#include "platform/desktop-entry/desktop-entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include <fmt/format.h>

#include "libs/base/space.h"
#include "libs/files/read-file.h"
#include "libs/files/user-folders.h"
#include "libs/files/write-file.h"

namespace tolvane::platform::desktop_entry {

namespace fs = std::filesystem;

namespace {

// A final newline adds no empty last line, while blank lines inside the text are kept: "a\n\nb\n"
// gives "a", "", "b". Callers that join with "\n" therefore get the same text back.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < text.size();) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace

std::string unescaped_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A backslash that ends the value has nothing to escape and is kept as it stands.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (v[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      // An unknown escape loses its backslash and keeps its character, which also covers "\\" and
      // "\;".
      default: out += v[i]; break;
    }
  }
  return out;
}

namespace {

Result<std::string> text_or_empty(const fs::path& file, std::uint64_t max_bytes = kEntryMaxBytes) {
  auto text = files::read_whole_file(file, files::ReadRule{max_bytes});
  if (text) return text;
  // Only a missing file counts as empty. Another read error has to stop the caller, which would
  // otherwise build the new content from nothing and drop the user's lines.
  if (text.error().is(ErrorKind::NotFound)) return std::string();
  return fail(std::move(text).error().context("failed to read " + file.string()));
}

// The ids of a list value ("a.desktop;b.desktop;"), blanks around them dropped.
std::vector<std::string> ids_of(std::string_view value) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start <= value.size();) {
    auto end = value.find(';', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view id = trim_ascii_space(value.substr(start, end - start));
    if (!id.empty()) out.emplace_back(id);
    // Steps past the separator; at the end of the value this makes start larger than the size,
    // which ends the "<=" loop.
    start = end + 1;
  }
  return out;
}

}  // namespace

fs::path users_file_target(const fs::path& file) {
  std::error_code ec;
  // A missing file is no symbolic link, so its path comes back unchanged, as it does when the link
  // cannot be resolved.
  if (!fs::is_symlink(fs::symlink_status(file, ec))) return file;
  fs::path target = fs::weakly_canonical(file, ec);
  return ec ? file : target;
}

Status update_users_file(const fs::path& file, std::string_view before, std::string_view after, unsigned new_mode) {
  const fs::path target = users_file_target(file);
  struct stat st {};
  const bool present = ::stat(target.c_str(), &st) == 0;
  // Equal content ends the call only when the file exists, so an absent file is created even if
  // `after` is empty.
  if (present && before == after) return {};
  // The mode bits are tested besides access() because access() grants root writing even where no
  // write bit is set.
  if (present && ((st.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0))
    return fail(ErrorKind::Unavailable, fmt::format("\"{}\" is read-only, so it was left as it is; make it writable (chmod u+w) "
                                                    "for the change",
                                                    file.string()));
  auto pending = TVN_TRY(files::PendingFile::create(
      target, files::WriteOptions{.mode = new_mode, .keep_target_mode = true, .create_folders = true}));
  TVN_TRY(with_context(pending.write(after), fmt::format("failed to write temporary file for \"{}\"", target.string())));
  // The replacement belongs to whoever runs the program, so it is given the old file's owner and
  // group before it is placed. A failed fchown refuses the write only when the user differs; a
  // group that could not be kept is accepted. Checking this before place() leaves the old file
  // untouched on refusal.
  struct stat written {};
  if (present && ::fstat(pending.fd(), &written) == 0 && (written.st_uid != st.st_uid || written.st_gid != st.st_gid) &&
      ::fchown(pending.fd(), st.st_uid, st.st_gid) != 0 && written.st_uid != st.st_uid)
    return fail(ErrorKind::Unavailable, fmt::format("\"{}\" belongs to another user (uid {}), so it was left as it is",
                                                    file.string(), st.st_uid));
  auto placed = pending.place();
  if (!placed) return fail(std::move(placed).error());
  return {};
}

Status update_users_file(const fs::path& file, std::string_view after, unsigned new_mode, std::uint64_t max_bytes) {
  auto present = files::read_whole_file(users_file_target(file), files::ReadRule{max_bytes});
  return update_users_file(file, present ? std::string_view(*present) : std::string_view(), after, new_mode);
}

Result<fs::path> config_home() { return files::user_folder(files::UserFolder::Config); }
Result<fs::path> data_home() { return files::user_folder(files::UserFolder::Data); }

Result<std::string> exec_argument(std::string_view argument) {
  // The format's reserved characters: an argument with one of them (or none at all) is quoted.
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // Each character that gets a backslash below is also in this set, so backslashes appear only
  // inside quotes. "%" is not in it: "50%" becomes 50%% without quotes, while "/opt/a b" is
  // quoted.
  const bool quote = argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
  std::string out = quote ? "\"" : "";
  for (const char c : argument) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return fail(fmt::format("\"{}\" holds a control character, which a desktop entry cannot start", argument));
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return quote ? out + "\"" : out;
}

std::string escaped_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (c == ' ' && (i == 0 || i + 1 == value.size())) out += "\\s";
    else out += c;
  }
  return out;
}

// Keys and values are written as given, so callers pass values through escaped_value first; a raw
// newline would start another line of the entry.
std::string render_entry(const std::vector<std::pair<std::string, std::string>>& keys) {
  std::string out = "[Desktop Entry]\n";
  for (const auto& [key, value] : keys) out += key + "=" + value + "\n";
  return out;
}

Result<std::optional<std::string>> read_entry_value(const fs::path& file, std::string_view key) {
  auto text = files::read_whole_file(file, files::ReadRule{kEntryMaxBytes});
  if (!text) return std::unexpected(std::move(text).error());
  bool in_group = false;
  for (const auto& raw : lines_of(*text)) {
    const std::string_view line = trim_ascii_space(raw);
    if (line.starts_with('[')) {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group || line.starts_with('#')) continue;
    const auto eq = line.find('=');
    // The first matching line wins. The value is trimmed before it is unescaped, so blanks written
    // as "\s" at its ends survive.
    if (eq != std::string_view::npos && trim_ascii_space(line.substr(0, eq)) == key)
      return std::optional<std::string>(unescaped_value(trim_ascii_space(line.substr(eq + 1))));
  }
  return std::optional<std::string>();
}

Status set_default_applications(const fs::path& file, const std::vector<std::string>& mime_types, std::string_view desktop_id) {
  const std::string text = TVN_TRY(text_or_empty(file));
  std::vector<std::string> lines = lines_of(text);
  auto is_ours = [&](std::string_view line) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view key = trim_ascii_space(line.substr(0, eq));
    return std::find(mime_types.begin(), mime_types.end(), key) != mime_types.end();
  };
  // The programs each of the types named before, kept after this one as the next choices.
  std::map<std::string, std::vector<std::string>, std::less<>> others;
  bool in_defaults = false;
  for (const auto& line : lines) {
    const std::string_view t = trim_ascii_space(line);
    if (t.starts_with('[')) in_defaults = t == "[Default Applications]";
    if (!in_defaults || !is_ours(t)) continue;
    // Collects from every line of the type, in file order and without repeats. With b.desktop as
    // the new default, "x/y=a.desktop;b.desktop" becomes "x/y=b.desktop;a.desktop".
    auto& kept = others[std::string(trim_ascii_space(t.substr(0, t.find('='))))];
    for (auto& id : ids_of(t.substr(t.find('=') + 1)))
      if (id != desktop_id && std::find(kept.begin(), kept.end(), id) == kept.end()) kept.push_back(std::move(id));
  }
  auto line_of = [&](const std::string& type) {
    std::string line = fmt::format("{}={}", type, desktop_id);
    for (const auto& id : others[type]) line += ";" + id;
    return line;
  };
  std::vector<std::string> out;
  bool placed = false;
  in_defaults = false;
  // The group's new lines go after its last non-blank line.
  auto place = [&] {
    // Blank lines that separate this group from the next stay below the inserted lines. The search
    // stops at the group's own header at the latest, since that is already in `out`.
    std::size_t end = out.size();
    while (end > 0 && trim_ascii_space(out[end - 1]).empty()) --end;
    std::vector<std::string> ours;
    for (const auto& type : mime_types) ours.push_back(line_of(type));
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(end), ours.begin(), ours.end());
    placed = true;
  };
  for (const auto& line : lines) {
    const std::string_view t = trim_ascii_space(line);
    if (t.starts_with('[')) {
      // The next header closes the group, so the lines go in before that header is copied.
      // `placed` keeps a repeated group from receiving them a second time.
      if (in_defaults && !placed) place();
      in_defaults = t == "[Default Applications]";
      out.push_back(line);
      continue;
    }
    // The old lines of these types are dropped here; their programs are already in `others`, which
    // is why the collecting pass runs first.
    if (in_defaults && is_ours(t)) continue;
    out.push_back(line);
  }
  // Covers a group that runs to the end of the file, where no later header triggers the insertion.
  if (in_defaults && !placed) place();
  if (!placed) {
    if (!out.empty() && !trim_ascii_space(out.back()).empty()) out.emplace_back();
    out.emplace_back("[Default Applications]");
    for (const auto& type : mime_types) out.push_back(line_of(type));
  }
  std::string result;
  for (const auto& l : out) result += l + "\n";
  return update_users_file(file, text, result, 0600);
}

Status update_mime_cache(const fs::path& file, const std::vector<std::string>& mime_types, std::string_view desktop_id) {
  const std::string before = TVN_TRY(text_or_empty(file, kMimeCacheMaxBytes));
  // Byte order for types and ids alike, as the tool writes them.
  std::map<std::string, std::set<std::string>> types;
  std::string other_groups;  // any group but the cache's, as it was
  enum class Group { None, Cache, Other } group = Group::None;
  for (const auto& raw : lines_of(before)) {
    const std::string_view line = trim_ascii_space(raw);
    if (line.starts_with('[')) group = line == "[MIME Cache]" ? Group::Cache : Group::Other;
    if (group == Group::Other) other_groups += raw + "\n";
    const auto eq = line.find('=');
    if (group != Group::Cache || eq == std::string_view::npos) continue;
    auto& ids = types[std::string(trim_ascii_space(line.substr(0, eq)))];
    // The entry's id is left out of every type here and added back below only for the current
    // ones, so a type it no longer handles loses it.
    for (auto& id : ids_of(line.substr(eq + 1)))
      if (id != desktop_id) ids.insert(std::move(id));
  }
  for (const auto& type : mime_types) types[type].insert(std::string(desktop_id));
  std::string after = "[MIME Cache]\n";
  for (const auto& [type, ids] : types) {
    // A type whose only program was this entry is now empty and gets no line.
    if (ids.empty()) continue;
    after += type + "=";
    for (const auto& id : ids) after += id + ";";
    after += "\n";
  }
  // The blank line added here is skipped when the cache group is read again, so repeated runs do
  // not pile up blank lines.
  if (!other_groups.empty()) after += "\n" + other_groups;
  return update_users_file(file, before, after, 0644);
}

}  // namespace tolvane::platform::desktop_entry
