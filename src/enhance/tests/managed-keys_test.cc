/*
 * Checks what happens when a chain item writes a key that Settings owns: the value is put back,
 * the item's log names the key, and the list of names is published. The fixture table compares
 * logs, list and configuration as one text, while the other tests call the functions directly with
 * small inputs. `DiscardedKeys` is tested with a sender that only records its calls. Its calls
 * depend on order: `publish` compares with the list published just before, and `take_notice` hands
 * out the pending text once and leaves nothing behind.
 */
#include "src/enhance/managed-keys.h"

#include <gtest/gtest.h>

#include "src/enhance/tests/drive.h"

namespace tolvane::enhance {
namespace {

using testing::expect_table;

// Each item's log names the managed values it changed away from the reference; "discarded" is the
// final list; "config" the configuration after the put-back.
TEST(ManagedKeys, Table) {
  // In "changed-back" the first item's warning stays in its log although the discarded list ends
  // up empty: a log tells what one item did, the list tells what still differs at the end.
  expect_table("managed", "managed.yaml",
               {
                   {"mixed-port-changed",
                    "logs:\n"
                    "- - 'warn: `mixed-port` is managed by Settings; the value written here was discarded'\n"
                    "discarded:\n"
                    "- mixed-port\n"
                    "config:\n"
                    "  mixed-port: 7897\n"
                    "  mode: rule\n"},
                   {"mixed-port-same",
                    "logs:\n"
                    "- []\n"
                    "discarded: []\n"
                    "config:\n"
                    "  mixed-port: 7897\n"
                    "  mode: rule\n"},
                   {"cors-new",
                    "logs:\n"
                    "- - 'warn: `external-controller-cors` is managed by Settings; the value written here was discarded'\n"
                    "discarded:\n"
                    "- external-controller-cors\n"
                    "config:\n"
                    "  mixed-port: 7897\n"
                    "  mode: rule\n"},
                   {"tun-outside-list",
                    "logs:\n"
                    "- - 'warn: `tun.enable` is managed by Settings; the value written here was discarded'\n"
                    "discarded:\n"
                    "- tun.enable\n"
                    "config:\n"
                    "  tun:\n"
                    "    enable: false\n"
                    "    stack: gvisor\n"},
                   {"changed-back",
                    "logs:\n"
                    "- - 'warn: `mixed-port` is managed by Settings; the value written here was discarded'\n"
                    "- []\n"
                    "discarded: []\n"
                    "config:\n"
                    "  mixed-port: 7897\n"},
                   {"name-order",
                    "logs:\n"
                    "- - 'warn: `mixed-port` is managed by Settings; the value written here was discarded'\n"
                    "  - 'warn: `tun.stack` is managed by Settings; the value written here was discarded'\n"
                    "  - 'warn: `dns.ipv6` is managed by Settings; the value written here was discarded'\n"
                    "  - 'warn: `hosts` is managed by Settings; the value written here was discarded'\n"
                    "discarded:\n"
                    "- mixed-port\n"
                    "- tun.stack\n"
                    "- dns.ipv6\n"
                    "- hosts\n"
                    "config:\n"
                    "  mixed-port: 7897\n"
                    "  tun:\n"
                    "    enable: false\n"
                    "    stack: system\n"
                    "  dns:\n"
                    "    ipv6: false\n"
                    "  hosts:\n"
                    "    a: 1.1.1.1\n"},
                   {"dns-not-managed",
                    "logs:\n"
                    "- []\n"
                    "discarded: []\n"
                    "config:\n"
                    "  dns:\n"
                    "    ipv6: true\n"
                    "  hosts:\n"
                    "    b: 2.2.2.2\n"},
               });
}

// `enable` is in the list even when the base has no `tun` at all. The other names appear only if
// the base's `tun` holds them, in a fixed order and not in the base's: `mtu` is written first here
// and comes out last, and `foo` is left out.
TEST(ManagedKeys, TunKeyList) {
  // The text must parse to a mapping, since nothing is checked before the dereference. The lambda
  // returns by value, so the mapping is moved out before the parsed temporary is destroyed.
  auto base = [](const char* text) { return std::move(*yaml::parse(text)->as_mapping()); };
  EXPECT_EQ(managed_tun_keys(base("{mode: rule}")), (std::vector<std::string>{"enable"}));
  EXPECT_EQ(managed_tun_keys(base("{tun: {mtu: 1, foo: 2, stack: s, enable: true, dns-hijack: []}}")),
            (std::vector<std::string>{"enable", "stack", "dns-hijack", "mtu"}));
  // A tagged mapping does not count as a mapping, so its `stack` is not seen and `enable` alone
  // remains.
  EXPECT_EQ(managed_tun_keys(base("{tun: !t {stack: s}}")), (std::vector<std::string>{"enable"}));
}

// Records every notice as a pair of status and message. The sender keeps a pointer to this object,
// so a `Sent` must stay in place and outlive the state that uses it; the tests declare it first
// for that reason.
struct Sent {
  std::vector<std::pair<std::string, std::string>> notices;
  NoticeSender sender() {
    return [this](std::string_view s, std::string_view m) { notices.emplace_back(s, m); };
  }
};

// The steps run on one state, so each expectation builds on the steps before it and the rows
// cannot be reordered. `notices` is the running total, not the count of one step.
TEST(DiscardedKeys, OneNoticePerNewList) {
  Sent sent;
  DiscardedKeys state(sent.sender());
  struct Step {
    std::vector<std::string> names;
    bool take;                              // take the pending text after publishing
    std::size_t notices;                    // notices sent so far
    std::optional<std::string> taken;       // what the take answered
  } steps[] = {
      {{"mixed-port", "tun.stack", "dns.ipv6"}, true, 1, "mixed-port, tun.stack, dns.ipv6"},
      {{"mixed-port", "tun.stack", "dns.ipv6"}, true, 1, std::nullopt},  // same list: no notice, nothing new
      {{"mode"}, false, 2, {}},
      {{}, true, 2, "mode"},                  // an empty list keeps the pending text and sends nothing
      {{"mode"}, true, 3, "mode"},            // differs from the last published (empty) list
  };
  int i = 0;
  for (auto& s : steps) {
    SCOPED_TRACE(i++);
    state.publish(s.names);
    EXPECT_EQ(sent.notices.size(), s.notices);
    if (s.take) {
      EXPECT_EQ(state.take_notice(), s.taken);
    }
  }
  // A notice carries no names: its message is empty, and a receiver gets the names through
  // `take_notice`.
  for (const auto& [status, message] : sent.notices) {
    EXPECT_EQ(status, "enhance::discarded_keys");
    EXPECT_EQ(message, "");
  }
}

// Each state is its own: two side by side keep their own lists and pending texts and send through
// their own senders.
TEST(DiscardedKeys, TwoStatesShareNothing) {
  // The second state publishes twice before anything is taken. Both lists send a notice, but the
  // later text replaces the pending one, so the take answers "mode" and not "secret, mode".
  Sent first_sent, second_sent;
  DiscardedKeys first(first_sent.sender()), second(second_sent.sender());
  first.publish({"secret"});
  second.publish({"secret"});
  second.publish({"mode"});
  EXPECT_EQ(first_sent.notices.size(), 1u);
  EXPECT_EQ(second_sent.notices.size(), 2u);
  EXPECT_EQ(first.take_notice(), "secret");
  EXPECT_EQ(first.take_notice(), std::nullopt);
  EXPECT_EQ(second.take_notice(), "mode");
  // Without a sender no notice goes out, yet the pending text is kept and can still be taken.
  DiscardedKeys silent(nullptr);
  silent.publish({"secret"});
  EXPECT_EQ(silent.take_notice(), "secret");
}

// The pipeline tests build their expected lines by calling this same function, so a changed
// wording would pass there; the literal text here catches it.
TEST(ManagedKeys, LogLineText) {
  auto line = discarded_key_log_line("mixed-port");
  EXPECT_EQ(line.level, "warn");
  EXPECT_EQ(line.text, "`mixed-port` is managed by Settings; the value written here was discarded");
}

}  // namespace
}  // namespace tolvane::enhance
