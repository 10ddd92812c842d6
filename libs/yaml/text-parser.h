// libyaml's parser over a text held by the caller, and the guard that frees one event: the two
// readers of this library (the document and the one-pass key scan) walk events the same way.
#pragma once

#include <yaml.h>

#include <string_view>

namespace tolvane::yaml::detail {

class TextParser {
 public:
  explicit TextParser(std::string_view text) {
    yaml_parser_initialize(&p_);
    yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~TextParser() { yaml_parser_delete(&p_); }
  TextParser(const TextParser&) = delete;
  TextParser& operator=(const TextParser&) = delete;

  // The next event; false on a syntax error (the parser keeps its text and mark).
  bool next(yaml_event_t& ev) { return yaml_parser_parse(&p_, &ev) != 0; }
  const yaml_parser_t& raw() const { return p_; }

 private:
  yaml_parser_t p_;
};

// Frees the event when it goes; a zeroed event is freed safely too.
struct EventGuard {
  yaml_event_t& ev;
  ~EventGuard() { yaml_event_delete(&ev); }
};

}  // namespace tolvane::yaml::detail
