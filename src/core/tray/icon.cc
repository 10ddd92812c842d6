/*
 * The three built-in tray images are computed at compile time, and callers get views into that
 * static storage. A kind is picked from the settings and, if needed, the run state; the loader
 * starts with the built-in image of that kind and swaps in the user's file only after finding and
 * reading it have both succeeded. The file is read in a blocking task that the coroutine awaits.
 */
#include "src/core/tray/icon.h"

#include <array>
#include <cstdint>

#include "libs/files/read-file.h"
#include "libs/runtime/task.h"
#include "src/utils/dirs.h"

namespace tolvane::core::tray {
namespace {

constexpr int kSide = 64, kRadius = 12;
// Four bytes per pixel give 16384, and one mask bit per pixel gives 512. A mask row is 8 bytes,
// already the multiple of 4 that the format asks for; a side of 40 would give 5 and need padding.
constexpr std::size_t kPixels = kSide * kSide * 4, kMask = kSide * (kSide / 8);
constexpr std::size_t kImage = 40 + kPixels + kMask;
constexpr std::size_t kFile = 6 + 16 + kImage;
static_assert(kFile == 16958);

struct Rgb {
  std::uint8_t r, g, b;
};

using IconFile = std::array<char, kFile>;

// A square with rounded, transparent corners and a white "T", in the icon file's layout: header,
// one directory entry, the bitmap header, the pixels bottom row first (blue, green, red, alpha),
// then the AND mask.
constexpr IconFile make_icon(Rgb colour) {
  IconFile out{};
  std::size_t at = 0;
  auto u8 = [&](std::uint32_t v) { out[at++] = static_cast<char>(v & 0xff); };
  auto u16 = [&](std::uint32_t v) { u8(v), u8(v >> 8); };
  auto u32 = [&](std::uint32_t v) { u16(v & 0xffff), u16(v >> 16); };
  u16(0), u16(1), u16(1);
  u8(kSide), u8(kSide), u8(0), u8(0), u16(1), u16(32), u32(kImage), u32(22);
  // The height goes in doubled, as 128, because an icon's bitmap header counts the colour rows and
  // the mask rows together.
  u32(40), u32(kSide), u32(kSide * 2), u16(1), u16(32), u32(0), u32(kPixels), u32(0), u32(0), u32(0), u32(0);
  auto inside = [](int x, int y) {
    auto corner = [](int c, int lo, int hi) { return c < lo ? lo - c : (c > hi ? c - hi : 0); };
    // The distance is 0 between the corner zones, so straight edges stay full. Pixel (0, 0) gives
    // 12 and 12, and 288 exceeds 144, so it is transparent; (12, 0) gives 0 and 12, and 144 still
    // counts as inside.
    const int dx = corner(x, kRadius, kSide - 1 - kRadius), dy = corner(y, kRadius, kSide - 1 - kRadius);
    return dx * dx + dy * dy <= kRadius * kRadius;
  };
  auto glyph = [](int x, int y) { return (y >= 14 && y < 22 && x >= 14 && x < 50) || (x >= 28 && x < 36 && y >= 14 && y < 50); };
  std::size_t mask_at = 6 + 16 + 40 + kPixels;
  for (int row = kSide - 1; row >= 0; --row) {
    for (int x = 0; x < kSide; ++x) {
      const bool shown = inside(x, row);
      const bool white = glyph(x, row);
      u8(shown ? (white ? 255 : colour.b) : 0);
      u8(shown ? (white ? 255 : colour.g) : 0);
      u8(shown ? (white ? 255 : colour.r) : 0);
      u8(shown ? 255 : 0);
      // The leftmost pixel is the highest bit: x = 10 sets 0x20 in the row's second byte. Visible
      // pixels rely on the array starting zeroed.
      if (!shown) out[mask_at + x / 8] = static_cast<char>(static_cast<std::uint8_t>(out[mask_at + x / 8]) | (0x80 >> (x % 8)));
    }
    mask_at += kSide / 8;
  }
  return out;
}

constexpr IconFile kCommon = make_icon({153, 153, 153});
constexpr IconFile kSysProxy = make_icon({15, 172, 117});
constexpr IconFile kTun = make_icon({254, 154, 45});

bool custom_setting_on(const config::IZelto& s, IconKind kind) {
  switch (kind) {
    case IconKind::Common: return s.common_tray_icon.value_or(false);
    case IconKind::SysProxy: return s.sysproxy_tray_icon.value_or(false);
    case IconKind::Tun: return s.tun_tray_icon.value_or(false);
  }
  return false;
}

}  // namespace

std::string_view icon_kind_name(IconKind kind) {
  switch (kind) {
    case IconKind::Common: return "common";
    case IconKind::SysProxy: return "sysproxy";
    case IconKind::Tun: return "tun";
  }
  return "common";
}

std::string_view builtin_tray_icon(IconKind kind) {
  const IconFile& f = kind == IconKind::Tun ? kTun : (kind == IconKind::SysProxy ? kSysProxy : kCommon);
  return {f.data(), f.size()};
}

bool tun_capable(const core::manager::RuntimeState& state) {
  return state.is_admin || (state.service.kind == core::manager::ServiceHealth::Kind::Ready && !state.op_in_flight);
}

IconKind icon_kind_for(const config::IZelto& settings, const std::function<core::manager::RuntimeState()>& run_state) {
  // The `&&` keeps `run_state` from being called while TUN is off. TUN that is on but cannot take
  // effect falls through to the proxy check.
  if (settings.enable_tun_mode.value_or(false) && tun_capable(run_state())) return IconKind::Tun;
  return settings.enable_system_proxy.value_or(false) ? IconKind::SysProxy : IconKind::Common;
}

runtime::Task<TrayIconBytes> load_icon_for_mode(config::IZelto settings,
                                                std::function<core::manager::RuntimeState()> run_state) {
  const IconKind kind = icon_kind_for(settings, run_state);
  TrayIconBytes out{false, builtin_tray_icon(kind), {}};
  if (!custom_setting_on(settings, kind)) co_return out;
  auto path = utils::dirs::find_icon_file(icon_kind_name(kind));
  if (!path || !*path) co_return out;
  auto reading = runtime::spawn_blocking([p = **path] { return files::read_whole_file(p, files::kConfigFileRule); });
  auto read = co_await std::move(reading);
  if (!read) co_return out;
  // Set together with `owned`, since `bytes()` switches to that string as soon as the flag is
  // true.
  out.is_custom = true;
  out.owned = std::move(*read);
  co_return out;
}

}  // namespace tolvane::core::tray
