// The standard reason phrase of an HTTP status code, as the download clients write it into their
// failure texts ("404 Not Found").
#pragma once

#include <string_view>

namespace tolvane::curl {

// The canonical reason phrase of a status code, "<unknown status code>" when it has none.
[[nodiscard]] std::string_view reason_phrase(unsigned status);

}  // namespace tolvane::curl
