/*
 * Loads, repairs, patches and saves the clash configuration kept in config.yaml, and derives from
 * it what a client needs to connect. A loaded mapping first gets its missing keys from the
 * template and then passes through guard(), which normalises the ports and the controller address.
 * A file that cannot be read is replaced in memory by the template and handed to the keep-aside
 * step, which a save must also pass before it writes. Patches go in unguarded, so
 * get_client_info() applies the same guards again when it reads.
 */
#include "src/config/clash-temp.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

#include "libs/base/space.h"
#include "libs/logging/log.h"
#include "src/config/keep-aside.h"
#include "src/utils/dirs.h"
#include "src/config/yaml-file.h"

namespace tolvane::config {

namespace fs = std::filesystem;

namespace {

// Accepts a port written as a number or as text, and answers the fallback for everything else. For
// example 8080 and "+8080" both give 8080, while 0, -1, 70000, a list or a missing key give the
// fallback.
std::uint16_t guard_port_key(const yaml::Mapping& config, std::string_view key, std::uint16_t fallback) {
  const yaml::Value* v = config.get(key);
  if (v == nullptr) return fallback;
  if (const yaml::Number* n = v->as_number()) {
    if (n->kind() != yaml::Number::Kind::PosInt) return fallback;
    auto u = n->as_u64();
    if (u && *u >= 1 && *u <= 65535) return static_cast<std::uint16_t>(*u);
    return fallback;
  }
  if (const std::string* s = v->as_string()) return parse_port_text(*s).value_or(fallback);
  return fallback;
}

// The address bytes are in network order, as inet_pton writes them; IPv4 fills only the first four
// and leaves the rest zero.
struct SocketAddress {
  bool v6 = false;
  unsigned char addr[16] = {};
  std::uint16_t port = 0;
};

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  std::string host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    out.v6 = true;
  } else {
    // Splits at the last colon, so an IPv6 address without brackets leaves a host with colons in
    // it, such as "::1" from "::1:9090", which the IPv4 parse then refuses.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  // At most five digits keeps the sum at 99999 or less, so it cannot overflow before the range
  // check. Port 0 passes here, unlike in parse_port_text().
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned long port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  out.port = static_cast<std::uint16_t>(port);
  if (inet_pton(out.v6 ? AF_INET6 : AF_INET, host.c_str(), out.addr) != 1) return std::nullopt;
  return out;
}

// Prints the parsed bytes and not the user's spelling, so equal addresses get one text:
// "[0:0::1]:9090" becomes "[::1]:9090".
std::string format_address(const SocketAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.addr, buf, sizeof buf);
  return a.v6 ? fmt::format("[{}]:{}", buf, a.port) : fmt::format("{}:{}", buf, a.port);
}

bool is_unspecified(const SocketAddress& a) {
  std::size_t n = a.v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i)
    if (a.addr[i] != 0) return false;
  return true;
}

yaml::Value tun_template() {
  yaml::Mapping tun;
  tun.push_back_unique("enable", false);
  tun.push_back_unique("stack", "lwip");
  tun.push_back_unique("auto-route", true);
  tun.push_back_unique("strict-route", false);
  tun.push_back_unique("auto-detect-interface", true);
  tun.push_back_unique("dns-hijack", yaml::Value::Sequence{yaml::Value("any:53")});
  return yaml::Value(std::move(tun));
}

yaml::Value cors_template() {
  yaml::Mapping cors;
  cors.push_back_unique("allow-private-network", true);
  cors.push_back_unique("allow-origins", yaml::Value::Sequence{
                                              yaml::Value(kDesktopShellOrigin),
                                              yaml::Value(kHeadlessShellOrigin),
                                              yaml::Value("https://yacd.metacubex.one"),
                                              yaml::Value("https://metacubex.github.io"),
                                              yaml::Value("https://board.zash.run.place"),
                                          });
  return yaml::Value(std::move(cors));
}

}  // namespace

// Allows one leading plus sign and leading zeros, so "+080" gives 80; "+", "0", "-1" and "65536"
// give nothing.
std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit: the value is at most 65535 before a step and 655359 after it, so
    // even a very long digit string cannot overflow.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> canonical_socket_address(std::string_view text) {
  auto a = parse_socket_address(text);
  if (!a) return std::nullopt;
  return format_address(*a);
}

IClashTemp IClashTemp::make_template() {
  yaml::Mapping m;
  m.push_back_unique("mixed-port", static_cast<unsigned>(kDefaultMixedPort));
  m.push_back_unique("socks-port", static_cast<unsigned>(kDefaultSocksPort));
  m.push_back_unique("port", static_cast<unsigned>(kDefaultPort));
  m.push_back_unique("log-level", "info");
  m.push_back_unique("allow-lan", false);
  m.push_back_unique("ipv6", true);
  m.push_back_unique("mode", "rule");
  m.push_back_unique("external-controller", kDefaultExternalController);
  m.push_back_unique("external-controller-pipe", controller_pipe_name());
  m.push_back_unique("tun", tun_template());
  m.push_back_unique("secret", kSecretPlaceholder);
  m.push_back_unique("external-controller-cors", cors_template());
  m.push_back_unique("unified-delay", true);
  return IClashTemp(std::move(m));
}

IClashTemp IClashTemp::from_loaded(yaml::Mapping loaded) {
  const IClashTemp tmpl = make_template();
  for (const auto& entry : tmpl.mapping()) {
    // Fills top-level keys only. A "tun" block that holds just "enable" stays as the user wrote it
    // and gets none of the template's other tun entries.
    if (!loaded.contains(entry.key())) loaded.push_back_unique(entry.key(), entry.value);
  }
  // Runs after the fill, so a missing secret already has the placeholder and only an empty string
  // is left to replace. A secret of another type stays and is turned into text by
  // get_client_info().
  if (yaml::Value* secret = loaded.get("secret"); secret != nullptr && secret->as_string() && secret->as_string()->empty())
    *secret = yaml::Value(kSecretPlaceholder);
  return IClashTemp(guard(std::move(loaded)));
}

runtime::Task<IClashTemp> IClashTemp::load() {
  auto home = utils::dirs::app_home_dir();
  if (!home) {
    LOG_ERROR(LogType::Config, "failed to load clash config, using template: {}",
              Error("Failed to get clash path").full());
    co_return make_template();
  }
  co_return co_await load(*home / "config.yaml");
}

// The path is taken by value because the coroutine still needs it after the read suspends; a
// reference could outlive the caller's object.
runtime::Task<IClashTemp> IClashTemp::load(fs::path path) {
  auto read = co_await yaml_file::read_mapping(path);
  if (read) co_return from_loaded(std::move(*read));
  LOG_ERROR(LogType::Config, "failed to load clash config, using template: {}", read.error().full());
  // The template stands in from now on; the user's text must survive the next save.
  co_await keep_aside_at_load(path);
  co_return make_template();
}

runtime::Task<Status> IClashTemp::save_config() const {
  auto home = utils::dirs::app_home_dir();
  if (!home) co_return std::unexpected(std::move(home).error());
  co_return co_await save_config(*home / "config.yaml");
}

runtime::Task<Status> IClashTemp::save_config(fs::path path) const {
  // Must come before the write: if the unreadable file cannot be kept aside, the save stops here
  // and does not overwrite the user's text.
  Status kept = co_await keep_aside_before_save(path);
  if (!kept) co_return kept;
  yaml::Value value(mapping_);
  co_return co_await yaml_file::save_yaml_value(std::move(path), value, std::string(kClashConfigHeader));
}

// The pipe name comes from controller_pipe_name() whatever the mapping holds; the other four
// values start from the mapping and fall back to their defaults.
yaml::Mapping IClashTemp::guard(yaml::Mapping config) {
  const std::uint16_t mixed = guard_mixed_port(config);
  const std::uint16_t socks = guard_socks_port(config);
  const std::uint16_t port = guard_port(config);
  std::string controller = guard_external_controller(config);
  std::string pipe = controller_pipe_name();
  config.insert("mixed-port", static_cast<unsigned>(mixed));
  config.insert("socks-port", static_cast<unsigned>(socks));
  config.insert("port", static_cast<unsigned>(port));
  config.insert("external-controller", std::move(controller));
  config.insert("external-controller-pipe", std::move(pipe));
  return config;
}

std::uint16_t IClashTemp::guard_mixed_port(const yaml::Mapping& config) {
  return guard_port_key(config, "mixed-port", kDefaultMixedPort);
}
std::uint16_t IClashTemp::guard_socks_port(const yaml::Mapping& config) {
  return guard_port_key(config, "socks-port", kDefaultSocksPort);
}
std::uint16_t IClashTemp::guard_port(const yaml::Mapping& config) {
  return guard_port_key(config, "port", kDefaultPort);
}

std::string IClashTemp::guard_external_controller(const yaml::Mapping& config) {
  const yaml::Value* v = config.get("external-controller");
  if (v == nullptr) return std::string(kDefaultExternalController);
  const std::string* s = v->untagged().as_string();
  if (s == nullptr) return std::string(kDefaultExternalController);
  std::string text(trim_unicode_space(*s));
  if (text.starts_with(':')) text = "127.0.0.1" + text;
  return canonical_socket_address(text).value_or(std::string(kDefaultExternalController));
}

std::string IClashTemp::controller_pipe_name() {
  auto pipe = utils::dirs::sidecar_controller_pipe();
  if (!pipe) {
    LOG_ERROR(LogType::Config, "Failed to get IPC path");
    return std::string(kDefaultExternalController);
  }
  return std::move(*pipe);
}

ClashInfo IClashTemp::get_client_info() const {
  ClashInfo info;
  info.mixed_port = guard_mixed_port(mapping_);
  info.socks_port = guard_socks_port(mapping_);
  info.port = guard_port(mapping_);
  auto addr = parse_socket_address(guard_external_controller(mapping_));
  if (!addr) {
    info.server = std::string(kDefaultExternalController);
  } else if (is_unspecified(*addr)) {
    info.server = fmt::format("127.0.0.1:{}", addr->port);
  } else {
    info.server = format_address(*addr);
  }
  // YAML reads an unquoted secret such as 123456 or true as a number or a boolean, so these are
  // turned back into text. Other kinds leave info.secret as it was constructed.
  if (const yaml::Value* secret = mapping_.get("secret")) {
    if (const std::string* s = secret->as_string()) info.secret = *s;
    else if (const yaml::Number* n = secret->as_number()) info.secret = n->text();
    else if (auto b = secret->as_bool()) info.secret = *b ? "true" : "false";
  }
  return info;
}

// Works on whole top-level values without merging: a patch with "tun" brings its own complete
// block. Nothing is guarded here.
void IClashTemp::apply_patch_entries(const yaml::Mapping& patch) {
  for (const auto& entry : patch) mapping_.insert(entry.key(), entry.value);
}

}  // namespace tolvane::config
