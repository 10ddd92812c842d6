/*
 * Turns a provider's raw answers into the finished record and hands that record to the
 * application. Registration calls make_platform, which asks the provider for each fact once and
 * passes the answers through the pure rules for product name, architecture and privilege. Facts
 * the provider could not supply become the text "Null" or, for the administrator flag, false, so
 * building a record has no failure path of its own.
 */
#include "system-info/platform-record.h"

#include <charconv>

#include <fmt/format.h>

#include "libs/base/clock.h"
#include "platform/shell/app.h"

namespace tolvane::system_info {

std::string windows_product_name(std::string product, std::optional<std::string_view> build) {
  if (!build) return product;
  std::uint32_t number = 0;
  auto [end, ec] = std::from_chars(build->data(), build->data() + build->size(), number);
  // The whole text must be digits: "22000x" parses as 22000 but stops before the end, so the name
  // stays. Empty text and numbers beyond 32 bits set ec and leave it alone too.
  if (ec != std::errc() || end != build->data() + build->size() || number < 22000) return product;
  constexpr std::string_view from = "Windows 10 ", to = "Windows 11 ";
  // The trailing space is part of the match, so a bare "Windows 10" is kept. The search resumes
  // behind each replacement.
  for (std::size_t at = product.find(from); at != std::string::npos; at = product.find(from, at + to.size()))
    product.replace(at, from.size(), to);
  return product;
}

std::string_view architecture_name(std::uint32_t code) {
  switch (code) {
    case 0: return "x86";
    case 1: return "mips";
    case 2: return "alpha";
    case 3: return "powerpc";
    case 5: return "arm";
    case 6: return "ia64";
    case 7: return "alpha64";
    case 9: return "x86_64";
    case 10: return "ia32";
    case 12: return "arm64";
    case 13: return "arm";
    case 14: return "ia32";
    default: return "x86_64";
  }
}

PrivilegeLevel privilege_level(const TokenFacts& token) {
  if (token.elevation_full) return PrivilegeLevel::Elevated;
  // High integrity counts only with confirmed membership; an unanswered question reads as no.
  // System integrity without full elevation ends in NotPrivileged.
  if (token.integrity == TokenFacts::Integrity::High && token.administrators_member.value_or(false))
    return PrivilegeLevel::HighIntegrityAdministrator;
  return PrivilegeLevel::NotPrivileged;
}

bool is_administrator(const std::optional<TokenFacts>& token) {
  return token && privilege_level(*token) != PrivilegeLevel::NotPrivileged;
}

std::string version_text(std::uint64_t major, std::uint64_t minor, std::uint64_t patch, std::string_view pre,
                         std::string_view build) {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += fmt::format("-{}", pre);
  if (!build.empty()) out += fmt::format("+{}", build);
  return out;
}

Platform make_platform(PlatformInfoProvider& provider, std::string app_version) {
  Platform p;
  p.app_version = std::move(app_version);
  p.app_is_admin = is_administrator(provider.token());
  p.system_name = provider.system_name();
  auto build = provider.build_number();
  auto product = provider.product_name();
  p.system_version = product ? windows_product_name(std::move(*product), build) : "Null";
  p.system_kernel_version = build.value_or("Null");
  p.system_arch = std::string(architecture_name(provider.architecture_code()));
  p.app_core_mode = "NotRunning";
  // Read after the provider has answered, so uptime excludes the time spent gathering facts.
  p.start_instant = clock().steady_now();
  return p;
}

Status register_platform_state(const platform::shell::AppHandle& app, PlatformInfoProvider& provider,
                               std::string app_version) {
  // A second registration keeps the record that is already there.
  app.manage(std::make_shared<PlatformState>(make_platform(provider, std::move(app_version))));
  return {};
}

}  // namespace tolvane::system_info
