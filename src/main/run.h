// `run`: the back end's entry on the main thread, called once the shared runtime is registered.
// Its result is the process exit code.
#pragma once

namespace tolvane::main {

[[nodiscard]] int run();

}  // namespace tolvane::main
