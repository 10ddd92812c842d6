#include "libs/yaml/plain-mapping.h"

#include <yaml.h>

#include <unordered_set>

#include "libs/yaml/scalar.h"
#include "libs/yaml/text-parser.h"

namespace tolvane::yaml {
namespace {

// Far below the readers' nesting limit (budget.h), so that a text the pass accepts is never one
// they refuse for its depth.
constexpr std::size_t kPlainDepth = 64;

// One open collection: a mapping keeps its keys seen so far and whether its next node is a key.
struct OpenNode {
  bool mapping = false;
  bool expect_key = true;
  std::unordered_set<std::string> keys;
};

}  // namespace

std::optional<std::vector<std::string>> plain_mapping_keys(std::string_view text) {
  // Read as libyaml's reader reads, a piece at a time: decoding the text beforehand would hold a
  // second copy of it, and this pass exists to keep a large subscription's check small.
  detail::TextParser parser(text, false);
  std::vector<OpenNode> open;
  std::vector<std::string> top;
  bool had_document = false, had_root = false;
  for (;;) {
    yaml_event_t event{};
    detail::EventGuard guard{event};
    if (!parser.next(event)) return std::nullopt;
    switch (event.type) {
      case YAML_STREAM_START_EVENT: break;
      case YAML_STREAM_END_EVENT:
        if (!had_root) return std::nullopt;
        return top;
      case YAML_DOCUMENT_START_EVENT:
        if (had_document) return std::nullopt;  // a second document: `parse` refuses it
        had_document = true;
        break;
      case YAML_DOCUMENT_END_EVENT: break;
      case YAML_ALIAS_EVENT: return std::nullopt;
      case YAML_SCALAR_EVENT: {
        if (event.data.scalar.anchor || event.data.scalar.tag) return std::nullopt;
        if (open.empty()) return std::nullopt;  // a root that is no mapping
        OpenNode& parent = open.back();
        if (parent.mapping && parent.expect_key) {
          std::string key(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
          const bool plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
          if (plain && classify_plain(key) != PlainKind::String) return std::nullopt;
          if (open.size() == 1) top.push_back(key);
          if (!parent.keys.insert(std::move(key)).second) return std::nullopt;
        }
        if (parent.mapping) parent.expect_key = !parent.expect_key;
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool mapping = event.type == YAML_MAPPING_START_EVENT;
        const auto& anchor = mapping ? event.data.mapping_start.anchor : event.data.sequence_start.anchor;
        const auto& tag = mapping ? event.data.mapping_start.tag : event.data.sequence_start.tag;
        if (anchor || tag) return std::nullopt;
        if (open.empty()) {
          if (had_root || !mapping) return std::nullopt;
          had_root = true;
        } else if (open.back().mapping && open.back().expect_key) {
          return std::nullopt;  // a collection as a key
        }
        if (open.size() >= kPlainDepth) return std::nullopt;
        open.push_back(OpenNode{mapping, true, {}});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        open.pop_back();
        if (!open.empty() && open.back().mapping) open.back().expect_key = !open.back().expect_key;
        break;
      case YAML_NO_EVENT: return std::nullopt;
    }
  }
}

}  // namespace tolvane::yaml
