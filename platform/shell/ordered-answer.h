// Answers whose object members reach the page in the order they were written: a record's own JSON
// text, or an order-keeping tree, carried as an encoded answer (commands.h) that the shells splice
// into their replies as it stands. Bytes that are not UTF-8 become U+FFFD, as in every answer.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell/commands.h"

namespace tolvane::platform::shell {

[[nodiscard]] Json text_answer(std::string_view json_text);
[[nodiscard]] Json ordered_answer(const nlohmann::ordered_json& value);

}  // namespace tolvane::platform::shell
