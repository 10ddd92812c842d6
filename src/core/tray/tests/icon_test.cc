// The tray image for the mode, the built-in icons and the tooltip.
#include <gtest/gtest.h>

#include "platform/image/icon-decoder.h"
#include "src/notify/handle.h"
#include "src/core/tray/icon.h"
#include "src/core/tray/tests/tray-fixture.h"

namespace tolvane::core::tray::testing {
namespace {

namespace fs = std::filesystem;
using core::manager::ServiceHealth;
using TrayMenuIcon = TrayTest;

// The fixed pixel offsets below hold for a 64 by 64 image of four bytes a pixel, stored row by
// row, so the size and the decoding are asserted before a pixel is read.
TEST(TrayMenuBuiltinIcons, ThreeIconFilesOfOneImageInTheirColours) {
  struct Case {
    IconKind kind;
    std::uint8_t r, g, b;
  };
  for (const auto& c : {Case{IconKind::Common, 153, 153, 153}, Case{IconKind::SysProxy, 15, 172, 117},
                        Case{IconKind::Tun, 254, 154, 45}}) {
    const auto bytes = builtin_tray_icon(c.kind);
    ASSERT_EQ(bytes.size(), 16958u);
    auto image = platform::image::decode_icon(bytes);
    ASSERT_TRUE(image) << icon_kind_name(c.kind);
    ASSERT_EQ(image->width, 64u);
    ASSERT_EQ(image->height, 64u);
    // A pixel of the square (left of the glyph, below its bar), and a transparent corner.
    const std::size_t at = (40 * 64 + 8) * 4;
    // Row 40, column 8: (40 * 64 + 8) * 4 = 10272 is the red byte, and the alpha is three bytes
    // on.
    EXPECT_EQ(image->rgba[at], c.r) << icon_kind_name(c.kind);
    EXPECT_EQ(image->rgba[at + 1], c.g);
    EXPECT_EQ(image->rgba[at + 2], c.b);
    EXPECT_EQ(image->rgba[at + 3], 255);
    EXPECT_EQ(image->rgba[3], 0);
    // The glyph is white.
    const std::size_t glyph = (30 * 64 + 31) * 4;
    // Red alone tells the glyph from the square, whose red is 153, 15 or 254.
    EXPECT_EQ(image->rgba[glyph], 255);
  }
}

// TUN counts when the process is elevated or the service is ready with no operation in flight;
// elevation is enough by itself. If it cannot work, the choice goes on to the system proxy and
// then to the common icon, so with TUN and proxy both set and no service the result is SysProxy.
TEST(TrayMenuIconKinds, TunNeedsToWorkAndTheRunStateIsReadOnlyForTun) {
  struct Case {
    const char* name;
    std::optional<bool> tun, proxy;
    bool admin;
    ServiceHealth::Kind service;
    bool in_flight;
    IconKind expected;
  };
  using K = ServiceHealth::Kind;
  const std::vector<Case> cases = {
      {"nothing set", std::nullopt, std::nullopt, false, K::Unknown, false, IconKind::Common},
      {"proxy only", false, true, false, K::Unknown, false, IconKind::SysProxy},
      {"tun without a way", true, true, false, K::NotInstalled, false, IconKind::SysProxy},
      {"tun with a busy service", true, false, false, K::Ready, true, IconKind::Common},
      {"tun through the service", true, false, false, K::Ready, false, IconKind::Tun},
      {"tun elevated", true, true, true, K::VersionMismatch, true, IconKind::Tun},
  };
  for (const auto& c : cases) {
    config::IZelto s;
    s.enable_tun_mode = c.tun;
    s.enable_system_proxy = c.proxy;
    int asked = 0;
    // The state is passed as a callable so that gathering it can be put off. An unset or false TUN
    // setting must leave the count at 0, a true one must bring it to exactly 1.
    auto state = [&] {
      ++asked;
      core::manager::RuntimeState r;
      r.is_admin = c.admin;
      r.service = ServiceHealth::of(c.service);
      r.op_in_flight = c.in_flight;
      return r;
    };
    EXPECT_EQ(icon_kind_for(s, state), c.expected) << c.name;
    EXPECT_EQ(asked, c.tun.value_or(false) ? 1 : 0) << c.name;
  }
}

TEST_F(TrayMenuIcon, TheUsersFileOnlyWhenItsSettingIsOnAndFoundElseTheBuiltinOfTheKind) {
  auto load = [&](config::IZelto s) { return *run(load_icon_for_mode(std::move(s), [] { return core::manager::RuntimeState{}; })); };
  config::IZelto s;
  s.enable_system_proxy = true;
  // No "icons" folder at all: the built-in green one.
  s.sysproxy_tray_icon = true;
  auto missing = load(s);
  EXPECT_FALSE(missing.is_custom);
  EXPECT_EQ(missing.bytes(), builtin_tray_icon(IconKind::SysProxy));
  fs::create_directories(home_ / "icons");
  put(home_ / "icons" / "sysproxy-1.PNG", "not an image");
  put(home_ / "icons" / "common.png", "common bytes");
  // The file is found by the start of its name and an extension in any letter case. Loading does
  // not decode the bytes, so text that is no image still comes back as a custom icon; the decoding
  // is left to update_icon.
  auto found = load(s);
  EXPECT_TRUE(found.is_custom);
  EXPECT_EQ(found.bytes(), "not an image");
  // Setting off: the disk is not looked at.
  s.sysproxy_tray_icon = false;
  EXPECT_FALSE(load(s).is_custom);
  // A file of another kind never stands in.
  s.enable_system_proxy = false;
  s.common_tray_icon = true;
  EXPECT_EQ(load(s).bytes(), "common bytes");
}

TEST_F(TrayMenuIcon, BytesThatAreNoImageFailAndTheImageStays) {
  create();
  const auto before = app_->tray->options()->icon.rgba;
  fs::create_directories(home_ / "icons");
  put(home_ / "icons" / "tun.ico", "no image");
  config::IZelto s;
  s.enable_tun_mode = true;
  s.tun_tray_icon = true;
  // Without elevation TUN could not work, the kind would be Common and tun.ico would not be looked
  // up, so the failure under test would not appear.
  fake_->state.is_admin = true;
  EXPECT_FALSE(run(tray_->update_icon(s)));
  EXPECT_EQ(app_->tray->options()->icon.rgba, before);
  // The built-in orange one replaces it once the file is gone.
  fs::remove(home_ / "icons" / "tun.ico");
  ASSERT_TRUE(run(tray_->update_icon(s)));
  auto orange = platform::image::decode_icon(builtin_tray_icon(IconKind::Tun));
  EXPECT_EQ(app_->tray->options()->icon.rgba, orange->rgba);
  // A refused set is only logged.
  app_->tray->fail("set_icon", "refused");
  EXPECT_TRUE(run(tray_->update_icon(s)));
  EXPECT_TRUE(logs_->contains("[Tray] refused"));
  notify::Handle::set_exiting(true);
  EXPECT_TRUE(run(tray_->update_icon(s)));
  // The flag is static state, so it is set back at once; left on, it would make later updates skip
  // their work.
  notify::Handle::set_exiting(false);
  EXPECT_TRUE(logs_->contains("[Tray] 应用正在退出，跳过托盘图标更新"));
}

using TrayMenuTooltip = TrayTest;

TEST_F(TrayMenuTooltip, FourLinesWithTheCurrentProfileOrNone) {
  put(home_ / "profiles.yaml", "current: h\nitems:\n  - {uid: h, name: Home, type: local}\n");
  put(home_ / "zelto.yaml", "enable_system_proxy: true\nenable_tun_mode: true\n");
  renew_store();
  create();
  ASSERT_TRUE(run(tray_->update_tooltip()));
  // TUN reads off although its setting is on, because it cannot work in the fake's present state;
  // with is_admin set further down, the same setting reads on.
  EXPECT_EQ(app_->tray->options()->tooltip, "TolvaneVPN 2.0.0\nSystem Proxy: on\nTUN: off\nProfile: Home");
  put(home_ / "profiles.yaml", "current: gone\nitems:\n  - {uid: h, name: Home, type: local}\n");
  put(home_ / "zelto.yaml", "enable_tun_mode: true\n");
  renew_store();
  fake_->state.is_admin = true;
  ASSERT_TRUE(run(tray_->update_tooltip()));
  // The current uid has no item in the list, which gives None.
  EXPECT_EQ(app_->tray->options()->tooltip, "TolvaneVPN 2.0.0\nSystem Proxy: off\nTUN: on\nProfile: None");
  app_->tray->fail("set_tooltip", "no tooltip here");
  ASSERT_TRUE(run(tray_->update_tooltip()));
  EXPECT_TRUE(logs_->contains("[Tray] no tooltip here"));
}

}  // namespace
}  // namespace tolvane::core::tray::testing
