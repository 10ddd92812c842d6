#include "libs/runtime/runtime.h"
#include "src/main/entry.h"
#include "src/main/run.h"

int main(int, char**) {
  return tolvane::main::process_entry(tolvane::main::run, tolvane::runtime::processor_count());
}
