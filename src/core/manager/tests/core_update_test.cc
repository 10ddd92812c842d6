// Configuration updates against a real store in a temporary home and the stand-in core as the
// Sidecar: the single flight and the debounce, the check by the core, the reload and its restart,
// the commit rule, the forced update with a new profile list and the core change.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/logging/capture.h"
#include "libs/yaml/yaml.h"
#include "src/config/tests/store-fixture.h"
#include "src/config/tests/yaml-fixture.h"
#include "src/core/manager/core-start.h"
#include "src/core/manager/core-update.h"
#include "src/core/manager/sidecar.h"
#include "src/core/manager/tests/sidecar-fixture.h"
#include "trace-sink/tests/span-log.h"

namespace tolvane::core::manager {
namespace {

namespace fs = std::filesystem;
using config::IProfiles;

// The runtime configuration the enhancement gives: one the stand-in core runs, naming the current
// profile, so a file shows which list it was made from.
constexpr const char* kRuntimeBody =
    "mixed-port: 0\nmode: rule\nproxies:\n  - {name: a, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, "
    "password: x}\nproxy-groups:\n  - {name: Proxy, type: select, proxies: [a, DIRECT]}\nrules:\n  - MATCH,Proxy\n";

class UpdateServices : public ServicesDouble {
 public:
  std::shared_ptr<core_controller::Mihomo> client;
  std::optional<ConfigUpdateOutcome> verdict;  // the core's check; Valid when unset
  std::atomic<int> checks{0}, selection_generations{0};
  fs::path exe_dir = fs::path(TOLVANE_BINARY_DIR) / "bin";

  runtime::Task<Result<ConfigUpdateOutcome>> validate_runtime_config(std::string) override {
    ++checks;
    co_return verdict.value_or(ConfigUpdateOutcome::valid());
  }
  std::shared_ptr<core_controller::Mihomo> mihomo() override { return client; }
  Result<fs::path> executable_dir() override { return exe_dir; }
  void advance_selection_generation() override { ++selection_generations; }
  // Where the runtime file is said to be written; unset: the store's own file.
  std::optional<fs::path> written_as;
  runtime::Task<Result<fs::path>> write_runtime_file(std::string text) override {
    if (written_as) co_return *written_as;
    co_return co_await CoreServices::write_runtime_file(std::move(text));
  }
};

class CoreUpdateTest : public config::testing::StoreTest {
 protected:
  CoreUpdateTest() {
    for (const char* k : {"TOLVANE_CORE_RECORD_FILE", "TOLVANE_CORE_FAIL_RELOAD_FILE"}) ::unsetenv(k);
    ::setenv("TOLVANE_CORE_RECORD_FILE", record.string().c_str(), 1);
    ::setenv("TOLVANE_CORE_FAIL_RELOAD_FILE", refuse_reload.string().c_str(), 1);
    services->execution_settings = bench.execution();
    services->client = SidecarBench::sidecar_client();
    // The enhancement: the runtime body and the current profile; a profile named "broken" fails it.
    services_->enhance = [](IProfiles profiles) -> runtime::Task<Result<config::EnhanceResult>> {
      const std::string current = profiles.current.value_or("none");
      if (current == "broken") co_return fail("yaml syntax error at line 3");
      config::EnhanceResult r;
      r.config = config::testing::parse_mapping(std::string(kRuntimeBody) + "profile: " + current + "\n");
      co_return r;
    };
  }
  ~CoreUpdateTest() override {
    (void)run(stop_sidecar(manager_ptr));
    for (const char* k : {"TOLVANE_CORE_RECORD_FILE", "TOLVANE_CORE_FAIL_RELOAD_FILE", "TOLVANE_CORE_MIXED_PORT_ANY"})
      ::unsetenv(k);
  }
  static IProfiles list(std::string current) {
    IProfiles p;
    p.current = std::move(current);
    return p;
  }
  std::string runtime_file() { return slurp(home_ / "clash-zelto.yaml"); }
  std::string committed_profile() {
    auto committed = store()->runtime()->committed();
    if (!committed->config) return "none";
    const auto* v = committed->config->get("profile");
    return v && v->as_string() ? *v->as_string() : "none";
  }
  void start_sidecar() {
    manager.run_state().set_unavailable(ServiceHealth::of(ServiceHealth::Kind::NotInstalled));
    ASSERT_TRUE(run(Config::generate()));
    store()->runtime()->apply();
    ASSERT_TRUE(run(start_core(manager_ptr)));
    ASSERT_EQ(manager.run_state().running_mode(), RunningMode::Sidecar);
  }
  std::size_t reloads() {
    std::size_t n = 0;
    std::string text = slurp(record);
    for (std::size_t at = 0; (at = text.find("reload=", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  using Config = config::Config;
  SidecarBench bench{root_};
  fs::path record = root_ / "record.txt";
  fs::path refuse_reload = root_ / "refuse-reload.txt";
  std::shared_ptr<UpdateServices> services = std::make_shared<UpdateServices>();
  std::shared_ptr<CoreManager> manager_ptr = std::make_shared<CoreManager>(services);
  CoreManager& manager = *manager_ptr;
};

// The Sidecar reloads the written file; a refused reload restarts the core on it; a pass with no
// core running starts one. Each is Valid and committed.
TEST_F(CoreUpdateTest, SidecarReloadsAndRestartsWhenTheReloadFails) {
  start_sidecar();
  auto s = store();
  s->profiles()->edit_draft([](IProfiles& p) { p.current = "one"; });
  s->profiles()->apply();
  auto outcome = run(update_config_with_force(manager_ptr, true));
  ASSERT_TRUE(outcome) << outcome.error().full();
  EXPECT_TRUE(outcome->is_valid());
  EXPECT_EQ(reloads(), 1u);
  EXPECT_NE(slurp(record).find("reload=" + (home_ / "clash-zelto.yaml").string()), std::string::npos);
  EXPECT_NE(runtime_file().find("profile: one"), std::string::npos);
  EXPECT_TRUE(runtime_file().starts_with("# Generated by Clash Zelto"));
  EXPECT_EQ(committed_profile(), "one");

  // The core refuses the reload: restarted, the new core reads the new file.
  put(refuse_reload, "refused on purpose");
  s->profiles()->edit_draft([](IProfiles& p) { p.current = "two"; });
  s->profiles()->apply();
  const pid_t old_pid = manager.sidecar_child()->pid();
  logging::ScopedCapture logs;
  outcome = run(update_config_with_force(manager_ptr, true));
  ASSERT_TRUE(outcome) << outcome.error().full();
  EXPECT_TRUE(outcome->is_valid());
  EXPECT_TRUE(logs->contains("Failed to apply configuration by mihomo api, restart core to apply it, error msg: "));
  EXPECT_NE(manager.sidecar_child()->pid(), old_pid);
  EXPECT_EQ(committed_profile(), "two");
  EXPECT_FALSE(manager.update_in_progress);

  // Nothing running: the reload fails and the restart starts the core.
  fs::remove(refuse_reload);
  ASSERT_TRUE(run(stop_core(manager_ptr)));
  s->profiles()->edit_draft([](IProfiles& p) { p.current = "three"; });
  s->profiles()->apply();
  outcome = run(update_config_with_force(manager_ptr, true));
  ASSERT_TRUE(outcome) << outcome.error().full();
  EXPECT_TRUE(outcome->is_valid());
  EXPECT_EQ(manager.run_state().running_mode(), RunningMode::Sidecar);
  EXPECT_EQ(committed_profile(), "three");
}

// What an update answers before it reaches the core, and what it leaves behind.
TEST_F(CoreUpdateTest, AnswersThatLeaveTheCoreAndTheFileAlone) {
  ASSERT_TRUE(run(Config::generate()));
  store()->runtime()->apply();
  put(home_ / "clash-zelto.yaml", "before\n");

  // The core's check is busy: Busy, nothing written.
  services->verdict = ConfigUpdateOutcome::busy();
  auto busy = run(update_config_with_force(manager_ptr, true));
  ASSERT_TRUE(busy);
  EXPECT_TRUE(busy->is_busy());
  EXPECT_EQ(runtime_file(), "before\n");
  // Rejected by the core: Invalid, nothing written.
  services->verdict = ConfigUpdateOutcome::invalid("the core rejected it");
  auto rejected = run(update_config(manager_ptr));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().full(), "the core rejected it");
  EXPECT_EQ(runtime_file(), "before\n");
  services->verdict.reset();

  // A generation error: Invalid with its classified kind, the committed runtime unchanged.
  store()->profiles()->edit_draft([](IProfiles& p) { p.current = "broken"; });
  auto broken = run(update_config_with_force(manager_ptr, true));
  ASSERT_TRUE(broken);
  ASSERT_NE(broken->invalid_payload(), nullptr);
  EXPECT_EQ(broken->invalid_payload()->kind, ValidationFailureKind::YamlSyntax);
  EXPECT_EQ(broken->invalid_payload()->message, "yaml syntax error at line 3");
  EXPECT_EQ(committed_profile(), "none");
  EXPECT_FALSE(store()->runtime()->has_draft());

  // Another update holds the flag: Busy, and the flag stays the holder's.
  manager.update_in_progress = true;
  EXPECT_TRUE(run(update_config_with_force(manager_ptr, true))->is_busy());
  EXPECT_TRUE(manager.update_in_progress);
  manager.update_in_progress = false;
  // An unforced update right after a forced one is debounced.
  auto debounced = run(update_config_with_force(manager_ptr, false));
  ASSERT_TRUE(debounced);
  ASSERT_NE(debounced->skipped_payload(), nullptr);
  EXPECT_EQ(debounced->skipped_payload()->reason, UpdateSkipReason::Debounced);
  // Exiting: Skipped, even while another update runs.
  manager.update_in_progress = true;
  notify::Handle::set_exiting(true);
  auto exiting = run(update_config_with_force(manager_ptr, true));
  notify::Handle::set_exiting(false);
  manager.update_in_progress = false;
  ASSERT_NE(exiting->skipped_payload(), nullptr);
  EXPECT_EQ(exiting->skipped_payload()->reason, UpdateSkipReason::Exiting);
  // The runtime layer reserved elsewhere: its busy error, nothing generated.
  auto layer = store()->runtime()->layer();
  auto elsewhere = draft::reserve_layers({&layer});
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(run(update_config_with_force(manager_ptr, true)).error().full(),
            "configuration layer app_lib::config::runtime::IRuntime is being changed elsewhere");
}

// A new profile list: rejected by the core, nothing is re-applied; accepted but "profiles.yaml"
// cannot be written, the previous list is applied again and the save error answered.
TEST_F(CoreUpdateTest, ForcedUpdateWithANewProfileList) {
  start_sidecar();
  const std::size_t reloads_before = reloads();
  services->verdict = ConfigUpdateOutcome::invalid("rejected list");
  auto rejected = run(update_config_forced_with_profiles(manager_ptr, list("new"), list("old")));
  ASSERT_TRUE(rejected);
  ASSERT_NE(rejected->invalid_payload(), nullptr);
  EXPECT_EQ(rejected->invalid_payload()->message, "rejected list");
  EXPECT_EQ(services->checks, 1) << "no restore";
  EXPECT_EQ(services->activations, 2) << "the start's and the one after the rejection";
  EXPECT_EQ(services->selection_generations, 1);
  services->verdict.reset();

  // The profile list's file cannot be replaced: its folder is read-only... for root too, a
  // directory where the file should be.
  fs::remove(home_ / "profiles.yaml");
  fs::create_directories(home_ / "profiles.yaml" / "in-the-way");
  auto unsaved = run(update_config_forced_with_profiles(manager_ptr, list("new"), list("old")));
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(committed_profile(), "old") << "the previous list runs again";
  EXPECT_EQ(reloads(), reloads_before + 2) << "new, then old";
  EXPECT_NE(runtime_file().find("profile: old"), std::string::npos);
  EXPECT_FALSE(manager.update_in_progress);

  // Kept: the caller that commits the list itself holds the flag until it lets the claim go, and
  // another update meanwhile is busy.
  fs::remove_all(home_ / "profiles.yaml");
  auto kept = run(update_config_forced_with_profiles_held(manager_ptr, list("new"), list("old")));
  ASSERT_TRUE(kept && kept->outcome && kept->outcome->is_valid());
  ASSERT_TRUE(kept->held.has_value());
  EXPECT_TRUE(run(update_config_with_force(manager_ptr, true))->is_busy());
  kept->held.reset();
  EXPECT_FALSE(manager.update_in_progress);

  // Busy while another update runs; the generation does not move.
  manager.update_in_progress = true;
  EXPECT_TRUE(run(update_config_forced_with_profiles(manager_ptr, list("new"), list("old")))->is_busy());
  EXPECT_EQ(services->selection_generations, 3);
  manager.update_in_progress = false;
}

// The core change: only the two exact names; refused while a settings change holds the layer, with
// nothing committed or saved; else saved and the configuration updated.
TEST_F(CoreUpdateTest, CoreChange) {
  ASSERT_TRUE(run(Config::generate()));
  store()->runtime()->apply();
  EXPECT_EQ(run(change_core(manager_ptr, "Zelto-Mihomo")).error().full(), "invalid clash core: Zelto-Mihomo");

  put(home_ / "zelto.yaml", "# Clash Zelto Config\n\nclash_core: zelto-mihomo\n");
  renew_store();
  const std::string settings_before = slurp(home_ / "zelto.yaml");
  auto settings = store()->settings();
  auto layer = settings->layer();
  auto transaction = draft::reserve_layers({&layer});
  ASSERT_TRUE(transaction);
  settings->edit_draft([](config::IZelto& z) { z.enable_tun_mode = true; });  // another writer's draft
  auto refused = run(change_core(manager_ptr, "zelto-mihomo-alpha"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "configuration layer app_lib::config::zelto::IZelto is being changed elsewhere");
  EXPECT_EQ(slurp(home_ / "zelto.yaml"), settings_before);
  EXPECT_EQ(settings->committed()->clash_core, "zelto-mihomo");
  draft::drop_reservation_guard(std::move(*transaction));

  // No core runs: the update's reload fails and its restart starts the new core.
  manager.run_state().set_unavailable(ServiceHealth::of(ServiceHealth::Kind::NotInstalled));
  auto changed = run(change_core(manager_ptr, "zelto-mihomo-alpha"));
  ASSERT_TRUE(changed) << changed.error().full();
  EXPECT_EQ(settings->committed()->clash_core, "zelto-mihomo-alpha");
  EXPECT_NE(slurp(home_ / "zelto.yaml").find("clash_core: zelto-mihomo-alpha"), std::string::npos);
  EXPECT_EQ(services->checks, 1);
  EXPECT_NE(slurp(record).find("zelto-mihomo-alpha"), std::string::npos) << "the restart ran the alpha core";
}

// The update's spans: the forced flag, the reload or the restart that applied the file, the core
// change's name, all with the update inside the change.
TEST_F(CoreUpdateTest, AuditUpdateSpans) {
  trace_sink::testing::SpanLog spans;
  start_sidecar();
  ASSERT_TRUE(run(update_config_with_force(manager_ptr, true)));
  put(refuse_reload, "refused on purpose");
  ASSERT_TRUE(run(update_config_with_force(manager_ptr, true)));
  fs::remove(refuse_reload);
  // Unforced right after: debounced, still inside its span. The window runs on the process clock
  // from the start of the last forced update, and the restart above can outlast it on a loaded
  // machine, so it starts again here.
  manager_ptr->last_update().mark_forced();
  EXPECT_FALSE(run(update_config_with_force(manager_ptr, false)).value().is_valid());
  const auto updates = spans.named("update_config_with_force");
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[0].set, (std::map<std::string, std::string>{{"force", "true"}}));
  EXPECT_EQ(updates[2].set, (std::map<std::string, std::string>{{"force", "false"}}));
  const auto applied = spans.named("reload_or_restart");
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0].set, (std::map<std::string, std::string>{{"outcome", "reloaded"}}));
  EXPECT_EQ(applied[1].set, (std::map<std::string, std::string>{{"outcome", "restarted"}}));

  ASSERT_TRUE(run(change_core(manager_ptr, "zelto-mihomo-alpha")));
  const auto changes = spans.named("change_core");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].set, (std::map<std::string, std::string>{{"core", "zelto-mihomo-alpha"}}));
  EXPECT_EQ(spans.named("update_config_with_force").back().parent, changes[0].id);
}

// A runtime file whose path is not text is named in the error quoted and escaped, as every other
// path error is, so the log line shows what the path holds.
TEST_F(CoreUpdateTest, AuditAPathThatIsNotTextIsQuotedAndEscaped) {
  start_sidecar();
  services->written_as = root_ / "bad\xff\"name.yaml";
  auto outcome = run(update_config_with_force(manager_ptr, true));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().full(), "failed to get path from \"" + root_.string() + "/bad\\xff\\\"name.yaml\"");
}

}  // namespace
}  // namespace tolvane::core::manager
