// The engine run inside the calling process: what the script host runs for the program.
//
// Here nothing bounds one allocation: the watchdog reads the process's resident memory between
// operations, so a single native call (a fill of a 3.5 GiB typed array, the flattening of a 1 GiB
// string) overshoots by its whole size. The program therefore never calls these; it calls the
// functions of script-engine.h, which run them in a script host of their own under a watch that
// kills the host at the bound.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "src/enhance/script-engine.h"

namespace tolvane::enhance {

// With `keep`, the run's context is handed to it instead of being released before the answer
// returns, so that a caller can send the answer first and release the context after.
[[nodiscard]] EngineRun evaluate_script_in_process(std::string_view script, std::string config_json,
                                                   std::string_view profile_name, const EngineLimits& limits,
                                                   std::shared_ptr<void>* keep = nullptr);
[[nodiscard]] Status check_script_syntax_in_process(std::string script, const EngineLimits& limits);

// Hands the memory released contexts left free back to the system (the engine's allocator and
// malloc's), and takes the process's resident size then as its lean size: what the watch of later
// runs counts from, so that a run reusing memory an earlier one left free counts it as its own.
// Until it is first called, each run counts from the size it started at.
void give_back_engine_memory();
// The lean size last taken; 0 before the first give-back.
[[nodiscard]] std::size_t lean_resident_bytes();

}  // namespace tolvane::enhance
