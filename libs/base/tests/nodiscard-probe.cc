// Compiled by the LayoutNodiscard checks, never linked: with PROBE_DROPS a dropped Result and a
// dropped Status must each stop the build; without it, the handled and discarded forms must pass.
#include "libs/base/error.h"

namespace {

tolvane::Status save() { return {}; }
tolvane::Result<int> port() { return 7890; }

[[maybe_unused]] int use() {
#ifdef PROBE_DROPS
  save();
  port();
#endif
  tolvane::discard(save(), "the probe has nothing to save");
  if (auto p = port()) return *p;
  return 0;
}

}  // namespace
