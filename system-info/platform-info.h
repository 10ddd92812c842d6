// Where the system information comes from: a provider of the few facts the record needs, so that
// the rules over them (the product-name rule, the architecture table, the privilege decision) stay
// pure and are tested with a provider that answers as a Windows machine would.
//
// On this machine the facts are Linux's own: the system's name and kernel release from uname, the
// product name from PRETTY_NAME of /etc/os-release, the machine's architecture mapped onto the
// processor-architecture codes, and administrator meaning effective uid 0. A test that runs as root
// but needs the program to behave as a user whose token is not elevated (an administrator before the
// elevation prompt, as a Windows user starts it) sets TOLVANE_TOKEN_NOT_ELEVATED=1: the token then
// reports a medium-integrity, unelevated token, while the elevation prompt's stand-in still runs what
// it is asked to with root's rights.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvane::system_info {

// What the process token says, as far as the privilege decision reads it.
struct TokenFacts {
  enum class Integrity { Low, Medium, High, System };
  bool elevation_full = false;  // the token's elevation type is "full"
  Integrity integrity = Integrity::Medium;
  // Membership of the built-in Administrators group, asked only at high integrity; none when the
  // question could not be answered.
  std::optional<bool> administrators_member;
};

class PlatformInfoProvider {
 public:
  virtual ~PlatformInfoProvider() = default;
  [[nodiscard]] virtual std::string system_name() = 0;
  // The product name ("Windows 10 Pro"; here PRETTY_NAME), none when unreadable.
  [[nodiscard]] virtual std::optional<std::string> product_name() = 0;
  // The build number text ("19045"; here the kernel release), none when unreadable.
  [[nodiscard]] virtual std::optional<std::string> build_number() = 0;
  // The processor-architecture code (9 for x86_64, 12 for arm64, …).
  [[nodiscard]] virtual std::uint32_t architecture_code() = 0;
  // The token's facts; none when the token could not be opened or queried.
  [[nodiscard]] virtual std::optional<TokenFacts> token() = 0;
};

class LinuxPlatformInfo final : public PlatformInfoProvider {
 public:
  explicit LinuxPlatformInfo(std::filesystem::path os_release = "/etc/os-release") : os_release_(std::move(os_release)) {}
  std::string system_name() override;
  std::optional<std::string> product_name() override;
  std::optional<std::string> build_number() override;
  std::uint32_t architecture_code() override;
  std::optional<TokenFacts> token() override;

 private:
  std::filesystem::path os_release_;
};

// uname's machine name as the architecture code: x86_64 → 9, aarch64 → 12, i386…i686 → 0,
// armv7l and other 32-bit arm → 5; anything else → 9.
[[nodiscard]] std::uint32_t architecture_code_of_machine(std::string_view machine);

// PRETTY_NAME's value from the text of an os-release file, quotes and escapes removed.
[[nodiscard]] std::optional<std::string> pretty_name_of(std::string_view os_release_text);

}  // namespace tolvane::system_info
