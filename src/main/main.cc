/*
 * Calls `bound_allocator` before `process_entry` builds the runtime; the latter's result becomes
 * the exit code.
 */
#include "libs/runtime/runtime.h"
#include "platform/shell/memory-return.h"
#include "src/main/entry.h"
#include "src/main/run.h"

int main(int, char**) {
  tolvane::platform::shell::bound_allocator();
  return tolvane::main::process_entry(tolvane::main::run, tolvane::runtime::processor_count());
}
