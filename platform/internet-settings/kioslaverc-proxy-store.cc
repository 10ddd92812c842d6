// KDE Plasma's proxy setting: the "[Proxy Settings]" group of "kioslaverc", as Plasma's own settings
// module writes it ("ProxyType" 0 none, 1 manual, 2 PAC, 3 automatic detection, 4 the environment's
// variables; "httpProxy=http://HOST PORT"; "NoProxyFor" comma-separated). A write changes only the
// lines of the keys of that group that it owns, in their places (a missing one joins the group's
// end), and keeps every other line of the file, other groups and comments included, then replaces
// the file whole as Plasma's writer does: where a link points, with the file's mode and owner, and
// never a file the user made read-only. What is kept for the user is each owned key's line as it
// stood, and whether the group was there at all, so putting it back gives the user's file again
// line for line. KIO's workers are told to read it again with the signal Plasma's module sends.
#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "libs/base/space.h"
#include "libs/files/read-file.h"
#include "libs/logging/log.h"
#include "platform/desktop-entry/desktop-entry.h"
#include "platform/session-bus/own-connection.h"
#include "platform/internet-settings/desktop-proxy.h"

namespace tolvane::platform::internet_settings {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGroup = "[Proxy Settings]";

// A key without its "[$e]"-style flags.
std::string_view bare_key(std::string_view key) {
  if (auto flags = key.find('['); flags != std::string_view::npos) key = key.substr(0, flags);
  return trim_ascii_space(key);
}

// "http://HOST PORT", "http://HOST:PORT", "HOST:PORT" or empty.
ProxyEndpoint endpoint_from_kde(std::string_view value) {
  value = trim_ascii_space(value);
  if (auto scheme = value.find("://"); scheme != std::string_view::npos) value = value.substr(scheme + 3);
  if (auto space = value.rfind(' '); space != std::string_view::npos) {
    ProxyEndpoint e = endpoint_of(trim_ascii_space(value.substr(0, space)));
    const std::string_view port = trim_ascii_space(value.substr(space + 1));
    unsigned n = 0;
    if (auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
        ec == std::errc() && end == port.data() + port.size() && n <= 65535)
      e.port = static_cast<std::uint16_t>(n);
    return e;
  }
  return endpoint_of(value);
}

std::string kde_endpoint(std::string_view scheme, const ProxyEndpoint& e) {
  if (e.host.empty()) return "";
  const std::string host = e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host;
  return fmt::format("{}://{} {}", scheme, host, e.port);
}

struct Lines {
  std::vector<std::string> lines;
  // The group's header line and the line after its last line, or none.
  std::optional<std::size_t> group_begin, group_end;
};

Lines split(std::string_view text) {
  Lines out;
  for (std::size_t start = 0; start < text.size();) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  for (std::size_t i = 0; i < out.lines.size(); ++i) {
    const std::string_view line = trim_ascii_space(out.lines[i]);
    if (!line.starts_with('[')) continue;
    if (out.group_begin && !out.group_end) out.group_end = i;
    if (line == kGroup && !out.group_begin) out.group_begin = i;
  }
  if (out.group_begin && !out.group_end) out.group_end = out.lines.size();
  return out;
}

// The keys a write owns, in the order it writes them.
constexpr std::array<std::string_view, 6> kOwnedKeys = {"ProxyType",  "Proxy Config Script", "httpProxy",
                                                        "httpsProxy", "socksProxy",          "NoProxyFor"};

// The owned key a line of the group sets, if any.
std::optional<std::string_view> owned_key_of(std::string_view line) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos || trim_ascii_space(line).starts_with('#')) return std::nullopt;
  const std::string_view key = bare_key(line.substr(0, eq));
  for (std::string_view owned : kOwnedKeys)
    if (key == owned) return owned;
  return std::nullopt;
}

// The owned keys' lines as they are to be: a line, or none for no line of that key.
using OwnedLines = std::vector<std::pair<std::string_view, std::optional<std::string>>>;

// The file with the group's owned lines made `wanted`: each key's first line replaced in place (or
// removed), its later lines dropped, a key the group lacks added after its last line; a missing
// group is added at the end when any line is wanted.
std::vector<std::string> with_owned_lines(const Lines& parsed, const OwnedLines& wanted) {
  std::vector<std::string> out;
  const auto& lines = parsed.lines;
  if (!parsed.group_begin) {
    out = lines;
    bool header = false;
    for (const auto& [key, line] : wanted) {
      if (!line) continue;
      if (!header) {
        if (!out.empty() && !trim_ascii_space(out.back()).empty()) out.emplace_back();
        out.emplace_back(kGroup);
        header = true;
      }
      out.push_back(*line);
    }
    return out;
  }
  const std::size_t begin = *parsed.group_begin, end = *parsed.group_end;
  // Blank lines at the group's end stay after the added lines, as the separator before the next group.
  std::size_t body_end = end;
  while (body_end > begin + 1 && trim_ascii_space(lines[body_end - 1]).empty()) --body_end;
  out.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(begin + 1));
  std::vector<std::string_view> placed;
  auto wanted_line = [&](std::string_view key) -> const std::optional<std::string>& {
    static const std::optional<std::string> none;
    for (const auto& [k, line] : wanted)
      if (k == key) return line;
    return none;
  };
  for (std::size_t i = begin + 1; i < body_end; ++i) {
    const auto key = owned_key_of(lines[i]);
    if (!key) {
      out.push_back(lines[i]);
      continue;
    }
    if (std::find(placed.begin(), placed.end(), *key) != placed.end()) continue;
    placed.push_back(*key);
    if (const auto& line = wanted_line(*key)) out.push_back(*line);
  }
  for (const auto& [key, line] : wanted)
    if (line && std::find(placed.begin(), placed.end(), key) == placed.end()) out.push_back(*line);
  out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(body_end), lines.end());
  return out;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The file without the group when it holds nothing but blank lines (with the blank line before it).
void drop_empty_group(std::vector<std::string>& lines) {
  const Lines parsed = split(joined_lines(lines));
  if (!parsed.group_begin) return;
  std::size_t begin = *parsed.group_begin;
  const std::size_t end = *parsed.group_end;
  for (std::size_t i = begin + 1; i < end; ++i)
    if (!trim_ascii_space(parsed.lines[i]).empty()) return;
  if (begin > 0 && trim_ascii_space(parsed.lines[begin - 1]).empty()) --begin;
  lines = parsed.lines;
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(begin), lines.begin() + static_cast<std::ptrdiff_t>(end));
}

class KioslavercProxyStore final : public DesktopProxyStore {
 public:
  explicit KioslavercProxyStore(fs::path path) : path_(std::move(path)) {}

  std::string_view name() const override { return "kioslaverc"; }

  Result<DesktopProxySettings> read() override {
    auto text = TVN_TRY(file_text());
    const Lines parsed = split(text);
    DesktopProxySettings s;
    if (!parsed.group_begin) return s;
    std::string type;
    for (std::size_t i = *parsed.group_begin + 1; i < *parsed.group_end; ++i) {
      const std::string_view line = parsed.lines[i];
      const auto eq = line.find('=');
      if (eq == std::string_view::npos || trim_ascii_space(line).starts_with('#')) continue;
      const std::string_view key = bare_key(line.substr(0, eq));
      const std::string value = desktop_entry::unescaped_value(trim_ascii_space(line.substr(eq + 1)));
      if (key == "ProxyType") {
        type = value;
      } else if (key == "Proxy Config Script") {
        s.autoconfig_url = value;
      } else if (key == "httpProxy") {
        s.http = endpoint_from_kde(value);
      } else if (key == "httpsProxy") {
        s.https = endpoint_from_kde(value);
      } else if (key == "socksProxy") {
        s.socks = endpoint_from_kde(value);
      } else if (key == "NoProxyFor") {
        s.ignore_hosts.clear();
        for (std::size_t start = 0; start <= value.size();) {
          auto comma = value.find(',', start);
          if (comma == std::string::npos) comma = value.size();
          const std::string_view entry = trim_ascii_space(std::string_view(value).substr(start, comma - start));
          if (!entry.empty()) s.ignore_hosts.emplace_back(entry);
          start = comma + 1;
        }
      }
    }
    // 3 is the automatic detection: a PAC setting without an address.
    s.mode = type == "1" ? DesktopProxyMode::Manual : type == "2" || type == "3" ? DesktopProxyMode::Auto : DesktopProxyMode::None;
    if (type == "3") s.autoconfig_url.clear();
    return s;
  }

  Status write(const DesktopProxySettings& s) override {
    auto text = TVN_TRY(file_text());
    std::string hosts;
    for (const auto& h : s.ignore_hosts) hosts += (hosts.empty() ? "" : ",") + h;
    const std::array<std::string, 6> values = {
        s.mode == DesktopProxyMode::Manual ? "1" : s.mode == DesktopProxyMode::Auto ? "2" : "0",
        s.autoconfig_url,
        kde_endpoint("http", s.http),
        kde_endpoint("http", s.https),
        kde_endpoint("socks", s.socks),
        hosts,
    };
    OwnedLines wanted;
    for (std::size_t i = 0; i < kOwnedKeys.size(); ++i)
      wanted.emplace_back(kOwnedKeys[i], std::string(kOwnedKeys[i]) + "=" + desktop_entry::escaped_value(values[i]));
    return save(text, joined_lines(with_owned_lines(split(text), wanted)));
  }

  Result<StoreKeys> keep() override {
    auto text = TVN_TRY(file_text());
    const Lines parsed = split(text);
    StoreKeys out;
    out.emplace_back(std::string(kGroup), parsed.group_begin ? std::optional<std::string>(std::string(kGroup)) : std::nullopt);
    for (std::string_view key : kOwnedKeys) {
      // The last line of a key is the one Plasma reads.
      std::optional<std::string> line;
      if (parsed.group_begin)
        for (std::size_t i = *parsed.group_begin + 1; i < *parsed.group_end; ++i)
          if (owned_key_of(parsed.lines[i]) == key) line = parsed.lines[i];
      out.emplace_back(std::string(key), std::move(line));
    }
    return out;
  }

  Status put_back(const StoreKeys& keys) override {
    OwnedLines wanted;
    bool group_was_there = true;
    for (const auto& [name, line] : keys) {
      if (name == kGroup) {
        group_was_there = line.has_value();
        continue;
      }
      const auto owned = std::find(kOwnedKeys.begin(), kOwnedKeys.end(), name);
      if (owned == kOwnedKeys.end()) return fail(fmt::format("\"{}\" is no key of the proxy settings this program writes", name));
      if (line && (line->find('\n') != std::string::npos || owned_key_of(*line) != *owned))
        return fail(fmt::format("the kept line of {} is no line of that key", name));
      wanted.emplace_back(*owned, line);
    }
    auto text = TVN_TRY(file_text());
    std::vector<std::string> lines = with_owned_lines(split(text), wanted);
    if (!group_was_there) drop_empty_group(lines);
    const std::string out = joined_lines(lines);
    if (out.empty() && !group_was_there) {
      // The file the program made goes; a link to it stays, as the user had it.
      const fs::path target = desktop_entry::users_file_target(path_);
      std::error_code ec;
      fs::remove(target, ec);
      if (ec) return fail(fmt::format("failed to remove {}: {}", target.string(), ec.message()));
      return {};
    }
    return save(text, out);
  }

  void announce() override {
    // Plasma's module sends this after a change; KIO's workers then read the file again. The
    // connection is this signal's own (platform/session-bus says why).
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    GError* error = nullptr;
    GDBusConnection* bus = address ? session_bus::connect_own(address, &error) : nullptr;
    if (!bus) {
      if (error) g_error_free(error);
      return;
    }
    if (!g_dbus_connection_emit_signal(bus, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler", "reparseSlaveConfiguration",
                                       g_variant_new("(s)", ""), &error)) {
      LOG_DEBUG(LogType::System, "the KIO reparse signal was not sent: {}", error ? error->message : "");
      if (error) g_error_free(error);
    }
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }

 private:
  // As Plasma's own writer keeps the file: through a link, with its mode and owner; a read-only one
  // is refused, the file and the desktop left as they are.
  Status save(std::string_view before, std::string_view after) const {
    Status saved = desktop_entry::update_users_file(path_, before, after, 0600);
    if (!saved && saved.error().is(ErrorKind::Unavailable))
      saved.error().context("KDE's proxy settings (kioslaverc) were not changed");
    return saved;
  }

  Result<std::string> file_text() const {
    auto text = files::read_whole_file(path_, files::ReadRule{kKioslavercMaxBytes});
    if (text) return text;
    if (text.error().is(ErrorKind::NotFound)) return std::string();
    return fail(std::move(text).error().context("failed to read " + path_.string()));
  }

  fs::path path_;
};

}  // namespace

std::unique_ptr<DesktopProxyStore> open_kioslaverc_store(fs::path path) {
  return std::make_unique<KioslavercProxyStore>(std::move(path));
}

}  // namespace tolvane::platform::internet_settings
