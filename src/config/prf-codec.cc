/*
 * Turns parsed JSON values into the parts a record reader needs: json_fields lines up an object's
 * or array's values with the field names, and the optional readers convert one such value each,
 * passing decode errors on.
 */
#include "src/config/prf-codec.h"

#include <fmt/format.h>

namespace tolvane::config::prf {

Result<std::vector<const json::Value*>> json_fields(const json::Value& v, std::string_view record,
                                                    std::span<const std::string_view> names) {
  // Starts with every slot null, so a key that is not given stays null. The pointers refer into
  // `v`, which must outlive the result.
  std::vector<const json::Value*> out(names.size(), nullptr);
  if (v.is_object()) {
    for (const json::Member& m : v.members()) {
      for (std::size_t f = 0; f < names.size(); ++f) {
        // A key that matches no name is ignored without an error.
        if (names[f] == m.key) {
          out[f] = &m.value;  // a repeated key keeps its last value
          break;
        }
      }
    }
    return out;
  }
  if (v.is_array()) {
    const auto& items = v.items();
    // Arrays must match exactly: for three names, two items fail here and four fail below.
    if (items.size() < names.size())
      return std::unexpected(
          json::invalid_length(v, items.size(), fmt::format("{} with {} elements", record, names.size())));
    if (items.size() > names.size())
      return std::unexpected(json::invalid_length(v, items.size(), "fewer elements in array"));
    for (std::size_t f = 0; f < names.size(); ++f) out[f] = &items[f];
    return out;
  }
  return std::unexpected(json::invalid_type(v, record));
}

Result<std::optional<std::string>> json_opt_text(const json::Value* v) {
  // Null is tested first, because a field not given arrives as a null pointer.
  if (!v || v->is_null()) return std::optional<std::string>();
  return std::optional<std::string>(TVN_TRY(json::read_string(*v)));
}

Result<std::optional<bool>> json_opt_flag(const json::Value* v) {
  if (!v || v->is_null()) return std::optional<bool>();
  return std::optional<bool>(TVN_TRY(json::read_bool(*v)));
}

Result<std::optional<std::uint64_t>> json_opt_count(const json::Value* v) {
  if (!v || v->is_null()) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(TVN_TRY(json::read_int<std::uint64_t>(*v)));
}

Result<std::optional<std::map<std::string, std::string>>> json_opt_text_map(const json::Value* v) {
  using Map = std::map<std::string, std::string>;
  if (!v || v->is_null()) return std::optional<Map>();
  if (!v->is_object()) return std::unexpected(json::invalid_type(*v, "a map"));
  Map out;
  for (const json::Member& m : v->members()) {
    auto s = json::read_string(m.value);
    // One value that is not a text fails the whole map.
    if (!s) return std::unexpected(std::move(s).error());
    // Assignment lets a repeated key keep its last value, as in json_fields.
    out[m.key] = std::move(*s);
  }
  return std::optional<Map>(std::move(out));
}

}  // namespace tolvane::config::prf
