// The settings page's commands that reach the running core, with the stand-in core as the Sidecar:
// the restart, the change of the core executable, and the proxy chain rewritten in the runtime
// configuration and handed to the core.
#include <gtest/gtest.h>

#include "libs/draft/draft.h"
#include "libs/logging/capture.h"
#include "src/cmd/tests/core-bench.h"

namespace tolvane::cmd {
namespace {

using config::IProfiles;

// Rewrites the proxy chain, restarts the core and changes its executable while a core runs,
// checking the answers against the committed runtime configuration, the files on disk and the
// core's own node list. Each test calls start_core first: it commits the profile, generates and
// applies the runtime configuration, then starts the core. The links helper reads the committed
// configuration back, so each expected link depends on the last rewrite that was accepted.
class SettingsCoreCommandsCore : public testing::CoreCommandBench {
 protected:
  // The core runs profile R1: proxies A, B and C in group Proxy.
  void start_core() {
    IProfiles list;
    list.items = std::vector<config::PrfItem>{item("R1", "remote", "R1.yaml")};
    list.current = "R1";
    commit_list(list, "");
    std::string text = "proxies:\n";
    for (const char* name : {"A", "B", "C"})
      text += std::string("  - {name: ") + name + ", type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: x}\n";
    text += "proxy-groups:\n  - {name: Proxy, type: select, proxies: [A, B, C]}\nrules:\n  - MATCH,Proxy\n";
    put(profile_file("R1.yaml"), text);
    // With the service known to be missing, the start that follows runs the core as the Sidecar.
    services->core->run_state().set_unavailable(core::manager::ServiceHealth::of(core::manager::ServiceHealth::Kind::NotInstalled));
    ASSERT_TRUE(run(config::Config::generate()));
    // The generated configuration is committed here; links reads the committed one, not a draft.
    store()->runtime()->apply();
    auto started = run(core::manager::start_core(services->core));
    ASSERT_TRUE(started) << started.error().full();
    ASSERT_EQ(core_nodes(), (std::set<std::string>{"A", "B", "C"}));
  }
  // "name>link" for each committed proxy entry with a link.
  std::vector<std::string> links() {
    std::vector<std::string> out;
    const auto runtime = store()->runtime()->committed();
    // Results stand in the order of the proxies list, not of the chain, and entries without a link
    // are left out: B dialing through A gives "B>A".
    for (const auto& e : *runtime->config->get("proxies")->as_sequence())
      if (const yaml::Value* link = e.get("dialer-proxy")) out.push_back(*e.get("name")->as_string() + ">" + *link->as_string());
    return out;
  }
  std::string rewrite(Json chain) { return call("update_proxy_chain_config_in_runtime", {{"proxyChainConfig", std::move(chain)}}); }
};

TEST_F(SettingsCoreCommandsCore, TheProxyChainIsRewrittenAndRunByTheCore) {
  start_core();
  EXPECT_EQ(rewrite({"A", "B", "C"}), "ok null");
  // Each node dials through the one before it, so the first, A, gets no link.
  EXPECT_EQ(links(), (std::vector<std::string>{"B>A", "C>B"}));
  EXPECT_NE(slurp(home_ / "clash-zelto.yaml").find("dialer-proxy: B"), std::string::npos);
  // The chain read back from the exit node.
  auto text = value_of(call("get_runtime_proxy_chain_config", {{"proxyChainExitNode", "C"}})).get<std::string>();
  EXPECT_LT(text.find("name: A"), text.find("name: B")) << text;
  EXPECT_LT(text.find("name: B"), text.find("name: C")) << text;

  // B comes after A and again after C. An entry holds one link, so the later place wins and B>A
  // gives way to B>C.
  EXPECT_EQ(rewrite({"A", "B", "C", "B"}), "ok null");
  EXPECT_EQ(links(), (std::vector<std::string>{"B>C", "C>B"}));
  // A single node has nothing before it, so the links of the previous chain are removed and none
  // is added.
  EXPECT_EQ(rewrite({"A"}), "ok null");
  EXPECT_EQ(links(), std::vector<std::string>{});
  EXPECT_EQ(rewrite({"A", "B"}), "ok null");
  // A missing argument clears the chain just as the explicit null below does; the rewrite before
  // each gives it a link to remove.
  EXPECT_EQ(call("update_proxy_chain_config_in_runtime"), "ok null");
  EXPECT_EQ(links(), std::vector<std::string>{});
  EXPECT_EQ(rewrite({"A", "B"}), "ok null");
  EXPECT_EQ(rewrite(nullptr), "ok null");
  EXPECT_EQ(links(), std::vector<std::string>{});
}

TEST_F(SettingsCoreCommandsCore, AFailedRewriteIsAnsweredAndChangesNothing) {
  start_core();
  ASSERT_EQ(rewrite({"A", "B"}), "ok null");
  logging::ScopedCapture capture;

  core_->refuse_check = true;
  EXPECT_EQ(rewrite({"B", "C"}), R"(err {"detail":"configuration refused by the core"})");
  EXPECT_TRUE(capture->contains("[Core] Failed to apply runtime proxy chain config: configuration refused by the core"));
  core_->refuse_check = false;
  EXPECT_EQ(links(), std::vector<std::string>{"B>A"});
  // The refused rewrite must not leave its draft behind, or the configuration would still be
  // pending after the error.
  EXPECT_FALSE(store()->runtime()->has_draft());

  {
    auto claim = core::manager::FlagClaim::claim(services->core->update_in_progress);
    // The claim holds the update flag until the block ends, so the rewrite is refused in the
    // meantime.
    ASSERT_TRUE(claim);
    EXPECT_EQ(rewrite({"B", "C"}), R"(err {"detail":"Configuration validation is already running"})");
  }
  EXPECT_TRUE(capture->contains("[Core] Configuration update is already running"));
  EXPECT_TRUE(capture->contains("[Core] Failed to apply runtime proxy chain config: Configuration validation is already running"));

  {
    auto layer = store()->runtime()->layer();
    auto held = draft::reserve_layers({&layer});
    // Here the flag is free but the runtime layer is reserved, so the rewrite fails at a different
    // step.
    ASSERT_TRUE(held);
    EXPECT_EQ(rewrite({"B", "C"}),
              R"(err {"detail":"configuration layer app_lib::config::runtime::IRuntime is being changed elsewhere"})");
  }
  // A rewrite that fails after taking the flag has to give it back, or the next one would be
  // refused as already running.
  EXPECT_FALSE(services->core->update_in_progress.load());
  EXPECT_EQ(links(), std::vector<std::string>{"B>A"});
  EXPECT_EQ(rewrite({"B", "C"}), "ok null");
  // B is now first in the chain, so its old link to A is gone.
  EXPECT_EQ(links(), std::vector<std::string>{"C>B"});
}

TEST_F(SettingsCoreCommandsCore, RestartAndCoreChange) {
  start_core();
  EXPECT_EQ(call("restart_core"), "ok null");
  EXPECT_EQ(core_nodes(), (std::set<std::string>{"A", "B", "C"}));
  const auto refreshed = refreshes();
  EXPECT_NE(std::find(refreshed.begin(), refreshed.end(), notify::RefreshKind::ClashConfig), refreshed.end());

  EXPECT_EQ(call("change_clash_core", {{"clashCore", "zelto-mihomo-alpha"}}), "ok null");
  EXPECT_EQ(store()->settings()->committed()->clash_core, std::optional<std::string>("zelto-mihomo-alpha"));
  EXPECT_NE(slurp(home_ / "zelto.yaml").find("clash_core: zelto-mihomo-alpha"), std::string::npos);
  EXPECT_EQ(notices(), std::vector<std::string>{"config_core::change_success"});
  EXPECT_EQ(events("zelto://notice-message").back()[1], "zelto-mihomo-alpha");
  EXPECT_EQ(core_nodes(), (std::set<std::string>{"A", "B", "C"}));
  // The running core is asked for its version, since the saved setting alone would not show that
  // the executable changed.
  auto version = run(core_->client->get_version());
  ASSERT_TRUE(version) << version.error().full();
  EXPECT_NE(version->version.find("alpha"), std::string::npos) << version->version;
}

}  // namespace
}  // namespace tolvane::cmd
