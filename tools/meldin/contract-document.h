// The contract document `meldin` prints: every front-end event with its wire name and a sample
// payload, every notice key, and the contract's version. Built from the back end's own tables.
#pragma once

#include "src/notify/contract.h"

namespace tolvane::tools::meldin {

// A new document with the members "events", "noticeStatuses" and "version" (written in that
// order, since objects keep their keys sorted).
[[nodiscard]] notify::Json build_contract();

}  // namespace tolvane::tools::meldin
