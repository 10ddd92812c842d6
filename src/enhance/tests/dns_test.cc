/*
 * Tests merging the DNS override into a configuration, both the resulting mappings and the log
 * lines. The table test goes through the driver and compares printed YAML; the log test calls
 * `apply_dns_config_override` directly on small parsed texts and captures what it logs.
 */
#include "src/enhance/dns.h"

#include <gtest/gtest.h>

#include "libs/logging/capture.h"
#include "src/enhance/tests/drive.h"

namespace tolvane::enhance {
namespace {

using testing::expect_table;

// Each expected text has two parts: `config` is the configuration afterwards and `applied` holds
// the hosts and dns entries reported as applied. In `both`, `fallback` stands under config but not
// under applied, so the override's dns is merged key by key and does not replace the section. In
// `empty-hosts`, the host a stays in config while applied has no hosts.
TEST(DnsOverride, Table) {
  // The ipv6 rows cover `fake-ip-range6`. In `ipv6-range-added` it appears in config but not in
  // applied, so it does not come from the override; with `enhanced-mode: redir-host` no range is
  // expected. A top-level `ipv6: true` alone brings neither `ipv6` nor a range into dns.
  expect_table("dns", "dns.yaml",
               {
                   {"both",
                    "config:\n"
                    "  hosts:\n"
                    "    c: 3.3.3.3\n"
                    "  dns:\n"
                    "    enable: true\n"
                    "    nameserver:\n"
                    "    - b\n"
                    "    fallback:\n"
                    "    - f\n"
                    "    enhanced-mode: fake-ip\n"
                    "applied:\n"
                    "  hosts:\n"
                    "    c: 3.3.3.3\n"
                    "  dns:\n"
                    "    nameserver:\n"
                    "    - b\n"
                    "    enhanced-mode: fake-ip\n"},
                   {"top-level",
                    "config:\n"
                    "  mode: rule\n"
                    "  hosts:\n"
                    "    h: 1.2.3.4\n"
                    "  dns:\n"
                    "    enable: true\n"
                    "    nameserver:\n"
                    "    - a\n"
                    "    enhanced-mode: redir-host\n"
                    "applied:\n"
                    "  hosts:\n"
                    "    h: 1.2.3.4\n"
                    "  dns:\n"
                    "    enable: true\n"
                    "    nameserver:\n"
                    "    - a\n"
                    "    enhanced-mode: redir-host\n"},
                   {"dns-text",
                    "config:\n"
                    "  dns:\n"
                    "    enable: true\n"
                    "  hosts:\n"
                    "    b: 2.2.2.2\n"
                    "applied:\n"
                    "  hosts:\n"
                    "    b: 2.2.2.2\n"},
                   {"empties",
                    "config:\n"
                    "  dns:\n"
                    "    enable: true\n"
                    "    e: 0\n"
                    "    f: !t ''\n"
                    "    g: x\n"
                    "applied:\n"
                    "  dns:\n"
                    "    e: 0\n"
                    "    f: !t ''\n"
                    "    g: x\n"},
                   {"hosts-only",
                    "config:\n"
                    "  mode: rule\n"
                    "  hosts:\n"
                    "    a: 1.1.1.1\n"
                    "  dns: {}\n"
                    "applied:\n"
                    "  hosts:\n"
                    "    a: 1.1.1.1\n"},
                   {"empty-hosts",
                    "config:\n"
                    "  hosts:\n"
                    "    a: 1.1.1.1\n"
                    "  dns:\n"
                    "    enable: true\n"
                    "applied:\n"
                    "  dns:\n"
                    "    enable: true\n"},
                   {"ipv6-range-added",
                    "config:\n"
                    "  dns:\n"
                    "    ipv6: true\n"
                    "    nameserver:\n"
                    "    - a\n"
                    "    fake-ip-range6: 2001:2::0/64\n"
                    "applied:\n"
                    "  dns:\n"
                    "    nameserver:\n"
                    "    - a\n"},
                   {"ipv6-range-kept",
                    "config:\n"
                    "  dns:\n"
                    "    ipv6: true\n"
                    "    fake-ip-range6: 'fd00::/64'\n"
                    "    nameserver:\n"
                    "    - a\n"
                    "applied:\n"
                    "  dns:\n"
                    "    nameserver:\n"
                    "    - a\n"},
                   {"ipv6-blank-range",
                    "config:\n"
                    "  dns:\n"
                    "    fake-ip-range6: 2001:2::0/64\n"
                    "    ipv6: true\n"
                    "    enhanced-mode: fake-ip\n"
                    "applied:\n"
                    "  dns:\n"
                    "    ipv6: true\n"
                    "    enhanced-mode: fake-ip\n"},
                   {"ipv6-redir-host",
                    "config:\n"
                    "  ipv6: true\n"
                    "  dns:\n"
                    "    enhanced-mode: redir-host\n"
                    "    ipv6: true\n"
                    "applied:\n"
                    "  dns:\n"
                    "    ipv6: true\n"},
                   {"top-level-ipv6-ignored",
                    "config:\n"
                    "  ipv6: true\n"
                    "  dns:\n"
                    "    enable: true\n"
                    "applied:\n"
                    "  dns:\n"
                    "    enable: true\n"},
               });
}

// Pins which debug lines an override produces. Empty hosts log nothing, dns given as text logs no
// dns line, and an `enable` at the top level counts as dns settings.
TEST(DnsOverride, LogLines) {
  // Both dereferences are unchecked, so a row's text must be a valid YAML mapping. The mapping is
  // moved out before the temporary parse result dies.
  auto parse = [](const char* text) { return std::move(*yaml::parse(text)->as_mapping()); };
  struct Row {
    const char* override_text;
    std::vector<std::string> lines;
  } rows[] = {
      {"{hosts: {a: 1.1.1.1}, dns: {enable: true}}", {"[Core] apply hosts configuration", "[Core] apply dns_config.yaml"}},
      {"{hosts: {a: 1.1.1.1}, dns: text}", {"[Core] apply hosts configuration"}},
      {"{hosts: {}, enable: true}", {"[Core] apply dns_config.yaml"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.override_text);
    // Made anew for each row and before the call, so a row sees its own lines and none from the
    // row before.
    logging::ScopedCapture capture;
    (void)apply_dns_config_override(parse("{mode: rule}"), parse(row.override_text));
    std::vector<std::string> got;
    for (const auto& l : capture->lines()) {
      // Level and target are checked line by line, because only the message goes into `got`.
      EXPECT_EQ(l.level, logging::Level::Debug);
      EXPECT_EQ(l.target, "app");
      got.push_back(l.message);
    }
    // Comparing whole lists fails on a missing, extra or swapped line: in the first row hosts must
    // be logged before dns.
    EXPECT_EQ(got, row.lines);
  }
}

}  // namespace
}  // namespace tolvane::enhance
