/*
 * Translates between text and the desktop's proxy fields: a Windows bypass list into direct hosts,
 * a server text into host and port and back, a mode into its name and back. The functions share no
 * state and need no order of calls. Malformed text raises no error: a bypass entry that is no
 * octet wildcard passes through trimmed, and a port that does not parse becomes 0.
 */
#include "platform/internet-settings/desktop-proxy.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "libs/base/space.h"

namespace tolvane::platform::internet_settings {

namespace {

// from_chars takes no sign or blank for an unsigned value but stops at the first non-digit, so the
// end pointer must reach the end of the text: "1a" fails there, "256" on the range.
bool octet(std::string_view s) {
  if (s.empty() || s.size() > 3) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size() && value <= 255;
}

// "10.*" → "10.0.0.0/8" and so on; none for anything else.
std::optional<std::string> wildcard_range(std::string_view entry) {
  if (!entry.ends_with(".*")) return std::nullopt;
  std::string_view head = entry.substr(0, entry.size() - 2);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = head.find('.', start);
    parts.push_back(head.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // "10..*" leaves an empty part and "1.2.3.4.*" has four, so both are refused here and stay
  // literal entries.
  if (parts.size() > 3 || !std::all_of(parts.begin(), parts.end(), octet)) return std::nullopt;
  std::string address(head);
  for (std::size_t i = parts.size(); i < 4; ++i) address += ".0";
  return fmt::format("{}/{}", address, parts.size() * 8);
}

}  // namespace

std::vector<std::string> desktop_ignore_hosts(std::string_view windows_bypass) {
  std::vector<std::string> out;
  auto add = [&](std::string entry) {
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
  };
  for (std::size_t start = 0; start <= windows_bypass.size();) {
    auto semi = windows_bypass.find(';', start);
    if (semi == std::string_view::npos) semi = windows_bypass.size();
    const std::string_view entry = trim_ascii_space(windows_bypass.substr(start, semi - start));
    start = semi + 1;
    if (entry.empty()) continue;
    if (entry == "<local>") {
      for (const char* loopback : {"localhost", "127.0.0.0/8", "::1"}) add(loopback);
    } else if (auto range = wildcard_range(entry)) {
      add(std::move(*range));
    } else {
      add(std::string(entry));
    }
  }
  return out;
}

// "[::1]:8080" gives "::1" and 8080. A bare "::1" has several colons, so none is taken as the
// port's and the whole text is the host.
ProxyEndpoint endpoint_of(std::string_view server) {
  server = trim_ascii_space(server);
  ProxyEndpoint e;
  std::string_view host = server, port;
  if (server.starts_with('[')) {
    const auto close = server.find(']');
    if (close != std::string_view::npos) {
      host = server.substr(1, close - 1);
      if (server.substr(close + 1).starts_with(':')) port = server.substr(close + 2);
    }
  } else if (const auto colon = server.rfind(':');
             colon != std::string_view::npos && server.find(':') == colon) {  // one colon: host and port
    host = server.substr(0, colon);
    port = server.substr(colon + 1);
  }
  unsigned value = 0;
  // "8080x" and "70000" both leave the port at 0; the range check keeps the cast from cutting
  // 70000 down to 4464.
  if (auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      !port.empty() && ec == std::errc() && end == port.data() + port.size() && value <= 65535)
    e.port = static_cast<std::uint16_t>(value);
  e.host = std::string(host);
  return e;
}

std::string_view mode_name(DesktopProxyMode mode) {
  switch (mode) {
    case DesktopProxyMode::Manual: return "manual";
    case DesktopProxyMode::Auto: return "auto";
    case DesktopProxyMode::None: break;
  }
  return "none";
}

std::optional<DesktopProxyMode> mode_named(std::string_view name) {
  if (name == "manual") return DesktopProxyMode::Manual;
  if (name == "auto") return DesktopProxyMode::Auto;
  if (name == "none") return DesktopProxyMode::None;
  return std::nullopt;
}

std::string server_text(const ProxyEndpoint& endpoint) {
  // Brackets keep the address's colons apart from the port's, so endpoint_of can split the text
  // again.
  if (endpoint.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", endpoint.host, endpoint.port);
  return fmt::format("{}:{}", endpoint.host, endpoint.port);
}

}  // namespace tolvane::platform::internet_settings
