// The standard reason phrase of an HTTP status code, as clients show a status ("404 Not Found") in
// their failure texts. A table of the protocol's own words, shared by every HTTP client of the
// program so that one status reads the same in every message.
#pragma once

#include <string_view>

namespace tolvane::http_status {

// The canonical reason phrase of a status code, "<unknown status code>" when it has none.
[[nodiscard]] std::string_view reason_phrase(unsigned status);

}  // namespace tolvane::http_status
