// Whether a text is an IP address as written, for code that must tell an address from a host name
// (the TLS server name, hosts put into shell commands). The forms are inet_pton's: dotted IPv4 and
// IPv6 without brackets or a zone.
#pragma once

#include <string_view>

namespace tolvane::utils::text {

[[nodiscard]] bool is_ipv4_literal(std::string_view text);
[[nodiscard]] bool is_ipv6_literal(std::string_view text);

}  // namespace tolvane::utils::text
