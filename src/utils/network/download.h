// The one-shot GET facility for subscriptions, the core's version text and core packages.
//
// Every call builds a fresh client, picks its route (direct, the running core's mixed port, or the
// system's fixed proxy), sends one request and drops the client: nothing is cached or reused
// between calls, so a change of port or proxy affects the next call only. Transfers run on libcurl
// driven by the runtime's reactor (curl-reactor.h): a stalled server holds no thread, neither a
// worker nor one of the blocking pool; only decoding a body's charset runs on the pool.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/http-status/reason-phrase.h"
#include "libs/runtime/task-type.h"

namespace tolvane::utils::network {

enum class DownloadProxyMode : std::uint8_t {
  Direct = 0,         // no proxy; system and environment proxy settings are not consulted
  CoreMixedPort = 1,  // http://127.0.0.1:<effective mixed port>
  SystemProxy = 2,    // the system's fixed proxy when it is enabled, else as Direct
};

inline constexpr std::string_view kDefaultUserAgent = "clash-zelto/v2.0.0";

struct DownloadOptions {
  std::string url;
  DownloadProxyMode proxy_mode = DownloadProxyMode::Direct;
  std::optional<std::string> user_agent{};
  bool accept_invalid_certs = false;
  std::optional<std::uint64_t> timeout_secs{};
  bool use_static_roots = false;
  // The address and every redirect on the way must be https: a hop to another scheme fails the
  // request before it is sent there (what is fetched is a program that will be run).
  bool https_only = false;
  // The most body bytes the caller's reader takes, counted as they arrive after any content
  // encoding is undone (a small gzip body can unpack to gigabytes) and again after the charset is
  // decoded; a longer body stops the transfer and fails with "response exceeded the N byte limit".
  std::optional<std::uint64_t> max_bytes{};
};

// Header names are kept as received; lookups through `header` ignore ASCII case.
struct DownloadResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// The system's fixed proxy as the proxy settings hold it.
struct FixedProxy {
  bool enable = false;
  std::string host;
  std::uint16_t port = 0;
  std::string bypass;
};

// What the client reads from the rest of the program at the moment it builds a client. The program
// builds one over its parts and hands it to every caller that downloads; a test builds its own. An
// empty one goes direct, takes 7897 as the core's mixed port and trusts the system's roots.
struct NetworkEnvironment {
  // The effective mixed port of the core.
  std::function<runtime::Task<std::uint16_t>()> mixed_port;
  // The system's fixed proxy setting.
  std::function<Result<FixedProxy>()> system_proxy;
  // The platform verifier's trust store: a PEM bundle file.
  std::string platform_ca_file = "/etc/ssl/certs/ca-certificates.crt";
  // The fallback roots (PEM); empty means the set compiled into the program.
  std::string static_roots_pem;
};

// The PEM roots compiled into the program.
[[nodiscard]] std::string_view builtin_roots_pem();

// "host:port", with an IPv6 host in brackets (once, also when it already has them).
[[nodiscard]] std::string host_port(std::string_view host, std::uint16_t port);

// The longest whole-request time limit the HTTP library takes (its milliseconds fit a signed 32-bit
// number); longer ones are clamped to it rather than dropping the limit.
inline constexpr std::uint64_t kMaxTimeoutSecs = 2'147'483;

// A client configuration: what `build_http_client` resolves before anything is sent.
struct HttpClientConfig {
  std::optional<std::string> proxy_url;
  std::vector<std::pair<std::string, std::string>> default_headers;
  bool accept_invalid_certs = false;
  std::optional<std::uint64_t> timeout_secs;
  bool use_static_roots = false;
  bool https_only = false;

  // Time-outs as applied: connect min(t, 30) seconds, whole request t seconds (t at most
  // `kMaxTimeoutSecs`).
  [[nodiscard]] std::optional<std::uint64_t> connect_timeout_secs() const;
};

[[nodiscard]] Result<HttpClientConfig> build_configured_client(std::optional<std::string> proxy_url,
                                                                std::vector<std::pair<std::string, std::string>> headers,
                                                                bool accept_invalid_certs,
                                                                std::optional<std::uint64_t> timeout_secs,
                                                                bool use_static_roots);
// Each call reads the routes and the roots from `env`.
[[nodiscard]] runtime::Task<Result<HttpClientConfig>> build_http_client(NetworkEnvironment env, DownloadOptions options);

[[nodiscard]] runtime::Task<Result<DownloadResponse>> send_request(NetworkEnvironment env, DownloadOptions options);
[[nodiscard]] runtime::Task<Result<DownloadResponse>> fetch_with_tls_fallback(NetworkEnvironment env,
                                                                              DownloadOptions options);
[[nodiscard]] runtime::Task<Result<std::vector<std::uint8_t>>> download_bytes(
    NetworkEnvironment env, std::string url, DownloadProxyMode proxy_mode, std::optional<std::uint64_t> timeout_secs, std::uint64_t max_bytes,
    bool use_static_roots, bool https_only = false);

// True when the error speaks of a TLS protocol-version refusal (a server that offers only TLS 1.0/1.1).
[[nodiscard]] bool is_legacy_tls_error(const Error& error);
// True for a certificate or TLS failure worth one retry with the built-in roots.
[[nodiscard]] bool is_tls_error(const Error& error);

// The canonical reason phrase of a status code, "<unknown status code>" when it has none.
using http_status::reason_phrase;

}  // namespace tolvane::utils::network
