// `run`: the back end's entry on the main thread, called once the shared runtime is registered.
// Its result is the process exit code.
#pragma once

#include "libs/base/error.h"
#include "src/manifest/app-manifest.h"

namespace tolvane::main {

[[nodiscard]] int run();

// The generated application context (manifest, permissions, embedded front end), built on a thread
// with an 8 MiB stack.
[[nodiscard]] Result<manifest::AppManifest> build_context_on_large_stack();

}  // namespace tolvane::main
