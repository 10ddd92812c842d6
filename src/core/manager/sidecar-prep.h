// The small steps of a Sidecar start that hold no state: TUN turned off in the runtime
// configuration of a core that runs without administrator rights, the refusal of a second core
// turned into the translated notice, and the job that ends the core with the program.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "platform/process/process.h"

namespace tolvane::core::manager {

// Parses the runtime configuration, makes "tun" a mapping (a missing one is appended, one of
// another shape, tag included, is replaced by an empty mapping; a tag on a mapping stays), sets its
// "enable" to false in place (or last), and writes the document back.
[[nodiscard]] Result<std::string> check_sidecar_tun_config(std::string_view yaml_text);

// A refusal whose own text starts with "process zelto-mihomo" and ends with "; refusing a second
// core" becomes the translated "core.alreadyRunning" with the refusal as its cause; any other error
// passes unchanged.
[[nodiscard]] Error core_already_running_notice(Error error);

// The job of a freshly started core: its process group, killed when the last holder of the handle
// lets it go. Fails when the child is already gone.
using SidecarJob = platform::process::ProcessGroup;
[[nodiscard]] Result<std::shared_ptr<SidecarJob>> configure_sidecar_job(platform::process::Child& child);

}  // namespace tolvane::core::manager
