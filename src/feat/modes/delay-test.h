// The delay test: how long a web address takes to reach the way the user's own programs reach it,
// through the core's mixed port while the system proxy or TUN is on, directly otherwise.
//
// An https address is measured to the end of the TLS handshake with the target (through a CONNECT
// tunnel when proxied; no HTTP request goes over TLS); a plain one to the first bytes of the answer
// to one HEAD request. The whole probe has 10 s on the process clock; past that it is dropped with
// its connection and the answer is 10000. The TLS client is built once, on first use, from the roots
// the probe is given (the program's compiled-in set), and offers no protocol negotiation list.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"

namespace tolvane::feat::modes {

inline constexpr std::chrono::seconds kDelayLimit{10};
inline constexpr std::uint32_t kNoAnswerDelay = 10000;

// Where one probe goes: worked out from the address alone.
struct DelayTarget {
  std::string url;    // as the caller gave it
  bool secure = false;  // the scheme is "https"
  std::string host;   // as the URL gives it; an IPv6 literal keeps its brackets
  std::uint16_t port = 0;  // the explicit port, else 443 or 80
};

// Refuses a text holding a control character or a space ("Invalid URL: control character or
// space"), one that does not parse (the parser's text) and one without a host ("Invalid URL: no
// host"), so the request line can never carry a line break; every other address goes out as given.
[[nodiscard]] Result<DelayTarget> delay_target(std::string_view url);

// Whether the TLS client can name the server: a DNS name by its letters, digits, hyphens,
// underscores and dots (labels of 1 to 63, 253 in all, a trailing dot allowed).
[[nodiscard]] bool valid_dns_name(std::string_view host);

class DelayProbe {
 public:
  explicit DelayProbe(std::string roots_pem);
  ~DelayProbe();
  DelayProbe(const DelayProbe&) = delete;
  DelayProbe& operator=(const DelayProbe&) = delete;

  // The delay in whole milliseconds (at least 1), 10000 when the probe did not end within 10 s, or
  // the probe's error.
  [[nodiscard]] runtime::Task<Result<std::uint32_t>> test_delay(std::string url);

  struct TlsClient;

 private:
  // The shared client, built by the first caller while the others wait.
  [[nodiscard]] Result<std::shared_ptr<const TlsClient>> tls_client();

  std::string roots_pem_;
  std::once_flag built_once_;
  std::optional<Result<std::shared_ptr<const TlsClient>>> built_;
};

}  // namespace tolvane::feat::modes
