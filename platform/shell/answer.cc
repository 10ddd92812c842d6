/*
 * Builds answers from ready JSON text and turns either form of answer into text or a tree. Writing
 * goes through the append function, so both forms are serialized in one place, while reading an
 * encoded answer as a tree parses its text anew on each call.
 */
#include "platform/shell/answer.h"

namespace tolvane::platform::shell {

Answer encoded_answer(std::string_view json_text) {
  Answer answer;
  answer.value_ = Answer::Encoded{std::string(json_text)};
  return answer;
}

bool is_encoded_answer(const Answer& answer) { return std::holds_alternative<Answer::Encoded>(answer.value_); }

std::string answer_text(const Answer& answer) {
  std::string out;
  append_answer_text(out, answer);
  return out;
}

void append_answer_text(std::string& out, const Answer& answer, std::string_view tail) {
  if (const auto* encoded = std::get_if<Answer::Encoded>(&answer.value_)) {
    out.reserve(out.size() + encoded->text.size() + tail.size());
    out += encoded->text;
  } else {
    // The replace handler matters: the default one throws on invalid UTF-8.
    const std::string text = std::get<Json>(answer.value_).dump(-1, ' ', false, Json::error_handler_t::replace);
    out.reserve(out.size() + text.size() + tail.size());
    out += text;
  }
  out += tail;
}

Json answer_tree(const Answer& answer) {
  // Parsing throws if the text is not JSON, and comparing answers passes through here.
  if (const auto* encoded = std::get_if<Answer::Encoded>(&answer.value_)) return Json::parse(encoded->text);
  return std::get<Json>(answer.value_);
}

}  // namespace tolvane::platform::shell
