// The system-proxy control's error: six codes, each with its text, carried as the error's kind
// (SystemProxy, the failure as its code) so that any layer of a chain above it still shows which
// failure it was.
//
// The core manager leaves these failures out of the latest Sidecar failure (they have a registry of
// their own, the pending failures), and the command layer answers with the code; both find it by
// the kind alone, never by comparing texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace tolvane::utils {

enum class SysproxyError : std::uint8_t {
  PrivilegeRequired,         // "SYSPROXY_PRIVILEGE_REQUIRED"
  DirectFallback,            // "SYSPROXY_DIRECT_FALLBACK", with a detail
  SidecarWhileServiceReady,  // "SYSPROXY_SIDECAR_WHILE_SERVICE_READY"
  GuardStopped,              // "SYSPROXY_GUARD_STOPPED", with a detail
  CoreNotReady,              // "SYSPROXY_CORE_NOT_READY"
  SystemCallFailed,          // "SYSPROXY_SYSTEM_CALL_FAILED"
};

[[nodiscard]] std::string_view sysproxy_error_code(SysproxyError error);

// The error of that code as the root of a chain; `detail` follows the text of the two variants
// that carry one.
[[nodiscard]] Error sysproxy_error(SysproxyError error, std::string_view detail = {});
// The same as a context layer over a lower failure (its text in front, the failure as its cause).
[[nodiscard]] Error sysproxy_error_over(Error lower, SysproxyError error, std::string_view detail = {});

// The code of the chain's system-proxy error, or none when the chain has none.
[[nodiscard]] std::optional<std::string_view> sysproxy_code_of(const Error& error);

}  // namespace tolvane::utils
