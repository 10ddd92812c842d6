// Log-safe forms of subscription addresses, and the file name an address suggests.
//
// Subscription URLs carry account tokens in their paths and queries, so nothing the program logs,
// shows or answers may hold one unmasked: long path segments, query values and user information
// become "***", while scheme, host and short segments stay readable for diagnosis.
#pragma once

#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace tolvane::utils::help {

[[nodiscard]] std::string mask_url(std::string_view url);
// Every "http://" or "https://" token of the text masked; the rest unchanged.
[[nodiscard]] std::string mask_urls_in_text(std::string_view text);
// The same error with every message of its chain masked so; its kind and code are kept.
[[nodiscard]] Error mask_urls_in_error(const Error& error);
// The last path segment before the query, percent-decoded (invalid UTF-8 replaced by U+FFFD).
[[nodiscard]] std::string url_file_name(std::string_view url);

}  // namespace tolvane::utils::help
