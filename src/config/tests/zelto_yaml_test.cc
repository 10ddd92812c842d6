/*
 * Checks how IZelto is read from YAML text and written back. from_yaml_text builds the record, and
 * serialize_yaml gives text that has to read as an equal record again. The tests go from a golden
 * file and empty documents to the rules for single values, then to a table of exact error
 * messages. The last one feeds in nesting and aliases large enough to exhaust the reader's
 * budgets.
 */
#include <gtest/gtest.h>

#include "src/config/tests/zelto-fixture.h"
#include "src/config/zelto.h"

namespace tolvane::config {
namespace {

using testing::fixture;

TEST(ZeltoYaml, GoldenFileReadsAndRewritesExactly) {
  std::string text = fixture("zelto-full.yaml");
  auto z = IZelto::from_yaml_text(text);
  ASSERT_TRUE(z) << z.error().full();
  EXPECT_EQ(z->theme_mode, "true");  // quoted look-alikes stay texts
  EXPECT_EQ(z->tray_event, "0123");
  EXPECT_EQ(z->env_type, "~");
  EXPECT_EQ(z->start_page, "");
  // The largest u64 and, below it, the smallest i16 show that both ends of the integer ranges are
  // read without loss.
  EXPECT_EQ(z->app_log_max_size, 18446744073709551615ull);
  EXPECT_EQ(z->default_latency_timeout, -32768);
  EXPECT_EQ(z->language, "日本語");
  EXPECT_EQ(z->pac_file_content->size(), 121u);
  EXPECT_FALSE(z->pause_render_traffic_stats_on_blur.has_value());
  ASSERT_EQ(z->profile_dns_settings.size(), 2u);
  EXPECT_FALSE(z->profile_dns_settings.at("ab").confirmation.has_value());
  EXPECT_EQ(z->test_list->at(1), IZeltoTestItem{});
  EXPECT_EQ(z->home_cards->dump(), R"({"a":[true,null,1.5,-3],"b":1,"c":"text"})");
  auto out = z->serialize_yaml();
  ASSERT_TRUE(out) << out.error().full();
  // Equality of bytes also pins key order, quoting and indentation, so a change to the writer's
  // style needs the fixture changed with it.
  EXPECT_EQ(*out, text);
  EXPECT_EQ(*IZelto::from_yaml_text(*out), *z);
}

TEST(ZeltoYaml, EmptyRecordWrites56NullKeys) {
  // A document without content reads as an empty record, but an explicit null, "~", is refused in
  // the table of bad inputs.
  for (const char* text : {"", "# only a comment\n", "---\n", "{}"}) {
    auto z = IZelto::from_yaml_text(text);
    ASSERT_TRUE(z) << text << ": " << z.error().full();
    EXPECT_EQ(*z, IZelto{}) << text;
  }
  std::string out = *IZelto{}.serialize_yaml();
  std::size_t lines = 0, nulls = 0;
  for (std::size_t p = 0; (p = out.find('\n', p)) != std::string::npos; ++p) ++lines;
  for (std::size_t p = 0; (p = out.find(": null\n", p)) != std::string::npos; ++p) ++nulls;
  // As many lines as nulls means that the output holds nothing but null keys: no header, no
  // comment and no nested block.
  EXPECT_EQ(lines, 56u);
  EXPECT_EQ(nulls, 56u);
  // These 13 keys are left out when they have no value; together with the 56 written as null they
  // make up the record's 69 fields.
  for (const char* left_out : {"enable_group_icon", "common_tray_icon", "menu_icon", "menu_order",
                               "proxy_group_tools_position", "notice_position", "profile_dns_settings",
                               "clash_core", "hotkeys", "webdav_url", "webdav_username", "webdav_password",
                               "tray_proxy_groups_display_mode"})
    EXPECT_EQ(out.find(std::string(left_out) + ":"), std::string::npos) << left_out;
  EXPECT_TRUE(out.starts_with("app_log_level: null\napp_log_max_size: null\n"));
  EXPECT_TRUE(out.ends_with("enable_external_controller: null\n"));
}

TEST(ZeltoYaml, ValueFormsAreReadByTheirRules) {
  // One document gathers the accepted spellings. Enable_tun_mode differs in letter case from the
  // real field, so it is an unknown key and its nested value is skipped. The key "unknown" may
  // even appear twice, because the duplicate check is about known fields.
  auto z = IZelto::from_yaml_text(
      "language: 123\n"
      "theme_mode: ''\n"
      "tray_event: \"null\"\n"
      "env_type:\n"
      "enable_tun_mode: TRUE\n"
      "zelto_mixed_port: 0x1F\n"
      "zelto_port: +80\n"
      "zelto_socks_port: 0\n"
      "default_latency_timeout: -0x10\n"
      "menu_order: [a, ~, '']\n"
      "theme_setting: {}\n"
      "Enable_tun_mode: [skipped, {deep: [1, 2]}]\n"
      "unknown: &x {a: [1]}\n"
      "unknown: again\n"
      "proxy_host: &h 127.0.0.1\n"
      "clash_core: *h\n"
      "<<: {language: merged}\n"
      "test_list:\n-\n- uid: u\n"
      "profile_dns_settings:\n  b: {enabled: false}\n  a: {enabled: true, confirmation: null}\n"
      "home_cards: {b: 1, a: [true, .inf]}\n");
  ASSERT_TRUE(z) << z.error().full();
  // A plain scalar in a text field keeps its source spelling even when it looks like a number. The
  // "<<" entry is not merged, or at least does not override this value.
  EXPECT_EQ(z->language, "123");
  EXPECT_EQ(z->theme_mode, "");
  EXPECT_EQ(z->tray_event, "null");
  // A key with nothing after it is absent, while the quoted '' of theme_mode is an empty text.
  EXPECT_FALSE(z->env_type.has_value());
  EXPECT_EQ(z->enable_tun_mode, true);
  // Hexadecimal is read with or without a sign: 0x1F is 16 + 15 = 31, and -0x10 further down is
  // -16.
  EXPECT_EQ(z->zelto_mixed_port, 31);
  EXPECT_EQ(z->zelto_port, 80);
  EXPECT_EQ(z->zelto_socks_port, 0);
  EXPECT_EQ(z->default_latency_timeout, -16);
  // Inside a list of texts a plain ~ is the text "~", not an absent value.
  EXPECT_EQ(z->menu_order, (std::vector<std::string>{"a", "~", ""}));
  EXPECT_EQ(z->theme_setting, IZeltoTheme{});
  // The alias stands for the anchored text of proxy_host.
  EXPECT_EQ(z->clash_core, "127.0.0.1");
  // The bare dash counts as an item with nothing set, so the list has two.
  EXPECT_EQ(z->test_list->size(), 2u);
  EXPECT_EQ(z->test_list->at(1).uid, "u");
  // JSON has no infinity, so it is dumped as null; the keys come out sorted.
  EXPECT_EQ(z->home_cards->dump(), R"({"a":[true,null],"b":1})");
  std::string out = *z->serialize_yaml();
  // Entries are written in key order, although "b" came first in the input, and an absent
  // confirmation gets no line.
  EXPECT_NE(out.find("profile_dns_settings:\n  a:\n    enabled: true\n  b:\n    enabled: false\n"), std::string::npos) << out;
  EXPECT_NE(out.find("language: '123'\n"), std::string::npos);
  // Without the quotes this would read back as an absent value instead of the text "null".
  EXPECT_NE(out.find("tray_event: 'null'\n"), std::string::npos);
  EXPECT_EQ(*IZelto::from_yaml_text(out), *z);
}

TEST(ZeltoYaml, BadInputsFailWithPathAndPosition) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"zelto_mixed_port: 65536", "zelto_mixed_port: invalid value: integer `65536`, expected u16 at line 1 column 19"},
      {"a: 1\nzelto_mixed_port: 70000", "zelto_mixed_port: invalid value: integer `70000`, expected u16 at line 2 column 19"},
      {"zelto_mixed_port: '80'", "zelto_mixed_port: invalid type: string \"80\", expected u16 at line 1 column 19"},
      {"zelto_mixed_port: 080", "zelto_mixed_port: invalid type: string \"080\", expected u16 at line 1 column 19"},
      {"zelto_mixed_port: 80.0", "zelto_mixed_port: invalid type: floating point `80.0`, expected u16 at line 1 column 19"},
      {"proxy_layout_column: 256", "proxy_layout_column: invalid value: integer `256`, expected u8 at line 1 column 22"},
      {"default_latency_timeout: 32768", "default_latency_timeout: invalid value: integer `32768`, expected i16 at line 1 column 26"},
      {"auto_log_clean: -2147483649", "auto_log_clean: invalid value: integer `-2147483649`, expected i32 at line 1 column 17"},
      {"app_log_max_count: -1", "app_log_max_count: invalid type: integer `-1`, expected usize at line 1 column 20"},
      {"enable_tun_mode: yes", "enable_tun_mode: invalid type: string \"yes\", expected a boolean at line 1 column 18"},
      {"enable_tun_mode: 'true'", "enable_tun_mode: invalid type: string \"true\", expected a boolean at line 1 column 18"},
      {"enable_tun_mode: ~\nenable_tun_mode: true", "duplicate field `enable_tun_mode`"},
      {"x: 1\nzelto_port: 1\nzelto_port: 2", "duplicate field `zelto_port`"},
      {"language: [en]", "language: invalid type: sequence, expected a string at line 1 column 11"},
      {"language: !!null x", "language: invalid value: string \"x\", expected null at line 1 column 11"},
      {"menu_order: a", "menu_order: invalid type: string \"a\", expected a sequence at line 1 column 13"},
      {"menu_order:\n- [a]", "menu_order[0]: invalid type: sequence, expected a string at line 2 column 3"},
      {"theme_setting: [a]", "theme_setting: invalid type: sequence, expected struct IZeltoTheme at line 1 column 16"},
      {"theme_setting:\n  primary_color: a\n  primary_color: b", "theme_setting: duplicate field `primary_color` at line 2 column 3"},
      {"theme_setting:\n  primary_color: [x]", "theme_setting.primary_color: invalid type: sequence, expected a string at line 2 column 18"},
      {"test_list: {}", "test_list: invalid type: map, expected a sequence at line 1 column 12"},
      {"test_list:\n- 5", "test_list[0]: invalid type: integer `5`, expected struct IZeltoTestItem at line 2 column 3"},
      {"profile_dns_settings: ~", "profile_dns_settings: invalid type: unit value, expected a map at line 1 column 23"},
      {"profile_dns_settings:\n  u1:\n    confirmation: x", "profile_dns_settings.u1: missing field `enabled` at line 3 column 5"},
      {"profile_dns_settings:\n  u1:\n    enabled: 'true'", "profile_dns_settings.u1.enabled: invalid type: string \"true\", expected a boolean at line 3 column 14"},
      {"home_cards: !local x", "home_cards: invalid type: enum, expected any valid JSON value at line 1 column 13"},
      {"[a]: 1", "invalid type: sequence, expected field identifier"},
      {"~", "invalid type: unit value, expected struct IZelto"},
      {"- a", "invalid type: sequence, expected struct IZelto"},
      {"a: 1\n---\nb: 2", "deserializing from YAML containing more than one document is not supported"},
  };
  for (const auto& c : cases) {
    auto z = IZelto::from_yaml_text(c.text);
    ASSERT_FALSE(z) << c.text;
    EXPECT_EQ(z.error().message(), c.error) << c.text;
  }
  // The wording for broken syntax is not pinned here, only that it tells the line.
  auto syntax = IZelto::from_yaml_text("language: en\ntheme_mode: [unclosed\n");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().message().find("line"), std::string::npos) << syntax.error().message();
}

// Outside input may nest or multiply itself without end; both stop at the budget, fast.
TEST(ZeltoYaml, DeepNestingAndAliasBombsFailFast) {
  // 200 lists inside each other are more than the reader follows for a free-form value.
  std::string deep = "home_cards: " + std::string(200, '[') + std::string(200, ']') + "\n";
  auto d = IZelto::from_yaml_text(deep);
  ASSERT_FALSE(d);
  std::string path = "home_cards";
  // The path has 127 steps, so 127 lists were entered and the 128th was refused. "home_cards: "
  // fills 12 columns, which puts that bracket at column 12 + 128 = 140.
  for (int i = 0; i < 127; ++i) path += "[0]";
  EXPECT_EQ(d.error().message(), path + ": recursion limit exceeded at line 1 column 140");

  // A value under an unknown key is skipped without any budget.
  auto skipped = IZelto::from_yaml_text("unknown: " + std::string(200, '[') + std::string(200, ']') + "\nlanguage: en\n");
  ASSERT_TRUE(skipped) << skipped.error().full();
  EXPECT_EQ(skipped->language, "en");

  // Each letter from b to i is a list of nine aliases to the letter before, so following *i to the
  // end would give 9^9, about 387 million, texts from a document of a few lines.
  std::string bomb = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [";
    // For c = 'b' this gives the line "b: &b [*a, *a, ...]" with nine aliases.
    for (int k = 0; k < 9; ++k) bomb += (k ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  auto as_value = IZelto::from_yaml_text(bomb + "home_cards: *i\n");
  ASSERT_FALSE(as_value);
  // Just the start of the path is compared, so the exact depth at which the budget runs out may
  // change without breaking the test.
  EXPECT_TRUE(as_value.error().message().starts_with("home_cards[0]")) << as_value.error().message();
  EXPECT_NE(as_value.error().message().find(": repetition limit exceeded at line "), std::string::npos);
  // Under unknown keys the aliases are never followed.
  EXPECT_TRUE(IZelto::from_yaml_text(bomb + "unknown: *i\n"));
}

}  // namespace
}  // namespace tolvane::config
