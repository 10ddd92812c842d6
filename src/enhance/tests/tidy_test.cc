/*
 * Tests the two repairs made to a config: the built-in patches and the pruning of group
 * references. Table cases compare the whole resulting YAML, so they also show what must stay
 * untouched, and a separate test counts the debug lines written by the patches.
 */
#include "src/enhance/tidy.h"

#include <gtest/gtest.h>

#include "libs/logging/capture.h"
#include "src/enhance/tests/drive.h"

namespace tolvane::enhance {
namespace {

using testing::expect_table;

// With patches on, hysteria proxies end with an ALPN list while hysteria2 keeps its plain text.
// The mode Script stays because only the exact lower-case word is replaced. For an unlisted core
// nothing changes, so even the capital in Mode and the number key 5 survive.
TEST(BuiltinPatches, Table) {
  expect_table("patches", "tidy.yaml",
               {
                   {"patches-on",
                    "mode: rule\n"
                    "proxies:\n"
                    "- name: h\n"
                    "  type: hysteria\n"
                    "  alpn:\n"
                    "  - h3\n"
                    "- name: h2\n"
                    "  type: hysteria2\n"
                    "  alpn: h3\n"
                    "- name: h3\n"
                    "  type: hysteria\n"
                    "  alpn:\n"
                    "  - h3\n"},
                   {"capital-script",
                    "mode: Script\n"},
                   {"alpha-core",
                    "mode: rule\n"},
                   {"other-core",
                    "Mode: script\n"
                    "5: kept\n"},
                   {"patches-off",
                    "mode: script\n"},
               });
}

TEST(BuiltinPatches, OneDebugLinePerPatch) {
  logging::ScopedCapture capture;
  (void)apply_builtin_patches(std::move(*yaml::parse("{mode: script}")->as_mapping()), "zelto-mihomo", true);
  std::vector<std::string> got;
  for (const auto& l : capture->lines()) got.push_back(l.message);
  // This config has no proxies, so the second line shows that a patch is logged when it runs,
  // whether or not it finds something to change.
  EXPECT_EQ(got, (std::vector<std::string>{"[Core] run builtin script zelto_meta_guard",
                                           "[Core] run builtin script zelto_hy_alpn"}));
  // The name mihomo is not among the known cores, so the function returns before its first log
  // call.
  logging::ScopedCapture quiet;
  (void)apply_builtin_patches(std::move(*yaml::parse("{mode: script}")->as_mapping()), "mihomo", true);
  EXPECT_TRUE(quiet->lines().empty());
}

// G1 may name G2 although that group comes later. G2 still has the provider pv, so its unknown
// member nothing is left in place. The number 5 stays as a member because only text is checked. A
// tagged group list is not edited, so gone remains there.
TEST(GroupTidy, Table) {
  expect_table("prune", "tidy.yaml",
               {
                   {"prune",
                    "proxies:\n"
                    "- name: A\n"
                    "- B\n"
                    "proxy-providers:\n"
                    "  pv: {}\n"
                    "proxy-groups:\n"
                    "- name: G1\n"
                    "  type: select\n"
                    "  proxies:\n"
                    "  - A\n"
                    "  - B\n"
                    "  - G2\n"
                    "  - pv\n"
                    "  - DIRECT\n"
                    "  - REJECT\n"
                    "  - REJECT-DROP\n"
                    "  - PASS\n"
                    "  - PASS-RULE\n"
                    "  - 5\n"
                    "- name: G2\n"
                    "  type: select\n"
                    "  use:\n"
                    "  - pv\n"
                    "  proxies:\n"
                    "  - nothing\n"
                    "- name: G3\n"
                    "  type: select\n"
                    "  use: []\n"
                    "  proxies:\n"
                    "  - A\n"
                    "- name: G4\n"
                    "  type: select\n"
                    "  proxies: []\n"
                    "- notamapping\n"},
                   {"prune-tagged-groups",
                    "proxy-groups: !t\n"
                    "- name: G\n"
                    "  proxies:\n"
                    "  - gone\n"},
               });
}

}  // namespace
}  // namespace tolvane::enhance
