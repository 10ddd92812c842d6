/*
 * Answers the provider's questions from uname, the os-release file, the environment and the
 * effective uid. Each call asks its source afresh and caches nothing, so a change in the
 * environment shows in the next answer. The two free functions hold the text rules and touch no
 * system state, so they work on plain strings.
 */
#include "system-info/platform-info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

namespace tolvane::system_info {

std::uint32_t architecture_code_of_machine(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return 9;
  // The exact names are tested before the prefix below: "arm64" also starts with "arm" and would
  // otherwise give 5.
  if (machine == "aarch64" || machine == "arm64") return 12;
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return 0;
  if (machine.starts_with("arm")) return 5;
  return 9;
}

std::optional<std::string> pretty_name_of(std::string_view text) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string_view value = line.substr(12);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      char quote = value.front();
      value = value.substr(1, value.size() - 2);
      std::string out;
      for (std::size_t i = 0; i < value.size(); ++i) {
        // Inside double quotes a backslash is dropped and the character after it kept, so \"q\"
        // gives "q". Single-quoted text keeps its backslashes, and so does a backslash that ends
        // the value.
        if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
      }
      return out;
    }
    return std::string(value);
  }
  return std::nullopt;
}

std::string LinuxPlatformInfo::system_name() {
  utsname u{};
  if (::uname(&u) != 0) return "Linux";
  return u.sysname;
}

std::optional<std::string> LinuxPlatformInfo::product_name() {
  std::ifstream in(os_release_);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return pretty_name_of(text);
}

std::optional<std::string> LinuxPlatformInfo::build_number() {
  utsname u{};
  if (::uname(&u) != 0) return std::nullopt;
  return std::string(u.release);
}

std::uint32_t LinuxPlatformInfo::architecture_code() {
  utsname u{};
  if (::uname(&u) != 0) return 9;
  return architecture_code_of_machine(u.machine);
}

std::optional<TokenFacts> LinuxPlatformInfo::token() {
  TokenFacts facts;
  const char* limited = std::getenv("TOLVANE_TOKEN_NOT_ELEVATED");
  // Integrity and membership keep their defaults, so this flag alone settles the privilege level
  // here. Only the exact value "1" holds it down.
  facts.elevation_full = ::geteuid() == 0 && !(limited && std::string_view(limited) == "1");
  return facts;
}

}  // namespace tolvane::system_info
