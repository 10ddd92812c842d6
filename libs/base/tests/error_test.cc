#include "libs/base/error.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

Result<int> parse_port(std::string_view text) {
  if (text.empty()) return fail("empty port");
  return 7890;
}

Result<int> load() {
  int port = TVN_TRY(with_context(parse_port(""), "invalid mixed-port"));
  return port + 1;
}

TEST(Error, ChainReadsOutermostFirst) {
  auto r = with_context(load(), "failed to read config.yaml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to read config.yaml");
  EXPECT_EQ(r.error().root_cause(), "empty port");
  EXPECT_EQ(r.error().full(), "failed to read config.yaml: invalid mixed-port: empty port");
  EXPECT_EQ(r.error().log_text(),
            "failed to read config.yaml\n\nCaused by:\n    0: invalid mixed-port\n    1: empty port");
}

TEST(Error, SingleCauseHasNoNumber) {
  Error e("outer");
  e = Error("inner").context("outer");
  EXPECT_EQ(e.log_text(), "outer\n\nCaused by:\n    inner");
  EXPECT_EQ(Error("alone").log_text(), "alone");
}

TEST(Error, TryPassesValues) {
  auto ok = []() -> Result<int> { return TVN_TRY(parse_port("1")) + 1; }();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7891);
}

TEST(Error, KindSurvivesContext) {
  auto e = Error("draft_busy", "configuration layer zelto is being changed elsewhere").context("patch failed");
  EXPECT_TRUE(e.is("draft_busy"));
  EXPECT_EQ(e.message(), "patch failed");
}

}  // namespace
}  // namespace tolvane
