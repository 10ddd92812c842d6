// The engine run inside the calling process: what the script host runs for the program.
//
// Here nothing bounds one allocation: the watchdog reads the process's resident memory between
// operations, so a single native call (a fill of a 3.5 GiB typed array, the flattening of a 1 GiB
// string) overshoots by its whole size. The program therefore never calls these; it calls the
// functions of script-engine.h, which run them in a script host of their own under a watch that
// kills the host at the bound.
#pragma once

#include <string>
#include <string_view>

#include "src/enhance/script-engine.h"

namespace tolvane::enhance {

[[nodiscard]] EngineRun evaluate_script_in_process(std::string_view script, std::string config_json,
                                                   std::string_view profile_name, const EngineLimits& limits);
[[nodiscard]] Status check_script_syntax_in_process(std::string script, const EngineLimits& limits);

}  // namespace tolvane::enhance
