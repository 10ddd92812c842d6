#include "src/utils/sysproxy-error.h"

#include <gtest/gtest.h>

namespace tolvane::utils {
namespace {

TEST(SettingsPatchRollbackError, KeepsBothTextsAndTheSystemProxyCode) {
  // Neither side has a system-proxy error: the earlier failure stays outermost.
  auto plain = format_rollback_error(Error("cause").context("restart failed"), Error("disk full"));
  EXPECT_EQ(plain.full(), "the rollback that followed also failed: disk full: restart failed: cause");
  EXPECT_FALSE(sysproxy_code_of(plain));

  // Only the roll-back has one: its chain is the root, so the code survives.
  auto guard = format_rollback_error(Error("restart failed"), sysproxy_error(SysproxyError::GuardStopped, "x"));
  EXPECT_EQ(guard.full(),
            "this rollback followed an earlier failure: restart failed: "
            "system proxy guard stopped after repeated failures: x");
  EXPECT_EQ(sysproxy_code_of(guard), "SYSPROXY_GUARD_STOPPED");

  // Both have one: the earlier chain and its code stay.
  auto both = format_rollback_error(sysproxy_error(SysproxyError::CoreNotReady),
                                    sysproxy_error(SysproxyError::PrivilegeRequired));
  EXPECT_EQ(sysproxy_code_of(both), "SYSPROXY_CORE_NOT_READY");
  EXPECT_NE(both.full().find("system proxy write requires elevated privileges"), std::string::npos);
}

TEST(SettingsPatchRollbackError, PartialWriteMarkerIsOutermostAndNeverTwice) {
  auto partial = mark_partial_write(sysproxy_error_over(Error("setter"), SysproxyError::SystemCallFailed));
  EXPECT_TRUE(has_partial_write(partial));
  EXPECT_EQ(partial.message(), kSysproxyPartialWrite);
  EXPECT_EQ(sysproxy_code_of(partial), "SYSPROXY_SYSTEM_CALL_FAILED");
  EXPECT_EQ(mark_partial_write(partial), partial);

  // A partial earlier failure: the marker is already in its chain.
  auto earlier = format_rollback_error(partial, Error("restore failed"));
  EXPECT_EQ(earlier.chain().front().rfind("the rollback that followed also failed: ", 0), 0u);
  EXPECT_TRUE(has_partial_write(earlier));
  EXPECT_EQ(sysproxy_code_of(earlier), "SYSPROXY_SYSTEM_CALL_FAILED");

  // A partial roll-back under a plain failure: the marker is added outermost, with no code of its own.
  auto later = format_rollback_error(Error("save failed"), mark_partial_write(Error("plain")));
  EXPECT_EQ(later.message(), kSysproxyPartialWrite);
  EXPECT_TRUE(has_partial_write(later));
  EXPECT_FALSE(sysproxy_code_of(later));
  EXPECT_EQ(later.chain()[1], "the rollback that followed also failed: " + std::string(kSysproxyPartialWrite) + ": plain");

  // Wrapping a partial chain in a system-proxy layer keeps the marker.
  auto wrapped = sysproxy_error_over(mark_partial_write(Error("x")), SysproxyError::DirectFallback, "d");
  EXPECT_TRUE(has_partial_write(wrapped));
  EXPECT_EQ(sysproxy_code_of(wrapped), "SYSPROXY_DIRECT_FALLBACK");
}

}  // namespace
}  // namespace tolvane::utils
