/*
 * Runs the whole enhancement pipeline against real files in a temporary home folder and checks the
 * outcome: the final configuration, the DNS decision, the logs per item, the keys seen and the
 * published list of discarded names. A test writes files, adds items and settings to the fixture,
 * and then calls `run`, which copies that state into fresh inputs and blocks until the pipeline
 * ends. State can therefore be changed between two runs of one test. The last tests call the DNS
 * decision and the settings reader directly, without files.
 */
#include "libs/runtime/task.h"
#include "src/enhance/pipeline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "libs/yaml/emitter.h"
#include "src/notify/tests/fixture.h"
#include "src/enhance/managed-keys.h"

namespace tolvane::enhance {
namespace {

namespace fs = std::filesystem;

using Logs = std::vector<ScriptLogLine>;

// The text must parse to a mapping; nothing is checked before the dereference.
yaml::Mapping mapping_of(std::string_view text) { return std::move(*yaml::parse(text)->as_mapping()); }
std::string text_of(const yaml::Mapping& m) { return yaml::to_string(yaml::Value(m)); }

config::PrfItem item(std::string uid, std::string type, std::string file, std::optional<std::string> name = {}) {
  config::PrfItem p;
  p.uid = std::move(uid);
  p.type = std::move(type);
  p.file = std::move(file);
  p.name = std::move(name);
  return p;
}

// A home folder of its own with a "profiles" folder, a recording shell for notices, and a run of the
// pipeline that records the discarded-keys list it publishes.
class Pipeline : public notify::NotifyTest {
 protected:
  // Process id and test name together keep test processes that run side by side out of each
  // other's folder. A folder left by an earlier process with the same id is removed first, so a
  // test starts with an empty "profiles".
  Pipeline() {
    home = fs::temp_directory_path() / ("tvn-pipeline-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home);
    fs::create_directories(home / "profiles");
    // The tests write other values to some of these keys, such as `mixed-port` and `secret`, and
    // expect to find the values given here again after the run.
    base = mapping_of("mixed-port: 7897\nsocks-port: 7898\nport: 7899\nexternal-controller: 127.0.0.1:9097\n"
                  "secret: s\nmode: rule\nlog-level: info\nallow-lan: false\n");
  }
  ~Pipeline() override { fs::remove_all(home); }

  void write(const std::string& name, std::string_view text) {
    std::ofstream(home / "profiles" / name, std::ios::binary) << text;
  }
  // Writes beside "profiles" and not into it; this is where the pipeline looks for
  // `dns_config.yaml`.
  void write_home(const std::string& name, std::string_view text) {
    std::ofstream(home / name, std::ios::binary) << text;
  }
  // Adds an item and, unless it is `nullptr`, writes its file.
  void add(config::PrfItem p, const char* text) {
    // With `nullptr` the item is listed but its file does not exist, which is how the tests reach
    // the fallback for a missing file. With a text, the item must have a file name.
    if (text) write(*p.file, text);
    if (!profiles.items) profiles.items.emplace();
    profiles.items->push_back(std::move(p));
  }
  // Also makes the profile the current one. The uids in `option` name its companion items, which a
  // test has to add itself.
  void add_profile(const std::string& uid, const char* text, std::optional<config::PrfOption> option = {},
                   std::string name = "My Sub") {
    auto p = item(uid, "local", uid + ".yaml", name);
    p.option = std::move(option);
    add(std::move(p), text);
    profiles.current = uid;
  }

  // All inputs are copies, so the pipeline can consume them and the fixture stays usable for the
  // next run.
  Result<EnhanceOutcome> run() {
    EnhanceInputs in;
    in.profiles = profiles;
    in.base = base;
    in.settings = read_enhance_settings(settings, profiles.current.value_or(""));
    in.app_home = home;
    // Adds one entry per publication. A run that publishes an empty list leaves {{}}, a run that
    // never publishes leaves {}, and the tests tell the two apart.
    in.publish_discarded = [this](std::vector<std::string> names) { published.push_back(std::move(names)); };
    in.files = files;
    return runtime::block_on(*rt, enhance_config(std::move(in)));
  }

  fs::path home;
  yaml::Mapping base;
  config::IProfiles profiles;
  config::IZelto settings;
  std::shared_ptr<ChainItemFiles> files;  // nullptr: the application's readers
  std::vector<std::vector<std::string>> published;
};

TEST_F(Pipeline, NoCurrentProfileUsesOnlyDefaultItems) {
  settings.enable_dns_settings = true;
  write_home("dns_config.yaml", "hosts: {a.example: 127.0.0.1}\ndns: {enable: true}\n");
  // The list's own global items are not even looked up without a current profile.
  add(item("Merge", "merge", "Merge.yaml"), "mode: global\n");
  add(item("Script", "script", "Script.js"), "function main(c){ c.mode = 'direct'; return c }");
  auto out = run();
  ASSERT_TRUE(out) << out.error().full();
  // The fields are the policy fingerprint, the confirmation, the uid, whether the override applies
  // and whether DNS settings are on. Without a profile there is no policy to confirm, so the
  // override applies at once.
  EXPECT_EQ(out->dns_decision, (ProfileDnsDecision{std::nullopt, std::nullopt, "", true, true}));
  // The value comes from the base. Had the listed items run, it would be "global" or "direct".
  EXPECT_EQ(*out->config.get("mode")->as_string(), "rule");
  EXPECT_EQ(text_of(*out->config.get("hosts")->as_mapping()), "a.example: 127.0.0.1\n");
  EXPECT_EQ(out->config.get("dns")->get("enable")->as_bool(), true);
  // The default list edits still leave their three lists behind.
  EXPECT_EQ(out->exists_keys, (std::set<std::string>{"rules", "proxies", "proxy-groups"}));
  // Both default scripts set their entry, each empty.
  EXPECT_EQ(out->chain_logs, (std::map<std::string, Logs>{{"", {}}, {"Script", {}}}));
  // An empty list is published too, so a list from an earlier run does not stay current.
  EXPECT_EQ(published, (std::vector<std::vector<std::string>>{{}}));
}

TEST_F(Pipeline, CurrentUidWithoutItemFails) {
  add(item("other", "local", "other.yaml"), "mode: rule\n");
  profiles.current = "gone";
  auto out = run();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().full(), "failed to read current profile \"gone\": failed to find the current profile \"uid:gone\"");
  // A failed run publishes nothing, not even an empty list, so whatever was published before still
  // stands.
  EXPECT_TRUE(published.empty());
}

// Both failures share the outer message and differ in the cause below it: first text that is not
// YAML, then valid YAML whose top level is a list.
TEST_F(Pipeline, CurrentProfileFileErrorsEndTheRun) {
  add_profile("p", "proxies: [a\n");
  auto syntax = run();
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().message(), "failed to read current profile \"p\"");
  EXPECT_TRUE(syntax.error().chain().at(1).starts_with("YAML syntax error: ")) << syntax.error().full();
  write("p.yaml", "- a\n");
  auto list = run();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().chain().at(1), "failed to transform to yaml mapping \"" + (home / "profiles" / "p.yaml").string() + "\"");
}

// The profile names no merge or script item, so the global ones fill its slots as well and run
// twice. The script counts this in the configuration itself: the first run logs 0 and sets `runs`
// to 1, the second logs 1 and sets it to 2.
TEST_F(Pipeline, ProfileWithoutCompanionsRunsTheGlobalItemsInBothPasses) {
  add_profile("p", "Mode: rule\nproxies: []\n");
  add(item("Merge", "merge", "Merge.yaml"), "Tag: merged\n");
  add(item("Script", "script", "Script.js"),
      "function main(c, name){ console.log(c.runs || 0); c.runs = (c.runs || 0) + 1; return c }");
  auto out = run();
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->config.get("runs")->as_u64(), 2u);
  EXPECT_EQ(*out->config.get("tag")->as_string(), "merged");
  // The second run's lines replace the first run's under the same uid.
  EXPECT_EQ(out->chain_logs, (std::map<std::string, Logs>{{"Script", {{"log", "1"}}}}));
  // `Mode` and `Tag` are recorded in lower case. `rules` and `proxy-groups` are in no file here;
  // the list edits add them.
  EXPECT_EQ(out->exists_keys, (std::set<std::string>{"mode", "proxies", "rules", "proxy-groups", "tag", "runs"}));
}

TEST_F(Pipeline, CompanionSlotsKeepTheirFilesKind) {
  config::PrfOption o;
  o.merge = "m1";
  o.script = "s1";
  o.rules = "m2";     // a merge item in the rules slot: no list edit and no pass applies it
  o.proxies = "px";   // its file is gone: the default item stands in
  add_profile("p", "mode: rule\nproxies: [{name: a, type: ss}]\nrules:\n- MATCH,DIRECT\n", o);
  add(item("m1", "merge", "m1.yaml"), "log-level: debug\nextra: 1\n");
  add(item("m2", "merge", "m2.yaml"), "rules: [broken]\nother: 2\n");
  add(item("s1", "script", "s1.js"), nullptr);
  add(item("px", "proxies", "px.yaml"), nullptr);
  // The profile's `groups` option is unset, so the list's own `Groups` item takes that slot.
  add(item("Groups", "groups", "Groups.yaml"), "prepend: [{name: G, type: select, proxies: [a]}]\nappend: []\ndelete: []\n");
  auto out = run();
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(yaml::to_string(*out->config.get("rules")), "- MATCH,DIRECT\n");
  EXPECT_EQ(out->config.get("other"), nullptr);
  EXPECT_EQ(out->config.get("extra")->as_u64(), 1u);
  EXPECT_EQ(*out->config.get("proxy-groups")->as_sequence()->at(0).get("name")->as_string(), "G");
  // A managed value written by the merge item is put back and named in its log.
  EXPECT_EQ(*out->config.get("log-level")->as_string(), "info");
  // There is no entry for `s1`: its file is missing, and a default script ran in its place under
  // another uid.
  EXPECT_EQ(out->chain_logs, (std::map<std::string, Logs>{
                                 {"m1", {discarded_key_log_line("log-level")}}, {"", {}}, {"Script", {}}}));
  EXPECT_EQ(published, (std::vector<std::vector<std::string>>{{"log-level"}}));
  EXPECT_EQ(out->exists_keys, (std::set<std::string>{"mode", "proxies", "rules", "proxy-groups", "log-level", "extra"}));
}

// The global merge runs before the profile's. It changes `mixed-port` from 7897 to 1234, which its
// log reports, and `m1` then writes 7897 again. Nothing differs at the end, so the published list
// is empty and `m1` gets no log entry.
TEST_F(Pipeline, ManagedValueSetBackByTheProfileMergeIsNotReported) {
  config::PrfOption o;
  o.merge = "m1";
  add_profile("p", "mode: rule\n", o);
  add(item("Merge", "merge", "Merge.yaml"), "mixed-port: 1234\n");
  add(item("m1", "merge", "m1.yaml"), "mixed-port: 7897\n");
  auto out = run();
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->chain_logs.at("Merge"), (Logs{discarded_key_log_line("mixed-port")}));
  EXPECT_FALSE(out->chain_logs.contains("m1"));
  EXPECT_EQ(out->config.get("mixed-port")->as_u64(), 7897u);
  EXPECT_EQ(published, (std::vector<std::vector<std::string>>{{}}));
}

TEST_F(Pipeline, FailingScriptKeepsTheConfigurationAndLogsTheException) {
  config::PrfOption o;
  o.script = "s1";
  add_profile("p", "mode: rule\nkeep: 1\n", o);
  // The change to `keep` is made before the throw, so the test shows that a failing script leaves
  // no half-made change behind: `keep` is still 1 afterwards. The line logged before the throw is
  // kept, with the exception after it.
  add(item("s1", "script", "s1.js"), "function main(c){ console.info('start'); c.keep = 2; throw new Error('x') }");
  add(item("Script", "script", "Script.js"), "function main(c){ c['mixed-port'] = 1; c.secret = 'x'; return c }");
  auto out = run();
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->config.get("keep")->as_u64(), 1u);
  EXPECT_EQ(out->chain_logs.at("s1"), (Logs{{"info", "\"start\""}, {"exception", "Script execution failed"}}));
  // A script's changes to managed keys come after its own lines.
  EXPECT_EQ(out->chain_logs.at("Script"),
            (Logs{discarded_key_log_line("secret"), discarded_key_log_line("mixed-port")}));
  EXPECT_EQ(*out->config.get("secret")->as_string(), "s");
  EXPECT_EQ(published, (std::vector<std::vector<std::string>>{{"secret", "mixed-port"}}));
  // A key counts as seen even when the value written to it was discarded.
  EXPECT_TRUE(out->exists_keys.contains("mixed-port"));
}

// A profile with its own DNS policy gets the override only if its settings entry is on and holds
// the fingerprint of exactly that policy. The override file is the sole source of `hosts` here, so
// the presence of that key shows whether it was applied.
TEST_F(Pipeline, DnsOverrideFollowsTheDecision) {
  const char* own_policy = "mode: rule\ndns:\n  enable: true\n  proxy-server-nameserver: [127.0.0.53]\n"
                           "  nameserver-policy: {'+.lan': system}\n";
  // SHA-256 of "p1", a zero byte and {"nameserver-policy":{"+.lan":"system"},"proxy-server-nameserver":["127.0.0.53"]}.
  const std::string fp = "f3ddc0dc5614a5dc35ab96d940d1c95b872b8e3f6928f98237bdc72d07f114c4";
  write_home("dns_config.yaml", "hosts: {o.example: 127.0.0.1}\n");
  add_profile("p1", own_policy);
  settings.enable_dns_settings = true;
  struct Row {
    const char* what;
    std::optional<config::ProfileDnsSettings> entry;
    bool applied;
  } rows[] = {
      {"own policy, no entry", std::nullopt, false},
      {"confirmed", config::ProfileDnsSettings{true, fp}, true},
      {"confirmed but off", config::ProfileDnsSettings{false, fp}, false},
      {"other confirmation", config::ProfileDnsSettings{true, fp.substr(1) + "0"}, false},
      {"no confirmation", config::ProfileDnsSettings{true, std::nullopt}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Removes the entry of the row before; otherwise a row without an entry would still see it.
    settings.profile_dns_settings.clear();
    if (row.entry) settings.profile_dns_settings["p1"] = *row.entry;
    auto out = run();
    ASSERT_TRUE(out) << out.error().full();
    EXPECT_EQ(out->dns_decision.policy_fingerprint, fp);
    EXPECT_EQ(out->dns_decision.apply_override, row.applied);
    EXPECT_EQ(out->config.contains("hosts"), row.applied);
  }
  // A change of the profile's policy withdraws a confirmation given for the old one.
  settings.profile_dns_settings["p1"] = {true, fp};
  // The stored confirmation is left as it was. It stops matching because the fingerprint is
  // computed anew from the profile's text in each run.
  write("p1.yaml", "dns:\n  nameserver-policy: {'+.lan': 127.0.0.1}\n");
  auto changed = run();
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->dns_decision.policy_fingerprint, fp);
  EXPECT_FALSE(changed->dns_decision.apply_override);
  EXPECT_FALSE(changed->config.contains("hosts"));
}

TEST_F(Pipeline, OverrideThatIsNoMappingIsDropped) {
  settings.enable_dns_settings = true;
  config::PrfOption o;
  o.merge = "m1";
  add_profile("p", "mode: rule\ndns: {enable: true}\n", o);
  add(item("m1", "merge", "m1.yaml"), "dns: {enhanced-mode: fake-ip}\nhosts: {x: 127.0.0.1}\n");
  // A list, text with a syntax error, and bytes that are not valid UTF-8: the file exists each
  // time but yields no mapping.
  for (const char* text : {"- a\n- b\n", "dns: [1\n", "\xff\xfe"}) {
    SCOPED_TRACE(text);
    write_home("dns_config.yaml", text);
    auto out = run();
    ASSERT_TRUE(out) << out.error().full();
    // The decision rests on settings and policy alone, so it still says "apply" when the file
    // turns out to be unusable.
    EXPECT_TRUE(out->dns_decision.apply_override);
    // Nothing became managed, so the merge item's dns and hosts stay and nobody is told.
    EXPECT_EQ(*out->config.get("dns")->get("enhanced-mode")->as_string(), "fake-ip");
    EXPECT_TRUE(out->config.contains("hosts"));
    EXPECT_FALSE(out->chain_logs.contains("m1"));
  }
  // Drained before the check, so that a notice still on its way would be counted.
  app->drain();
  EXPECT_TRUE(app->emitted().empty());
}

TEST_F(Pipeline, MergeFileWithSyntaxErrorIsNoticedAndFallsBack) {
  config::PrfOption o;
  o.merge = "m1";
  add_profile("p", "mode: rule\n", o);
  add(item("m1", "merge", "m1.yaml"), "mode: [global\n");
  auto out = run();
  ASSERT_TRUE(out) << out.error().full();
  // The broken merge file does not end the run, unlike a broken profile file; the mode stays the
  // profile's.
  EXPECT_EQ(*out->config.get("mode")->as_string(), "rule");
  // The notice may arrive after the run has ended, so the test waits for it. The drain that
  // follows lets a second, unwanted notice show up in the count.
  ASSERT_TRUE(app->wait_for_emits(1));
  app->drain();
  auto got = app->emitted();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].payload.dump().find("yaml_syntax_error"), std::string::npos) << got[0].payload.dump();
  EXPECT_NE(got[0].payload.dump().find("m1.yaml"), std::string::npos) << got[0].payload.dump();
}

TEST_F(Pipeline, MergeKeysInMergeFilesAreResolved) {
  config::PrfOption o;
  o.merge = "m1";
  add_profile("p", "mode: rule\n", o);
  add(item("m1", "merge", "m1.yaml"), "anchors: &a {x: 1}\nextra:\n  <<: *a\n  y: 2\n");
  auto out = run();
  ASSERT_TRUE(out) << out.error().full();
  // The mapping's own keys come first and the merged ones after them, and no `<<` key is left in
  // the result.
  EXPECT_EQ(yaml::to_string(*out->config.get("extra")), "y: 2\nx: 1\n");
}

TEST_F(Pipeline, DefaultHomeIsTheApplicationHome) {
  // The application home under $XDG_DATA_HOME, as start-up lays it out.
  const fs::path data = home / "data";
  const fs::path app = data / std::string(utils::dirs::kAppHomeName);
  fs::create_directories(app / "profiles");
  std::ofstream(app / "profiles" / "p.yaml") << "mode: rule\n";
  std::ofstream(app / "dns_config.yaml") << "hosts: {h.example: 127.0.0.1}\n";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  // No text is given because the file has already been written, into the application home's
  // "profiles" and not the fixture's.
  add(item("p", "local", "p.yaml"), nullptr);
  profiles.current = "p";
  settings.enable_dns_settings = true;
  // `app_home` and `files` are left unset, so the pipeline has to find the folder itself. The run
  // succeeds only if `p.yaml` is found there, and `hosts` shows that `dns_config.yaml` was read
  // too.
  EnhanceInputs in;
  in.profiles = profiles;
  in.base = base;
  in.settings = read_enhance_settings(settings, "p");
  in.publish_discarded = [](std::vector<std::string>) {};
  auto out = runtime::block_on(*rt, enhance_config(std::move(in)));
  ::unsetenv("XDG_DATA_HOME");
  // The variable is removed before this check because ASSERT_TRUE returns from the test on failure
  // and would leave it set for the tests after it.
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_TRUE(out->config.contains("hosts"));
}

// Every read waits until all seven have started, so the run only ends when the loads overlap.
class GatedFiles : public DiskChainItemFiles {
 public:
  GatedFiles(fs::path dir, int expected) : DiskChainItemFiles(std::move(dir)), expected_(expected) {}
  Result<yaml::Mapping> read_mapping(const fs::path& p) override { gate(); return DiskChainItemFiles::read_mapping(p); }
  Result<config::SeqMap> read_seq_map(const fs::path& p) override { gate(); return DiskChainItemFiles::read_seq_map(p); }
  Result<std::string> read_script(const fs::path& p) override { gate(); return DiskChainItemFiles::read_script(p); }
  int peak() const { return peak_; }

 private:
  // Called from several reading threads. The wait releases the mutex, so others can enter and be
  // counted, and the arrival that reaches `expected_` wakes them all. The count never falls, so
  // later reads pass without waiting.
  void gate() {
    std::unique_lock lock(mu_);
    peak_ = std::max(peak_, ++arrived_);
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= expected_; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int expected_;
  int arrived_ = 0;
  int peak_ = 0;
};

TEST_F(Pipeline, SevenItemLoadsOverlap) {
  config::PrfOption o;
  o.merge = "m";
  o.script = "s";
  o.rules = "r";
  o.proxies = "x";
  o.groups = "g";
  add_profile("p", "mode: rule\n", o);
  const char* seq = "prepend: []\nappend: []\ndelete: []\n";
  add(item("m", "merge", "m.yaml"), "a: 1\n");
  add(item("s", "script", "s.js"), kDefaultScriptText.data());
  add(item("r", "rules", "r.yaml"), seq);
  add(item("x", "proxies", "x.yaml"), seq);
  add(item("g", "groups", "g.yaml"), seq);
  add(item("Merge", "merge", "Merge.yaml"), "b: 1\n");
  add(item("Script", "script", "Script.js"), kDefaultScriptText.data());
  // Seven reads: the five companions and the global `Merge` and `Script`. The profile's own file
  // is not among them.
  auto gated = std::make_shared<GatedFiles>(home / "profiles", 7);
  files = gated;
  auto out = run();
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(gated->peak(), 7);
  EXPECT_EQ(out->exists_keys, (std::set<std::string>{"mode", "rules", "proxies", "proxy-groups", "a", "b"}));
}

// Without a fingerprint the switch alone decides and a confirmation is ignored. With one, the
// switch must be on and the confirmation must be equal to the byte: "ABC" and "abc " both fail
// against "abc", so nothing is folded or trimmed.
TEST(DnsDecision, Table) {
  struct Row {
    std::optional<std::string> fp;
    bool enabled;
    std::optional<std::string> confirmation;
    bool apply;
  } rows[] = {
      {std::nullopt, true, std::nullopt, true},  {std::nullopt, false, std::nullopt, false},
      {std::nullopt, true, "x", true},           {"abc", true, std::nullopt, false},
      {"abc", true, "abc", true},                {"abc", false, "abc", false},
      {"abc", true, "ABC", false},               {"abc", true, "abc ", false},
  };
  for (const auto& r : rows) {
    auto d = build_dns_decision("u", r.fp, r.enabled, r.confirmation);
    EXPECT_EQ(d, (ProfileDnsDecision{r.fp, r.confirmation, "u", r.apply, r.enabled}))
        << r.fp.value_or("-") << " " << r.enabled << " " << r.confirmation.value_or("-");
  }
}

// A profile's entry replaces the global switch entirely, even to turn DNS off while the switch is
// on. Uids are matched with their case, so "U" misses the entry for "u" and falls back to the
// switch.
TEST(DnsDecision, LookupMapString) {
  config::IZelto z;
  EXPECT_EQ(lookup_map_string(z, "u"), (config::ProfileDnsSettings{false, std::nullopt}));
  z.enable_dns_settings = true;
  EXPECT_EQ(lookup_map_string(z, "u"), (config::ProfileDnsSettings{true, std::nullopt}));
  z.profile_dns_settings["u"] = {false, "c"};
  EXPECT_EQ(lookup_map_string(z, "u"), (config::ProfileDnsSettings{false, "c"}));
  EXPECT_EQ(lookup_map_string(z, "U"), (config::ProfileDnsSettings{true, std::nullopt}));
}

// Absent settings do not all mean "off": the built-in enhancement is on unless it is turned off
// explicitly, and the core has a default name.
TEST(EnhanceSettings, DefaultsForAbsentSettings) {
  config::IZelto z;
  auto s = read_enhance_settings(z, "u");
  EXPECT_FALSE(s.chain.enable_tun_mode);
  EXPECT_TRUE(s.chain.enable_builtin_enhanced);
  EXPECT_EQ(s.chain.clash_core, "zelto-mihomo");
  EXPECT_FALSE(s.dns_enabled);
  z.enable_builtin_enhanced = false;
  z.clash_core = "zelto-mihomo-alpha";
  z.enable_tun_mode = true;
  z.zelto_socks_enabled = true;
  // The global DNS switch stays unset, so `dns_enabled` can become true only through this entry.
  z.profile_dns_settings["u"] = {true, "c"};
  s = read_enhance_settings(z, "u");
  EXPECT_TRUE(s.chain.enable_tun_mode);
  EXPECT_FALSE(s.chain.enable_builtin_enhanced);
  EXPECT_TRUE(s.chain.zelto_socks_enabled);
  EXPECT_EQ(s.chain.clash_core, "zelto-mihomo-alpha");
  EXPECT_TRUE(s.dns_enabled);
  EXPECT_EQ(s.dns_confirmation, "c");
}

}  // namespace
}  // namespace tolvane::enhance
