// The stand-in core's request logs, which tests read to see what reached the core: one JSON line per
// request, written with one append so the lines of concurrent requests never interleave. A line holds
// "line" (the request line as received), "method", "target" (as received), "headers" ([name, value]
// pairs in order) and "body".
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "libs/transport/http-message.h"

namespace tolvane::peers::core {

// The request's header fields as [name, value] pairs, in the order they came.
[[nodiscard]] nlohmann::json header_pairs(const transport::Request& req);
// Appends `line` and a line break to `file` (created 0600); a file that cannot be opened is skipped.
void append_json_line(const std::filesystem::path& file, const nlohmann::json& line);
// Appends the request's line as above.
void append_request_line(const std::filesystem::path& file, const transport::Request& req);

}  // namespace tolvane::peers::core
