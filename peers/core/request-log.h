// The stand-in core's request logs: every request a log is asked for (the controller's, the mixed
// port's) appended to a file as one JSON line {"method","target","headers","body"}, with the target
// as received and the headers in their order as [name, value] pairs, so a test reads exactly what a
// client sent.
#pragma once

#include <filesystem>

#include "libs/transport/http-message.h"

namespace tolvane::peers::core {

// One write of one line, so that lines of concurrent requests never interleave.
void append_request_line(const std::filesystem::path& file, const transport::Request& req);

}  // namespace tolvane::peers::core
