// KDE Plasma's proxy setting: the "[Proxy Settings]" group of "kioslaverc", as Plasma's own settings
// module writes it ("ProxyType" 0 none, 1 manual, 2 PAC, 3 automatic detection; "httpProxy=http://HOST
// PORT"; "NoProxyFor" comma-separated). A write changes only the keys of that group that it owns and
// keeps every other line of the file, other groups and comments included, then replaces the file
// whole. KIO's workers are told to read it again with the signal Plasma's module sends.
#include <gio/gio.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "libs/files/read-file.h"
#include "libs/files/write-file.h"
#include "libs/logging/log.h"
#include "platform/desktop-entry/desktop-entry.h"
#include "platform/internet-settings/desktop-proxy.h"

namespace tolvane::platform::internet_settings {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGroup = "[Proxy Settings]";

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A key without its "[$e]"-style flags.
std::string_view bare_key(std::string_view key) {
  if (auto flags = key.find('['); flags != std::string_view::npos) key = key.substr(0, flags);
  return trimmed(key);
}

// "http://HOST PORT", "http://HOST:PORT", "HOST:PORT" or empty.
ProxyEndpoint endpoint_from_kde(std::string_view value) {
  value = trimmed(value);
  if (auto scheme = value.find("://"); scheme != std::string_view::npos) value = value.substr(scheme + 3);
  if (auto space = value.rfind(' '); space != std::string_view::npos) {
    ProxyEndpoint e = endpoint_of(trimmed(value.substr(0, space)));
    const std::string_view port = trimmed(value.substr(space + 1));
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
    const std::string_view line = trimmed(out.lines[i]);
    if (!line.starts_with('[')) continue;
    if (out.group_begin && !out.group_end) out.group_end = i;
    if (line == kGroup && !out.group_begin) out.group_begin = i;
  }
  if (out.group_begin && !out.group_end) out.group_end = out.lines.size();
  return out;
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
      if (eq == std::string_view::npos || trimmed(line).starts_with('#')) continue;
      const std::string_view key = bare_key(line.substr(0, eq));
      const std::string value = desktop_entry::unescaped_value(trimmed(line.substr(eq + 1)));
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
          const std::string_view entry = trimmed(std::string_view(value).substr(start, comma - start));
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
    Lines parsed = split(text);
    std::string hosts;
    for (const auto& h : s.ignore_hosts) hosts += (hosts.empty() ? "" : ",") + h;
    const std::vector<std::pair<std::string, std::string>> owned = {
        {"ProxyType", s.mode == DesktopProxyMode::Manual ? "1" : s.mode == DesktopProxyMode::Auto ? "2" : "0"},
        {"Proxy Config Script", s.autoconfig_url},
        {"httpProxy", kde_endpoint("http", s.http)},
        {"httpsProxy", kde_endpoint("http", s.https)},
        {"socksProxy", kde_endpoint("socks", s.socks)},
        {"NoProxyFor", hosts},
    };
    std::vector<std::string> group;
    if (parsed.group_begin) {
      for (std::size_t i = *parsed.group_begin + 1; i < *parsed.group_end; ++i) {
        const std::string& line = parsed.lines[i];
        const auto eq = line.find('=');
        const bool mine = eq != std::string::npos && std::any_of(owned.begin(), owned.end(), [&](const auto& kv) {
          return bare_key(std::string_view(line).substr(0, eq)) == kv.first;
        });
        if (!mine && !trimmed(line).empty()) group.push_back(line);
      }
    }
    for (const auto& [key, value] : owned) group.push_back(key + "=" + desktop_entry::escaped_value(value));
    std::vector<std::string> lines;
    if (parsed.group_begin) {
      lines.assign(parsed.lines.begin(), parsed.lines.begin() + static_cast<std::ptrdiff_t>(*parsed.group_begin));
    } else {
      lines = parsed.lines;
      if (!lines.empty() && !trimmed(lines.back()).empty()) lines.emplace_back();
    }
    lines.emplace_back(kGroup);
    lines.insert(lines.end(), group.begin(), group.end());
    if (parsed.group_begin && *parsed.group_end < parsed.lines.size()) {
      lines.emplace_back();
      lines.insert(lines.end(), parsed.lines.begin() + static_cast<std::ptrdiff_t>(*parsed.group_end), parsed.lines.end());
    }
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return files::replace_file(path_, out, 0600);
  }

  void announce() override {
    // Plasma's module sends this after a change; KIO's workers then read the file again.
    GError* error = nullptr;
    GDBusConnection* bus = g_getenv("DBUS_SESSION_BUS_ADDRESS") ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error) : nullptr;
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
    g_object_unref(bus);
  }

 private:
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
