// What the page receives for a command, a channel message or an event: a JSON tree, or a text that a
// record's own writer already wrote as JSON. The shells splice such a text into their frames as it
// stands, so a large record is not parsed into a tree only to be written again and its members keep
// the order they were written in; a tree is written on the way. The two are told apart by this type,
// never by a marker inside a JSON value, so no tree carries a meaning of its own.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace tolvane::platform::shell {

using Json = nlohmann::json;

class Answer {
 public:
  // null
  Answer() = default;
  // A tree, from anything a JSON value is made of: most answers are one.
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Answer> && std::constructible_from<Json, T>)
  Answer(T&& tree) : value_(Json(std::forward<T>(tree))) {}  // NOLINT(google-explicit-constructor)

  // An answer of a text its writer wrote as JSON; the text must be valid UTF-8 (`text_answer`,
  // ordered-answer.h, repairs one that may not be).
  friend Answer encoded_answer(std::string_view json_text);
  friend bool is_encoded_answer(const Answer& answer);
  // The JSON text the page receives: an encoded answer's text as it stands, a tree dumped with
  // invalid UTF-8 (a core's log line, a file's bytes) as U+FFFD.
  friend std::string answer_text(const Answer& answer);
  // Appends that text and then `tail` to `out`, with room made once for both: an encoded answer's
  // bytes go straight in, with no text of their own on the way.
  friend void append_answer_text(std::string& out, const Answer& answer, std::string_view tail);
  // The answer as a tree, for callers that read into it: an encoded answer's text parsed.
  friend Json answer_tree(const Answer& answer);

  // Equal when their trees are: an encoded answer equals the tree its text reads as.
  friend bool operator==(const Answer& a, const Answer& b) { return answer_tree(a) == answer_tree(b); }

 private:
  struct Encoded {
    std::string text;
  };
  std::variant<Json, Encoded> value_;
};

[[nodiscard]] Answer encoded_answer(std::string_view json_text);
[[nodiscard]] bool is_encoded_answer(const Answer& answer);
[[nodiscard]] std::string answer_text(const Answer& answer);
void append_answer_text(std::string& out, const Answer& answer, std::string_view tail = {});
[[nodiscard]] Json answer_tree(const Answer& answer);

}  // namespace tolvane::platform::shell
