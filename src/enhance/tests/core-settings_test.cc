/*
 * Compares the printed result of single pipeline steps with expected text. `drive` loads the named
 * case from a fixture file, runs the step and returns its output, or an error text that matches no
 * expectation, so a broken fixture fails its row. The first three tables compare the whole output,
 * the last one a single line.
 */
#include "src/enhance/core-settings.h"

#include <gtest/gtest.h>

#include "src/enhance/tests/drive.h"

namespace tolvane::enhance {
namespace {

using testing::drive;
using testing::expect_table;

// The comparison is by exact text, so key order counts as well as values.
TEST(BaseConfigKeys, Table) {
  expect_table("base", "core-settings.yaml",
               {
                   {"ports-off", "mixed-port: 7897\nredir-port: 4\n"},
                   {"ports-on",
                    "mode: rule\nsocks-port: 7891\nport: 7892\nmixed-port: 7897\nexternal-controller: 127.0.0.1:9097\n"
                    "secret: s\n"},
                   {"removal-needs-base-entry", "socks-port: 1\nport: 2\ntproxy-port: 3\nmixed-port: 7897\n"},
                   {"redir-from-base-not-used", "mode: rule\n"},
                   {"controller-off", "external-controller: ''\nexternal-controller-pipe: pipe\n"},
                   {"tun-base-wins", "tun:\n  stack: gvisor\n  device: utun9\n  enable: false\n"},
               });
}

// The `on-redir-host` row expects no fake-ip range and no `enable` under dns, unlike the other two
// switched-on rows.
TEST(TunSwitch, Table) {
  expect_table("tun", "tun.yaml",
               {
                   {"on-no-dns",
                    "mode: rule\ndns:\n  enable: true\n  ipv6: false\n  enhanced-mode: fake-ip\n"
                    "  fake-ip-range: 198.18.0.1/16\ntun:\n  enable: true\n"},
                   {"on-ipv6-own-range",
                    "ipv6: true\ndns:\n  enhanced-mode: fake-ip\n  fake-ip-range: 10.0.0.1/16\n  enable: true\n"
                    "  ipv6: true\n  fake-ip-range6: 2001:2::0/64\ntun:\n  enable: true\n"},
                   {"on-redir-host",
                    "ipv6: true\ndns:\n  enhanced-mode: redir-host\n  nameserver:\n  - a\ntun:\n  stack: gvisor\n"
                    "  enable: true\n"},
                   {"off", "dns:\n  enable: false\ntun:\n  enable: false\n  stack: gvisor\n"},
               });
}

// In the expected text the proxy and rule sections follow the other keys. The order a, c, b in the
// second row shows that those other keys are not sorted by name.
TEST(RuntimeKeyOrder, Table) {
  expect_table("order", "order.yaml",
               {
                   {"sections-last", "mode: rule\ndns: {}\nfoo: 1\nproxies: []\nrules: []\n"},
                   {"swap-before-collect", "mode: rule\na: 1\nc: 3\nb: 2\n"},
                   {"all-leading",
                    "mode: rule\nport: 1\nsecret: s\nunified-delay: true\nx: 1\nproxy-providers: {}\n"
                    "proxy-groups: []\nrule-providers: {}\n"},
               });
}

TEST(LoopbackBindAddress, Table) {
  // `'*'` marks a rewritten address. In a two-part address the last number fills 24 bits, so
  // 127.16777215 is the largest and 127.16777216 is left alone; in three parts the middle number
  // must fit a byte, so 127.256.1 is left too.
  struct Row {
    const char* name;
    const char* bind;  // the bind-address line's value afterwards
  } rows[] = {
      {"v4", "'*'"},
      {"v4-last", "'*'"},
      {"v6-brackets-blanks", "'*'"},
      {"v6-long", "'*'"},
      {"localhost-caps", "'*'"},
      {"short-two", "'*'"},
      {"short-two-max", "'*'"},
      {"short-two-over", "'127.16777216'"},
      {"short-three", "'*'"},
      {"short-three-over", "'127.256.1'"},
      {"zero-padded", "'*'"},
      {"plus-sign", "'*'"},
      {"tagged", "'*'"},
      {"lan-address", "192.168.1.5"},
      {"any-address", "0.0.0.0"},
      {"mapped-v4", "'::ffff:127.0.0.1'"},
      {"five-parts", "127.0.0.0.1"},
      {"lan-off", "127.0.0.1"},
      {"lan-text", "127.0.0.1"},
      {"not-text", "127"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto out = drive("bind", "bind.yaml", row.name);
    EXPECT_NE(out.find(std::string("\nbind-address: ") + row.bind + "\n"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace tolvane::enhance
