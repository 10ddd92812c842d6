#include "core-controller/records/json-out.h"

#include <array>
#include <charconv>

#include "libs/json/writer.h"

namespace tolvane::core_controller::json_out {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Which bytes need an escape: 0 none, else the letter of the short form or 'u'.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr auto kEscape = make_escape_table();
}  // namespace

void string(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  for (; p != end; ++p) {
    const char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out.append(run, static_cast<std::size_t>(p - run));
    out.push_back('\\');
    if (e == 'u') {
      const auto c = static_cast<unsigned char>(*p);
      out += "u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(e);
    }
    run = p + 1;
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

void unsigned_int(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void signed_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void string_list(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  bool first = true;
  for (const auto& s : items) {
    if (!first) out.push_back(',');
    first = false;
    string(out, s);
  }
  out.push_back(']');
}

void value(std::string& out, const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::null: out += "null"; return;
    case JsonValue::value_t::boolean: boolean(out, v.get<bool>()); return;
    case JsonValue::value_t::number_unsigned: unsigned_int(out, v.get<std::uint64_t>()); return;
    case JsonValue::value_t::number_integer: signed_int(out, v.get<std::int64_t>()); return;
    case JsonValue::value_t::number_float: json::append_float(out, v.get<double>()); return;
    case JsonValue::value_t::string: string(out, v.get_ref<const std::string&>()); return;
    case JsonValue::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        value(out, item);
      }
      out.push_back(']');
      return;
    }
    case JsonValue::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        key(out, k, first);
        first = false;
        value(out, item);
      }
      out.push_back('}');
      return;
    }
    default: out += "null"; return;
  }
}

void other_fields(std::string& out, const OtherFields& fields, bool first) {
  for (const auto& [k, v] : fields) {
    key(out, k, first);
    first = false;
    value(out, v);
  }
}

}  // namespace tolvane::core_controller::json_out
