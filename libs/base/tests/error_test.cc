#include "libs/base/error.h"

#include <set>
#include <string_view>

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
  auto e = Error(ErrorKind::DraftBusy, "configuration layer zelto is being changed elsewhere").context("patch failed");
  EXPECT_TRUE(e.is(ErrorKind::DraftBusy));
  EXPECT_EQ(e.message(), "patch failed");
}

// Result is std::expected with the nodiscard attribute: the plain form comes back in, and two
// Results compare as values and errors, not one as the other's value.
TEST(LayoutResult, KeepsTheExpectedForms) {
  Result<int> seven = 7, other = 8, failed = fail("no port");
  EXPECT_EQ(seven, Result<int>(7));
  EXPECT_NE(seven, other);
  EXPECT_NE(seven, failed);
  EXPECT_EQ(failed, Result<int>(fail("no port")));
  std::expected<std::string, Error> plain = "text";
  Result<std::string> back = plain;
  EXPECT_EQ(*back, "text");
  Status done = {};
  EXPECT_TRUE(done);
  EXPECT_EQ(done, Status{});
}

// Logs and test output name a kind: each has its own name, so a kind added without one shows.
TEST(LayoutErrorKind, EachKindHasItsOwnName) {
  std::set<std::string_view> names;
  for (int k = 0; k <= int(ErrorKind::Controller); ++k) {
    auto name = error_kind_name(ErrorKind(k));
    EXPECT_TRUE(names.insert(name).second) << "kind " << k << " repeats the name " << name;
  }
  auto busy = Error(ErrorKind::Controller, "IPC send timeout", 8).context("proxies");
  EXPECT_TRUE(busy.is(ErrorKind::Controller));
  EXPECT_EQ(busy.code(), 8);
  EXPECT_FALSE(Error("plain").is(ErrorKind::Controller));
}

}  // namespace
}  // namespace tolvane
