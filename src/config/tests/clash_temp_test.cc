/*
 * Checks the Clash base configuration: the template, the guards that repair single values, the
 * client info read from a mapping, patching, and the load and save of `config.yaml`. The guard,
 * info and patch tests parse a YAML snippet and compare the answer, with no file involved. The
 * load tests put a real file into a scratch home folder, where a load fills gaps from the template
 * or falls back to it whole. Key order is part of many expectations, since a mapping is emitted in
 * the order it is held.
 */
#include "src/config/clash-temp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "libs/logging/capture.h"
#include "src/config/tests/home-fixture.h"
#include "src/config/tests/yaml-fixture.h"

namespace tolvane::config {
namespace {

namespace fs = std::filesystem;

using testing::HomeTest;
using testing::parse_mapping;

// Lists the keys in mapping order, so a comparison checks order as well as presence. Each key is
// dereferenced as a string without a check, so the mapping must have string keys only.
std::vector<std::string> keys(const yaml::Mapping& m) {
  std::vector<std::string> out;
  for (const auto& e : m) out.push_back(*e.key().as_string());
  return out;
}

// The template's keys in their order. The fallback tests compare a whole key list with this one,
// so a key added to the template has to be added here at the same place.
const std::vector<std::string> kTemplateKeys = {
    "mixed-port", "socks-port", "port", "log-level", "allow-lan", "ipv6", "mode", "external-controller",
    "external-controller-pipe", "tun", "secret", "external-controller-cors", "unified-delay"};

TEST(ClashTemplate, HasTheThirteenKeysInOrderWithTheShellOriginsFirst) {
  IClashTemp t = IClashTemp::make_template();
  EXPECT_EQ(keys(t.mapping()), kTemplateKeys);
  std::string text = yaml::to_string(yaml::Value(t.mapping()));
  EXPECT_TRUE(text.starts_with("mixed-port: 7897\nsocks-port: 7898\nport: 7899\nlog-level: info\nallow-lan: false\n"
                               "ipv6: true\nmode: rule\nexternal-controller: 127.0.0.1:9097\n"))
      << text;
  // The block is searched for rather than made part of the prefix above, because the pipe entry
  // stands between the two and its full name is not spelled out here.
  EXPECT_NE(text.find("tun:\n  enable: false\n  stack: lwip\n  auto-route: true\n  strict-route: false\n"
                      "  auto-detect-interface: true\n  dns-hijack:\n  - any:53\n"),
            std::string::npos)
      << text;
  const auto* origins = t.mapping().get("external-controller-cors")->get("allow-origins")->as_sequence();
  // This must stop the test on a wrong size, because the lines below index into the sequence.
  ASSERT_EQ(origins->size(), 5u);
  EXPECT_EQ(*(*origins)[0].as_string(), "tolvane://localhost");
  EXPECT_EQ(*(*origins)[1].as_string(), "http://127.0.0.1");
  EXPECT_EQ(*t.mapping().get("secret")->as_string(), "set-your-secret");
  EXPECT_EQ(kSecretPlaceholder.size(), 15u);
  const std::string pipe = *t.mapping().get("external-controller-pipe")->as_string();
  EXPECT_TRUE(pipe.starts_with("\\\\.\\pipe\\zelto-mihomo-sidecar-release-")) << pipe;
  // The prefix checked above is 38 characters once the C++ escapes are resolved, which leaves 64
  // for the rest of the name.
  EXPECT_EQ(pipe.size(), 102u);
}

// A port counts from 1 to 65535, as a number or as decimal text. Text may carry a plus sign or
// leading zeros ('07890' gives 7890), but no spaces or minus. Anything else gives the default, not
// a truncated number: 70000 cut to 16 bits would be 4464, and the test wants 7897. '99999999999'
// is beyond 32 bits, so the parse has to survive overflow too. A tagged number is refused even
// when the number itself would do.
TEST(ClashGuard, PortValues) {
  struct Case {
    const char* yaml;
    std::uint16_t want;
  } cases[] = {
      {"mixed-port: 7890", 7890},        {"mixed-port: '7890'", 7890},   {"mixed-port: '+7890'", 7890},
      {"mixed-port: '07890'", 7890},     {"mixed-port: 65535", 65535},   {"mixed-port: 1", 1},
      {"mixed-port: 70000", 7897},       {"mixed-port: 0", 7897},        {"mixed-port: -1", 7897},
      {"mixed-port: 7890.5", 7897},      {"mixed-port: ' 7890'", 7897},  {"mixed-port: '7890 '", 7897},
      {"mixed-port: '+'", 7897},         {"mixed-port: '-7890'", 7897},  {"mixed-port: '70000'", 7897},
      {"mixed-port: true", 7897},        {"mixed-port: null", 7897},     {"mixed-port: [1]", 7897},
      {"mixed-port: {a: 1}", 7897},      {"other: 1", 7897},             {"mixed-port: !t 7890", 7897},
      {"mixed-port: '99999999999'", 7897},
  };
  for (const auto& c : cases) EXPECT_EQ(IClashTemp::guard_mixed_port(parse_mapping(c.yaml)), c.want) << c.yaml;
  // The three guards differ in key and default (7897, 7898, 7899), so a mix-up between them shows
  // here.
  EXPECT_EQ(IClashTemp::guard_socks_port(parse_mapping("socks-port: x")), 7898);
  EXPECT_EQ(IClashTemp::guard_port(parse_mapping("port: 0")), 7899);
  EXPECT_EQ(IClashTemp::guard_port(parse_mapping("port: '8080'")), 8080);
}

TEST(ClashGuard, ExternalController) {
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"external-controller: ':9090'", "127.0.0.1:9090"},
      {"external-controller: 'localhost:9090'", "127.0.0.1:9097"},
      {"external-controller: '0.0.0.0:9090'", "0.0.0.0:9090"},
      {"external-controller: \"\\u3000 127.0.0.1:80\\t\"", "127.0.0.1:80"},
      {"external-controller: '[::1]:9090'", "[::1]:9090"},
      {"external-controller: '[0:0::1]:9090'", "[::1]:9090"},
      {"external-controller: '::1:9090'", "127.0.0.1:9097"},
      {"external-controller: '01.2.3.4:80'", "127.0.0.1:9097"},
      {"external-controller: '1.2.3.4:65536'", "127.0.0.1:9097"},
      {"external-controller: '1.2.3.4'", "127.0.0.1:9097"},
      {"external-controller: !ctl '10.0.0.1:7'", "10.0.0.1:7"},
      {"external-controller: 9090", "127.0.0.1:9097"},
      {"external-controller: ''", "127.0.0.1:9097"},
      {"other: 1", "127.0.0.1:9097"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IClashTemp::guard_external_controller(parse_mapping(c.yaml)), c.want) << c.yaml;
}

TEST(ClashGuard, GuardReplacesOwnedKeysInPlaceAndAlwaysSetsThePipe) {
  auto m = IClashTemp::guard(parse_mapping(
      "port: bad\nmode: global\nexternal-controller-pipe: '\\\\.\\pipe\\other'\nmixed-port: 7000\n"));
  // The four keys present keep the user's order, and the two missing ones are appended. The guard
  // adds no other template keys, such as `tun`; filling those in belongs to the load.
  EXPECT_EQ(keys(m), (std::vector<std::string>{"port", "mode", "external-controller-pipe", "mixed-port",
                                               "socks-port", "external-controller"}));
  // "bad" is no number and becomes the default, while 7000 is in range and stays.
  EXPECT_EQ(m.get("port")->as_u64(), 7899u);
  EXPECT_EQ(m.get("mixed-port")->as_u64(), 7000u);
  EXPECT_EQ(*m.get("external-controller-pipe")->as_string(), IClashTemp::controller_pipe_name());
}

TEST(ClashInfo, ServerAndSecretForms) {
  struct Case {
    const char* yaml;
    const char* server;
    std::optional<std::string> secret;
  } cases[] = {
      {"external-controller: '0.0.0.0:9090'\nsecret: abc", "127.0.0.1:9090", "abc"},
      {"external-controller: '[::]:9090'\nsecret: 123", "127.0.0.1:9090", "123"},
      {"external-controller: '[::1]:9090'\nsecret: true", "[::1]:9090", "true"},
      {"external-controller: 'x:1'\nsecret: null", "127.0.0.1:9097", std::nullopt},
      {"external-controller: '10.1.2.3:80'\nsecret: [a]", "10.1.2.3:80", std::nullopt},
      {"mixed-port: 1\nsocks-port: 2\nport: 3", "127.0.0.1:9097", std::nullopt},
  };
  for (const auto& c : cases) {
    // The test calls neither `load` nor `guard` first, so an unusable address such as 'x:1' must
    // get its default from the class itself.
    ClashInfo info = IClashTemp(parse_mapping(c.yaml)).get_client_info();
    EXPECT_EQ(info.server, c.server) << c.yaml;
    EXPECT_EQ(info.secret, c.secret) << c.yaml;
  }
  ClashInfo ports = IClashTemp(parse_mapping("mixed-port: 1\nsocks-port: 2\nport: 3")).get_client_info();
  // Three different numbers, so that two swapped ports would show.
  EXPECT_EQ(ports, (ClashInfo{1, 2, 3, "127.0.0.1:9097", std::nullopt}));
}

// A patch works on top-level entries and does not merge below them: the new `tun` replaces the old
// one whole, so `stack: gvisor` is gone. A null is stored as a value and does not remove the key.
TEST(ClashPatch, EntriesReplaceInPlaceAppendAndKeepNull) {
  IClashTemp t(parse_mapping("mode: rule\ntun: {enable: false, stack: gvisor}\nport: 1\n"));
  t.apply_patch_entries(parse_mapping("tun: {enable: true}\nlog-level: null\nmode: global\n"));
  EXPECT_EQ(yaml::to_string(yaml::Value(t.mapping())), "mode: global\ntun:\n  enable: true\nport: 1\nlog-level: null\n");
}

class ClashLoadTest : public HomeTest {
 protected:
  ClashLoadTest() { make_home(); }
  // Takes the value without a check: a file that cannot be used still answers with a
  // configuration, the template, and not with an error.
  IClashTemp load() { return *run(IClashTemp::load()); }
  fs::path file() const { return home_ / "config.yaml"; }
};

// The file's own keys come first in the file's order, then the missing template keys in template
// order. Values that fail their guard are repaired in place: `port: 0` stays the first key.
// Filling in is by whole top-level key, so a user's `tun` gets no template members.
TEST_F(ClashLoadTest, InputsAndTheResultingBaseConfiguration) {
  const std::string pipe = IClashTemp::controller_pipe_name();
  struct Case {
    const char* name;
    const char* file;
    std::vector<std::string> keys;
    std::string check_key;
    std::string check_value;  // the key's value as emitted
  } cases[] = {
      {"one line", "mixed-port: 7890\n",
       {"mixed-port", "socks-port", "port", "log-level", "allow-lan", "ipv6", "mode", "external-controller",
        "external-controller-pipe", "tun", "secret", "external-controller-cors", "unified-delay"},
       "mixed-port", "7890"},
      {"user keys stay where they are", "# Generated by Clash Zelto\n\nrules: [a]\nmode: direct\nsecret: s\n",
       {"rules", "mode", "secret", "mixed-port", "socks-port", "port", "log-level", "allow-lan", "ipv6",
        "external-controller", "external-controller-pipe", "tun", "external-controller-cors", "unified-delay"},
       "mode", "direct"},
      {"bad ports", "port: 0\nsocks-port: '+7000'\nmixed-port: 123456\n",
       {"port", "socks-port", "mixed-port", "log-level", "allow-lan", "ipv6", "mode", "external-controller",
        "external-controller-pipe", "tun", "secret", "external-controller-cors", "unified-delay"},
       "socks-port", "7000"},
      {"empty secret", "secret: ''\n",
       {"secret", "mixed-port", "socks-port", "port", "log-level", "allow-lan", "ipv6", "mode",
        "external-controller", "external-controller-pipe", "tun", "external-controller-cors", "unified-delay"},
       "secret", "set-your-secret"},
      {"numeric secret stays a number", "secret: 12345\n", {}, "secret", "12345"},
      {"missing secret from the template", "mode: rule\n", {}, "secret", "set-your-secret"},
      {"user's own tun kept whole", "tun: {enable: true}\n", {}, "tun", "enable: true"},
  };
  for (const auto& c : cases) {
    put(file(), c.file);
    IClashTemp t = load();
    // An empty key list in a case means that its order is not checked.
    if (!c.keys.empty()) { EXPECT_EQ(keys(t.mapping()), c.keys) << c.name; }
    const yaml::Value* v = t.mapping().get(c.check_key);
    ASSERT_NE(v, nullptr) << c.name;
    std::string shown = yaml::to_string(*v);
    EXPECT_NE(shown.find(c.check_value), std::string::npos) << c.name << ": " << shown;
    EXPECT_EQ(*t.mapping().get("external-controller-pipe")->as_string(), pipe) << c.name;
    // A file with a few bad values is repaired, not given up, so there is no copy to keep.
    EXPECT_TRUE(files_starting(home_, "config.yaml.bad-").empty()) << c.name;
  }
  put(file(), "secret: 12345\n");
  // The text search above would also accept a quoted '12345', so the type is checked separately.
  EXPECT_TRUE(load().mapping().get("secret")->is_number());
}

TEST_F(ClashLoadTest, MissingFileGivesTheTemplateAndKeepsNothingAside) {
  logging::ScopedCapture capture;
  // Comparing the emitted text covers values and order at once.
  EXPECT_EQ(yaml::to_string(yaml::Value(load().mapping())),
            yaml::to_string(yaml::Value(IClashTemp::make_template().mapping())));
  EXPECT_TRUE(capture->contains("[Config] failed to load clash config, using template: file not found"));
  EXPECT_TRUE(files_starting(home_, "config.yaml.bad-").empty());
}

TEST_F(ClashLoadTest, BrokenFileGivesTheTemplateIsLeftAndKeptAsideOnce) {
  // The two texts fail at different stages: an unclosed sequence is a syntax error, while a list
  // is valid YAML but no mapping. Both must end in the template and one copy.
  const std::string broken = "mixed-port: [7890\nrules: x\n";
  for (const std::string& text : {broken, std::string("- a\n- b\n")}) {
    // Each round starts from an empty home, or the copy from the first round would be counted in
    // the second.
    fs::remove_all(home_);
    make_home();
    put(file(), text);
    logging::ScopedCapture capture;
    IClashTemp t = load();
    EXPECT_EQ(yaml::to_string(yaml::Value(t.mapping())),
              yaml::to_string(yaml::Value(IClashTemp::make_template().mapping())));
    EXPECT_TRUE(capture->contains(text == broken ? "failed to load clash config, using template: YAML syntax error: "
                                                 : "failed to load clash config, using template: failed to transform"))
        << text;
    EXPECT_EQ(slurp(file()), text);  // the file itself stays as it was
    auto aside = files_starting(home_, "config.yaml.bad-");
    ASSERT_EQ(aside.size(), 1u) << text;
    EXPECT_EQ(slurp(aside[0]), text);
    EXPECT_TRUE(capture->contains("its content is kept in " + aside[0].string()));
    // A second start with the same broken file keeps no second copy.
    (void)load();
    EXPECT_EQ(files_starting(home_, "config.yaml.bad-").size(), 1u);
  }
}

// What stands in the file's place decides what a save could cost: a FIFO holds no text (start-up
// must not wait on it); a link's file is left alone by the save, which replaces only the link.
TEST_F(ClashLoadTest, ReviewFifoOrLinkInPlaceOfTheFileIsNotKeptAside) {
  // Opening a FIFO for reading normally blocks until a writer appears, so a load that opened it
  // before looking at the file type would hang this test.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  logging::ScopedCapture capture;
  EXPECT_EQ(keys(load().mapping()), kTemplateKeys);
  EXPECT_TRUE(capture->contains("failed to load clash config, using template: failed to read the file \"" +
                                file().string() + "\": \"" + file().string() + "\" is not a regular file (a FIFO)"));
  ASSERT_TRUE(run(IClashTemp::make_template().save_config()));
  // `symlink_status` does not follow links, so this looks at what stands at the path itself: the
  // save has put a regular file in place of the FIFO.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
  EXPECT_TRUE(files_starting(home_, "config.yaml.bad-").empty());

  // The saved file has to go first, since a link cannot be created over an existing path.
  fs::remove(file());
  const fs::path elsewhere = home_ / "dotfiles-config.yaml";
  put(elsewhere, "mixed-port: [broken\n");
  fs::create_symlink(elsewhere, file());
  EXPECT_EQ(keys(load().mapping()), kTemplateKeys);
  ASSERT_TRUE(run(IClashTemp::make_template().save_config()));
  EXPECT_FALSE(fs::is_symlink(file()));
  // The user's text survives in the link's target, which is why no copy of it is needed.
  EXPECT_EQ(slurp(elsewhere), "mixed-port: [broken\n");
  EXPECT_TRUE(files_starting(home_, "config.yaml.bad-").empty());
}

TEST_F(ClashLoadTest, NoHomeGivesTheTemplate) {
  ::unsetenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // Copied before the variable is unset, because the pointer from `getenv` may not stay valid
  // after that.
  std::string saved = home ? home : "";
  ::unsetenv("HOME");
  logging::ScopedCapture capture;
  IClashTemp t = *run(IClashTemp::load());
  // Put back straight after the load, ahead of the checks, so later tests find HOME again.
  if (!saved.empty()) ::setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(keys(t.mapping()), kTemplateKeys);
  EXPECT_TRUE(capture->contains("failed to load clash config, using template: Failed to get clash path"));
}

TEST_F(ClashLoadTest, SaveWritesHeaderBlankLineAndMappingOrder) {
  IClashTemp t(parse_mapping("b: 1\na: 2\n"));
  ASSERT_TRUE(run(t.save_config()));
  // The save writes the mapping as it is: no template keys are added and nothing is sorted.
  EXPECT_EQ(slurp(file()), "# Generated by Clash Zelto\n\nb: 1\na: 2\n");
  // The new text goes to a temporary file first, so with the folder gone the save fails at that
  // step; it does not create the folder.
  fs::remove_all(home_);
  auto failed = run(t.save_config());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("failed to create temporary file")) << failed.error().full();
}

}  // namespace
}  // namespace tolvane::config
