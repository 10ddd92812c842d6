/*
 * Builds shell commands that set the proxy variables and puts them on the clipboard. The copy
 * picks a host, runs it through the host filter, asks for the active mixed port, formats the text
 * for the configured shell and writes it. The filter has to come before the formatter, which
 * pastes the host into the command without quoting or checking it. A step that fails logs its
 * reason and ends the copy.
 */
#include "src/feat/modes/clash-env.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "libs/base/utf8.h"
#include "libs/logging/log.h"
#include "platform/shell/services.h"
#include "src/config/config.h"
#include "src/notify/handle.h"
#include "src/feat/modes/active-mixed-port.h"
#include "src/utils/text/ip-literal.h"

namespace tolvane::feat::modes {

namespace {

// Compares plain ASCII ranges, so the locale has no say; a quote, space, `$`, `;` or line break
// makes it false, as does an empty text.
bool host_name(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// The value of the host variable when it is set and is UTF-8.
std::optional<std::string> env_host() {
  const char* v = std::getenv(std::string(kEnvHostVariable).c_str());
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

Status write_clipboard(const std::string& text) {
  auto app = notify::Handle::try_app_handle();
  auto clipboard = app ? app->try_state<platform::shell::Clipboard>() : nullptr;
  if (!clipboard) return fail("the clipboard is not available");
  return clipboard->write_text(text);
}

}  // namespace

std::optional<std::string> env_proxy_host(std::string_view host) {
  std::string text(host);
  // "[::1]" is tested as "::1" and gets its brackets back, while "[example]" is refused. "[]" is
  // too short for this branch and fails below, since brackets are no host name characters.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    std::string inner = text.substr(1, text.size() - 2);
    if (utils::text::is_ipv6_literal(inner)) return "[" + inner + "]";
    return std::nullopt;
  }
  // Without brackets the colon before the port could not be told from those in the address: ::1
  // with port 7890 must read [::1]:7890.
  if (utils::text::is_ipv6_literal(text)) return "[" + text + "]";
  if (utils::text::is_ipv4_literal(text) || host_name(text)) return text;
  return std::nullopt;
}

std::optional<std::string> clash_env_text(std::string_view env_type, std::string_view host, std::uint16_t port) {
  const std::string http = fmt::format("http://{}:{}", host, port);
  if (env_type == "cmd") return fmt::format("set http_proxy={}\r\nset https_proxy={}", http, http);
  if (env_type == "powershell") return fmt::format("$env:HTTP_PROXY=\"{}\"; $env:HTTPS_PROXY=\"{}\"", http, http);
  // The doubled braces are fmt's escape for single ones in the output.
  if (env_type == "nushell") return fmt::format("load-env {{ http_proxy: \"{}\", https_proxy: \"{}\" }}", http, http);
  if (env_type == "fish") return fmt::format("set -x http_proxy {}; set -x https_proxy {}", http, http);
  if (env_type == "bash")
    return fmt::format("export https_proxy={} http_proxy={} all_proxy=socks5://{}:{}", http, http, host, port);
  return std::nullopt;
}

runtime::Task<void> copy_clash_env(ModeServices& services) {
  auto from_env = env_host();
  auto store = co_await config::Config::global();
  auto settings = store->settings()->latest();
  const std::string chosen = from_env ? *from_env : settings->proxy_host.value_or("127.0.0.1");
  auto host = env_proxy_host(chosen);
  if (!host) {
    LOG_ERROR(LogType::ProxMode, "copy_clash_env: Invalid proxy host! {}", chosen);
    co_return;
  }
  const std::uint16_t port = co_await active_mixed_port(services.mihomo());
  const std::string env_type = settings->env_type.value_or("powershell");
  auto text = clash_env_text(env_type, *host, port);
  if (!text) {
    LOG_ERROR(LogType::ProxMode, "copy_clash_env: Invalid env type! {}", env_type);
    co_return;
  }
  if (Status written = write_clipboard(*text); !written)
    LOG_ERROR(LogType::ProxMode, "Failed to write to clipboard: {}", written.error().message());
}

}  // namespace tolvane::feat::modes
