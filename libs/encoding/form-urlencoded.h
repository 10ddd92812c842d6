// The application/x-www-form-urlencoded serializer of the WHATWG URL Standard: the form bodies and
// queries the program sends. Names and values are taken as bytes: ASCII letters, digits and "*-._"
// stay, a blank becomes '+', every other byte is a '%' and two upper-case hex digits; the pairs are
// joined by '&' in the order given.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tolvane::encoding {

[[nodiscard]] std::string form_urlencoded_serialize(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tolvane::encoding
