// The proxy environment commands the user pastes into a terminal: the shell named by `env_type`
// gets the variables that point its programs at the core's mixed port.
//
// The host comes from CLASH_ZELTO_TAM_IP, else the setting `proxy_host`, else 127.0.0.1. Either can
// hold anything (the setting may come from a restored backup), and the text is run by a shell, so only
// an IPv4 or IPv6 address or a host name of letters, digits, hyphens and dots is ever copied; an IPv6
// address is written in brackets, once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/runtime/task-type.h"
#include "src/feat/modes/mode-services.h"

namespace tolvane::feat::modes {

inline constexpr std::string_view kEnvHostVariable = "CLASH_ZELTO_TAM_IP";

// The host as the commands write it ("[::1]" for ::1 or [::1]), or nothing when it is none of the
// three allowed forms.
[[nodiscard]] std::optional<std::string> env_proxy_host(std::string_view host);

// The commands for `env_type` ("cmd", "powershell", "nushell", "fish", "bash", compared exactly)
// with a host already in its written form; nothing for any other shell name.
[[nodiscard]] std::optional<std::string> clash_env_text(std::string_view env_type, std::string_view host,
                                                        std::uint16_t port);

// Puts the commands on the shell's clipboard. Failures (unknown shell, refused host, clipboard
// unavailable) are logged under "[ProxMode]", never answered.
[[nodiscard]] runtime::Task<void> copy_clash_env(ModeServices& services);

}  // namespace tolvane::feat::modes
