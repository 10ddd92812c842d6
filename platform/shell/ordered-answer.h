// Answers whose object members reach the page in the order they were written: a record's own JSON
// text, or an order-keeping tree, carried as an encoded answer (answer.h) that the shells splice
// into their replies as it stands. Bytes that are not UTF-8 become U+FFFD, as in every answer.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell/commands.h"

namespace tolvane::platform::shell {

[[nodiscard]] Answer text_answer(std::string_view json_text);
[[nodiscard]] Answer ordered_answer(const nlohmann::ordered_json& value);
// `head`, the answer's text and `tail` as one text, as a frame around an answer is written: an
// encoded answer's bytes go straight into it, with no text of their own on the way.
[[nodiscard]] std::string framed_answer_text(std::string_view head, const Answer& answer, std::string_view tail);

}  // namespace tolvane::platform::shell
