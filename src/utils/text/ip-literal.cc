#include "src/utils/text/ip-literal.h"

#include <arpa/inet.h>

#include <string>

namespace tolvane::utils::text {

bool is_ipv4_literal(std::string_view text) {
  in_addr a{};
  return ::inet_pton(AF_INET, std::string(text).c_str(), &a) == 1;
}

bool is_ipv6_literal(std::string_view text) {
  in6_addr a{};
  return ::inet_pton(AF_INET6, std::string(text).c_str(), &a) == 1;
}

}  // namespace tolvane::utils::text
