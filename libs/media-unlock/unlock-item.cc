#include "libs/media-unlock/unlock-item.h"

namespace tolvane::media_unlock {
namespace {

void optional_text(json::Writer& out, const std::optional<std::string>& text) {
  if (text) out.string(*text);
  else out.null();
}

}  // namespace

void UnlockItem::serialize_json(json::Writer& out) const {
  out.begin_object();
  out.key("name").string(name);
  out.key("status").string(status);
  out.key("region");
  optional_text(out, region);
  out.key("check_time");
  optional_text(out, check_time);
  out.end_object();
}

std::string UnlockItem::to_json() const {
  json::Writer out;
  serialize_json(out);
  return out.take();
}

void serialize_unlock_items(json::Writer& out, const std::vector<UnlockItem>& items) {
  out.begin_array();
  for (const auto& item : items) item.serialize_json(out);
  out.end_array();
}

std::string unlock_items_json(const std::vector<UnlockItem>& items) {
  json::Writer out;
  serialize_unlock_items(out, items);
  return out.take();
}

}  // namespace tolvane::media_unlock
