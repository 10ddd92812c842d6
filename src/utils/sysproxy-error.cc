#include "src/utils/sysproxy-error.h"

#include <array>

namespace tolvane::utils {
namespace {

struct Entry {
  std::string_view code;
  std::string_view text;
};

constexpr std::array<Entry, 6> kEntries = {{
    {"SYSPROXY_PRIVILEGE_REQUIRED", "system proxy write requires elevated privileges"},
    {"SYSPROXY_DIRECT_FALLBACK", "system proxy failed and fell back to direct: "},
    {"SYSPROXY_SIDECAR_WHILE_SERVICE_READY", "system proxy write was refused locally while the service was ready"},
    {"SYSPROXY_GUARD_STOPPED", "system proxy guard stopped after repeated failures: "},
    {"SYSPROXY_CORE_NOT_READY", "the core is not ready, so the system proxy was not enabled"},
    {"SYSPROXY_SYSTEM_CALL_FAILED", "a Windows system call failed while writing the system proxy"},
}};

std::string text_of(SysproxyError error, std::string_view detail) {
  std::string text(kEntries[static_cast<std::size_t>(error)].text);
  if (error == SysproxyError::DirectFallback || error == SysproxyError::GuardStopped) text += detail;
  return text;
}

}  // namespace

std::string_view sysproxy_error_code(SysproxyError error) { return kEntries[static_cast<std::size_t>(error)].code; }

Error sysproxy_error(SysproxyError error, std::string_view detail) {
  return Error(ErrorKind::SystemProxy, text_of(error, detail), static_cast<int>(error));
}

Error sysproxy_error_over(Error lower, SysproxyError error, std::string_view detail) {
  lower.context(text_of(error, detail));
  lower.set_kind(ErrorKind::SystemProxy, static_cast<int>(error));
  return lower;
}

std::optional<std::string_view> sysproxy_code_of(const Error& error) {
  if (!error.is(ErrorKind::SystemProxy) || error.code() < 0 || std::size_t(error.code()) >= kEntries.size())
    return std::nullopt;
  return kEntries[static_cast<std::size_t>(error.code())].code;
}

}  // namespace tolvane::utils
