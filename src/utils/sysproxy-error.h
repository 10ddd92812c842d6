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

// `SysproxyPartialWrite`: the marker of a chain whose write left one of its two writes done and the
// other not. It is a context layer with this text, and a flag beside the kind's code, so that the
// layers wrapped around it later still show it; a chain that had another kind takes the
// system-proxy kind with no code of the six.
inline constexpr std::string_view kSysproxyPartialWrite =
    "the system proxy was left partly applied; turning it off was attempted";
// Adds the marker as the outermost layer (the chain is returned as it is when it has one already).
[[nodiscard]] Error mark_partial_write(Error error);
[[nodiscard]] bool has_partial_write(const Error& error);

// One chain carrying a failure and the failure of the roll-back that followed it. The earlier chain
// stays outermost with "the rollback that followed also failed: {rollback}", unless only the
// roll-back carries a system-proxy error: then that chain stays, with "this rollback followed an
// earlier failure: {earlier}", so the code survives. The result is marked partial when either side
// was.
[[nodiscard]] Error format_rollback_error(Error earlier, Error rollback);

}  // namespace tolvane::utils
