/*
 * Delays recorded by the core are turned into the text of the tray's proxy items. A test URL is
 * settled for a group first, because it selects which history a delay is read from; the delay is
 * then looked up directly for a node, or through the chain of selections for a group, and
 * formatted against the time-out. The lookups work on a view owned by the caller and change
 * nothing in it.
 */
#include "src/core/tray/labels.h"

#include <fmt/format.h>

#include "libs/base/ascii.h"
#include "libs/base/space.h"
#include "src/config/web-url.h"

namespace tolvane::core::tray {
namespace {

using core_controller::DelayHistory;
using core_controller::Extra;
using core_controller::ProxyView;
using core_controller::ProxyViewGroup;
using core_controller::ProxyViewMember;

bool acceptable(std::string_view candidate) {
  const auto sep = candidate.find("://");
  if (sep == std::string_view::npos) return false;
  if (!((sep == 4 && ascii_iequals(candidate.substr(0, 4), "http")) ||
        (sep == 5 && ascii_iequals(candidate.substr(0, 5), "https"))))
    return false;
  // The URL Standard reads "http:///x" as the host "x"; an address written without one is refused.
  if (sep + 3 >= candidate.size() || candidate[sep + 3] == '/' || candidate[sep + 3] == '\\') return false;
  auto parsed = config::parse_web_url(candidate);
  return parsed && !parsed->host.empty();
}

// The result is a view and not a copy, so the text behind it has to outlive it. `latency_test_url`
// copies its choice into a string before returning.
std::optional<std::string_view> non_blank(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  if (t.empty()) return std::nullopt;
  return t;
}
std::optional<std::string_view> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return non_blank(std::string_view(*text));
}

// Returns a reference into one of the arguments, so both must stay alive while it is used.
const std::vector<DelayHistory>& history_for(const std::vector<DelayHistory>& own,
                                             const std::unordered_map<std::string, Extra>& extra, std::string_view url) {
  // Most records have no history of their own per URL: no key is built (and allocated) for them.
  if (extra.empty()) return own;
  if (auto it = extra.find(std::string(url)); it != extra.end()) return it->second.history;
  return own;
}

std::optional<std::uint16_t> last_delay(const std::vector<DelayHistory>& history) {
  if (history.empty()) return std::nullopt;
  return history.back().delay;
}

// Follows `now` from group to group until it names a node, and gives that node's delay for the
// URL.
std::optional<std::uint16_t> group_member_delay(const ProxyView& view, const ProxyViewMember& member, std::string_view url) {
  std::string current = member.name;
  int hops = 0;
  auto fallback = [&]() -> std::optional<std::uint16_t> {
    // Looks up the member the walk began with, not the group where it stopped, so a broken chain
    // shows the listed group's own figure.
    const ProxyViewGroup* own = find_view_group(view, member.name);
    if (!own) return std::nullopt;
    return last_delay(history_for(own->history, own->extra, url));
  };
  for (;;) {
    const ProxyViewGroup* group = find_view_group(view, current);
    // The walk ends at a name that is no group, at a group with no selection or no members, and at
    // one that selects itself.
    if (!group || !group->now || group->now->empty() || *group->now == current || group->members.empty())
      return fallback();
    ++hops;
    const ProxyViewMember* next = nullptr;
    // `now` is just a name; the matching member supplies the kind and the record id needed to go
    // on.
    for (const auto& m : group->members)
      if (m.name == *group->now) {
        next = &m;
        break;
      }
    if (!next) return fallback();
    switch (next->kind) {
      case ProxyViewMember::Kind::Group:
        // The limit ends loops such as A to B to A, which the self-selection test above does not
        // catch. A node selected by the eighth group is still used; a ninth group is not entered.
        if (hops == 8) return fallback();
        current = next->name;
        continue;
      // A node ends the search even when it has no delay for the URL; the group's own history is
      // not tried then.
      case ProxyViewMember::Kind::Node: return record_delay_for_url(view.records, next->record_id, url);
      case ProxyViewMember::Kind::Unresolved: return fallback();
    }
  }
}

}  // namespace

std::string latency_test_url(const ProxyViewGroup& group, const config::IZelto& settings,
                             const config::IProfiles& profiles) {
  std::optional<std::string_view> candidate;
  if (profiles.current) {
    if (auto item = profiles.get_item(*profiles.current); item && (*item)->latency_test_urls) {
      const auto& urls = *(*item)->latency_test_urls;
      // A blank entry for the group leaves the candidate unset, so the group's own test URL is
      // tried next, just as if there were no entry.
      if (auto it = urls.find(group.name); it != urls.end()) candidate = non_blank(std::string_view(it->second));
    }
  }
  if (!candidate) candidate = non_blank(group.test_url);
  if (!candidate) candidate = non_blank(settings.default_latency_test);
  if (candidate && acceptable(*candidate)) return std::string(*candidate);
  return std::string(kDefaultLatencyTestUrl);
}

std::int64_t latency_timeout_ms(const config::IZelto& settings) {
  if (settings.default_latency_timeout && *settings.default_latency_timeout > 0) return *settings.default_latency_timeout;
  return kDefaultLatencyTimeoutMs;
}

std::optional<std::uint16_t> record_delay_for_url(const std::map<std::string, core_controller::ProxyViewRecord>& records,
                                                  std::string_view record_id, std::string_view url) {
  auto it = records.find(std::string(record_id));
  if (it == records.end()) return std::nullopt;
  return record_delay(it->second, url);
}

std::optional<std::uint16_t> record_delay(const core_controller::ProxyViewRecord& record, std::string_view url) {
  return last_delay(history_for(record.history, record.extra, url));
}

// The pointer refers into `view` and is valid only while that view lives and its groups are not
// changed.
const ProxyViewGroup* find_view_group(const ProxyView& view, std::string_view name) {
  for (const auto& g : view.groups)
    if (g.name == name) return &g;
  if (view.global && view.global->name == name) return &*view.global;
  return nullptr;
}

std::optional<std::string> member_provider(const ProxyView& view, const ProxyViewMember& member) {
  if (member.kind != ProxyViewMember::Kind::Node) return std::nullopt;
  auto it = view.records.find(member.record_id);
  if (it == view.records.end()) return std::nullopt;
  return it->second.source.provider_name;
}

std::string format_node_label(const ProxyView& view, const ProxyViewMember& member, std::string_view url,
                              const config::IZelto& settings) {
  std::optional<std::uint16_t> delay;
  // An unresolved member keeps the delay unset and so gets the "-ms" label.
  switch (member.kind) {
    case ProxyViewMember::Kind::Node: delay = record_delay_for_url(view.records, member.record_id, url); break;
    case ProxyViewMember::Kind::Unresolved: break;
    case ProxyViewMember::Kind::Group: delay = group_member_delay(view, member, url); break;
  }
  return node_label(member.name, delay, settings);
}

// With a time-out of 5000, a delay of 4999 gives "4999ms", 5000 and 0 give "T/O", and no delay
// gives "-ms". The longest text, "65535ms", has 7 characters and fits the 8-byte buffer.
DelayText delay_text(std::optional<std::uint16_t> delay, const config::IZelto& settings) {
  DelayText out{};
  std::string_view fixed = "T/O";
  if (!delay) fixed = "-ms";
  else if (*delay != 0 && *delay < latency_timeout_ms(settings)) {
    out.size = fmt::format_to_n(out.text, sizeof out.text, "{}ms", *delay).size;
    return out;
  }
  fixed.copy(out.text, fixed.size());
  out.size = fixed.size();
  return out;
}

// Used both to build a label and to recognise one, so the two stay in step.
constexpr std::string_view kLabelGap = "   | ";

std::string node_label(std::string_view name, std::optional<std::uint16_t> delay, const config::IZelto& settings) {
  const DelayText text = delay_text(delay, settings);
  std::string out;
  out.reserve(name.size() + kLabelGap.size() + text.size);
  out.append(name).append(kLabelGap).append(text.view());
  return out;
}

bool label_reads(std::string_view label, std::string_view name, std::string_view delay) {
  // The length is compared first, which keeps the `substr` in range and leaves no character
  // unchecked. "HK   | 12ms" is 2 + 5 + 4 = 11 characters, and the three tests then cover all 11.
  return label.size() == name.size() + kLabelGap.size() + delay.size() && label.starts_with(name) &&
         label.substr(name.size(), kLabelGap.size()) == kLabelGap && label.ends_with(delay);
}

}  // namespace tolvane::core::tray
