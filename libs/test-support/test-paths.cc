/*
 * Turns two compile-time macros into functions, so callers need only link.
 */
#include "libs/test-support/test-paths.h"

namespace tolvane::test_support {

const char* source_dir() { return TOLVANE_TREE_SOURCE_DIR; }
const char* binary_dir() { return TOLVANE_TREE_BINARY_DIR; }

}  // namespace tolvane::test_support
