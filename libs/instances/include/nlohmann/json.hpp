// nlohmann::json as the tree includes it (`#include <nlohmann/json.hpp>`): the library's own header,
// then its two JSON types, their serializer and their parser of strings declared as instantiated once,
// in json-instances.cc. Without this every source that uses a JSON value generated the same class
// members, parser and serializer again: at -O0 and -Og about half of a batch's JSON code.
//
// Every target that links nlohmann_json::nlohmann_json sees this header first (cmake/Dependencies.cmake
// adds this folder to the imported target and links tolvane_json_instances with it). Inline members
// stay inlinable at -O2; only the copies no call inlines are shared.
#pragma once

#include_next <nlohmann/json.hpp>

#ifdef TOLVANE_JSON_INSTANTIATE
#define TOLVANE_JSON_INSTANCE template
#else
#define TOLVANE_JSON_INSTANCE extern template
#endif

NLOHMANN_JSON_NAMESPACE_BEGIN
TOLVANE_JSON_INSTANCE class basic_json<>;
TOLVANE_JSON_INSTANCE class basic_json<ordered_map>;
namespace detail {
TOLVANE_JSON_INSTANCE class serializer<json>;
TOLVANE_JSON_INSTANCE class serializer<ordered_json>;
// json::parse of a std::string reads it through this adapter.
using string_input = iterator_input_adapter<std::string::const_iterator>;
TOLVANE_JSON_INSTANCE class lexer<json, string_input>;
TOLVANE_JSON_INSTANCE class lexer<ordered_json, string_input>;
TOLVANE_JSON_INSTANCE class parser<json, string_input>;
TOLVANE_JSON_INSTANCE class parser<ordered_json, string_input>;
TOLVANE_JSON_INSTANCE class json_sax_dom_parser<json>;
TOLVANE_JSON_INSTANCE class json_sax_dom_parser<ordered_json>;
TOLVANE_JSON_INSTANCE class json_sax_dom_callback_parser<json>;
TOLVANE_JSON_INSTANCE class json_sax_dom_callback_parser<ordered_json>;
}  // namespace detail
NLOHMANN_JSON_NAMESPACE_END

#undef TOLVANE_JSON_INSTANCE
