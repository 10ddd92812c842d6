/*
 * Pins the text contract the front end relies on: the key of each notice status, and the event
 * name and JSON payload each event kind turns into. No window or runtime takes part; values are
 * built and converted directly. Expected values are spelled out literally, so a renamed key or a
 * reordered event kind fails here.
 */
#include "src/notify/contract.h"

#include <set>

#include <gtest/gtest.h>

namespace tolvane::notify {
namespace {

TEST(NoticeStatusKeys, ThirtyFourDistinctKeysInCodeOrder) {
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < kNoticeStatusCount; ++i) {
    auto key = notice_status_text(static_cast<NoticeStatus>(i));
    // The set stores views, not copies, so the key texts must outlive the loop. A repeated key
    // fails its insert and is printed.
    EXPECT_TRUE(seen.insert(key).second) << key;
    for (char c : key) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_' || c == ':') << key;
    bool has_area = key.find("::") != std::string_view::npos;
    // The keys without an area sit at exactly these four enum values. A status inserted ahead of
    // 17 shifts them, and this line has to follow.
    bool no_area = i == 0 || i == 14 || i == 15 || i == 17;
    EXPECT_EQ(has_area, !no_area) << key;
  }
  EXPECT_EQ(seen.size(), 34u);
  EXPECT_EQ(notice_status_key(NoticeStatus::Info), Json("info"));
  EXPECT_EQ(notice_status_key(NoticeStatus::MixedPortFallbackError), Json("mixed_port::fallback_error"));
  EXPECT_EQ(notice_status_text(NoticeStatus::UpdateFailed), "update_failed");
}

TEST(EventContract, WireNamesAndPayloadsOfAllElevenKinds) {
  struct Case {
    FrontendEvent event;
    std::string_view name;
    Json payload;
  };
  auto message = std::make_shared<const std::string>("ok");
  // Rows stand in the numeric order of the event kinds, because the loop compares each kind with
  // its row index. A new kind needs its row at the matching place.
  std::vector<Case> cases;
  cases.push_back({FrontendEvent::refresh_clash_config(), "zelto://refresh-clash-config", "yes"});
  cases.push_back({FrontendEvent::refresh_zelto_config(), "zelto://refresh-zelto-config", "yes"});
  cases.push_back({FrontendEvent::refresh_profiles(), "zelto://refresh-profiles", "yes"});
  cases.push_back({FrontendEvent::refresh_proxy_config(), "zelto://refresh-proxy-config", nullptr});
  cases.push_back({FrontendEvent::notice(NoticeStatus::Info, message), "zelto://notice-message",
                   Json::array({"info", "ok"})});
  cases.push_back({FrontendEvent::profile_changed("uid1"), "profile-changed", "uid1"});
  cases.push_back({FrontendEvent::timer_updated("uid1"), "zelto://timer-updated", "uid1"});
  cases.push_back({FrontendEvent::profile_update_started("uid1"), "profile-update-started", Json{{"uid", "uid1"}}});
  cases.push_back(
      {FrontendEvent::profile_update_completed("uid1"), "profile-update-completed", Json{{"uid", "uid1"}}});
  cases.push_back({FrontendEvent::run_state_changed(Json{{"running", true}}), "zelto://run-state-changed",
                   Json{{"running", true}}});
  cases.push_back({FrontendEvent::pending_failures_changed(), "zelto://pending-failures-changed", nullptr});
  ASSERT_EQ(cases.size(), kFrontendEventKindCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].event.kind), i);
    // The kind is read before this line because the event is moved away here. The move also lets
    // the notice row give up its reference to the message, which the use count at the end depends
    // on.
    auto [name, payload] = event_contract_entry(std::move(cases[i].event));
    EXPECT_EQ(name, cases[i].name);
    EXPECT_EQ(payload, cases[i].payload) << name;
    // Rows 5, 7 and 8 are the profile-changed, profile-update-started and profile-update-completed
    // events, whose names carry no scheme.
    EXPECT_EQ(name.starts_with("zelto://"), i != 5 && i != 7 && i != 8) << name;
  }
  // The notice event held one reference; converting released it.
  EXPECT_EQ(message.use_count(), 1);
}

TEST(EventContract, MessagesAndUidsComeOutUnchanged) {
  auto empty = event_contract_entry(FrontendEvent::notice(NoticeStatus::Info, std::make_shared<const std::string>()));
  EXPECT_EQ(empty.second, Json::array({"info", ""}));
  // Quotes, a line break and multi-byte characters would show any escaping that is applied twice
  // or left in the text.
  std::string odd = "say \"hi\"\n\xc3\xbc\xe2\x82\xac";
  auto quoted = platform::shell::answer_tree(event_contract_entry(
      FrontendEvent::notice(NoticeStatus::CoreStartError, std::make_shared<const std::string>(odd))).second);
  EXPECT_EQ(quoted[1].get<std::string>(), odd);
  EXPECT_EQ(quoted[0], "core_start::error");

  for (std::string uid : {std::string(), std::string(300, 'x'), std::string("\xe4\xb8\xad")}) {
    EXPECT_EQ(event_contract_entry(FrontendEvent::profile_changed(uid)).second, Json(uid));
    EXPECT_EQ(event_contract_entry(FrontendEvent::profile_update_completed(uid)).second, (Json{{"uid", uid}}));
  }
  EXPECT_EQ(event_contract_entry(FrontendEvent::run_state_changed(nullptr)).second, Json(nullptr));
}

}  // namespace
}  // namespace tolvane::notify
