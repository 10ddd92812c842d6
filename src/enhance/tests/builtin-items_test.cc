/*
 * Pins the list of built-in chain items: the order of its four entries, the number and uid of
 * each, and the script text it carries.
 */
#include "src/enhance/builtin-items.h"

#include <gtest/gtest.h>

namespace tolvane::enhance {
namespace {

TEST(BuiltinChainItems, FourPairsWithTheirScripts) {
  auto items = builtin_chain_items();
  ASSERT_EQ(items.size(), 4u);
  const std::pair<int, std::string_view> want[] = {
      {0, "zelto_hy_alpn"}, {0, "zelto_meta_guard"}, {1, "zelto_hy_alpn"}, {1, "zelto_meta_guard"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(items[i].first, want[i].first);
    EXPECT_EQ(items[i].second.uid, want[i].second);
    const auto* script = std::get_if<ChainScript>(&items[i].second.data);
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(script->text, i % 2 == 0 ? hysteria_alpn_script() : mode_guard_script());
  }
  // Exact byte counts make any change of length fail here, the guard script's closing CRLF
  // included.
  EXPECT_EQ(mode_guard_script().size(), 233u);
  EXPECT_EQ(hysteria_alpn_script().size(), 378u);
  EXPECT_TRUE(mode_guard_script().ends_with("}\r\n"));
}

}  // namespace
}  // namespace tolvane::enhance
