#include "libs/runtime/task.h"
#include "src/feat/profile-update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <map>

#include "libs/base/clock.h"
#include "libs/logging/capture.h"
#include "libs/runtime/runtime.h"
#include "libs/test-support/temp-dir.h"
#include "src/config/remote-import.h"
#include "src/utils/network/download.h"
#include "src/utils/network/tests/loopback-server.h"
#include "trace-sink/sink.h"

namespace tolvane::feat {
namespace {

namespace fs = std::filesystem;
using config::IProfiles;
using config::PrfItem;
using config::PrfOption;
using core::manager::ConfigUpdateOutcome;
using notify::NoticeStatus;
using testing_support::ServerProcess;

std::vector<std::string> fixture_args() {
  return {"--root", std::string(TOLVANE_SOURCE_DIR) + "/src/config/tests/fixtures/import"};
}

// An address nothing listens on: the direct way always fails, while a proxy that answers
// absolute-URI requests from its files serves the same path.
constexpr const char* kDeadUrl = "http://127.0.0.1:9/files/sub.yaml?token=secret";

class ProfileUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
    previous = runtime::install_shared(rt);
    fs::create_directories(home / "profiles");
    PrfItem remote;
    remote.uid = "Rabc";
    remote.type = "remote";
    remote.name = "My Sub";
    remote.file = "Rabc.yaml";
    remote.url = kDeadUrl;
    PrfItem local;
    local.uid = "Lloc";
    local.type = "local";
    local.file = "Lloc.yaml";
    IProfiles list;
    list.current = "Rabc";
    list.items = std::vector<PrfItem>{remote, local};
    layer = draft::Draft<IProfiles>::create(list);
    install(ConfigUpdateOutcome::valid());
  }
  void TearDown() override {
    runtime::install_shared(previous);
    rt->shutdown();
  }
  void install(ConfigUpdateOutcome outcome) {
    ProfileUpdateDeps& d = deps;
    d.import.append = [](PrfItem) -> runtime::Task<Status> { co_return Status{}; };
    d.layer = layer;
    d.profiles_dir = home / "profiles";
    d.profiles_file = home / "profiles.yaml";
    d.update_config_with_force = [this, outcome](bool force) -> runtime::Task<Result<ConfigUpdateOutcome>> {
      forces.push_back(force);
      co_return outcome;
    };
    d.sync_profile_dns_settings = []() -> runtime::Task<Status> { co_return Status{}; };
    d.notice = [this](NoticeStatus s, std::string t) { notices.emplace_back(s, std::move(t)); };
    d.request_clash_refresh = [this] { ++refreshes; };
  }
  // Routes: the core's mixed port and the system proxy, each a fixture server or a dead port.
  void routes(std::optional<std::uint16_t> mixed, std::optional<std::uint16_t> system) {
    utils::network::NetworkEnvironment env;
    env.mixed_port = [p = mixed.value_or(9)]() -> runtime::Task<std::uint16_t> { co_return p; };
    env.system_proxy = [system]() -> Result<utils::network::FixedProxy> {
      return utils::network::FixedProxy{true, "127.0.0.1", system.value_or(9), ""};
    };
    deps.import.network = env;
  }
  void set_url(std::string url) {
    ASSERT_TRUE(runtime::block_on(*rt, layer->edit_committed_async([url](IProfiles l) -> runtime::Task<Result<IProfiles>> {
      (*l.items)[0].url = url;
      co_return l;
    })));
  }
  Status update(std::string uid, bool manual, std::optional<PrfOption> o = std::nullopt) {
    return runtime::block_on(*rt, update_profile(deps, std::move(uid), std::move(o), manual));
  }
  std::shared_ptr<runtime::Runtime> rt, previous;
  test_support::TempDir tmp{"tvn-update"};
  const fs::path home = tmp.path;
  std::shared_ptr<draft::Draft<IProfiles>> layer;
  // What the updates reach: the test's layer, paths, routes and doubles.
  ProfileUpdateDeps deps;
  std::vector<bool> forces;
  std::vector<std::pair<NoticeStatus, std::string>> notices;
  int refreshes = 0;
};

// One closed span as the observer saw it: the fields that hold a value, by name.
struct SeenSpan {
  std::string name;
  std::map<std::string, trace_sink::FieldValue> set;
  std::vector<std::string> empty;
};

std::string text_field(const SeenSpan& s, const std::string& name) {
  auto it = s.set.find(name);
  return it == s.set.end() ? std::string("<empty>") : std::get<std::string>(it->second);
}

// The subscription server sits behind an allow-list of source addresses; each tinyproxy opens its
// outgoing connections from its own loopback address, so which way got through is the server's
// choice, as with a subscription host that refuses some networks. Over TLS the refused direct peers
// can instead be handed a certificate of an unknown CA, as by an intercepting middlebox.
TEST_F(ProfileUpdate, FallbackTable) {
  testing_support::TinyproxyProcess mixed_proxy("127.0.0.2"), system_proxy("127.0.0.3");
  testing_support::TestPki pki, stranger;
  std::vector<SeenSpan> spans;
  auto observe = std::make_optional<trace_sink::SpanObserverScope>([&](const trace_sink::Span& s) {
    SeenSpan seen{s.name(), {}, {}};
    for (const auto& f : s.fields()) {
      if (f.value) seen.set.emplace(f.name, *f.value);
      else seen.empty.push_back(f.name);
    }
    spans.push_back(std::move(seen));
  });
  auto https = [&](std::vector<std::string> extra) {
    auto a = pki.server_args();
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  struct Row {
    const char* name;
    std::vector<std::string> server;  // arguments besides the fixture root
    bool tls;
    std::string platform_ca, static_roots;  // the trust of the direct way and of its fallback
    bool ok;
    std::vector<std::pair<NoticeStatus, std::string>> notices;
    std::vector<const char*> log_endings;
    const char* strategy;
    std::vector<std::string> elapsed;  // the elapsed fields that were set
  } rows[] = {
      {"direct", {}, false, "", "", true, {}, {"[订阅更新] 更新订阅配置成功"}, "configured", {"configured_elapsed"}},
      {"through the mixed port", {"--allow-from", "127.0.0.2"}, false, "", "", true,
       {{NoticeStatus::UpdateWithClashProxy, "My Sub"}},
       {"尝试使用Clash代理更新", "[订阅更新] 使用 Clash代理 更新订阅配置成功"}, "clash",
       {"clash_elapsed", "configured_elapsed"}},
      {"through the system proxy", {"--allow-from", "127.0.0.3"}, false, "", "", true,
       {{NoticeStatus::UpdateWithClashProxy, "My Sub"}},
       {"尝试使用Clash代理更新", "尝试使用系统代理更新", "[订阅更新] 使用 系统代理 更新订阅配置成功"}, "system",
       {"clash_elapsed", "configured_elapsed", "system_elapsed"}},
      {"all refused", {"--allow-from", "127.0.0.4"}, false, "", "", false,
       {{NoticeStatus::UpdateFailedEvenWithClash, "My Sub - failed to fetch remote profile with status 403 Forbidden"}},
       {"尝试使用Clash代理更新", "尝试使用系统代理更新", "所有重试均已失败"}, "system",
       {"clash_elapsed", "configured_elapsed", "system_elapsed"}},
      // The platform store lacks the CA and the built-in roots have it: the direct way still works.
      {"TLS, built-in roots", https({}), true, "/dev/null", pki.ca_text(), true, {},
       {"[订阅更新] 更新订阅配置成功"}, "configured", {"configured_elapsed"}},
      // Direct gets an unknown certificate, its built-in-roots retry too; the tunnel gets the real one.
      {"TLS intercepted on the direct way",
       https({"--allow-from", "127.0.0.2", "--stranger-cert", stranger.server_args()[1], "--stranger-key",
              stranger.server_args()[3]}),
       true, pki.ca(), "", true, {{NoticeStatus::UpdateWithClashProxy, "My Sub"}},
       {"static webpki roots fallback failed after platform TLS verifier failed: Request failed: ",
        "[订阅更新] 使用 Clash代理 更新订阅配置成功"},
       "clash", {"clash_elapsed", "configured_elapsed"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto args = fixture_args();
    args.insert(args.end(), r.server.begin(), r.server.end());
    ServerProcess srv(args);
    set_url(srv.url("/files/sub.yaml?token=secret", r.tls ? "https" : "http"));
    notices.clear();
    forces.clear();
    spans.clear();
    utils::network::NetworkEnvironment env;
    env.mixed_port = [p = mixed_proxy.port()]() -> runtime::Task<std::uint16_t> { co_return p; };
    env.system_proxy = [p = system_proxy.port()]() -> Result<utils::network::FixedProxy> {
      return utils::network::FixedProxy{true, "127.0.0.1", p, ""};
    };
    if (!r.platform_ca.empty()) env.platform_ca_file = r.platform_ca;
    env.static_roots_pem = r.static_roots;
    deps.import.network = env;
    fs::remove(home / "profiles" / "Rabc.yaml");

    logging::ScopedCapture cap;
    auto st = update("Rabc", true);
    EXPECT_EQ(st.has_value(), r.ok) << (st ? "" : st.error().full());
    EXPECT_EQ(notices, r.notices);
    std::vector<std::string> attempts;
    for (const auto& l : cap->lines())
      if (l.message.find("[订阅更新]") != std::string::npos && l.message.find("URL:") == std::string::npos &&
          l.message.find("更新内核配置") == std::string::npos)
        attempts.push_back(l.message);
    ASSERT_EQ(attempts.size(), r.log_endings.size());
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      if (std::string_view(r.log_endings[i]).starts_with("static"))
        EXPECT_NE(attempts[i].find(r.log_endings[i]), std::string::npos) << attempts[i];
      else
        EXPECT_TRUE(attempts[i].ends_with(r.log_endings[i])) << attempts[i];
    }
    // No line shows the subscription token.
    for (const auto& l : cap->lines()) EXPECT_EQ(l.message.find("secret"), std::string::npos) << l.message;

    ASSERT_EQ(spans.size(), 2u);
    const auto& perform = spans[0];
    EXPECT_EQ(perform.name, "perform_profile_update");
    EXPECT_EQ(text_field(perform, "uid"), "Rabc");
    EXPECT_EQ(text_field(perform, "strategy"), r.strategy);
    std::vector<std::string> elapsed;
    for (const auto& [k, v] : perform.set)
      if (k.ends_with("_elapsed")) elapsed.push_back(k);
    EXPECT_EQ(elapsed, r.elapsed);
    EXPECT_EQ(spans[1].name, "update_profile");
    EXPECT_EQ(text_field(spans[1], "uid"), "Rabc");
    EXPECT_EQ(std::get<bool>(spans[1].set.at("manual")), true);

    if (r.ok) {
      EXPECT_EQ(forces, std::vector<bool>{true});
      auto entry = *layer->committed()->get_item("Rabc");
      EXPECT_TRUE(entry->extra);
      EXPECT_EQ(entry->option->update_interval, 1440u);
      std::ifstream in(home / "profiles" / "Rabc.yaml");
      EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}).starts_with("proxies:"));
      EXPECT_TRUE(fs::exists(home / "profiles.yaml"));
    } else {
      EXPECT_TRUE(forces.empty());
      EXPECT_FALSE(fs::exists(home / "profiles" / "Rabc.yaml"));
    }
  }
  observe.reset();
  // A timer update that fails everywhere sends no notice and answers the same error.
  notices.clear();
  routes(std::nullopt, std::nullopt);
  set_url(kDeadUrl);
  auto timer = update("Rabc", false);
  ASSERT_FALSE(timer);
  EXPECT_EQ(timer.error().message(), "failed to fetch remote profile");
  EXPECT_TRUE(notices.empty());
}

// A clock that moves by a fixed step, forwards or backwards, at every reading. It starts at the real
// reading, since the import's short pause after a failed download waits on it.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(std::chrono::milliseconds step) : step_(step) {}
  std::chrono::steady_clock::time_point steady_now() const override { return origin_ + step_ * (++reads_); }
  std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }

 private:
  std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds step_;
  mutable std::atomic<int> reads_{0};
};

TEST_F(ProfileUpdate, AttemptDurationsOnTheProcessClock) {
  std::vector<std::uint64_t> durations;
  trace_sink::SpanObserverScope observe([&](const trace_sink::Span& s) {
    if (s.name() != "perform_profile_update") return;
    for (const auto& f : s.fields())
      if (f.name.ends_with("_elapsed")) durations.push_back(std::get<std::uint64_t>(*f.value));
  });
  routes(std::nullopt, std::nullopt);
  for (auto step : {std::chrono::milliseconds(25), std::chrono::milliseconds(-25)}) {
    durations.clear();
    auto previous_clock = set_clock(std::make_shared<SteppingClock>(step));
    (void)update("Rabc", false);
    set_clock(previous_clock);
    ASSERT_EQ(durations.size(), 3u);
    for (auto d : durations) {
      if (step.count() > 0) EXPECT_GE(d, 25'000u);
      else EXPECT_EQ(d, 0u);  // a clock that reads earlier than at the start gives zero
    }
  }
}

TEST_F(ProfileUpdate, SkipsAndReapplyRules) {
  // A local entry, not current, updated by the user: nothing downloaded, re-applied with force.
  logging::ScopedCapture cap;
  ASSERT_TRUE(update("Lloc", true));
  EXPECT_TRUE(cap->contains("[订阅更新] 不是远程订阅，跳过更新"));
  EXPECT_EQ(forces, std::vector<bool>{true});
  // The same by the timer: no re-apply for a profile not in use.
  forces.clear();
  ASSERT_TRUE(update("Lloc", false));
  EXPECT_TRUE(forces.empty());
  // Auto-update switched off: the timer skips, the current profile is re-applied unforced.
  ASSERT_TRUE(runtime::block_on(*rt, layer->edit_committed_async([](IProfiles l) -> runtime::Task<Result<IProfiles>> {
    (*l.items)[0].option = PrfOption{.allow_auto_update = false};
    co_return l;
  })));
  ASSERT_TRUE(update("Rabc", false));
  EXPECT_TRUE(cap->contains("[订阅更新] 禁止自动更新，跳过更新"));
  EXPECT_EQ(forces, std::vector<bool>{false});
  auto missing = update("nope", true);
  ASSERT_FALSE(missing);
}

TEST_F(ProfileUpdate, ReapplyOutcomes) {
  ServerProcess proxy(fixture_args());
  routes(proxy.port(), std::nullopt);
  install(ConfigUpdateOutcome::invalid(core::manager::ValidationFailureKind::CoreRejected, "bad at https://h/?token=x"));
  auto st = update("Rabc", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "订阅已保存，但未能确认已应用到内核: bad at https://h/?token=***");
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back().first, NoticeStatus::UpdateFailed);
  // A debounced re-apply of a timer update is logged and counts as success.
  install(ConfigUpdateOutcome::skipped(core::manager::UpdateSkipReason::Debounced));
  logging::ScopedCapture cap;
  ASSERT_TRUE(update("Rabc", false));
  EXPECT_TRUE(cap->contains("[订阅更新] 本次配置刷新已跳过: Configuration validation skipped: debounced"));
  install(ConfigUpdateOutcome::busy());
  EXPECT_TRUE(runtime::block_on(*rt, reactivate_profiles(deps))->is_busy());
}

TEST(PrfOptionMerge, FieldByField) {
  PrfOption base{.with_proxy = true, .update_interval = 60};
  PrfOption over{.with_proxy = false, .merge = "m1"};
  auto m = merge_prf_option(base, over);
  EXPECT_EQ(m->update_interval, 60u);
  EXPECT_EQ(m->with_proxy, false);
  EXPECT_EQ(m->merge, "m1");
  EXPECT_EQ(merge_prf_option(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(merge_prf_option(base, std::nullopt), base);
}

}  // namespace
}  // namespace tolvane::feat
