/*
 * Pins the exact text that log lines are built from: the area tags, the two message forms of the
 * logging macros, and the module path derived from a file name.
 */
#include <set>

#include <gtest/gtest.h>

#include "libs/logging/capture.h"
#include "libs/logging/log.h"

namespace tolvane {
namespace {

TEST(LogType, TagsAreDistinctAndBracketed) {
  std::set<std::string_view> seen;
  // The casts rely on the enumerators running from 0 without gaps.
  for (int i = 0; i < kLogTypeCount; ++i) {
    auto tag = log_type_tag(static_cast<LogType>(i));
    EXPECT_TRUE(tag.starts_with("[") && tag.ends_with("]")) << tag;
    EXPECT_EQ(tag.find(' '), std::string_view::npos);
    // `insert` reports false for a tag already seen, which also catches a second value falling
    // through to "[?]".
    EXPECT_TRUE(seen.insert(tag).second) << tag;
  }
  EXPECT_EQ(seen.size(), 19u);
}

TEST(LogType, FormatIgnoresWidth) {
  EXPECT_EQ(fmt::format("{}", LogType::ProxMode), "[ProxMode]");
  EXPECT_EQ(fmt::format("{:>30}", LogType::ClashZeltoTam), "[ClashZeltoTam]");
  // 13 letters and two brackets.
  EXPECT_EQ(fmt::format("{}", LogType::ClashZeltoTam).size(), 15u);
}

TEST(Logging, MessagesCarryTagAndDropWithoutBackend) {
  LOG_INFO(LogType::Core, "dropped {}", 1);  // no backend: nothing happens
  logging::ScopedCapture cap;
  LOG_WARN(LogType::Frontend, "Failed to dispatch event on main thread: {}", "boom");
  // The tag brings its own brackets and the macro adds a pair, hence "[[Config]]"; only the
  // outermost context is logged, not "disk full".
  LOG_FAILURE(LogType::Config, Error("disk full").context("save failed"));
  auto lines = cap->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "[Frontend] Failed to dispatch event on main thread: boom");
  EXPECT_EQ(lines[0].target, "app");
  EXPECT_EQ(lines[1].message, "[[Config]] save failed");
  EXPECT_EQ(lines[1].level, logging::Level::Error);
}

TEST(Logging, ModulePathFromFile) {
  EXPECT_EQ(logging::module_path_of("src/core/manager/lifecycle.cc"), "app_lib::core::manager::lifecycle");
  EXPECT_EQ(logging::module_path_of("src/utils/resolve/scheme.cc"), "app_lib::utils::resolve::scheme");
  EXPECT_EQ(logging::module_path_of("libs/media-unlock/netflix.cc"), "libs::media_unlock::netflix");
}

}  // namespace
}  // namespace tolvane
