/*
 * Looks up, replaces and removes fields by linear scan of one ordered vector, matching names
 * through a single case-blind comparison.
 */
#include "libs/transport/http-message.h"

#include <algorithm>

#include "libs/base/ascii.h"

namespace tolvane::transport {

bool same_name(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

// The view points into the stored value, so a later change to the fields can invalidate it.
std::optional<std::string_view> Fields::find(std::string_view name) const {
  for (const auto& f : fields_)
    if (same_name(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

void Fields::set(std::string_view name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return same_name(f.name, name); });
  if (it == fields_.end()) {
    fields_.push_back({std::string(name), std::move(value)});
    return;
  }
  // Overwriting in place keeps the first field's position and spelling: setting `a` to 9 in A:1,
  // B:2, a:3 leaves A:9, B:2.
  it->value = std::move(value);
  fields_.erase(std::remove_if(std::next(it), fields_.end(), [&](const Field& f) { return same_name(f.name, name); }),
                fields_.end());
}

void Fields::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return same_name(f.name, name); });
}

}  // namespace tolvane::transport
