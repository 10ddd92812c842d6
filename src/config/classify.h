// Which kind of failure a configuration check's message describes.
//
// Check failures reach the front end as texts from several producers (the file reader, the YAML
// parser, the script runner, the core's test run, partly in Chinese); the kind travels beside the
// text so the front end can say what to fix. Fragments are tried in a fixed order, ASCII case
// ignored, and the first hit decides; any other text is the core's refusal.
#pragma once

#include <string_view>

#include "src/core/manager/outcome.h"

namespace tolvane::config::validate {

[[nodiscard]] core::manager::ValidationFailureKind classify_error_text(std::string_view message);

}  // namespace tolvane::config::validate
