/*
 * Runs the start-up callback between building and shutting down the shared runtime, and turns a
 * failed build or an escaped exception into exit code 101.
 */
#include "src/main/entry.h"

#include <csignal>
#include <cstdio>
#include <exception>

#include "libs/base/panic.h"
#include "libs/runtime/runtime.h"
#include "platform/shell/runtime-slot.h"

namespace tolvane::main {

int process_entry(const std::function<int()>& run, unsigned processors) {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    auto built = runtime::Runtime::create(runtime::sizing_for(processors));
    if (!built) {
      std::fprintf(stderr, "[clash-zelto] %s\n", built.error().full().c_str());
      return 101;
    }
    auto rt = *built;
    platform::shell::set_async_runtime(rt);
    // Kept in a local so that the runtime shuts down after `run` has finished and before the code
    // is returned.
    int code = run();
    rt->shutdown();
    return code;
  } catch (...) {
    report_panic(std::current_exception());
    return 101;
  }
}

}  // namespace tolvane::main
