// libyaml's parser over a text held by the caller, and the guard that frees one event: the two
// readers of this library (the document and the one-pass key scan) walk events the same way.
#pragma once

#include <yaml.h>

#include <memory>
#include <string_view>

namespace tolvane::yaml::detail {

class TextParser {
 public:
  // Decoded beforehand, the parser holds a copy of the whole text; `decoded_beforehand` false: the
  // reader decodes it a piece at a time itself, as libyaml always does.
  explicit TextParser(std::string_view text, bool decoded_beforehand = true);
  ~TextParser();
  TextParser(const TextParser&) = delete;
  TextParser& operator=(const TextParser&) = delete;

  // The next event; false on a syntax error (the parser keeps its text and mark).
  bool next(yaml_event_t& ev) { return yaml_parser_parse(&p_, &ev) != 0; }
  const yaml_parser_t& raw() const { return p_; }

 private:
  yaml_parser_t p_;
  // The whole text as libyaml's reader would have decoded it, when that is known beforehand.
  std::unique_ptr<unsigned char[]> decoded_;
  yaml_char_t* own_buffer_ = nullptr;  // libyaml's own buffer, given back before the parser goes
};

// Frees the event when it goes; a zeroed event is freed safely too.
struct EventGuard {
  yaml_event_t& ev;
  ~EventGuard() { yaml_event_delete(&ev); }
};

}  // namespace tolvane::yaml::detail
