#include "src/main/run.h"

namespace tolvane::main {

// The start-up sequence (single instance, application build, event loop) comes in here; until it
// does, the program starts and ends at once.
int run() { return 0; }

}  // namespace tolvane::main
