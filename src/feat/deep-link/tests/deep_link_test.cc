/*
 * Checks the parameter parsing on tables of links, then whole imports against a test store and a
 * loopback server that serves the subscriptions. DeepLinkTest gives its imports a LinkServices,
 * which counts timer refreshes and core updates and can hold back the start-up or fail the append.
 * The events sent to the front end and the captured log pile up over a test, so counts are totals
 * since its start. Addresses made by sub() carry one known token, which expect_masked() looks for
 * in both.
 */
#include "src/feat/deep-link/deep-link.h"

#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "libs/logging/capture.h"
#include "libs/test-support/clock-waits.h"
#include "src/config/config.h"
#include "src/config/tests/store-fixture.h"
#include "src/feat/deep-link/deep-link-param.h"
#include "src/utils/network/download.h"
#include "src/utils/network/tests/loopback-server.h"

namespace tolvane::feat::deep_link {
namespace {

using config::IProfiles;
using core::manager::ConfigUpdateOutcome;
using test_support::eventually;

std::optional<DeepLinkParams> params_of(std::string_view link) {
  auto url = config::parse_absolute_url(link);
  EXPECT_TRUE(url) << link;
  // A link that does not parse marks the test as failed and gives nullopt, so the empty result is
  // not dereferenced.
  return url ? deep_link_url_param(*url) : std::nullopt;
}

TEST(DeepLinkParam, TheAddressRunsFromTheFirstUrlToTheQuerysEnd) {
  struct Case {
    const char* link;
    std::optional<DeepLinkParams> expected;
  } cases[] = {
      {"clash://install-config?url=http://h/sub?token=T", DeepLinkParams{"http://h/sub?token=T", std::nullopt}},
      {"clash://install-config?name=My+List&url=http://h/s", DeepLinkParams{"http://h/s", "My List"}},
      {"clash://install-config?url=http://h/s&name=X", DeepLinkParams{"http://h/s&name=X", "X"}},
      {"clash://install-config?name=&url=http://h/s", DeepLinkParams{"http://h/s", ""}},
      {"clash://install-config?name=a&name=b&url=http://h/s", DeepLinkParams{"http://h/s", "a"}},
      {"clash://x?myurl=http://h/s", DeepLinkParams{"http://h/s", std::nullopt}},
      {"clash://x?url=http://a/1&url=http://b/2", DeepLinkParams{"http://a/1&url=http://b/2", std::nullopt}},
      {"clash://x?url=http://h/s?a=1&b=2", DeepLinkParams{"http://h/s?a=1&b=2", std::nullopt}},
      {"clash://x?name=a+b&url=http://h/s?q=c+d", DeepLinkParams{"http://h/s?q=c+d", "a b"}},
      {"clash://x?url=", DeepLinkParams{"", std::nullopt}},
      {"CLASH-ZELTO://x?url=http://h/s", DeepLinkParams{"http://h/s", std::nullopt}},
      // Encoded once or twice: decoded until it parses; three times: used after two decodings.
      {"clash://x?url=http%3A%2F%2Fh%2Fs", DeepLinkParams{"http://h/s", std::nullopt}},
      {"clash://x?url=http%253A%252F%252Fh%252Fs", DeepLinkParams{"http://h/s", std::nullopt}},
      {"clash://x?url=http%25253A%25252F%25252Fh%25252Fs", DeepLinkParams{"http%3A%2F%2Fh%2Fs", std::nullopt}},
      // A bare word decodes to itself and stays.
      {"clash://x?url=sub", DeepLinkParams{"sub", std::nullopt}},
      // Nothing to take.
      {"https://example.com/?url=http://h/s", std::nullopt},
      {"clash://install-config", std::nullopt},
      {"clash://install-config?name=x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(params_of(c.link), c.expected);
  }
}

TEST(DeepLinkParam, OtherSchemesParseAsAbsoluteUrls) {
  struct Case {
    const char* text;
    const char* serialized;  // nullptr: not an absolute URL
  } cases[] = {
      {"clash://install-config?url=http://h/s", "clash://install-config?url=http://h/s"},
      {"clash:no-host?a=b c", "clash:no-host?a=b%20c"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"HTTP://Example.COM:80/a/../b", "http://example.com/b"},
      {"[abc", nullptr},
      {"http%3A%2F%2Fh", nullptr},
      {"clash://a b/", nullptr},
      {"clash://h:12x/", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = config::parse_absolute_url(c.text);
    if (!c.serialized) {
      EXPECT_FALSE(url);
      continue;
    }
    ASSERT_TRUE(url) << url.error().full();
    EXPECT_EQ(url->serialize(), c.serialized);
  }
}

// Part of each address sub() makes, and distinctive enough that finding it in a log line or an
// event means an address got through unmasked.
constexpr const char* kToken = "SECRETTOKEN4711";

// The timer and the core manager as an import sees them.
class LinkServices final : public DeepLinkServices {
 public:
  Result<ConfigUpdateOutcome> outcome = ConfigUpdateOutcome::valid();
  // Atomic, since a spawned import may count while the test is polling.
  std::atomic<int> timer_refreshes{0}, updates{0};
  std::atomic<bool> fail_append{false};
  std::atomic<bool> settled{true};
  // Each poll of the start-up adds one, which shows that a link is waiting and not merely late.
  std::atomic<int> settle_asks{0};
  bool startup_settled() override {
    ++settle_asks;
    return settled;
  }
  runtime::Task<Status> append_profile_item(config::PrfItem item) override {
    // Fails before the base class is called, so the subscription does not reach the store; the
    // text quotes the file name as a full disk's error would.
    if (fail_append) co_return fail("failed to write to file \"" + item.file.value_or("") + "\": No space left on device");
    co_return co_await DeepLinkServices::append_profile_item(std::move(item));
  }
  runtime::Task<void> refresh_timer() override {
    ++timer_refreshes;
    co_return;
  }
  runtime::Task<Result<ConfigUpdateOutcome>> update_config_with_force(bool force) override {
    EXPECT_TRUE(force);
    ++updates;
    co_return outcome;
  }
};

class DeepLinkTest : public config::testing::StoreTest {
 protected:
  DeepLinkTest() { std::filesystem::create_directories(home_ / "profiles"); }
  std::string sub(std::string_view name = "sub.yaml") const {
    return server.url("/files/" + std::string(name) + "?token=" + kToken);
  }
  Status resolve(std::string link) { return run(resolve_deep_link(services, std::move(link))); }
  std::shared_ptr<draft::Draft<IProfiles>> layer() { return *run(config::Config::profiles_layer()); }
  // The remote entries of the committed list (an import adds its companions beside them).
  std::vector<config::PrfItem> items() {
    std::vector<config::PrfItem> out;
    // Reads the committed list, so a draft staged by another operation does not show.
    for (auto& item : layer()->committed()->items.value_or(std::vector<config::PrfItem>{}))
      if (item.type == "remote") out.push_back(item);
    return out;
  }
  // The names and payloads the front end was sent so far.
  std::vector<std::pair<std::string, std::string>> events() {
    // The result holds the events since the test began, not just the new ones, so callers compare
    // totals or look at the last entry.
    app_->drain();
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : app_->emitted()) out.emplace_back(e.name, e.payload.dump());
    return out;
  }
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (auto& [name, payload] : events())
      if (name == "zelto://notice-message") out.push_back(payload);
    return out;
  }
  bool sent(std::string_view name) {
    for (auto& [n, _] : events())
      if (n == name) return true;
    return false;
  }
  // A coalesced refresh comes a moment after its request.
  bool arrives(std::string_view name) {
    return eventually([&] { return sent(name); });
  }
  std::string dump() {
    std::string out;
    for (const auto& l : log->lines()) out += l.message + "\n";
    return out;
  }
  // No log line and nothing the front end was sent holds the token.
  void expect_masked() {
    for (const auto& l : log->lines()) EXPECT_EQ(l.message.find(kToken), std::string::npos) << l.message;
    for (auto& [name, payload] : events()) EXPECT_EQ(payload.find(kToken), std::string::npos) << name << payload;
  }

  testing_support::ServerProcess server{
      {"--root", std::string(TOLVANE_SOURCE_DIR) + "/src/config/tests/fixtures/import"}};
  std::shared_ptr<LinkServices> services = std::make_shared<LinkServices>();
  logging::ScopedCapture log;
};

// The order is what this pins down: the list is saved and the ok notice sent first, the core is
// updated after. A rejected configuration thus adds a second notice but leaves the profile current
// and on disk.
TEST_F(DeepLinkTest, TheFirstProfileBecomesCurrentAndSavedEvenWhenTheCoreRejectsIt) {
  services->outcome = ConfigUpdateOutcome::invalid("proxy group refers to a missing proxy");
  ASSERT_TRUE(resolve("clash://install-config?name=L&url=" + sub()));
  auto list = items();
  ASSERT_EQ(list.size(), 1u) << dump();
  EXPECT_EQ(list[0].name, "L");
  EXPECT_EQ(layer()->committed()->current, list[0].uid);
  EXPECT_NE(slurp(home_ / "profiles.yaml").find(*list[0].uid), std::string::npos);
  EXPECT_EQ(services->timer_refreshes, 1);
  EXPECT_EQ(services->updates, 1);
  auto shown = notices();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_NE(shown[0].find("import_sub_url::ok"), std::string::npos);
  EXPECT_NE(shown[1].find("config_validate::error"), std::string::npos);
  EXPECT_NE(shown[1].find("proxy group refers to a missing proxy"), std::string::npos);
  EXPECT_TRUE(sent("profile-changed"));
  // The settings view's refresh comes, and none of the core's view folded in with it.
  EXPECT_TRUE(arrives("zelto://refresh-zelto-config"));
  EXPECT_FALSE(sent("zelto://refresh-clash-config"));
  EXPECT_TRUE(log->contains("Deep link import set current profile; refreshing core config"));
  expect_masked();
}

// A link that started the program waits while the start-up brings the core up: it touches neither
// the list nor the core until the start-up has settled, then imports as ever.
class DesktopEdgeDeepLink : public DeepLinkTest {};

TEST_F(DesktopEdgeDeepLink, ALinkWaitsForTheStartUpToSettle) {
  services->settled = false;
  auto import = runtime::spawn(resolve_deep_link(services, "clash://install-config?name=Early&url=" + sub()));
  // The third question comes after two pauses, so the link is known to be waiting when the empty
  // list is checked.
  ASSERT_TRUE(eventually([&] { return services->settle_asks >= 3; }));
  EXPECT_TRUE(items().empty());
  EXPECT_EQ(services->updates, 0);
  EXPECT_EQ(services->timer_refreshes, 0);
  services->settled = true;
  const auto joined = run(import.join());
  ASSERT_TRUE(joined);
  auto list = items();
  ASSERT_EQ(list.size(), 1u) << dump();
  EXPECT_EQ(list[0].name, "Early");
  EXPECT_EQ(services->updates, 1);
}

TEST_F(DeepLinkTest, AListWithACurrentProfileLeavesTheCoreAlone) {
  ASSERT_TRUE(resolve("clash://install-config?url=" + sub()));
  ASSERT_TRUE(arrives("zelto://refresh-clash-config"));  // the first became current
  app_->drain();
  // The list now has a current profile, so import_link() finds had_current set and stops before
  // activate(): updates stays at 1, while the notices and events count both imports.
  ASSERT_TRUE(resolve("clash-zelto://x?url=" + sub("plain.yaml")));
  EXPECT_EQ(items().size(), 2u);
  EXPECT_EQ(services->updates, 1);  // only for the first
  std::size_t oks = 0, changes = 0;
  for (auto& [name, payload] : events()) {
    oks += payload.find("import_sub_url::ok") != std::string::npos;
    changes += name == "profile-changed";
  }
  EXPECT_EQ(oks, 2u);
  EXPECT_EQ(changes, 2u);
  expect_masked();
}

TEST_F(DeepLinkTest, FailedImportsAreToldAndLeaveTheListAsItWas) {
  // Each link passes the parameter step and fails in the download step: the file: address is an
  // absolute URL and goes through undecoded, the empty one decodes to itself, and the
  // triple-encoded one still holds "%3A".
  struct Case {
    std::string link;
    const char* log_line;
  } cases[] = {
      {"clash://x?url=file:///etc/passwd?token=" + std::string(kToken), "failed to parse profile from url: "},
      {"clash://x?url=" + sub("missing.yaml"), "failed to parse profile from url: "},
      // Encoded three times: two decodings leave no address, and the download says so.
      {"clash://x?url=http%25253A%25252F%25252F127.0.0.1%25252Fs%25253Ftoken%25253D" + std::string(kToken),
       "failed to parse profile from url: "},
      {"clash://x?url=", "failed to parse profile from url: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    ASSERT_TRUE(resolve(c.link));
    EXPECT_TRUE(log->contains(c.log_line));
    auto shown = notices();
    ASSERT_FALSE(shown.empty());
    // Notices of earlier cases are still in the list, so the newest is the one to look at.
    EXPECT_NE(shown.back().find("import_sub_url::error"), std::string::npos) << shown.back();
    EXPECT_TRUE(items().empty());
    expect_masked();
  }
  EXPECT_EQ(services->timer_refreshes, 0);
}

// Any page can open a link: one to a subscription that never ends stops at the profile-file limit,
// is told as a failed import, and leaves the list as it was.
TEST_F(DeepLinkTest, AuditAnEndlessSubscriptionStopsAtTheLimit) {
  // The download must end by itself with an error naming the byte limit; without a limit the
  // import would not return from this address.
  ASSERT_TRUE(resolve("clash://install-config?url=" + server.url("/endless")));
  auto shown = notices();
  ASSERT_FALSE(shown.empty());
  EXPECT_NE(shown.back().find("import_sub_url::error"), std::string::npos) << shown.back();
  EXPECT_TRUE(log->contains("byte limit")) << dump();
  EXPECT_TRUE(items().empty());
  // The server is asked for its own count of the bytes it sent. A reply without the field falls
  // back to the largest 64-bit number and fails the check; the bound is 96 << 20 = 100663296
  // bytes.
  utils::network::DownloadOptions stats;
  stats.url = server.url("/stats");
  auto reply = run(utils::network::send_request({}, stats));
  ASSERT_TRUE(reply) << reply.error().full();
  EXPECT_LT(nlohmann::json::parse(reply->body).value("endless_sent", ~std::uint64_t{0}), std::uint64_t{96} << 20)
      << "the client stopped reading at the limit";
}

TEST_F(DeepLinkTest, LinksThatAreNoImportEndBeforeTheList) {
  // "[abc" has four bytes, below the five needed for unwrapping, and goes to the parser whole. In
  // the second link the two bytes of é sit at 1 and 2, so the cut at 2 would split it. Its literal
  // is in pieces because "\xA9abc" would read a, b and c as further hex digits.
  struct Case {
    std::string link;
    bool ok;
    const char* line;
  } cases[] = {
      {"[abc", false, "[[Setup]] failed to parse deep link: relative URL without a base, param: [abc"},
      {"[\xC3\xA9" "abc\"]", false, "[[Setup]] Invalid string slice boundaries"},
      {"https://example.com/", true, "[Config] missing url parameter in deep link: https://example.com/"},
      {"clash://install-config", true, "[Config] missing url parameter in deep link: clash://install-config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(resolve(c.link).has_value(), c.ok);
    EXPECT_TRUE(log->contains(c.line));
  }
  // None of the four reaches import_link(), so neither the front end nor the list learns of them,
  // even where the result is an error.
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(items().empty());
}

TEST_F(DeepLinkTest, AHandedOverListIsUnwrappedAndOnlyTheFirstOpenedLinkIsImported) {
  ASSERT_TRUE(resolve("[\"clash://x?name=Handed&url=" + sub() + "\"]"));
  ASSERT_EQ(items().size(), 1u);
  EXPECT_EQ(items()[0].name, "Handed");

  // The import runs in a task of its own, so its end has to be awaited through the events.
  on_deep_link(services, {"clash://x?name=First&url=" + sub("plain.yaml"), "clash://x?name=Second&url=" + sub(),
                          "clash://x?name=Third&url=" + sub()});
  // One import runs: the profile-changed event of its end follows the first link's.
  ASSERT_TRUE(eventually([&] {
    std::size_t changes = 0;
    for (auto& [name, _] : events()) changes += name == "profile-changed";
    // One event comes from the handed-over link above, the other from First.
    return changes == 2;
  }));
  on_deep_link(services, {});  // starts nothing
  ASSERT_EQ(items().size(), 2u);
  EXPECT_EQ(items()[1].name, "First");
  expect_masked();
}

TEST_F(DeepLinkTest, AFailedAppendLeavesAnotherOperationsDraftInPlace) {
  auto profiles = layer();
  profiles->edit_draft([](IProfiles& p) { p.current = "Rother000001"; });  // another operation's staged list
  const auto committed = profiles->committed();
  services->fail_append = true;
  // The download succeeds and the append fails, so import_link() returns before
  // commit_and_save_profiles() and does not commit the draft staged above.
  ASSERT_TRUE(resolve("clash://x?url=" + sub()));
  EXPECT_TRUE(log->contains("failed to import subscription url: "));
  ASSERT_TRUE(profiles->has_draft());
  EXPECT_EQ(profiles->latest()->current, "Rother000001");
  // The import's own companions are in, its subscription is not.
  EXPECT_TRUE(items().empty());
  // The staged choice must not have leaked into the committed list, whose current is still the one
  // noted before the import.
  EXPECT_EQ(profiles->committed()->current, committed->current);
  auto shown = notices();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find("import_sub_url::error"), std::string::npos);
  expect_masked();
}

}  // namespace
}  // namespace tolvane::feat::deep_link
