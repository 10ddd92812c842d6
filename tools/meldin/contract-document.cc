/*
 * Builds one JSON object from live event values: sample events are constructed, notify splits each
 * into its wire name and payload, and the shell layer turns the payload into a JSON tree. The
 * notice keys come from walking the status codes upwards from zero. Nothing is kept between calls,
 * so a repeated call starts from fresh samples.
 */
#include "tools/meldin/contract-document.h"

#include <string>
#include <vector>

namespace tolvane::tools::meldin {

using notify::FrontendEvent;
using notify::Json;
using notify::NoticeStatus;

Json build_contract() {
  const std::string uid = "sample";
  // Not the declaration order: the scheme-prefixed events first, then the three without.
  std::vector<FrontendEvent> samples;
  samples.push_back(FrontendEvent::refresh_clash_config());
  samples.push_back(FrontendEvent::refresh_zelto_config());
  samples.push_back(FrontendEvent::refresh_profiles());
  samples.push_back(FrontendEvent::refresh_proxy_config());
  samples.push_back(FrontendEvent::notice(NoticeStatus::Info, std::make_shared<const std::string>("ok")));
  samples.push_back(FrontendEvent::timer_updated(uid));
  samples.push_back(FrontendEvent::run_state_changed(Json{{"running", true}}));
  samples.push_back(FrontendEvent::pending_failures_changed());
  samples.push_back(FrontendEvent::profile_changed(uid));
  samples.push_back(FrontendEvent::profile_update_started(uid));
  samples.push_back(FrontendEvent::profile_update_completed(uid));

  Json events = Json::array();
  for (auto& event : samples) {
    // The event is moved from, so the samples are spent after this loop. Their order in the vector
    // is the order of the printed array.
    auto [name, payload] = notify::event_contract_entry(std::move(event));
    Json entry = Json::object();
    entry["name"] = std::string(name);
    entry["sample"] = platform::shell::answer_tree(payload);
    events.push_back(std::move(entry));
  }
  Json notices = Json::array();
  // The index is cast straight to the enum, so the status codes must run from zero without gaps.
  for (std::size_t code = 0; code < notify::kNoticeStatusCount; ++code)
    notices.push_back(notify::notice_status_key(static_cast<NoticeStatus>(code)));

  Json document = Json::object();
  document["version"] = 1u;
  document["events"] = std::move(events);
  document["noticeStatuses"] = std::move(notices);
  return document;
}

}  // namespace tolvane::tools::meldin
