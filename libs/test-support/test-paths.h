// Where the tests find the source tree (fixtures, the front end's sources) and the build tree (the
// programs in bin/, the helpers in tests/). Every test source gets this header and the two macros
// from its CMake helper; the folders themselves live in one small source compiled per build tree, so
// the tests' own objects are the same in every checkout and a compiler cache shares them.
#pragma once

namespace tolvane::test_support {

const char* source_dir();
const char* binary_dir();

}  // namespace tolvane::test_support
