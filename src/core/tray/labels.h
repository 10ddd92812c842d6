// What a proxy item of the tray shows: the URL a group is tested with (whose recorded delays the
// labels show), a record's delay for that URL, and the node label "name   | 123ms".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core-controller/records/proxy-view.h"
#include "src/config/profiles.h"
#include "src/config/zelto.h"

namespace tolvane::core::tray {

// The built-in test URL: a plain-HTTP check endpoint that answers 204.
inline constexpr std::string_view kDefaultLatencyTestUrl = "http://cp.cloudflare.com/generate_204";
inline constexpr std::int64_t kDefaultLatencyTimeoutMs = 10000;

// The first non-blank of the current profile's URL for the group, the group's own test URL and the
// settings' default; it is used, trimmed and as written, when it starts with "http://" or
// "https://" (scheme in any case) and reads as an address with a host; otherwise, or when none is
// set, the built-in URL. A rejected candidate does not fall through to the next one.
[[nodiscard]] std::string latency_test_url(const core_controller::ProxyViewGroup& group, const config::IZelto& settings,
                                           const config::IProfiles& profiles);

// `default_latency_timeout` when it is above 0, else 10000 ms.
[[nodiscard]] std::int64_t latency_timeout_ms(const config::IZelto& settings);

// The last delay the record has for `url`: the history of its entry for the URL when it has one
// (even an empty one), else its own history; none when that is empty or the record is missing.
[[nodiscard]] std::optional<std::uint16_t> record_delay_for_url(
    const std::map<std::string, core_controller::ProxyViewRecord>& records, std::string_view record_id,
    std::string_view url);
// The same for a record already found.
[[nodiscard]] std::optional<std::uint16_t> record_delay(const core_controller::ProxyViewRecord& record,
                                                        std::string_view url);

// The member's name, "   | " and its delay: "123ms" below the time-out, "T/O" at 0 or from the
// time-out on, "-ms" when none is recorded. A group member follows its selection chain (at most 8
// groups) to a node; where the chain breaks, the group's own delay for the URL is shown.
[[nodiscard]] std::string format_node_label(const core_controller::ProxyView& view,
                                            const core_controller::ProxyViewMember& member, std::string_view url,
                                            const config::IZelto& settings);
// The label of that form for a name and its delay, and its part after the name's "   | ".
[[nodiscard]] std::string node_label(std::string_view name, std::optional<std::uint16_t> delay,
                                     const config::IZelto& settings);
struct DelayText {
  char text[8];
  std::size_t size;
  [[nodiscard]] std::string_view view() const { return {text, size}; }
};
[[nodiscard]] DelayText delay_text(std::optional<std::uint16_t> delay, const config::IZelto& settings);
// Whether `label` reads name, "   | ", then `delay`, without building it.
[[nodiscard]] bool label_reads(std::string_view label, std::string_view name, std::string_view delay);

// The provider the member's record names, for a node member whose record is a provider's.
[[nodiscard]] std::optional<std::string> member_provider(const core_controller::ProxyView& view,
                                                         const core_controller::ProxyViewMember& member);

// The group of the view with this name: the first of `groups`, else `global` when it has it.
[[nodiscard]] const core_controller::ProxyViewGroup* find_view_group(const core_controller::ProxyView& view,
                                                                     std::string_view name);

}  // namespace tolvane::core::tray
